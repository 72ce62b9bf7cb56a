/*
 * Finds and decodes the partition table of a flash image in two hops, from a 24-bit pointer in the
 * bootloader header to the table it names, and encodes single entries back to bytes. Sizes are
 * checked before reading, because the little-endian helpers leave bounds to their caller. The
 * bootloader magic is a separate test that the table reader does not make.
 */
#include "image/flash_layout.h"

#include <algorithm>
#include <cstring>

namespace corvane {
namespace {
constexpr std::size_t table_address_offset = 32;
}

bool has_bootloader_magic(byte_view flash) {
    return flash.size() >= 4 && std::memcmp(flash.data(), "QZWD", 4) == 0;
}

std::optional<std::uint32_t> partition_table_address(byte_view flash) {
    if (flash.size() < table_address_offset + 3) return std::nullopt;
    return read_u24(flash, table_address_offset);
}

std::optional<partition_table> read_partition_table(byte_view flash, std::size_t window) {
    const auto address = partition_table_address(flash);
    if (!address || *address >= flash.size()) return std::nullopt;
    // The window is cut at the image end; the check above keeps this subtraction from wrapping.
    const auto table = flash.subspan(*address, std::min(window, flash.size() - *address));
    if (table.size() < 4) return std::nullopt;

    partition_table result;
    result.address = *address;
    result.count = read_u32(table, 0);
    if (table.size() >= partition_table_head_size)
        std::copy_n(table.begin() + 4, result.unparsed.size(), result.unparsed.begin());
    // Whole entries after the head: a 256-byte window gives (256 - 16) / 16 = 15, and the division
    // drops a partial last entry.
    const std::size_t fitting = table.size() < partition_table_head_size
                                    ? 0
                                    : (table.size() - partition_table_head_size) / partition_entry_size;
    // The stored count can be any 32-bit value, so it is capped before it sizes the reservation
    // and the loop.
    const std::size_t listed = std::min<std::size_t>(result.count, fitting);
    result.entries.reserve(listed);
    for (std::size_t i = 0; i < listed; ++i) {
        const std::size_t at = partition_table_head_size + partition_entry_size * i;
        partition_entry entry;
        std::copy_n(table.begin() + at, 4, reinterpret_cast<std::uint8_t*>(entry.tag.data()));
        entry.address = read_u32(table, at + 4);
        entry.length = read_u32(table, at + 8);
        entry.capacity = read_u16(table, at + 12);
        entry.reserved = read_u16(table, at + 14);
        result.entries.push_back(entry);
    }
    return result;
}

std::array<std::uint8_t, partition_entry_size> encode_partition_entry(const partition_entry& entry) {
    std::array<std::uint8_t, partition_entry_size> out{};
    std::memcpy(out.data(), entry.tag.data(), 4);
    write_le(out, 4, entry.address, 4);
    write_le(out, 8, entry.length, 4);
    write_le(out, 12, entry.capacity, 2);
    write_le(out, 14, entry.reserved, 2);
    return out;
}

}  // namespace corvane
