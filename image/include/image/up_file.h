#pragma once
// The up file: a 256-byte header followed by the flash image.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "image/bytes.h"

namespace corvane {

inline constexpr std::size_t up_header_size = 256;
// Smallest content taken for an up file: the header plus 20,736 bytes of flash.
inline constexpr std::size_t up_file_min_size = 20992;

// Header fields (offset, width).
inline constexpr std::size_t up_image_length_offset = 16;
inline constexpr std::size_t up_image_crc_offset = 20;
inline constexpr std::size_t up_chip_name_offset = 22;
inline constexpr std::size_t up_chip_name_size = 10;
inline constexpr std::size_t up_device_type_offset = 32;
inline constexpr std::size_t up_device_type_size = 16;
inline constexpr std::size_t up_software_version_offset = 48;
inline constexpr std::size_t up_software_version_size = 16;

// At least 20,992 bytes, "CONFIG" at 0, "QZWD" at the start of the flash
// image, and no PSM area over the bootloader header or the partition table
// (burning or editing such an image would overwrite them). Lengths, CRC and
// end mark are deliberately not checked.
bool is_up_file(byte_view content);

// An up file holding less flash image than its header's image length names:
// cut short in a copy or a download. It is still an up file (the rule above
// does not look at lengths); tools that burn or change an image warn of it.
struct up_truncation {
    std::uint32_t header_length = 0;  // the header's image length
    std::size_t flash_length = 0;     // the flash image the content holds
};
// Null when the content is not truncated (or too short to have an image length).
std::optional<up_truncation> find_up_truncation(byte_view content);

// A header text field with every zero byte removed (not only trailing ones),
// lower-cased. Bytes beyond the content read as absent.
std::string up_header_text(byte_view content, std::size_t offset, std::size_t width);

// "tz4106" for a upex package; otherwise the header's chip name as above.
std::string get_up_chip_name_lower(byte_view content);

// The flash image part of up file content (empty when the content is only a header).
byte_view up_flash_image(byte_view content);

// A 256-byte header for `flash`, with the image CRC computed by the quorn
// library of the engine folder, loaded for this call. Null when the library or
// its CalcCRC export is missing, or the image is too long for the u32 length.
std::optional<bytes> make_up_header(byte_view flash);

// The same, with the library taken from `quorn_path`.
std::optional<bytes> make_up_header(byte_view flash, const std::filesystem::path& quorn_path);

}  // namespace corvane
