#pragma once
// Reader (and entry writer) of the flash image's bootloader header and partition
// table. Every user of the table goes through here and applies its own limits on
// the partition count and on how much of the table sector it looks at.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/bytes.h"

namespace corvane {

inline constexpr std::size_t bootloader_header_size = 96;
inline constexpr std::size_t partition_table_size = 4096;  // one sector
inline constexpr std::size_t partition_table_head_size = 16;
inline constexpr std::size_t partition_entry_size = 16;
inline constexpr std::size_t sector_size = 4096;

// True when the flash image starts with the bootloader magic "QZWD".
bool has_bootloader_magic(byte_view flash);

// The 24-bit partition table address at bytes 32..34 of the bootloader header,
// or null when the image is too short to hold it.
std::optional<std::uint32_t> partition_table_address(byte_view flash);

struct partition_entry {
    std::array<char, 4> tag{};
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::uint16_t capacity = 0;  // in 4096-byte sectors
    std::uint16_t reserved = 0;

    std::string tag_text() const { return std::string(tag.data(), tag.size()); }
    bool has_tag(const char (&four)[5]) const {
        return std::equal(tag.begin(), tag.end(), four);
    }
};

struct partition_table {
    std::uint32_t address = 0;  // flash address of the table
    std::uint32_t count = 0;    // as stored; may exceed entries.size()
    std::array<std::uint8_t, 12> unparsed{};
    // Entries 0 .. count-1 that lie wholly inside the bytes read; later ones are
    // missing, so a caller reading 256 bytes never sees an entry after the fifteenth.
    std::vector<partition_entry> entries;
};

// Reads the table at the bootloader's table address, looking at `window` bytes
// (fewer when the image ends earlier). Null when the image has no readable
// table address or fewer than 4 table bytes.
std::optional<partition_table> read_partition_table(byte_view flash, std::size_t window);

// The 16 bytes of one entry (reserved written as stored).
std::array<std::uint8_t, partition_entry_size> encode_partition_entry(const partition_entry& entry);

}  // namespace corvane
