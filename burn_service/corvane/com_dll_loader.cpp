/*
 * Wraps the C entry points of a chip's serial burn library behind typed methods. The base
 * constructor loads the library, then the derived constructor binds the shared functions and its
 * own extras and sets the loaded flag. Methods that reach the library test that flag first and
 * return 0 without calling when it is unset, so a partly bound library is never entered. The two
 * derived classes fill in what the other chip's library offers with fixed answers.
 */
#include "corvane/com_dll_loader.h"

#include <algorithm>
#include <climits>

#include "runtime/layout.h"

namespace corvane {

namespace {

// The library takes lengths as int. With a 32-bit int, a size of 0x80000000 would arrive as a
// negative length, so such calls are refused with 0 instead.
bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// A failed load is kept in error_ rather than ending construction; bind_common then returns false
// and the object stays unloaded.
com_dll_loader::com_dll_loader(const std::filesystem::path& library) : path_(library), library_(library) {
    if (!library_.loaded()) error_ = "cannot load " + path_.string() + ": " + library_.error();
}

// The && chain stops at the first name that does not bind, leaving the later pointers unset. That
// is why loaded_ may become true only after the whole chain, and the derived class's own names,
// have succeeded.
bool com_dll_loader::bind_common() {
    if (!library_.loaded()) return false;
    return bind(open_, "com_device_open") && bind(close_, "com_device_close") &&
           bind(connect_boot_rom_, "com_device_connect_boot_rom") &&
           bind(connect_startup_, "com_device_connect_startup") &&
           bind(update_boot_ram_, "com_device_update_boot_ram") && bind(run_boot_ram_, "com_device_run_boot_ram") &&
           bind(chip_erase_flash_, "com_device_chip_erase_flash") && bind(write_flash_, "com_device_write_flash") &&
           bind(get_check_sum_, "com_device_get_check_sum") && bind(start_drift_, "com_device_start_drift") &&
           bind(get_drift_val_, "com_device_get_drift_val") && bind(reset_baudrate_, "com_device_reset_baudrate");
}

int com_dll_loader::com_device_open(const std::string& port, int index, int bit_rate) const {
    return loaded_ ? open_(port.c_str(), index, bit_rate) : 0;
}
int com_dll_loader::com_device_close(int index) const { return loaded_ ? close_(index) : 0; }
int com_dll_loader::com_device_connect_boot_rom(int index) const { return loaded_ ? connect_boot_rom_(index) : 0; }
int com_dll_loader::com_device_connect_startup(int index) const { return loaded_ ? connect_startup_(index) : 0; }

int com_dll_loader::com_device_update_boot_ram(int index, std::span<const std::uint8_t> data,
                                               std::uint32_t address) const {
    if (!loaded_ || !fits_int(data.size())) return 0;
    return update_boot_ram_(index, data.data(), static_cast<int>(data.size()), address);
}

int com_dll_loader::com_device_run_boot_ram(int index, std::uint32_t address) const {
    return loaded_ ? run_boot_ram_(index, address) : 0;
}

int com_dll_loader::com_device_chip_erase_flash(int index) const { return loaded_ ? chip_erase_flash_(index) : 0; }

int com_dll_loader::com_device_write_flash(int index, std::span<const std::uint8_t> data,
                                           std::uint32_t address) const {
    if (!loaded_ || !fits_int(data.size())) return 0;
    return write_flash_(index, data.data(), static_cast<int>(data.size()), address);
}

int com_dll_loader::com_device_get_check_sum(int index, std::uint32_t address, std::uint32_t length,
                                             std::array<std::uint8_t, 4>& sum) const {
    // The length is already a 32-bit value here, so it is compared directly; INT_MAX itself still
    // passes.
    if (!loaded_ || length > static_cast<std::uint32_t>(INT_MAX)) return 0;
    return get_check_sum_(index, address, static_cast<int>(length), sum.data());
}

int com_dll_loader::com_device_start_drift(int index) const { return loaded_ ? start_drift_(index) : 0; }

// The span's fixed extent makes the length passed on always 14, so no range check is needed.
int com_dll_loader::com_device_get_drift_val(int index, std::span<std::uint8_t, 14> result) const {
    return loaded_ ? get_drift_val_(index, result.data(), static_cast<int>(result.size())) : 0;
}

int com_dll_loader::com_device_reset_baudrate(int index, int bit_rate) const {
    return loaded_ ? reset_baudrate_(index, bit_rate) : 0;
}

// Any name other than "tz4106", an unknown or empty one included, gets the tz4101 loader. The
// object is returned even if its library did not load.
std::unique_ptr<com_dll_loader> com_dll_loader::for_chip(const std::string& chip_name) {
    if (chip_name == "tz4106") return std::make_unique<com4106_dll_loader>();
    return std::make_unique<com4101_dll_loader>();
}

// ---- tz4101 -------------------------------------------------------------------

com4101_dll_loader::com4101_dll_loader() : com4101_dll_loader(layout::COM_DLL_PATH()) {}

// The flag is set here and not in the base, because only this class knows which extra name its
// library must export.
com4101_dll_loader::com4101_dll_loader(const std::filesystem::path& library) : com_dll_loader(library) {
    set_loaded(bind_common() && bind(get_gyro_offset_, "com_device_get_gyro_offset"));
}

int com4101_dll_loader::com_device_get_gyro_offset(int index, std::span<std::uint8_t, 18> offsets) const {
    // The constant 2 names the kind of read the loader answers.
    return loaded() ? get_gyro_offset_(index, 2, offsets.data(), static_cast<int>(offsets.size())) : 0;
}
// The tz4101 loader has no storage calls. These four answer 0, the same value as a call on an
// unloaded library, and leave the flag argument unwritten.
int com4101_dll_loader::com_device_set_partition(int, int, int, std::int8_t&) const { return 0; }
int com4101_dll_loader::com_device_fopen(int, const std::string&) const { return 0; }
int com4101_dll_loader::com_device_fwrite(int, std::span<const std::uint8_t>) const { return 0; }
int com4101_dll_loader::com_device_fclose(int) const { return 0; }

// ---- tz4106 -------------------------------------------------------------------

com4106_dll_loader::com4106_dll_loader() : com4106_dll_loader(layout::COM_4106_DLL_PATH()) {}

com4106_dll_loader::com4106_dll_loader(const std::filesystem::path& library) : com_dll_loader(library) {
    set_loaded(bind_common() && bind(set_partition_, "com_device_set_partition") && bind(fopen_, "com_device_fopen") &&
               bind(fwrite_, "com_device_fwrite") && bind(fclose_, "com_device_fclose"));
}

// Answers without the library, and so even when it is not loaded: all 18 bytes are zeroed and the
// result is 1, not the 0 of a call that was not made.
int com4106_dll_loader::com_device_get_gyro_offset(int, std::span<std::uint8_t, 18> offsets) const {
    std::fill(offsets.begin(), offsets.end(), std::uint8_t{0});
    return 1;
}

int com4106_dll_loader::com_device_set_partition(int index, int first, int second, std::int8_t& emmc_flag) const {
    if (!loaded()) return 0;
    // The library writes an unsigned char while callers get a signed one, so a local takes the
    // value first: 0xFF comes out as -1. The flag is handed over whatever the result is, but stays
    // untouched when the library is not loaded.
    unsigned char flag = 0;
    const int result = set_partition_(index, first, second, &flag);
    emmc_flag = static_cast<std::int8_t>(flag);
    return result;
}

int com4106_dll_loader::com_device_fopen(int index, const std::string& path) const {
    return loaded() ? fopen_(index, path.c_str()) : 0;
}

int com4106_dll_loader::com_device_fwrite(int index, std::span<const std::uint8_t> data) const {
    if (!loaded() || !fits_int(data.size())) return 0;
    return fwrite_(index, data.data(), static_cast<int>(data.size()));
}

int com4106_dll_loader::com_device_fclose(int index) const { return loaded() ? fclose_(index) : 0; }

}  // namespace corvane
