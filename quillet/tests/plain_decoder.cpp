// The decoder's scan stage as first written, kept beside the tests as the
// yardstick of the optimised one: one bit-reader byte at a time, the whole
// inverse DCT for every block with AC coefficients, colour conversion of every
// MCU into an RGB888 frame and RGB565 packing at the end. The optimised decoder
// must give exactly its pixels and result codes, on sound and damaged streams.
//
// Arithmetic on coefficients wraps in 32 bits, as two's-complement hardware
// does: damaged streams may drive the values anywhere, and the result then is
// merely wrong pixels.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "plain_decoder.h"

#include "jpeg_tables.h"
#include "quillet/jpeg_to_rgb565.h"

namespace corvane::jpeg::plain {
namespace {

// Signed overflow would be undefined behaviour, so the sum is formed in unsigned. add(2147483647,
// 1) gives -2147483648.
constexpr std::int32_t add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
constexpr std::int32_t sub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
// The low 32 bits of a product do not depend on signedness, so a negative coefficient works with
// an unsigned factor: mul(-3, 5) is -15.
constexpr std::int32_t mul(std::int32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * b);
}
// A product with a 12-bit fixed-point constant.
constexpr std::int32_t scale(std::int32_t a, std::uint32_t constant) {
    // The product wraps before the shift, so results are exact only up to about 370,000 in size
    // for the constant 5792. The shift rounds down, not toward zero: scale(-1, 5792) is -2 while
    // scale(1, 5792) is 1. Any replacement must round the same way.
    return mul(a, constant) >> 12;
}

// ---- Bit reader ----

bool refill(decoder& state) {
    // A count of 0 from the callback is the end of input. The state is then left as it was, with
    // input_count still 0.
    const std::size_t got = state.input(state, state.input_buffer, input_buffer_size);
    if (got == 0) {
        return false;
    }
    // The limit keeps input_count within the buffer even if the callback reports more than it was
    // asked for.
    state.input_count = static_cast<std::uint32_t>(std::min(got, input_buffer_size));
    state.read_position = state.input_buffer;
    return true;
}

// On failure the byte keeps its old value. next_data_byte relies on this to tell the end of input
// from a marker.
inline bool next_raw_byte(decoder& state, std::uint8_t& byte) {
    if (state.input_count == 0 && !refill(state)) {
        return false;
    }
    --state.input_count;
    byte = *state.read_position++;
    return true;
}

// One entropy-coded byte with T.81 byte stuffing, fill bytes (0xFF) before a
// marker skipped; once a marker shows up, or the input ends, the reader feeds
// ones until the marker is consumed, counting them.
inline void next_data_byte(decoder& state, std::uint8_t& byte) {
    // Once a marker is pending or the input has ended, nothing more is read, so the bytes after a
    // marker wait for take_restart_marker.
    if (state.pending_marker == 0 && state.input_exhausted == 0) {
        if (next_raw_byte(state, byte)) {
            if (byte != 0xFF) {
                return;
            }
            std::uint8_t following = 0xFF;
            // Skips fill bytes until another value comes or the input ends. FF FF D0 leaves D0
            // here; if the input ends, following is still 0xFF.
            while (following == 0xFF && next_raw_byte(state, following)) {
            }
            // FF 00 stands for one data byte 0xFF, which byte already holds.
            if (following == 0) {
                return;
            }
            if (following != 0xFF) {
                state.pending_marker = following;
            } else {
                state.input_exhausted = 1;
            }
        } else {
            state.input_exhausted = 1;
        }
    }
    // The made-up ones enter at the low end of the register, below all real bits. Comparing
    // valid_bits with ones_supplied therefore tells whether any of them has been consumed.
    byte = 0xFF;
    state.ones_supplied += 8;
}

// Appends whole bytes at the low end until n bits are there. With n at most 16 this leaves no more
// than 23 valid bits. Consumed bits are not cleared but stay above the valid ones, where peek_bits
// masks them off.
inline void need_bits(decoder& state, unsigned n) {
    while (state.valid_bits < n) {
        std::uint8_t byte = 0;
        next_data_byte(state, byte);
        state.bit_register = state.bit_register << 8 | byte;
        state.valid_bits = static_cast<std::uint8_t>(state.valid_bits + 8);
    }
}

// Needs at least n valid bits, or the shift count would go below zero. With 13 valid bits and n =
// 10 the register is shifted by 3, giving the oldest ten.
inline std::uint32_t peek_bits(const decoder& state, unsigned n) {
    return static_cast<std::uint32_t>(state.bit_register >> (state.valid_bits - n)) & ((1u << n) - 1);
}

inline std::uint32_t read_bits(decoder& state, unsigned n) {
    need_bits(state, n);
    const std::uint32_t value = peek_bits(state, n);
    state.valid_bits = static_cast<std::uint8_t>(state.valid_bits - n);
    return value;
}

// Bits were consumed that the input never held.
inline bool consumed_past_end(const decoder& state) {
    // With 8 ones supplied and 5 bits left, 3 made-up bits were used. Running into a marker does
    // not count here, because that leaves input_exhausted at 0.
    return state.input_exhausted != 0 && state.valid_bits < state.ones_supplied;
}

// T.81 EXTEND: an s-bit magnitude category value to its signed coefficient.
inline std::int32_t extend(std::uint32_t value, unsigned size) {
    const auto v = static_cast<std::int32_t>(value);
    // For size 3 the values 4..7 stand for themselves and 0..3 for -7..-4, so 2 becomes 2 - 8 + 1
    // = -5. Size must be at least 1; callers handle 0 themselves.
    return v < (1 << (size - 1)) ? v - (1 << size) + 1 : v;
}

inline std::int32_t read_signed(decoder& state, unsigned size) {
    return extend(read_bits(state, size), size);
}

// Codes longer than 10 bits: compared one by one in canonical order.
jpeg_result find_long_code(decoder& state, const huffman_table& table, unsigned& symbol) {
    // Codes and symbols share one index and are ordered by code length, so the search starts
    // behind the codes of up to 10 bits. The caller must have 16 valid bits ready. Bits are
    // consumed only on a match; a failure leaves both the reader and symbol unchanged.
    std::size_t k = table.short_code_count;
    for (unsigned length = 11; length <= 16; ++length) {
        const std::uint32_t wanted = peek_bits(state, length);
        for (unsigned i = 0; i < table.code_counts[length - 1]; ++i, ++k) {
            if (table.codes[k] == wanted) {
                state.valid_bits = static_cast<std::uint8_t>(state.valid_bits - length);
                symbol = table.symbols[k];
                return jpeg_result::ok;
            }
        }
    }
    // No code matches: malformed, unless the code would reach past the input's end.
    return state.input_exhausted != 0 && state.valid_bits < state.ones_supplied + 16 ? jpeg_result::input_ended
                                                                                     : jpeg_result::malformed;
}

inline jpeg_result decode_dc_symbol(decoder& state, const huffman_table& table, unsigned& symbol) {
    // 16 bits is the longest Huffman code, so the table lookup and the long search can both peek
    // without refilling. Near the end of the input the missing bits are ones.
    need_bits(state, 16);
    // The next ten bits select an entry with the code length in the high nibble and the symbol in
    // the low one: 0x35 consumes 3 bits and yields 5. 0xFF marks codes longer than ten bits.
    const std::uint8_t entry = table.fast_dc[peek_bits(state, 10)];
    if (entry == 0xFF) {
        return find_long_code(state, table, symbol);
    }
    state.valid_bits = static_cast<std::uint8_t>(state.valid_bits - (entry >> 4));
    symbol = entry & 0x0F;
    return jpeg_result::ok;
}

inline jpeg_result decode_ac_symbol(decoder& state, const huffman_table& table, unsigned& symbol) {
    need_bits(state, 16);
    // AC symbols need a full byte, so entries are 16 bits wide with the code length in the high
    // byte: 0x0311 consumes 3 bits and yields 0x11.
    const std::uint16_t entry = table.fast_ac[peek_bits(state, 10)];
    if (entry == 0xFFFF) {
        return find_long_code(state, table, symbol);
    }
    state.valid_bits = static_cast<std::uint8_t>(state.valid_bits - (entry >> 8));
    symbol = entry & 0xFF;
    return jpeg_result::ok;
}

// ---- Inverse DCT (Arai-Agui-Nakajima) ----

struct eight {
    std::int32_t v[8];
};

// One pass over eight values, used for columns and rows alike. The algorithm's scale factors are
// not applied here; inputs must already carry them through the multipliers in load_block. If only
// x.v[0] is nonzero, all eight outputs equal it.
inline eight idct_1d(const eight& x) {
    const std::int32_t a = add(x.v[0], x.v[4]);
    const std::int32_t b = sub(x.v[0], x.v[4]);
    const std::int32_t s26 = add(x.v[2], x.v[6]);
    // 5792 / 4096 is about 1.414, the square root of 2. The even inputs 0, 2, 4 and 6 end up in e0
    // to e3.
    const std::int32_t c = sub(scale(sub(x.v[2], x.v[6]), 5792), s26);
    const std::int32_t e0 = add(a, s26);
    const std::int32_t e3 = sub(a, s26);
    const std::int32_t e1 = add(b, c);
    const std::int32_t e2 = sub(b, c);

    const std::int32_t d17 = sub(x.v[1], x.v[7]);
    const std::int32_t s17 = add(x.v[1], x.v[7]);
    const std::int32_t d53 = sub(x.v[5], x.v[3]);
    const std::int32_t s35 = add(x.v[3], x.v[5]);
    const std::int32_t o7 = add(s17, s35);
    std::int32_t o5 = scale(sub(s17, s35), 5792);
    const std::int32_t t = scale(add(d17, d53), 7568);
    // The odd outputs build on each other: o6 needs o7, o5 needs o6 and o4 needs o5. Each product
    // is rounded on its own, so regrouping the terms could change the low bits and with them the
    // pixels.
    const std::int32_t o6 = sub(sub(t, scale(d53, 10703)), o7);
    o5 = sub(o5, o6);
    const std::int32_t o4 = sub(sub(t, scale(d17, 4433)), o5);

    // Outputs k and 7 - k are the sum and difference of the same even and odd parts.
    return {{add(e0, o7), add(e1, o6), add(e2, o5), add(e3, o4), sub(e3, o4), sub(e2, o5), sub(e1, o6),
             sub(e0, o7)}};
}

// The column pass writes its results back into coefficients and the row pass reads them from
// there, so the caller's array is overwritten. Coefficients are in row order, not zigzag order.
void inverse_dct(std::int32_t* coefficients, std::int16_t* samples) {
    for (int column = 0; column < 8; ++column) {
        eight x;
        for (int k = 0; k < 8; ++k) {
            x.v[k] = coefficients[8 * k + column];
        }
        const eight y = idct_1d(x);
        for (int k = 0; k < 8; ++k) {
            coefficients[8 * k + column] = y.v[k];
        }
    }
    for (int row = 0; row < 8; ++row) {
        eight x;
        std::memcpy(x.v, coefficients + 8 * row, sizeof x.v);
        // Values still carry 8 fraction bits, so 128 becomes 128 * 256. Input 0 reaches all eight
        // outputs unchanged, which is why one addition shifts the whole row.
        x.v[0] = add(x.v[0], 128 * 256);  // level shift, applied once for the whole row
        const eight y = idct_1d(x);
        for (int k = 0; k < 8; ++k) {
            // Drops the 8 fraction bits, rounding down. Samples are not clamped here; that is left
            // to the colour conversion.
            samples[8 * row + k] = static_cast<std::int16_t>(y.v[k] >> 8);
        }
    }
}

// ---- MCU ----

jpeg_result load_block(decoder& state, int component, std::int16_t* samples) {
    const huffman_table& dc_table = state.huffman[state.dc_table_id[component]][dc_class];
    const huffman_table& ac_table = state.huffman[state.ac_table_id[component]][ac_class];
    const std::uint32_t* quant = state.quant[state.quant_table_id[component]];

    unsigned symbol = 0;
    // The DC symbol is the bit count of the difference that follows; 0 means no bits and an
    // unchanged predictor.
    if (jpeg_result r = decode_dc_symbol(state, dc_table, symbol); r != jpeg_result::ok) {
        return r;
    }
    const std::int32_t difference = symbol > 0 ? read_signed(state, symbol) : 0;
    std::int16_t& predictor = state.dc_predictor[component];
    // The predictor is a reference into the state, so the sum carries over to the component's next
    // block. It wraps at 16 bits: 32767 + 1 gives -32768.
    predictor = static_cast<std::int16_t>(static_cast<std::uint16_t>(predictor) + static_cast<std::uint32_t>(difference));

    std::int32_t coefficients[64] = {};
    // This shift and the one ending the transform each drop 8 bits, so the multipliers in quant
    // have 16 fraction bits.
    coefficients[0] = mul(predictor, quant[0]) >> 8;

    unsigned z = 1;
    while (z < 64) {
        if (jpeg_result r = decode_ac_symbol(state, ac_table, symbol); r != jpeg_result::ok) {
            return r;
        }
        // End of block: the remaining coefficients stay at the zeros they were initialised with.
        if (symbol == 0) {
            break;
        }
        // The high nibble is a run of zero coefficients, the low one the size of the value after
        // it. At z = 1 symbol 0x23 moves to z = 3, reads 3 bits and leaves z at 4. The range check
        // must come before zigzag[z] is read.
        z += symbol >> 4;
        if (z >= 64) {
            return jpeg_result::malformed;
        }
        // A symbol with size 0 only moves ahead: 0xF0 skips 15 here and one more at the end of the
        // loop, 16 in all.
        if (const unsigned size = symbol & 0x0F; size != 0) {
            const std::int32_t value = read_signed(state, size);
            // Both coefficients and quant are indexed in row order, so only z itself counts in
            // zigzag order.
            const std::uint8_t natural = zigzag[z];
            coefficients[natural] = mul(value, quant[natural]) >> 8;
        }
        ++z;
    }

    // z is still 1 only if the first AC symbol ended the block. A block with 0xF0 and then the end
    // has no nonzero AC value either, yet goes through the transform. The paths round differently:
    // for -300 the division gives 127, the transform 126. An equivalent decoder has to choose the
    // path by the same test.
    if (z == 1) {  // DC only: the transform would give a flat block
        std::fill_n(samples, 64, static_cast<std::int16_t>(coefficients[0] / 256 + 128));
    } else {
        inverse_dct(coefficients, samples);
    }
    return jpeg_result::ok;
}

jpeg_result load_mcu(decoder& state) {
    const int luma_blocks = state.sampling_h * state.sampling_v;
    for (int block = 0; block < luma_blocks + 2; ++block) {
        std::int16_t* samples = state.samples + 64 * block;
        // Luma blocks come first, then one block for each of the other two components. In a 2x2
        // MCU blocks 0 to 3 are component 0, block 4 is 1 and block 5 is 2.
        const int component = block < luma_blocks ? 0 : block - luma_blocks + 1;
        if (component > 0 && state.component_count == 1) {
            // A grey picture has no chroma in its stream. 128 is neutral, so the conversion yields
            // equal red, green and blue.
            std::fill_n(samples, 64, std::int16_t{128});
            continue;
        }
        if (jpeg_result r = load_block(state, component, samples); r != jpeg_result::ok) {
            return r;
        }
    }
    return jpeg_result::ok;
}

// JFIF YCbCr to RGB with the chroma of an H x V sampled MCU shared, not interpolated.
template <int H, int V>
void convert_mcu(const std::int16_t* samples, std::uint8_t* rgb) {
    constexpr int luma_blocks = H * V;
    const std::int16_t* cb_block = samples + 64 * luma_blocks;
    const std::int16_t* cr_block = cb_block + 64;
    for (int i = 0; i < 8 * V; ++i) {
        for (int j = 0; j < 8 * H; ++j) {
            // Picks the 8x8 luma block holding the pixel: in a 2x2 MCU row 10, column 9 falls in
            // block 3.
            const int block = (j >= 8 ? 1 : 0) + (i >= 8 ? 2 : 0);
            const int y = samples[64 * block + (i & 7) * 8 + (j & 7)];
            // Halves each coordinate whose direction is subsampled: in a 2x2 MCU row 10, column 9
            // uses chroma sample 5 * 8 + 4 = 44.
            const int chroma = (V == 2 ? i / 2 : i) * 8 + (H == 2 ? j / 2 : j);
            const int cb = cb_block[chroma] - 128;
            const int cr = cr_block[chroma] - 128;
            // The divisions round toward zero, so a shift would not do: for cr = -1, -1435 / 1024
            // is -1 but a shift by 10 gives -2. Green adds both products before its single
            // division. The mask keeps the index within 1024 entries whatever the samples hold,
            // with -1 landing on 1023.
            rgb[0] = clamp_table[static_cast<unsigned>(y + (1435 * cr) / 1024) & 0x3FF];
            rgb[1] = clamp_table[static_cast<unsigned>(y - (352 * cb + 731 * cr) / 1024) & 0x3FF];
            rgb[2] = clamp_table[static_cast<unsigned>(y + (1814 * cb) / 1024) & 0x3FF];
            rgb += 3;
        }
    }
}

// An RGB picture's MCU: the three blocks are R, G and B, each clamped.
void convert_rgb_mcu(const std::int16_t* samples, std::uint8_t* rgb) {
    for (int k = 0; k < 64; ++k) {
        for (int c = 0; c < 3; ++c) {
            *rgb++ = clamp_table[static_cast<unsigned>(samples[64 * c + k]) & 0x3FF];
        }
    }
}

jpeg_result output_mcu(decoder& state, output_function output, unsigned x, unsigned y) {
    const unsigned mcu_width = 8u * state.sampling_h;
    const unsigned mcu_height = 8u * state.sampling_v;
    // The caller keeps x and y inside the picture, so these subtractions do not wrap. Only MCUs at
    // the right or bottom edge come out smaller.
    const unsigned columns = std::min(mcu_width, state.width - x);
    const unsigned rows = std::min(mcu_height, state.height - y);
    if (columns == 0 || rows == 0) {
        return jpeg_result::ok;
    }
    if (state.rgb_colour != 0) {
        convert_rgb_mcu(state.samples, state.rgb);
    } else if (state.sampling_h == 1) {
        convert_mcu<1, 1>(state.samples, state.rgb);
    } else if (state.sampling_v == 1) {
        convert_mcu<2, 1>(state.samples, state.rgb);
    } else {
        convert_mcu<2, 2>(state.samples, state.rgb);
    }
    if (columns < mcu_width) {  // drop the columns beyond the picture's right edge
        for (unsigned row = 1; row < rows; ++row) {
            // Closes up the rows, as callbacks expect them without gaps. With 1 of 16 columns
            // kept, row 1 moves from byte 48 to byte 3. Source and target may overlap, hence
            // memmove, and going from the top down never overwrites a row still to be moved.
            std::memmove(state.rgb + 3 * columns * row, state.rgb + 3 * mcu_width * row, 3 * columns);
        }
    }
    // Edges are inclusive: one column at x = 32 has left and right both 32.
    const rectangle area{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(x + columns - 1),
                         static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(y + rows - 1)};
    return output(state, state.rgb, area) != 0 ? jpeg_result::ok : jpeg_result::stopped;
}

// Expects RSTn (fill bytes allowed before it) right after the byte holding the
// last consumed bit, with n the restart sequence number modulo 8, then starts afresh.
jpeg_result take_restart_marker(decoder& state, std::uint32_t sequence) {
    // Valid bits beyond the supplied ones are real data. Up to 7 are the padding of the last byte;
    // 19 valid bits with 16 ones leave 3, which is fine, while 27 leave 11 and fail.
    if (state.valid_bits >= state.ones_supplied + 8) {  // a whole data byte before the marker
        return jpeg_result::malformed;
    }
    std::uint8_t code = state.pending_marker;
    // The bit reader may already have met the marker while fetching ahead; otherwise it is read
    // from the input here.
    if (code != 0) {
        state.pending_marker = 0;
    } else {
        std::uint8_t first = 0;
        if (state.input_exhausted != 0 || !next_raw_byte(state, first)) {
            return jpeg_result::input_ended;
        }
        // The code is read before the first byte is judged. Input that ends right after a wrong
        // first byte therefore gives input_ended, not malformed.
        do {
            if (!next_raw_byte(state, code)) {
                return jpeg_result::input_ended;
            }
        } while (first == 0xFF && code == 0xFF);
        if (first != 0xFF) {
            return jpeg_result::malformed;
        }
    }
    // Numbers run from D0 to D7 and start over, so sequence 9 expects D1.
    if (code != (0xD0 | (sequence & 7))) {
        return jpeg_result::malformed;
    }
    // Padding bits and supplied ones are dropped together. A leftover ones_supplied would upset
    // the later comparisons with valid_bits.
    state.valid_bits = 0;
    state.bit_register = 0;
    state.ones_supplied = 0;
    std::fill_n(state.dc_predictor, 3, std::int16_t{0});
    return jpeg_result::ok;
}

}  // namespace

jpeg_result decode(decoder& state, output_function output) {
    if (state.samples == nullptr || state.rgb == nullptr) {  // setup did not reach the scan
        return jpeg_result::malformed;
    }
    std::fill_n(state.dc_predictor, 3, std::int16_t{0});
    std::uint32_t restart_counter = 0;
    std::uint32_t restart_sequence = 0;
    const unsigned mcu_width = 8u * state.sampling_h;
    const unsigned mcu_height = 8u * state.sampling_v;

    for (unsigned y = 0; y < state.height; y += mcu_height) {
        for (unsigned x = 0; x < state.width; x += mcu_width) {
            // The counter includes the MCU about to be decoded. With an interval of 3 it reaches 3
            // at the third MCU, and the marker is taken before the fourth, which sets it to 1.
            // After the picture's last MCU no marker is asked for.
            if (state.restart_interval != 0 && restart_counter == state.restart_interval) {
                if (jpeg_result r = take_restart_marker(state, restart_sequence); r != jpeg_result::ok) {
                    return r;
                }
                restart_counter = 1;
                ++restart_sequence;
            } else {
                ++restart_counter;
            }
            jpeg_result r = load_mcu(state);
            // An MCU that used made-up ones is reported as input_ended, whether it seemed to
            // decode or came out malformed, and its pixels are not delivered. MCUs output earlier
            // stay with the callback.
            if (r != jpeg_result::input_ended && consumed_past_end(state)) {
                r = jpeg_result::input_ended;
            }
            if (r != jpeg_result::ok) {
                return r;
            }
            if (r = output_mcu(state, output, x, y); r != jpeg_result::ok) {
                return r;
            }
        }
    }
    return jpeg_result::ok;
}


namespace {

struct conversion_context {
    std::uint8_t* frame = nullptr;  // RGB888 rows
    std::size_t stride = 0;
    const std::uint8_t* input = nullptr;
    std::uint32_t position = 0;
    std::uint32_t length = 0;
};

std::size_t read_input(decoder& state, std::uint8_t* buffer, std::size_t n) {
    auto& context = *static_cast<conversion_context*>(state.context);
    if (buffer == nullptr) {  // skip: fails unless bytes remain after the skipped ones
        // The 64-bit sum cannot wrap as a 32-bit one could. With length 100 and position 90,
        // skipping 9 bytes succeeds and skipping 10 fails.
        if (std::uint64_t{context.position} + n < context.length) {
            context.position += static_cast<std::uint32_t>(n);
            return n;
        }
        return 0;
    }
    // Neither branch moves position beyond length, so the subtraction does not wrap.
    const std::size_t count = std::min<std::size_t>(n, context.length - context.position);
    if (count == 0) {
        return 0;
    }
    std::memcpy(buffer, context.input + context.position, count);
    context.position += static_cast<std::uint32_t>(count);
    return count;
}

int copy_to_frame(decoder& state, const std::uint8_t* rgb, const rectangle& area) {
    auto& context = *static_cast<conversion_context*>(state.context);
    // The MCU's rows follow each other without gaps, while rows in the frame are a stride apart.
    const std::size_t row_bytes = 3 * std::size_t{static_cast<unsigned>(area.right - area.left + 1)};
    for (unsigned row = area.top; row <= area.bottom; ++row) {
        std::memcpy(context.frame + row * context.stride + 3 * std::size_t{area.left}, rgb, row_bytes);
        rgb += row_bytes;
    }
    return 1;
}

}  // namespace

bool jpeg_to_rgb565(const std::uint8_t* jpeg, std::uint32_t length, rgb565_picture& out) {
    auto work = std::make_unique<work_area>();
    // A null pointer is treated as an empty input, so read_input never copies from it.
    conversion_context context{nullptr, 0, jpeg, 0, jpeg == nullptr ? 0 : length};
    decoder state;
    if (setup(state, work.get(), read_input, &context) != jpeg_result::ok) {
        return false;
    }
    const std::size_t width = state.width;
    const std::size_t height = state.height;
    // Checked before the frame is allocated, so the headers cannot ask for more than the largest
    // allowed picture. Every return of false leaves out untouched.
    if (width > max_picture_side || height > max_picture_side) {
        return false;
    }
    // Rounds the row up to a multiple of 4 bytes: width 33 needs 99 and gets 100.
    context.stride = (3 * width + 3) & ~std::size_t{3};
    // Starts as zeros, and the result of the decoding below is dropped. A damaged scan thus still
    // returns true, with the MCUs delivered before the error and zero RGB for the rest.
    std::vector<std::uint8_t> frame(context.stride * height);
    context.frame = frame.data();
    (void)plain::decode(state, copy_to_frame);

    auto pixels = std::make_unique<std::uint16_t[]>(width * height);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* rgb = frame.data() + y * context.stride;
        // Rows of the packed picture are width pixels apart, without the frame's padding.
        std::uint16_t* row = pixels.get() + y * width;
        for (std::size_t x = 0; x < width; ++x, rgb += 3) {
            row[x] = pack_rgb565(rgb[0], rgb[1], rgb[2]);
        }
    }
    out.width = state.width;
    out.height = state.height;
    // The new array replaces whatever out held, so nothing of an earlier picture remains.
    out.pixels = std::move(pixels);
    return true;
}

}  // namespace corvane::jpeg::plain
