#include "util_up/jpg_checks.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include <algorithm>

#include "picture_reader.h"
#include "runtime/utility.h"

namespace corvane {
namespace {

// Forward-only reads that report running off the end instead of reading past it.
class byte_cursor {
public:
    explicit byte_cursor(byte_view data) : data_(data) {}

    bool read_u8(std::uint8_t& out) {
        if (at_ >= data_.size()) return false;
        out = data_[at_++];
        return true;
    }
    bool read_u16_be(std::uint16_t& out) {
        if (data_.size() - at_ < 2) return false;
        out = static_cast<std::uint16_t>(data_[at_] << 8 | data_[at_ + 1]);
        at_ += 2;
        return true;
    }
    bool skip(std::size_t count) {
        if (data_.size() - at_ < count) return false;
        at_ += count;
        return true;
    }

private:
    byte_view data_;
    std::size_t at_ = 0;
};

constexpr std::size_t jfif_fields_size = 12;  // identifier, version, units, two densities

bool is_frame_marker(std::uint8_t code) {
    return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// Reads a start-of-frame segment after its marker; null when the data ends inside it.
std::optional<jpeg_frame> read_frame(byte_cursor& in, std::uint8_t code) {
    std::uint16_t length = 0;
    std::uint8_t precision = 0;
    std::uint8_t count = 0;
    jpeg_frame frame;
    frame.type = code - 0xC0;
    if (!in.read_u16_be(length) || !in.read_u8(precision) || !in.read_u16_be(frame.height) ||
        !in.read_u16_be(frame.width) || !in.read_u8(count))
        return std::nullopt;
    constexpr int fixed_part = 2 + 1 + 2 + 2 + 1;
    for (int left = length - fixed_part; left > 0; left -= 3) {
        jpeg_component c;
        std::uint8_t sampling = 0;
        std::uint8_t table = 0;
        if (!in.read_u8(c.id) || !in.read_u8(sampling) || !in.read_u8(table)) return std::nullopt;
        c.h = static_cast<std::uint8_t>(sampling >> 4);
        c.v = static_cast<std::uint8_t>(sampling & 0x0F);
        frame.components.push_back(c);
    }
    return frame;
}

// Skips a segment whose length field comes next, but at least `fields` bytes
// after the length (fields the walk reads over even in a short segment); false
// when the data ends first or the length is too small to count itself.
bool skip_segment(byte_cursor& in, std::size_t fields = 0) {
    std::uint16_t length = 0;
    if (!in.read_u16_be(length) || length < 2) return false;
    return in.skip(std::max<std::size_t>(length - 2u, fields));
}

outcome<bytes> encode_baseline(const QImage& picture, int quality) {
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    writer.setProgressiveScanWrite(false);
    if (!writer.write(picture)) return outcome<bytes>::failure(writer.errorString().toStdString());
    return bytes(encoded.begin(), encoded.end());
}

// The picture as the JPEG writer takes it: transparency laid over black, grey
// pictures as one grey channel.
QImage opaque_picture(const QImage& decoded) {
    QImage flat = decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied).convertToFormat(QImage::Format_RGB32);
    if (flat.allGray()) flat = flat.convertToFormat(QImage::Format_Grayscale8);
    return flat;
}

}  // namespace

std::optional<jpeg_frame> walk_to_frame(byte_view stream) {
    byte_cursor in(stream);
    std::uint8_t byte = 0;
    while (in.read_u8(byte)) {
        if (byte != 0xFF) continue;
        std::uint8_t code = 0;
        if (!in.read_u8(code)) return std::nullopt;
        if (code == 0xD8 || (code >= 0xD0 && code <= 0xD7) || code == 0xC8 || code == 0xCC) continue;
        if (code == 0xDA || code == 0xD9) return std::nullopt;
        if (is_frame_marker(code)) return read_frame(in, code);
        if (code == 0xE0) {
            // The JFIF fields are read over (unused) with the rest of the segment.
            if (!skip_segment(in, jfif_fields_size)) return std::nullopt;
            continue;
        }
        if ((code >= 0xE1 && code <= 0xEF) || code == 0xDB || code == 0xC4) {
            if (!skip_segment(in)) return std::nullopt;
            continue;
        }
        if (code == 0xDC) {
            std::uint16_t length = 0;
            std::uint16_t lines = 0;
            if (!in.read_u16_be(length) || !in.read_u16_be(lines)) return std::nullopt;
            continue;
        }
        // Stuffed zero bytes, comments and every other code: nothing is read.
    }
    return std::nullopt;
}

bool frame_supported(const jpeg_frame& frame) {
    if (frame.type != 0) return false;
    if (frame.components.size() != 3) return true;
    const auto& luma = frame.components[0];
    if (luma.h == 2) {
        for (std::size_t i = 1; i < 3; ++i)
            if (frame.components[i].h > 1 || frame.components[i].v > 1) return false;
        return true;
    }
    return !(luma.h == 1 && luma.v == 2);
}

bool jpg_supported(byte_view stream) {
    const auto frame = walk_to_frame(stream);
    return frame && frame_supported(*frame);
}

outcome<bytes> jpg_proc(const std::filesystem::path& path) {
    auto content = get_file_data(path);
    if (!content) return outcome<bytes>::failure(path.string() + " cannot be read");
    if (jpg_supported(*content)) return std::move(*content);

    auto decoded = read_picture(*content, QImage::Format_ARGB32);
    if (!decoded) return outcome<bytes>::failure(path.filename().string() + ": " + decoded.error());
    const QImage picture = opaque_picture(*decoded);
    for (int quality = jpg_first_quality; quality >= jpg_lowest_quality; --quality) {
        auto encoded = encode_baseline(picture, quality);
        if (!encoded) return encoded;
        if (encoded->size() > jpg_size_limit) continue;
        if (!jpg_supported(*encoded))
            return outcome<bytes>::failure("the re-encoded picture is not a baseline JPEG the device decodes");
        return encoded;
    }
    return outcome<bytes>::failure(jpg_quality_message);
}

}  // namespace corvane
