#pragma once
// Which chip a USB device carries, told by its USB serial number.

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view chip_tz4101 = "tz4101";
inline constexpr std::string_view chip_tz4106 = "tz4106";

inline constexpr std::string_view tz4101_usb_serial = "20201111000001";
inline constexpr std::string_view tz4106_usb_serial = "20220320000001";

// The chip id for a serial number (8-bit bytes, compared whole and exactly);
// nothing for any other serial number.
std::optional<std::string> _usb_serial_to_chip_name(std::string_view serial);

}  // namespace corvane
