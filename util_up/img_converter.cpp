/*
 * Turns a picture file into pixel data for one of four colour formats, chosen by suffix, and into
 * the 12-byte descriptor that goes with it. Both public calls go through one conversion whose
 * outcome is kept, so they can be made in either order and the picture is decoded once. The
 * descriptor is built from the size and format code which that conversion stored.
 */
#include "util_up/img_converter.h"

#include <QImage>

#include "palette_quantizer.h"
#include "picture_reader.h"

namespace corvane {
namespace {

struct colour_format {
    std::string_view suffix;
    std::uint32_t code;
    unsigned index_bits;  // 0 for the true-colour formats
    bool alpha;
    // For the indexed formats this is the number of pixels in a byte (8 / 2 = 4, 8 / 4 = 2), so
    // each row fills whole bytes.
    int width_multiple;
    const char* width_message;
};

constexpr colour_format colour_formats[] = {
    {"_565", LV_IMG_CF_TRUE_COLOR, 0, false, 2, true_colour_width_message},
    {"_565a", LV_IMG_CF_TRUE_COLOR_ALPHA, 0, true, 2, true_colour_width_message},
    {"_2bit", LV_IMG_CF_INDEXED_2BIT, 2, false, 4, indexed_width_message},
    {"_4bit", LV_IMG_CF_INDEXED_4BIT, 4, false, 2, indexed_width_message},
};

const colour_format* find_format(std::string_view suffix) {
    for (const auto& f : colour_formats)
        if (f.suffix == suffix) return &f;
    return nullptr;
}

// Rows top to bottom, pixels left to right: RGB565 in the chosen byte order,
// for the alpha format followed by the alpha byte (colour 0 when fully transparent).
bytes true_colour_data(const QImage& rgba, bool with_alpha, bool little_end) {
    bytes out;
    out.reserve(static_cast<std::size_t>(rgba.width()) * static_cast<std::size_t>(rgba.height()) *
                (with_alpha ? 3 : 2));
    for (int y = 0; y < rgba.height(); ++y) {
        const std::uint8_t* row = rgba.constScanLine(y);
        for (int x = 0; x < rgba.width(); ++x) {
            const std::uint8_t* p = row + 4 * x;
            const std::uint8_t alpha = p[3];
            // Keeps the top 5, 6 and 5 bits. Red 255, green 128, blue 0 gives 0xF800 | 0x0400 =
            // 0xFC00, stored as 00 FC when little-endian.
            std::uint16_t colour = static_cast<std::uint16_t>((p[0] >> 3) << 11 | (p[1] >> 2) << 5 | (p[2] >> 3));
            if (with_alpha && alpha == 0) colour = 0;
            const auto high = static_cast<std::uint8_t>(colour >> 8);
            const auto low = static_cast<std::uint8_t>(colour & 0xFF);
            out.push_back(little_end ? low : high);
            out.push_back(little_end ? high : low);
            if (with_alpha) out.push_back(alpha);
        }
    }
    return out;
}

// Palette of exactly 2^bits entries (blue, green, red, 0xFF; unused entries
// black), then the indices packed row by row, first pixel in the high bits.
outcome<bytes> indexed_data(const QImage& rgba, unsigned bits) {
    const int colours = 1 << bits;
    auto quantized = quantize_picture(rgba, colours);
    if (!quantized) return outcome<bytes>::failure(quantized.error());

    bytes out;
    for (int i = 0; i < colours; ++i) {
        const auto c = static_cast<std::size_t>(i) < quantized->palette.size() ? quantized->palette[i]
                                                                              : quantized_picture::colour{0, 0, 0, 0};
        out.insert(out.end(), {c.b, c.g, c.r, 0xFF});
    }
    const unsigned per_byte = 8 / bits;
    const auto& indices = quantized->indices;
    // Reading per_byte indices at a time stays in range because convert has already refused widths
    // that are not a multiple of it.
    for (std::size_t at = 0; at < indices.size(); at += per_byte) {
        std::uint8_t packed = 0;
        // With 2 bits, the indices 1, 2, 3, 0 pack to 01 10 11 00, which is 0x6C.
        for (unsigned k = 0; k < per_byte; ++k) packed = static_cast<std::uint8_t>(packed << bits | indices[at + k]);
        out.push_back(packed);
    }
    return out;
}

}  // namespace

picture_descriptor encode_picture_descriptor(std::uint32_t format_code, std::uint32_t width, std::uint32_t height,
                                             std::uint32_t data_size, std::uint32_t data_address) {
    picture_descriptor out{};
    // Width takes bits 10 to 20 and height bits 21 to 31, so each holds at most 2047 and higher
    // bits are cut off. 240 by 320 gives 0x0003C000 | 0x28000000, plus the format code in the low
    // bits.
    const std::uint32_t word0 = format_code | ((width << 10) & 0x1FFC00u) | ((height << 21) & 0xFFE00000u);
    write_le(out, 0, word0, 4);
    write_le(out, 4, data_size, 4);
    write_le(out, 8, data_address, 4);
    return out;
}

img_converter::img_converter(std::string pic_name, bytes pic_content, std::string suffix, bool little_end)
    : pic_name_(std::move(pic_name)),
      pic_content_(std::move(pic_content)),
      suffix_(std::move(suffix)),
      little_end_(little_end) {}

std::optional<bytes> img_converter::make_bin() {
    if (!convert()) return std::nullopt;
    // Padding goes into a copy, 5 bytes becoming 8 for example, so that make_head still reports
    // the unpadded size from bin_.
    bytes padded = bin_;
    padded.resize((padded.size() + 3) / 4 * 4, 0);
    return padded;
}

std::optional<picture_descriptor> img_converter::make_head(std::uint32_t address) {
    if (!convert()) return std::nullopt;
    return encode_picture_descriptor(format_code_, static_cast<std::uint32_t>(width_),
                                     static_cast<std::uint32_t>(height_), static_cast<std::uint32_t>(bin_.size()),
                                     address);
}

bool img_converter::convert() {
    // Set before any work, so a failed attempt is remembered too: later calls return false and
    // error_ keeps the first reason. It also means the picture bytes released at the end are never
    // needed again.
    if (attempted_) return converted_;
    attempted_ = true;
    const colour_format* format = find_format(suffix_);
    if (!format) {
        error_ = "unknown colour format " + suffix_;
        return false;
    }
    auto picture = read_picture(pic_content_, QImage::Format_RGBA8888, max_picture_side);
    if (!picture) {
        error_ = picture.error();
        return false;
    }
    if (picture->width() % format->width_multiple != 0) {
        error_ = format->width_message;
        return false;
    }
    if (format->index_bits == 0) {
        bin_ = true_colour_data(*picture, format->alpha, little_end_);
    } else {
        auto data = indexed_data(*picture, format->index_bits);
        if (!data) {
            error_ = data.error();
            return false;
        }
        bin_ = std::move(*data);
    }
    // Stored only after the data has been built, so a failed conversion leaves no half-filled
    // description.
    format_code_ = format->code;
    width_ = picture->width();
    height_ = picture->height();
    converted_ = true;
    pic_content_ = {};  // the file's bytes are not needed any more
    return true;
}

}  // namespace corvane
