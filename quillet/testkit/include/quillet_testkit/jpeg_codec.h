#pragma once
// libjpeg-turbo as the independent encoder and reference decoder for tests,
// benchmarks and the simulator's sample dials.

#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testkit {

enum class chroma_sampling { full_444, half_422, quarter_420, grey };

struct rgb_image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // packed R, G, B rows
};

struct jpeg_options {
    chroma_sampling sampling = chroma_sampling::quarter_420;
    int quality = 90;
    unsigned restart_interval = 0;  // in MCUs, 0 = none
    bool progressive = false;
};

// Smooth colour gradients with a little texture: enough for the inverse DCT to work.
rgb_image test_pattern(int width, int height);
rgb_image flat_image(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

std::vector<std::uint8_t> encode_jpeg(const rgb_image& image, const jpeg_options& options);

// Decodes with libjpeg-turbo's defaults; an empty image when the stream is refused.
rgb_image decode_jpeg_reference(std::span<const std::uint8_t> jpeg);

std::optional<chroma_sampling> parse_sampling(const std::string& name);

}  // namespace corvane::testkit
