#include "image/up_file.h"

#include <cctype>
#include <cstring>
#include <limits>

#include "image/flash_layout.h"
#include "image/psm_dll.h"
#include "image/section.h"
#include "image/upex.h"
#include "platform/shared_library.h"
#include "runtime/layout.h"

namespace corvane {
namespace {
constexpr std::uint32_t crc_initial_value = 0xFFFF;
using calc_crc_fn = unsigned (*)(unsigned, const unsigned char*, unsigned);

bytes le_bytes(std::uint32_t value, std::size_t width) {
    bytes out;
    append_le(out, value, width);
    return out;
}
}  // namespace

bool is_up_file(byte_view content) {
    // The size is tested first, so the magic is not read from content shorter than six bytes.
    return content.size() >= up_file_min_size && std::memcmp(content.data(), "CONFIG", 6) == 0 &&
           has_bootloader_magic(up_flash_image(content)) &&
           !psm_area_overlaps_layout(up_flash_image(content));
}

std::optional<up_truncation> find_up_truncation(byte_view content) {
    if (content.size() < up_image_length_offset + 4) return std::nullopt;
    const std::uint32_t header_length = read_u32(content, up_image_length_offset);
    const std::size_t flash_length = up_flash_image(content).size();
    if (flash_length >= header_length) return std::nullopt;
    return up_truncation{header_length, flash_length};
}

std::string up_header_text(byte_view content, std::size_t offset, std::size_t width) {
    std::string text;
    for (std::size_t i = offset; i < offset + width && i < content.size(); ++i) {
        const auto c = content[i];
        // Zeros are skipped instead of ending the text, so tz, 0, 41 gives tz41.
        if (c == 0) continue;
        // Bytes from 0x80 up bypass tolower, whose result for them could depend on the locale.
        text.push_back(static_cast<char>(c < 0x80 ? std::tolower(c) : c));
    }
    return text;
}

std::string get_up_chip_name_lower(byte_view content) {
    if (is_upex_file(content)) return "tz4106";
    return up_header_text(content, up_chip_name_offset, up_chip_name_size);
}

byte_view up_flash_image(byte_view content) {
    return content.size() > up_header_size ? content.subspan(up_header_size) : byte_view{};
}

std::optional<bytes> make_up_header(byte_view flash) {
    return make_up_header(flash, layout::QUORN_DLL_PATH_NAME());
}

std::optional<bytes> make_up_header(byte_view flash, const std::filesystem::path& quorn_path) {
    // The length is stored in four bytes and passed as unsigned, so a larger image would be cut
    // short.
    if (flash.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const platform::shared_library quorn(quorn_path);
    const auto calc_crc = quorn.function<calc_crc_fn>("CalcCRC");
    if (!calc_crc) return std::nullopt;
    const auto length = static_cast<std::uint32_t>(flash.size());
    const auto crc = calc_crc(crc_initial_value, flash.data(), length) & 0xFFFFu;

    section header;
    header.add(0, bytes{'C', 'O', 'N', 'F', 'I', 'G'});
    header.add(6, le_bytes(up_header_size, 4));
    header.add(up_image_length_offset, le_bytes(length, 4));
    header.add(up_image_crc_offset, le_bytes(crc, 2));
    header.add(up_header_size - 2, bytes{0x55, 0xAA});
    return header.merge();
}

}  // namespace corvane
