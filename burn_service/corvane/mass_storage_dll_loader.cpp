/*
 * Loads the mass-storage bridge library at run time and forwards calls to the functions it
 * exports. The constructor looks up the exports, calls the library's init once they are all there,
 * and marks the object loaded as its last step. The other methods test that mark first and answer
 * 0 or false without it, so a missing library shows up as a failed call and not as a crash.
 */
#include "corvane/mass_storage_dll_loader.h"

#include <climits>

#include "runtime/layout.h"

namespace corvane {

// Built on the first call and kept for the life of the process, so a failed load is not tried
// again.
const mass_storage_dll_loader& mass_storage_dll_loader::instance() {
    static const mass_storage_dll_loader loader(layout::MASS_STORAGE_DLL_PATH());
    return loader;
}

mass_storage_dll_loader::mass_storage_dll_loader(const std::filesystem::path& library) : library_(library) {
    if (!library_.loaded()) {
        error_ = library_.error();
        return;
    }
    const auto init = library_.function<mass_storage_init_fn>("mass_storage_init");
    set_working_mode_ = library_.function<mass_storage_set_working_mode_fn>("mass_storage_set_working_mode");
    size_ = library_.function<mass_storage_size_fn>("mass_storage_size");
    get_ = library_.function<mass_storage_get_fn>("mass_storage_get");
    device_read_ = library_.function<mass_storage_device_io_fn>("mass_storage_device_read");
    device_write_ = library_.function<mass_storage_device_io_fn>("mass_storage_device_write");
    calc_data_crc16_ = library_.function<mass_storage_calc_data_crc16_fn>("mass_storage_calc_data_crc16");
    // One missing export refuses the whole library, before init runs, so no forwarding method
    // meets a null function pointer.
    if (init == nullptr || set_working_mode_ == nullptr || size_ == nullptr || get_ == nullptr ||
        device_read_ == nullptr || device_write_ == nullptr || calc_data_crc16_ == nullptr) {
        error_ = "mass-storage bridge lacks an export: " + library.string();
        return;
    }
    init(mass_storage_vendor, mass_storage_product);
    loaded_ = true;
}

int mass_storage_dll_loader::set_working_mode(std::u16string_view mode) const {
    if (!loaded_) {
        return 0;
    }
    // A string view need not end in a terminator, but the export receives a bare pointer; the copy
    // supplies the terminator.
    const std::u16string terminated(mode);
    return set_working_mode_(terminated.c_str());
}

int mass_storage_dll_loader::size(int kind) const { return loaded_ ? size_(kind) : 0; }

// Without the library the right-hand side is skipped and `msg` stays untouched.
bool mass_storage_dll_loader::get(int kind, DevMsg& msg) const { return loaded_ && get_(kind, &msg) != 0; }

int mass_storage_dll_loader::device_read(const DevMsg& msg, const usb_command& command,
                                         std::span<std::uint8_t> data) const {
    // The export takes the length as an int, so a larger span is refused before the cast could
    // change its size.
    if (!loaded_ || data.size() > INT_MAX) {
        return 0;
    }
    return device_read_(&msg, static_cast<int>(command.size()), command.data(), static_cast<int>(data.size()),
                        data.empty() ? nullptr : data.data());
}

int mass_storage_dll_loader::device_write(const DevMsg& msg, const usb_command& command,
                                          std::span<const std::uint8_t> data) const {
    if (!loaded_ || data.size() > INT_MAX) {
        return 0;
    }
    // The export takes a mutable pointer for both directions; a write never changes the data.
    return device_write_(&msg, static_cast<int>(command.size()), command.data(), static_cast<int>(data.size()),
                         data.empty() ? nullptr : const_cast<std::uint8_t*>(data.data()));
}

std::uint16_t mass_storage_dll_loader::calc_data_crc16(std::span<const std::uint8_t> data) const {
    if (!loaded_ || data.size() > INT_MAX) {
        return 0;
    }
    return static_cast<std::uint16_t>(calc_data_crc16_(data.data(), static_cast<int>(data.size())) & 0xFFFF);
}

}  // namespace corvane
