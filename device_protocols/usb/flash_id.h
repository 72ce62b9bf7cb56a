#pragma once
// The flash id a device answers to set_read_id: JEDEC style, the maker, the
// memory type, the capacity as log2 of the size in bytes, and one more byte.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "usb_commands.h"

namespace corvane {

using flash_id = std::array<std::uint8_t, usb_flash_id_length>;

// Capacities taken as a flash size; anything else is a device that names no
// size (an id of zeros, a failed read) or a byte that means something else.
inline constexpr std::uint32_t smallest_plausible_flash = 64u * 1024;
inline constexpr std::uint32_t largest_plausible_flash = 128u * 1024 * 1024;

// The size in bytes the capacity byte names when it is plausible; null otherwise.
std::optional<std::uint32_t> flash_size_from_id(const flash_id& id);

// The id as 8 lower-case hex digits.
std::string flash_id_text(const flash_id& id);

}  // namespace corvane
