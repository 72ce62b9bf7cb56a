#pragma once
// libjpeg-turbo as the independent encoder and reference decoder for tests,
// benchmarks and the simulator's sample dials.

#include <cstdint>
#include <memory>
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
    bool rgb_colour_space = false;  // R, G, B components (all 1x1) instead of Y, Cb, Cr
};

// Smooth colour gradients with a little texture: enough for the inverse DCT to work.
rgb_image test_pattern(int width, int height);
// One cosine basis picture per 8 x 8 block, block k (in raster order) holding
// frequency (k / 8 mod 8) vertically and (k mod 8) horizontally around mid grey:
// 64 blocks whose last coefficient is each of the 64 positions in turn, so a
// decoder's inverse DCT must reach every row and column. Grey (R = G = B).
rgb_image coefficient_pattern(int width, int height);
rgb_image flat_image(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

std::vector<std::uint8_t> encode_jpeg(const rgb_image& image, const jpeg_options& options);

// Decodes with libjpeg-turbo's defaults; an empty image when the stream is refused.
rgb_image decode_jpeg_reference(std::span<const std::uint8_t> jpeg);

// libjpeg-turbo used as a careful caller uses it: one decompressor for many
// pictures, output buffers kept from one picture to the next, and as many
// scanlines per call as the library will give.
class reusable_jpeg_decoder {
public:
    reusable_jpeg_decoder();
    ~reusable_jpeg_decoder();
    reusable_jpeg_decoder(const reusable_jpeg_decoder&) = delete;
    reusable_jpeg_decoder& operator=(const reusable_jpeg_decoder&) = delete;

    // RGB with the library's defaults (fancy upsampling, its default DCT): its fastest path.
    bool decode_rgb(std::span<const std::uint8_t> jpeg, rgb_image& out);
    // RGB565 without fancy upsampling or dithering, with the accurate integer DCT.
    bool decode_rgb565(std::span<const std::uint8_t> jpeg, int& width, int& height, std::vector<std::uint16_t>& out);

private:
    struct state;
    bool start(std::span<const std::uint8_t> jpeg, bool rgb565, int& width, int& height);
    bool finish(std::uint8_t* pixels, std::size_t stride);

    std::unique_ptr<state> state_;
};

std::optional<chroma_sampling> parse_sampling(const std::string& name);

// The same baseline stream with every Huffman table id t renamed to rename[t],
// in the DHT segments and the scan's selectors alike: the pixels stay.
std::vector<std::uint8_t> with_huffman_ids(std::vector<std::uint8_t> stream, const std::uint8_t (&rename)[4]);

}  // namespace corvane::testkit
