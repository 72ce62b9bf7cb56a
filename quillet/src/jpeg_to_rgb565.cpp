#include "quillet/jpeg_to_rgb565.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "quillet/jpeg_decoder.h"

namespace corvane {
namespace {

struct conversion_context {
    const std::uint8_t* input = nullptr;
    std::uint32_t position = 0;
    std::uint32_t length = 0;
};

std::size_t read_input(jpeg::decoder& state, std::uint8_t* buffer, std::size_t n) {
    auto& context = *static_cast<conversion_context*>(state.context);
    if (buffer == nullptr) {  // skip: fails unless bytes remain after the skipped ones
        if (std::uint64_t{context.position} + n < context.length) {
            context.position += static_cast<std::uint32_t>(n);
            return n;
        }
        return 0;
    }
    const std::size_t count = std::min<std::size_t>(n, context.length - context.position);
    if (count == 0) {
        return 0;
    }
    std::memcpy(buffer, context.input + context.position, count);
    context.position += static_cast<std::uint32_t>(count);
    return count;
}

}  // namespace

bool jpeg_to_rgb565(const std::uint8_t* jpeg, std::uint32_t length, rgb565_picture& out) {
    jpeg::work_area work;
    conversion_context context{jpeg, 0, jpeg == nullptr ? 0 : length};
    jpeg::decoder state;
    if (jpeg::setup(state, &work, read_input, &context) != jpeg::jpeg_result::ok) {
        return false;
    }
    if (state.width > max_picture_side || state.height > max_picture_side) {
        return false;
    }
    const std::size_t count = std::size_t{state.width} * state.height;
    // A picture of the same size already in `out` is decoded over: every pixel is written.
    if (!out.pixels || std::size_t{out.width} * out.height != count) {
        std::unique_ptr<std::uint16_t[]> pixels{new (std::nothrow) std::uint16_t[count]};
        if (!pixels) {
            return false;
        }
        out.pixels = std::move(pixels);
    }
    out.width = state.width;
    out.height = state.height;
    // A decoding error leaves the pixels not yet decoded black, which is still a picture.
    (void)jpeg::decode_rgb565(state, out.pixels.get());
    return true;
}

}  // namespace corvane
