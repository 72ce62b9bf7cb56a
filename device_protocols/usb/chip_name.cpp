/*
 * Looks up the chip id by comparing the whole serial number with two known ones.
 */
#include "chip_name.h"

namespace corvane {

std::optional<std::string> _usb_serial_to_chip_name(std::string_view serial) {
    if (serial == tz4101_usb_serial) {
        return std::string(chip_tz4101);
    }
    if (serial == tz4106_usb_serial) {
        return std::string(chip_tz4106);
    }
    return std::nullopt;
}

}  // namespace corvane
