/*
 * Derives altered images from a good one, working on copies so that the caller's image stays as it
 * was. The functions that read or patch a partition find its table entry by tag through
 * entry_offset, which throws when the table or the tag is absent.
 */
#include "support/image_variants.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "image/flash_layout.h"
#include "image/up_file.h"

namespace corvane::testing {
namespace {

// The offset in `up` of the 16-byte table entry tagged `tag`.
std::size_t entry_offset(const bytes& up, const char* tag) {
    const byte_view flash = up_flash_image(up);
    const auto table = read_partition_table(flash, partition_table_size);
    if (!table) throw std::runtime_error("the image has no partition table");
    // Table addresses count from the start of the flash image, so the up header's size is added to
    // get an offset in the whole file. Entry 2 starts two entry sizes past the table's head.
    for (std::size_t i = 0; i < table->entries.size(); ++i)
        if (std::equal(tag, tag + 4, table->entries[i].tag.begin()))
            return up_header_size + table->address + partition_table_head_size + partition_entry_size * i;
    throw std::runtime_error(std::string("the image has no partition ") + tag);
}

}  // namespace

bytes truncated_copy(const bytes& up, std::size_t missing) {
    // The cut is capped at the image's size: 4096 bytes off a 100-byte image leave an empty one.
    return bytes(up.begin(), up.end() - static_cast<std::ptrdiff_t>(std::min(missing, up.size())));
}

bytes with_psm_entry(const bytes& up, std::uint32_t address, std::uint32_t length) {
    bytes out = up;
    const std::size_t at = entry_offset(up, "PSMP");
    // Within an entry the tag takes bytes 0 to 3, the address 4 to 7 and the length 8 to 11.
    write_le(out, at + 4, address, 4);
    write_le(out, at + 8, length, 4);
    return out;
}

std::uint32_t partition_address(const bytes& up, const char* tag) {
    return read_u32(up, entry_offset(up, tag) + 4);
}

bytes without_psm_area(const bytes& up) {
    bytes out = up;
    std::copy_n("NONE", 4, out.begin() + static_cast<std::ptrdiff_t>(entry_offset(up, "PSMP")));
    return out;
}

void write_bytes(const std::filesystem::path& path, const bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

}  // namespace corvane::testing
