#include "util_up/img_converter.h"

#include <fmt/format.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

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

const colour_format* find_format(std::uint32_t code) {
    for (const auto& f : colour_formats)
        if (f.code == code) return &f;
    return nullptr;
}

std::size_t palette_size(const colour_format& format) {
    return format.index_bits ? 4u << format.index_bits : 0;
}

// Bytes of one row of pixels (indexed rows end on a byte).
std::size_t row_size(const colour_format& format, std::uint32_t width) {
    if (format.index_bits == 0) return std::size_t{width} * (format.alpha ? 3 : 2);
    return (std::size_t{width} * format.index_bits + 7) / 8;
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
            std::uint16_t colour =
                static_cast<std::uint16_t>((p[0] >> 3) << 11 | (p[1] >> 2) << 5 | (p[2] >> 3));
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

// A picture stored indexed with at most `colours` colours keeps its colour
// table and its indices as they are (a stored picture written out as an
// indexed PNG so converts back to the same bytes); any other is quantised.
outcome<quantized_picture> palette_of(const QImage& stored, int colours) {
    const QImage::Format format = stored.format();
    if (format == QImage::Format_Indexed8 || format == QImage::Format_Mono ||
        format == QImage::Format_MonoLSB) {
        const QImage indexed = format == QImage::Format_Indexed8
                                   ? stored
                                   : stored.convertToFormat(QImage::Format_Indexed8);
        const QList<QRgb> table = indexed.colorTable();
        if (!table.isEmpty() && table.size() <= colours) {
            quantized_picture out;
            for (const QRgb c : table)
                out.palette.push_back({static_cast<std::uint8_t>(qRed(c)),
                                       static_cast<std::uint8_t>(qGreen(c)),
                                       static_cast<std::uint8_t>(qBlue(c)), 0xFF});
            out.indices.reserve(static_cast<std::size_t>(indexed.width()) *
                                static_cast<std::size_t>(indexed.height()));
            bool within_table = true;
            for (int y = 0; y < indexed.height(); ++y) {
                const std::uint8_t* row = indexed.constScanLine(y);
                for (int x = 0; x < indexed.width(); ++x) {
                    within_table = within_table && row[x] < table.size();
                    out.indices.push_back(row[x]);
                }
            }
            if (within_table) return out;
        }
    }
    return quantize_picture(stored.convertToFormat(QImage::Format_RGBA8888), colours);
}

// Palette of exactly 2^bits entries (blue, green, red, 0xFF; unused entries
// black), then the indices packed row by row, first pixel in the high bits.
outcome<bytes> indexed_data(const QImage& stored, unsigned bits) {
    const int colours = 1 << bits;
    auto quantized = palette_of(stored, colours);
    if (!quantized) return outcome<bytes>::failure(quantized.error());

    bytes out;
    for (int i = 0; i < colours; ++i) {
        const auto c = static_cast<std::size_t>(i) < quantized->palette.size()
                           ? quantized->palette[i]
                           : quantized_picture::colour{0, 0, 0, 0};
        out.insert(out.end(), {c.b, c.g, c.r, 0xFF});
    }
    const unsigned per_byte = 8 / bits;
    const auto& indices = quantized->indices;
    for (std::size_t at = 0; at < indices.size(); at += per_byte) {
        std::uint8_t packed = 0;
        for (unsigned k = 0; k < per_byte; ++k)
            packed = static_cast<std::uint8_t>(packed << bits | indices[at + k]);
        out.push_back(packed);
    }
    return out;
}

}  // namespace

picture_descriptor encode_picture_descriptor(std::uint32_t format_code, std::uint32_t width,
                                             std::uint32_t height, std::uint32_t data_size,
                                             std::uint32_t data_address) {
    picture_descriptor out{};
    const std::uint32_t word0 =
        format_code | ((width << 10) & 0x1FFC00u) | ((height << 21) & 0xFFE00000u);
    write_le(out, 0, word0, 4);
    write_le(out, 4, data_size, 4);
    write_le(out, 8, data_address, 4);
    return out;
}

namespace {

// The pixels of a stored picture as a QImage: true colour as ARGB, indexed as
// an indexed picture with the whole stored palette (alpha dropped, as the
// converter writes 0xFF).
QImage stored_pixels(const colour_format& format, std::uint32_t width, std::uint32_t height,
                     byte_view data, bool little_end) {
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    const std::size_t row_bytes = row_size(format, width);
    if (format.index_bits == 0) {
        QImage picture(w, h, format.alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        const std::size_t step = format.alpha ? 3 : 2;
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
            for (int x = 0; x < w; ++x) {
                const std::size_t at =
                    static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(x) * step;
                const std::uint16_t colour =
                    little_end ? static_cast<std::uint16_t>(data[at] | data[at + 1] << 8)
                               : static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
                const int r5 = colour >> 11, g6 = (colour >> 5) & 0x3F, b5 = colour & 0x1F;
                // Widened so that the converter's shifts give the stored bits back.
                const int alpha = format.alpha ? data[at + 2] : 0xFF;
                row[x] = qRgba(r5 << 3 | r5 >> 2, g6 << 2 | g6 >> 4, b5 << 3 | b5 >> 2, alpha);
            }
        }
        return picture;
    }
    const unsigned bits = format.index_bits;
    const int colours = 1 << bits;
    QImage picture(w, h, QImage::Format_Indexed8);
    QList<QRgb> table;
    for (int i = 0; i < colours; ++i) {
        const auto* entry = data.data() + 4 * i;  // blue, green, red, alpha
        table.push_back(qRgb(entry[2], entry[1], entry[0]));
    }
    picture.setColorTable(table);
    const byte_view pixels = data.subspan(palette_size(format));
    const unsigned per_byte = 8 / bits;
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = picture.scanLine(y);
        for (int x = 0; x < w; ++x) {
            const std::uint8_t packed = pixels[static_cast<std::size_t>(y) * row_bytes +
                                               static_cast<std::size_t>(x) / per_byte];
            const unsigned shift = 8 - bits * (static_cast<unsigned>(x) % per_byte + 1);
            row[x] = static_cast<std::uint8_t>((packed >> shift) & (colours - 1));
        }
    }
    return picture;
}

}  // namespace

outcome<decoded_picture> decode_picture(const picture_descriptor& descriptor, byte_view data,
                                        bool little_end) {
    using result = outcome<decoded_picture>;
    const std::uint32_t word0 = read_u32(descriptor, 0);
    const std::uint32_t code = word0 & 0x1F;
    const std::uint32_t width = (word0 >> 10) & 0x7FF;
    const std::uint32_t height = word0 >> 21;
    const colour_format* format = find_format(code);
    if (!format)
        return result::failure(
            fmt::format("colour format code {} is not one the modifier writes (565: 4, 565a: 5, "
                        "2bit: 8, 4bit: 9)",
                        code));
    const std::string name(format->suffix.substr(1));
    if (width == 0 || height == 0)
        return result::failure(fmt::format("a {} picture of {} x {} pixels", name, width, height));
    const std::size_t needed = palette_size(*format) + row_size(*format, width) * height;
    if (data.size() != needed)
        return result::failure(fmt::format("{} bytes of data, where a {} x {} {} picture has {}",
                                           data.size(), width, height, name, needed));
    const QImage picture = stored_pixels(*format, width, height, data, little_end);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(picture))
        return result::failure("the PNG cannot be written: " + writer.errorString().toStdString());
    const QByteArray& png = buffer.data();
    return decoded_picture{name, width, height, bytes(png.begin(), png.end())};
}

img_converter::img_converter(std::string pic_name, bytes pic_content, std::string suffix,
                             bool little_end)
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
                                     static_cast<std::uint32_t>(height_),
                                     static_cast<std::uint32_t>(bin_.size()), address);
}

bool img_converter::convert() {
    if (attempted_) return converted_;
    attempted_ = true;
    const colour_format* format = find_format(suffix_);
    if (!format) {
        error_ = "unknown colour format " + suffix_;
        return false;
    }
    auto picture = read_picture_as_stored(pic_content_, max_picture_side);
    if (!picture) {
        error_ = picture.error();
        return false;
    }
    if (picture->width() % format->width_multiple != 0) {
        error_ = format->width_message;
        return false;
    }
    if (format->index_bits == 0) {
        bin_ = true_colour_data(picture->convertToFormat(QImage::Format_RGBA8888), format->alpha,
                                little_end_);
    } else {
        auto data = indexed_data(*picture, format->index_bits);
        if (!data) {
            error_ = data.error();
            return false;
        }
        bin_ = std::move(*data);
    }
    format_code_ = format->code;
    width_ = picture->width();
    height_ = picture->height();
    converted_ = true;
    pic_content_ = {};  // the file's bytes are not needed any more
    return true;
}

}  // namespace corvane
