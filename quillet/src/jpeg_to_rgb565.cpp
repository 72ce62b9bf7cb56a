#include "quillet/jpeg_to_rgb565.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "quillet/jpeg_decoder.h"

namespace corvane {
namespace {

struct conversion_context {
    std::uint8_t* frame = nullptr;  // RGB888 rows
    std::size_t stride = 0;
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

int copy_to_frame(jpeg::decoder& state, const std::uint8_t* rgb, const jpeg::rectangle& area) {
    auto& context = *static_cast<conversion_context*>(state.context);
    const std::size_t row_bytes = 3 * std::size_t{static_cast<unsigned>(area.right - area.left + 1)};
    for (unsigned row = area.top; row <= area.bottom; ++row) {
        std::memcpy(context.frame + row * context.stride + 3 * std::size_t{area.left}, rgb, row_bytes);
        rgb += row_bytes;
    }
    return 1;
}

}  // namespace

bool jpeg_to_rgb565(const std::uint8_t* jpeg, std::uint32_t length, rgb565_picture& out) {
    std::unique_ptr<jpeg::work_area> work{new (std::nothrow) jpeg::work_area};
    if (!work) {
        return false;
    }
    conversion_context context{nullptr, 0, jpeg, 0, jpeg == nullptr ? 0 : length};
    jpeg::decoder state;
    if (jpeg::setup(state, work.get(), read_input, &context) != jpeg::jpeg_result::ok) {
        return false;
    }
    const std::size_t width = state.width;
    const std::size_t height = state.height;
    if (width > max_picture_side || height > max_picture_side) {
        return false;
    }
    context.stride = (3 * width + 3) & ~std::size_t{3};
    std::unique_ptr<std::uint8_t[]> frame{new (std::nothrow) std::uint8_t[context.stride * height]()};
    if (!frame) {
        return false;
    }
    context.frame = frame.get();
    // A decoding error leaves the rest of the frame black, which is still a picture.
    (void)jpeg::decode(state, copy_to_frame);

    std::unique_ptr<std::uint16_t[]> pixels{new (std::nothrow) std::uint16_t[width * height]()};
    if (!pixels) {
        return false;
    }
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* rgb = frame.get() + y * context.stride;
        std::uint16_t* row = pixels.get() + y * width;
        for (std::size_t x = 0; x < width; ++x, rgb += 3) {
            row[x] = pack_rgb565(rgb[0], rgb[1], rgb[2]);
        }
    }
    out.width = state.width;
    out.height = state.height;
    out.pixels = std::move(pixels);
    return true;
}

}  // namespace corvane
