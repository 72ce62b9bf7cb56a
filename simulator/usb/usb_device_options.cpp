#include "usb/usb_device_options.h"

#include "chip_name.h"

namespace corvane::sim {

std::string_view chip_text(sim_chip chip) {
    switch (chip) {
        case sim_chip::tz4101: return chip_tz4101;
        case sim_chip::tz4106: return chip_tz4106;
        case sim_chip::none: return "none";
    }
    return "none";
}

// The text "none" parses to sim_chip::none, a real value, and must not be confused with nullopt
// for unknown text.
std::optional<sim_chip> parse_chip(std::string_view text) {
    for (const auto chip : {sim_chip::tz4101, sim_chip::tz4106, sim_chip::none}) {
        if (text == chip_text(chip)) {
            return chip;
        }
    }
    return std::nullopt;
}

std::string_view rf_text(rf_behaviour rf) {
    switch (rf) {
        case rf_behaviour::ok: return "ok";
        case rf_behaviour::fail: return "fail";
        case rf_behaviour::busy: return "busy";
    }
    return "ok";
}

std::optional<rf_behaviour> parse_rf(std::string_view text) {
    for (const auto rf : {rf_behaviour::ok, rf_behaviour::fail, rf_behaviour::busy}) {
        if (text == rf_text(rf)) {
            return rf;
        }
    }
    return std::nullopt;
}

std::optional<sim_timing> parse_timing(std::string_view text) {
    if (text == "fast") {
        return sim_timing::fast;
    }
    if (text == "real") {
        return sim_timing::real;
    }
    return std::nullopt;
}

// A power of two from 64 KB to 4 MB: the flash id tells the size as its log2.
bool valid_flash_kb(std::uint32_t flash_kb) {
    return flash_kb >= 64 && flash_kb <= 4096 && (flash_kb & (flash_kb - 1)) == 0;
}

std::string_view usb_serial_of(sim_chip chip) {
    switch (chip) {
        case sim_chip::tz4101: return tz4101_usb_serial;
        case sim_chip::tz4106: return tz4106_usb_serial;
        case sim_chip::none: break;
    }
    // A device of another product line: same form, no chip of ours.
    return "20190901000001";
}

std::string_view usb_pid_of(sim_chip chip) {
    switch (chip) {
        case sim_chip::tz4101: return "4101";
        case sim_chip::tz4106: return "4106";
        case sim_chip::none: break;
    }
    // Reached for sim_chip::none, whose case breaks out of the switch.
    return "4100";
}

}  // namespace corvane::sim
