#pragma once
// The thumbnail database "thumbnial.db": a 2404-byte header area with up to 50
// entries, followed by one 16384-byte thumbnail block per entry.

#include <cstdint>
#include <filesystem>
#include <span>

#include "dial_checks.h"

namespace corvane::dial {

// Creates an empty database in `folder`, replacing an old one. Returns 0, the
// operating system's error code, or the byte count of a short write.
std::int32_t create_thumbnail_database(const std::filesystem::path& folder);

// Adds the dial's entry and thumbnail block. A missing, busy or unreadable
// database, or a full one, is left as it is.
void add_thumbnail_entry(const std::filesystem::path& folder, std::span<const std::uint8_t> dial,
                         const dial_plan& plan);

}  // namespace corvane::dial
