// jpeg_to_rgb565 over arbitrary bytes: every input either gives a picture of
// the declared size or false, without touching memory it does not own, and
// exactly what the decoder as first written (quillet/tests/plain_decoder)
// gives: the same answer, size and pixels.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "plain_decoder.h"
#include "quillet/jpeg_to_rgb565.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > UINT32_MAX) {
        return 0;
    }
    const auto length = static_cast<std::uint32_t>(size);
    corvane::rgb565_picture picture;
    corvane::rgb565_picture plain;
    const bool decoded = corvane::jpeg_to_rgb565(data, length, picture);
    if (decoded != corvane::jpeg::plain::jpeg_to_rgb565(data, length, plain)) {
        std::abort();
    }
    if (decoded) {
        const std::size_t count = std::size_t{picture.width} * picture.height;
        if (picture.width != plain.width || picture.height != plain.height ||
            !std::equal(picture.pixels.get(), picture.pixels.get() + count, plain.pixels.get())) {
            std::abort();
        }
    }
    return 0;
}
