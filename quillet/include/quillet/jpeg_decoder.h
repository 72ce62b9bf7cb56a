#pragma once
// Baseline JPEG decoder that works inside one fixed 32 KiB work area.
//
// Baseline sequential frames (SOF0, Huffman, 8-bit samples) of one component
// (any sampling factors: a one-component scan has one block per MCU) or three
// components, luminance sampled 1x1, 2x1 or 2x2 and chroma 1x1, in YCbCr or,
// with all components 1x1, in RGB (no colour conversion). Every other frame
// type, sampling or 16-bit quantization table in use is refused as unsupported.
//
// The input buffer, every table and the per-MCU buffers come out of the work
// area; only the caller's frame buffer lives elsewhere. Input arrives through a
// callback in 1024-byte pieces and every decoded MCU leaves through an output
// callback as RGB888 pixels with its rectangle.

#include <cstddef>
#include <cstdint>

namespace corvane::jpeg {

inline constexpr std::size_t work_area_size = 32768;
inline constexpr std::size_t input_buffer_size = 1024;
inline constexpr std::size_t max_segment_payload = 1024;

// 4-byte alignment: the pool hands out 16- and 32-bit tables.
struct alignas(4) work_area {
    std::uint8_t bytes[work_area_size];
};

enum class jpeg_result : std::uint8_t {
    ok = 0,
    stopped = 1,           // the output callback asked to stop
    input_ended = 2,       // the input ended early, or a read or skip failed
    pool_exhausted = 3,    // the work pool is used up, or there is no work area
    segment_too_long = 4,  // a marker segment longer than 1024 bytes
    malformed = 6,
    unsupported = 8,       // outside the baseline subset handled here
};

// Inclusive pixel coordinates of one delivered MCU.
struct rectangle {
    std::uint16_t left;
    std::uint16_t right;
    std::uint16_t top;
    std::uint16_t bottom;
};

struct decoder;

// With `buffer`: copy up to `n` next stream bytes into it and return the count.
// Without: skip `n` bytes and return `n` on success.
using input_function = std::size_t (*)(decoder& state, std::uint8_t* buffer, std::size_t n);
// Receives the MCU's pixels as packed RGB rows of (right - left + 1) pixels.
// Returns non-zero to go on, 0 to stop.
using output_function = int (*)(decoder& state, const std::uint8_t* rgb, const rectangle& area);

struct huffman_table {
    const std::uint8_t* code_counts = nullptr;  // codes per length 1..16
    const std::uint16_t* codes = nullptr;       // canonical order
    const std::uint8_t* symbols = nullptr;
    std::uint16_t short_code_count = 0;         // codes of 10 bits or less
    const std::uint8_t* fast_dc = nullptr;      // 1024 entries: length * 16 + symbol, 0xFF = miss
    const std::uint16_t* fast_ac = nullptr;     // 1024 entries: length * 256 + symbol, 0xFFFF = miss
};

enum huffman_class : std::uint8_t { dc_class = 0, ac_class = 1 };

struct decoder {
    std::uint32_t input_count = 0;  // bytes left in the input buffer
    const std::uint8_t* read_position = nullptr;
    std::uint8_t* input_buffer = nullptr;

    std::uint8_t valid_bits = 0;
    std::uint64_t bit_register = 0;
    std::uint8_t pending_marker = 0;  // 0 = none
    // After the input ended without a marker the reader supplies one bits, as
    // after a marker; an MCU that needs any of them fails with input_ended.
    std::uint8_t input_exhausted = 0;
    std::uint32_t ones_supplied = 0;  // one bits supplied since the scan or the last restart

    std::uint8_t sampling_h = 0;
    std::uint8_t sampling_v = 0;
    std::uint8_t quant_table_id[3] = {};
    std::uint8_t component_id[3] = {};
    std::uint8_t dc_table_id[3] = {};  // as the scan header selects them
    std::uint8_t ac_table_id[3] = {};
    std::uint8_t component_count = 0;
    std::uint8_t rgb_colour = 0;       // 1: the components are R, G, B (no colour conversion)
    std::uint8_t saw_jfif = 0;         // an APP0 "JFIF" segment: YCbCr
    std::uint8_t adobe_transform = 0xFF;  // from an APP14 "Adobe" segment, 0xFF = none
    std::uint8_t wide_quant = 0;       // bit n: slot n holds a 16-bit table
    std::int16_t dc_predictor[3] = {};
    std::uint16_t restart_interval = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    huffman_table huffman[4][2] = {};  // [table id][class]
    const std::uint32_t* quant[4] = {};  // pre-scaled factors, natural order

    std::uint8_t* rgb = nullptr;       // one MCU of RGB888 pixels
    std::int16_t* samples = nullptr;   // n luminance blocks, then Cb and Cr

    std::uint8_t* pool = nullptr;
    std::uint32_t pool_left = 0;

    input_function input = nullptr;
    void* context = nullptr;
};

// Reads the stream up to and including the SOS header and prepares decoding.
jpeg_result setup(decoder& state, work_area* work, input_function input, void* context);

// Decodes every MCU in raster order, handing each to `output`.
jpeg_result decode(decoder& state, output_function output);

// Decodes every MCU in raster order straight into `frame`: width x height RGB565
// pixels, rows top to bottom without gaps, each the RGB565 packing of the pixel
// `decode` would deliver. After an error the pixels not decoded are set to 0.
jpeg_result decode_rgb565(decoder& state, std::uint16_t* frame);

}  // namespace corvane::jpeg
