#pragma once
// Damaged copies of a good up file, for the checks a burn makes before it
// touches a device: cut short, its PSM area moved over the program, or no
// usable PSM area at all.

#include <cstdint>
#include <filesystem>
#include <string>

#include "image/bytes.h"

namespace corvane::testing {

// The last `missing` bytes left out; the header still names the whole image.
bytes truncated_copy(const bytes& up, std::size_t missing = 4096);
// The "PSMP" entry pointed at `address` with `length` bytes (the data stays where it was).
bytes with_psm_entry(const bytes& up, std::uint32_t address, std::uint32_t length);
// The address of the partition tagged `tag` (four letters); 0 when there is none.
std::uint32_t partition_address(const bytes& up, const char* tag);
// The "PSMP" entry renamed: an image without a PSM area.
bytes without_psm_area(const bytes& up);

void write_bytes(const std::filesystem::path& path, const bytes& content);

}  // namespace corvane::testing
