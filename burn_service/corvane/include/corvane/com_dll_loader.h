#pragma once
// The binding to a UART bridge library: COM for tz4101, COM_4106 for tz4106.
// Each binding loads its library when it is made (the system keeps one copy
// of a library however many bindings load it, so every job of one chip
// calls the same library, which serves different slot indexes in parallel).
// Results are the library's: 0 = failure. Without the library every call
// fails.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/shared_library.h"

namespace corvane {

class com_dll_loader {
public:
    virtual ~com_dll_loader() = default;
    com_dll_loader(const com_dll_loader&) = delete;
    com_dll_loader& operator=(const com_dll_loader&) = delete;

    bool loaded() const { return loaded_; }
    // Why the library is not usable ("" when it is).
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }

    // `port` is the burn port's device path.
    int com_device_open(const std::string& port, int index, int bit_rate) const;
    int com_device_close(int index) const;
    int com_device_connect_boot_rom(int index) const;
    int com_device_connect_startup(int index) const;
    int com_device_update_boot_ram(int index, std::span<const std::uint8_t> data, std::uint32_t address) const;
    int com_device_run_boot_ram(int index, std::uint32_t address) const;
    int com_device_chip_erase_flash(int index) const;
    int com_device_write_flash(int index, std::span<const std::uint8_t> data, std::uint32_t address) const;
    int com_device_get_check_sum(int index, std::uint32_t address, std::uint32_t length,
                                 std::array<std::uint8_t, 4>& sum) const;
    int com_device_start_drift(int index) const;
    int com_device_get_drift_val(int index, std::span<std::uint8_t, 14> result) const;
    int com_device_reset_baudrate(int index, int bit_rate) const;

    // Chip-specific: the gyroscope read exists in COM only, the file store in
    // COM_4106 only.
    virtual int com_device_get_gyro_offset(int index, std::span<std::uint8_t, 18> offsets) const = 0;
    virtual int com_device_set_partition(int index, int first, int second, std::int8_t& emmc_flag) const = 0;
    virtual int com_device_fopen(int index, const std::string& path) const = 0;
    virtual int com_device_fwrite(int index, std::span<const std::uint8_t> data) const = 0;
    virtual int com_device_fclose(int index) const = 0;

    // The binding of a chip id: COM_4106 for "tz4106", COM for any other.
    static std::unique_ptr<com_dll_loader> for_chip(const std::string& chip_name);

protected:
    explicit com_dll_loader(const std::filesystem::path& library);
    // Looks up the exports every library has; false (error set) when one is missing.
    bool bind_common();
    template <typename Fn>
    bool bind(Fn& target, const char* name) {
        target = library_.function<Fn>(name);
        if (target == nullptr && error_.empty()) error_ = path_.string() + " lacks the export " + name;
        return target != nullptr;
    }
    void set_loaded(bool loaded) { loaded_ = loaded; }

    std::filesystem::path path_;
    platform::shared_library library_;
    std::string error_;

private:
    bool loaded_ = false;
    int (*open_)(const char*, int, int) = nullptr;
    int (*close_)(int) = nullptr;
    int (*connect_boot_rom_)(int) = nullptr;
    int (*connect_startup_)(int) = nullptr;
    int (*update_boot_ram_)(int, const unsigned char*, int, unsigned) = nullptr;
    int (*run_boot_ram_)(int, unsigned) = nullptr;
    int (*chip_erase_flash_)(int) = nullptr;
    int (*write_flash_)(int, const unsigned char*, int, unsigned) = nullptr;
    int (*get_check_sum_)(int, unsigned, int, unsigned char*) = nullptr;
    int (*start_drift_)(int) = nullptr;
    int (*get_drift_val_)(int, unsigned char*, int) = nullptr;
    int (*reset_baudrate_)(int, int) = nullptr;
};

// tz4101: the gyroscope read is bound; the file store calls are not (a
// tz4101 burn never reaches the file phase) and fail.
class com4101_dll_loader : public com_dll_loader {
public:
    com4101_dll_loader();
    explicit com4101_dll_loader(const std::filesystem::path& library);
    int com_device_get_gyro_offset(int index, std::span<std::uint8_t, 18> offsets) const override;
    int com_device_set_partition(int index, int first, int second, std::int8_t& emmc_flag) const override;
    int com_device_fopen(int index, const std::string& path) const override;
    int com_device_fwrite(int index, std::span<const std::uint8_t> data) const override;
    int com_device_fclose(int index) const override;

private:
    int (*get_gyro_offset_)(int, int, unsigned char*, int) = nullptr;
};

// tz4106: the gyroscope read is not made (success, 18 zero bytes); the file
// store calls are bound.
class com4106_dll_loader : public com_dll_loader {
public:
    com4106_dll_loader();
    explicit com4106_dll_loader(const std::filesystem::path& library);
    int com_device_get_gyro_offset(int index, std::span<std::uint8_t, 18> offsets) const override;
    int com_device_set_partition(int index, int first, int second, std::int8_t& emmc_flag) const override;
    int com_device_fopen(int index, const std::string& path) const override;
    int com_device_fwrite(int index, std::span<const std::uint8_t> data) const override;
    int com_device_fclose(int index) const override;

private:
    int (*set_partition_)(int, int, int, unsigned char*) = nullptr;
    int (*fopen_)(int, const char*) = nullptr;
    int (*fwrite_)(int, const unsigned char*, int) = nullptr;
    int (*fclose_)(int) = nullptr;
};

}  // namespace corvane
