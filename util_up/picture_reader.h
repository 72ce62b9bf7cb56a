#pragma once
// Decoding picture files with Qt's image readers (PNG, JPEG, BMP, GIF, ...).

#include <QImage>

#include "image/bytes.h"
#include "util_up/outcome.h"

namespace corvane {

// The picture in `content`, converted to `format`. Fails with the image
// library's message when it cannot be decoded, and without decoding when
// `max_side` > 0 and the picture is wider or higher than that.
outcome<QImage> read_picture(byte_view content, QImage::Format format, int max_side = 0);

// The same in the format the file stores it in (an indexed PNG stays indexed,
// with its colour table).
outcome<QImage> read_picture_as_stored(byte_view content, int max_side = 0);

}  // namespace corvane
