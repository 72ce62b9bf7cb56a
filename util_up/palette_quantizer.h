#pragma once
// Adaptive palettes for the indexed colour formats (libimagequant).

#include <QImage>

#include <array>
#include <cstdint>
#include <vector>

#include "util_up/outcome.h"

namespace corvane {

struct quantized_picture {
    struct colour {
        std::uint8_t r, g, b, a;
    };
    std::vector<colour> palette;        // at most the requested number of colours
    std::vector<std::uint8_t> indices;  // one per pixel, rows top to bottom
};

// Reduces an RGBA8888 picture to at most `colours` colours (2 to 256).
outcome<quantized_picture> quantize_picture(const QImage& rgba, int colours);

}  // namespace corvane
