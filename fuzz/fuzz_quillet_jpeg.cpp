// jpeg_to_rgb565 over arbitrary bytes: every input either gives a picture of
// the declared size or false, without touching memory it does not own.

#include <cstddef>
#include <cstdint>

#include "quillet/jpeg_to_rgb565.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > UINT32_MAX) {
        return 0;
    }
    corvane::rgb565_picture picture;
    if (corvane::jpeg_to_rgb565(data, static_cast<std::uint32_t>(size), picture)) {
        // Reading the last pixel makes AddressSanitizer check the array's extent.
        const std::size_t count = std::size_t{picture.width} * picture.height;
        volatile std::uint16_t last = picture.pixels[count - 1];
        (void)last;
    }
    return 0;
}
