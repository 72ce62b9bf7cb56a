/*
 * Decodes picture files held in memory through Qt, with an optional limit on width and height.
 * read_picture calls read_picture_as_stored and converts what it returns, so the limit and the
 * error texts come from one place.
 */
#include "picture_reader.h"

#include <fmt/format.h>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

namespace corvane {
namespace {
// A max_side of 0 or less means no limit; a side of exactly max_side is still accepted.
bool too_large(QSize size, int max_side) {
    return max_side > 0 && (size.width() > max_side || size.height() > max_side);
}
std::string too_large_message(QSize size, int max_side) {
    return fmt::format(
        "the picture is {} x {} pixels; pictures may be at most {} pixels wide and high",
        size.width(), size.height(), max_side);
}
}  // namespace

outcome<QImage> read_picture(byte_view content, QImage::Format format, int max_side) {
    auto picture = read_picture_as_stored(content, max_side);
    if (!picture) return picture;
    return picture->convertToFormat(format);
}

outcome<QImage> read_picture_as_stored(byte_view content, int max_side) {
    // The buffer only reads from `content`, which outlives it.
    const QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(content.data()),
                                                   static_cast<qsizetype>(content.size()));
    QBuffer buffer;
    buffer.setData(raw);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The size from the file's header: an oversized picture is never decoded.
    const QSize announced = reader.size();
    if (announced.isValid() && too_large(announced, max_side))
        return outcome<QImage>::failure(too_large_message(announced, max_side));
    const QImage picture = reader.read();
    if (picture.isNull()) return outcome<QImage>::failure(reader.errorString().toStdString());
    // The limit is tested again on the decoded picture, because a reader may report no valid size
    // beforehand and the first test is then passed over.
    if (too_large(picture.size(), max_side))
        return outcome<QImage>::failure(too_large_message(picture.size(), max_side));
    return picture;
}

}  // namespace corvane
