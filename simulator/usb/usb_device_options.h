#pragma once
// What a simulated USB device is and which faults it shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::sim {

enum class sim_chip { tz4101, tz4106, none };
enum class rf_behaviour { ok, fail, busy };
enum class sim_timing { fast, real };

struct usb_faults {
    std::uint32_t fail_erase = 0;  // the next N erase commands fail (and erase nothing)
    std::uint32_t fail_write = 0;  // the next N flash program commands fail (and write nothing)
    std::uint32_t bad_crc = 0;     // the next N CRC answers are wrong
    std::optional<std::uint32_t> unplug_after;  // the device leaves after N commands
};

struct usb_device_options {
    sim_chip chip = sim_chip::tz4101;
    std::uint32_t flash_kb = 1024;
    rf_behaviour rf = rf_behaviour::ok;
    usb_faults faults;
    sim_timing timing = sim_timing::fast;
};

std::string_view chip_text(sim_chip chip);
std::optional<sim_chip> parse_chip(std::string_view text);
std::string_view rf_text(rf_behaviour rf);
std::optional<rf_behaviour> parse_rf(std::string_view text);
std::optional<sim_timing> parse_timing(std::string_view text);
bool valid_flash_kb(std::uint32_t flash_kb);

// The USB identity a simulated device shows.
std::string_view usb_serial_of(sim_chip chip);
std::string_view usb_pid_of(sim_chip chip);
inline constexpr std::string_view sim_usb_vid = "3c4d";
inline constexpr std::string_view sim_inquiry_vendor = "QELVARO";
inline constexpr std::string_view sim_inquiry_product = "DEVICE";

}  // namespace corvane::sim
