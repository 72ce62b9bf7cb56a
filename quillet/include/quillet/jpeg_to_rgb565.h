#pragma once
// Whole-picture JPEG to RGB565 conversion for dial backgrounds.

#include <cstdint>
#include <memory>

namespace corvane {

// A dial resource record holds a picture's sides in 11-bit fields, so a larger
// picture can never become a dial background; refusing it keeps a small
// damaged stream from asking for gigabytes of frame buffer.
inline constexpr std::uint16_t max_picture_side = 0x7FF;

struct rgb565_picture {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::unique_ptr<std::uint16_t[]> pixels;  // width * height, rows top to bottom
};

// 8-bit RGB to RGB565: five, six and five top bits.
constexpr std::uint16_t pack_rgb565(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
}

// Decodes a baseline JPEG. Returns false when the stream cannot be set up or
// memory is short. A stream that breaks inside the scan still gives a picture:
// what was decoded stays, the rest is black. A picture of the same pixel count
// already in `out` is decoded over instead of allocating a new one.
bool jpeg_to_rgb565(const std::uint8_t* jpeg, std::uint32_t length, rgb565_picture& out);

}  // namespace corvane
