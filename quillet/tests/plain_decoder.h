#pragma once
// The decoder's scan stage as first written: the yardstick the optimised
// decoder is compared with, pixel for pixel.

#include <cstdint>

#include "quillet/jpeg_decoder.h"
#include "quillet/jpeg_to_rgb565.h"

namespace corvane::jpeg::plain {

// Like jpeg::decode, after jpeg::setup.
jpeg_result decode(decoder& state, output_function output);

// Like corvane::jpeg_to_rgb565.
bool jpeg_to_rgb565(const std::uint8_t* jpeg, std::uint32_t length, rgb565_picture& out);

}  // namespace corvane::jpeg::plain
