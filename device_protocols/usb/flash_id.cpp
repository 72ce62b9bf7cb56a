/*
 * Turns a flash id's capacity byte into a size in bytes and prints ids as hex.
 */
#include "flash_id.h"

#include <cstdio>

namespace corvane {

std::optional<std::uint32_t> flash_size_from_id(const flash_id& id) {
    const std::uint8_t capacity = id[2];
    // Shifting a 32-bit value by 32 or more is undefined, so bytes like 0xFF leave here.
    if (capacity >= 32) return std::nullopt;
    const std::uint32_t size = std::uint32_t{1} << capacity;
    if (size < smallest_plausible_flash || size > largest_plausible_flash) return std::nullopt;
    return size;
}

std::string flash_id_text(const flash_id& id) {
    char text[2 * usb_flash_id_length + 1];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", id[0], id[1], id[2], id[3]);
    return text;
}

}  // namespace corvane
