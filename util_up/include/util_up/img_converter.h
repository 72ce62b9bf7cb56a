#pragma once
// Turns one picture file into the raw pixel data and the 12-byte picture
// descriptor of the device's graphics library (LVGL image descriptor layout).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "image/bytes.h"
#include "util_up/outcome.h"

namespace corvane {

// Colour formats by folder name, in the order the modifier looks for them.
inline constexpr std::array<std::string_view, 4> supported_colors{"565", "565a", "2bit", "4bit"};

// Colour format codes stored in the descriptor.
inline constexpr std::uint32_t LV_IMG_CF_TRUE_COLOR = 4;
inline constexpr std::uint32_t LV_IMG_CF_TRUE_COLOR_ALPHA = 5;
inline constexpr std::uint32_t LV_IMG_CF_INDEXED_2BIT = 8;
inline constexpr std::uint32_t LV_IMG_CF_INDEXED_4BIT = 9;

// The descriptor holds width and height in 11 bits each.
inline constexpr int max_picture_side = 2047;
inline constexpr std::size_t picture_descriptor_size = 12;

using picture_descriptor = std::array<std::uint8_t, picture_descriptor_size>;

// Messages of the width rules.
inline constexpr const char* true_colour_width_message =
    "用于RGB565的图宽度必须是2的整数倍, 重新编译需先 scons -c 清除.";
inline constexpr const char* indexed_width_message =
    "2比特图宽度必须是4的整数倍, 4比特图宽度必须是2的整数倍";

// The three descriptor words packed as 12 little-endian bytes.
picture_descriptor encode_picture_descriptor(std::uint32_t format_code, std::uint32_t width,
                                             std::uint32_t height, std::uint32_t data_size,
                                             std::uint32_t data_address);

// A stored picture made a picture file again: a PNG that img_converter, given
// the same colour format and byte order, turns back into the same pixel data.
// Indexed pictures become indexed PNGs holding the whole stored palette.
struct decoded_picture {
    std::string format;  // "565", "565a", "2bit" or "4bit"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bytes png;
};

// Decodes `data`, the picture data that `descriptor` describes (its data size
// bytes, unpadded); 16-bit colours are read low byte first when `little_end`.
// Fails with the reason for a colour format the modifier does not write, an
// empty picture, or data of another size than the format and size need.
outcome<decoded_picture> decode_picture(const picture_descriptor& descriptor, byte_view data,
                                        bool little_end);

class img_converter {
public:
    // `suffix` is the colour format with a leading underscore ("_565", "_565a",
    // "_2bit", "_4bit"); `little_end` puts 16-bit colours low byte first.
    img_converter(std::string pic_name, bytes pic_content, std::string suffix, bool little_end);

    // The pixel data padded with zero bytes to a multiple of 4; null when the
    // conversion failed (see error()). Converts on the first call only.
    std::optional<bytes> make_bin();

    // The descriptor with `address` as its data address; null when the
    // conversion failed.
    std::optional<picture_descriptor> make_head(std::uint32_t address);

    // Why the conversion failed (empty before a conversion and after a success).
    const std::string& error() const { return error_; }
    const std::string& pic_name() const { return pic_name_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Length of the pixel data before padding.
    std::size_t bin_len() const { return bin_.size(); }

private:
    bool convert();

    std::string pic_name_;
    bytes pic_content_;
    std::string suffix_;
    bool little_end_;
    bool attempted_ = false;
    bool converted_ = false;
    std::uint32_t format_code_ = 0;
    int width_ = 0;
    int height_ = 0;
    bytes bin_;
    std::string error_;
};

}  // namespace corvane
