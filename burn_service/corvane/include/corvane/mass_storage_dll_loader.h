#pragma once
// The binding to the mass-storage bridge library (DRAVIS): loaded once from
// the engine folder, initialised for our devices, kept for the process.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "dev_msg.h"
#include "platform/shared_library.h"
#include "usb_commands.h"

namespace corvane {

class mass_storage_dll_loader {
public:
    // The process-wide binding, loaded from the engine folder on first use.
    static const mass_storage_dll_loader& instance();

    // Loads the library at `library` and calls mass_storage_init with our
    // vendor and product names. Check `loaded()` before use.
    explicit mass_storage_dll_loader(const std::filesystem::path& library);

    bool loaded() const { return loaded_; }
    // Why loading failed (empty when loaded).
    const std::string& error() const { return error_; }

    int set_working_mode(std::u16string_view mode) const;
    // Pending events of a kind (mass_storage_arrival / mass_storage_removal).
    int size(int kind) const;
    // Takes one pending event; false when there is none.
    bool get(int kind, DevMsg& msg) const;
    // A command with an `in` data phase of data.size() bytes (none when empty).
    int device_read(const DevMsg& msg, const usb_command& command, std::span<std::uint8_t> data) const;
    // A command with an `out` data phase (none when empty: length 0, null pointer).
    int device_write(const DevMsg& msg, const usb_command& command, std::span<const std::uint8_t> data) const;
    std::uint16_t calc_data_crc16(std::span<const std::uint8_t> data) const;

private:
    platform::shared_library library_;
    bool loaded_ = false;
    std::string error_;
    mass_storage_set_working_mode_fn set_working_mode_ = nullptr;
    mass_storage_size_fn size_ = nullptr;
    mass_storage_get_fn get_ = nullptr;
    mass_storage_device_io_fn device_read_ = nullptr;
    mass_storage_device_io_fn device_write_ = nullptr;
    mass_storage_calc_data_crc16_fn calc_data_crc16_ = nullptr;
};

// The names of the devices this system burns, given to mass_storage_init.
inline constexpr const char* mass_storage_vendor = "QELVARO";
inline constexpr const char* mass_storage_product = "DEVICE";

}  // namespace corvane
