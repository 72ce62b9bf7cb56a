// Scan decoding: bit reader, Huffman symbols, inverse DCT and colour conversion.
//
// Arithmetic on coefficients wraps in 32 bits, as two's-complement hardware
// does: damaged streams may drive the values anywhere, and the result then is
// merely wrong pixels.
//
// Fast, and still every pixel the plain algorithm gives: the bit reader lives in
// locals for the whole scan; the inverse DCT leaves out the rows and columns the
// coefficients cannot reach, which is the same arithmetic with zeros written in;
// colour conversion works on whole block rows in 16-bit lanes, which keep the low
// ten bits that the clamping table looks at, so the compiler can vectorise it.

#include <algorithm>
#include <cstring>

#include "jpeg_tables.h"
#include "quillet/jpeg_decoder.h"
#include "quillet/jpeg_to_rgb565.h"

// With GCC on x86-64 Linux the hottest stages, block decoding, the inverse DCT
// and colour conversion, are compiled twice and the loader picks the clone the
// processor runs best: the x86-64 baseline (SSE2) or AVX2, whose eight 32-bit
// lanes and vector multiplies let the vectoriser do a whole transform pass at
// once. Clang does not clone templates; elsewhere the baseline serves alone.
// ThreadSanitizer builds get no clones: their ifunc resolvers run before the
// sanitizer's runtime is up and crash the program at start.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define QUILLET_VECTOR_CLONES __attribute__((target_clones("default", "avx2")))
#else
#define QUILLET_VECTOR_CLONES
#endif

namespace corvane::jpeg {
namespace {

constexpr std::int32_t add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
constexpr std::int32_t sub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
constexpr std::int32_t mul(std::int32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * b);
}
// A product with a 12-bit fixed-point constant.
constexpr std::int32_t scale(std::int32_t a, std::uint32_t constant) {
    return mul(a, constant) >> 12;
}

// ---- Bit reader ----

// T.81 EXTEND: an s-bit magnitude category value to its signed coefficient.
// Without a branch: the sign of a coefficient is as good as random, and a
// mispredicted jump costs more than the arithmetic.
constexpr std::int32_t extend(std::uint32_t value, unsigned size) {
    const auto negative = static_cast<std::int32_t>(((value >> (size - 1)) & 1) ^ 1);  // top bit clear
    return static_cast<std::int32_t>(value) - (negative << size) + negative;
}
static_assert(extend(0, 1) == -1 && extend(1, 1) == 1 && extend(2, 3) == -5 && extend(4, 3) == 4 &&
              extend(0, 11) == -2047 && extend(2047, 11) == 2047);

struct input_piece {
    const std::uint8_t* at;
    std::uint32_t count;  // 0 when the input has ended
};

input_piece refill(decoder& state) {
    const std::size_t got = state.input(state, state.input_buffer, input_buffer_size);
    return {state.input_buffer, static_cast<std::uint32_t>(std::min(got, input_buffer_size))};
}

inline std::uint64_t load_big_endian(const std::uint8_t* at) {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) {
        word = word << 8 | at[i];
    }
    return word;
}

// True when one of the eight bytes is 0xFF.
inline bool has_ff_byte(std::uint64_t word) {
    const std::uint64_t inverted = ~word;
    return ((inverted - 0x0101010101010101u) & ~inverted & 0x8080808080808080u) != 0;
}

// A 64-bit register, its valid bits at the top, filled to at least 57 bits
// whenever fewer than 32 remain, eight bytes at a time where no 0xFF is among
// them. Byte stuffing as in T.81, fill bytes (0xFF) before a marker skipped;
// once a marker shows up, or the input ends, the reader supplies one bits.
//
// What the scan means does not depend on how far ahead the register reads:
// - at a restart, a whole data byte left unconsumed lies between the scan data
//   and the marker, which is malformed;
// - an MCU that consumes bits supplied after the input ended (no marker) fails
//   with input_ended, so a stream without end-of-image marker decodes whole.
//
// The reader is a small value: block decoding works on a local copy, which the
// compiler keeps in registers, and hands it back at the end of the block.
class bit_reader {
public:
    explicit bit_reader(decoder& state)
        : state_(&state),
          bits_(state.bit_register),
          count_(state.valid_bits),
          at_(state.read_position),
          left_(state.input_count),
          ones_(state.ones_supplied),
          marker_(state.pending_marker),
          exhausted_(state.input_exhausted != 0) {}

    void store() const {
        state_->bit_register = bits_;
        state_->valid_bits = static_cast<std::uint8_t>(count_);
        state_->read_position = at_;
        state_->input_count = left_;
        state_->ones_supplied = ones_;
        state_->pending_marker = marker_;
        state_->input_exhausted = exhausted_ ? 1 : 0;
    }

    // At least 32 valid bits: one Huffman code with its value bits. Eight
    // bytes at once when none of them is 0xFF; else byte by byte, out of line.
    void fill() {
        if (count_ >= 32) {
            return;
        }
        if (left_ >= 8 && marker_ == 0 && !exhausted_) {
            std::uint64_t word = load_big_endian(at_);
            if (!has_ff_byte(word)) {
                const unsigned taken = (64 - count_) >> 3;
                word &= ~std::uint64_t{0} << (64 - 8 * taken);
                bits_ |= word >> count_;
                count_ += 8 * taken;
                at_ += taken;
                left_ -= taken;
                return;
            }
        }
        *this = filled_slowly(*this);
    }

    std::uint32_t peek(unsigned n) const { return static_cast<std::uint32_t>(bits_ >> (64 - n)); }
    void drop(unsigned n) {
        bits_ <<= n;
        count_ -= n;
    }

    // Drops the count in the low six bits of a look-ahead entry. On x86-64 the
    // shift takes the whole entry, as the processor uses only those six bits:
    // one step less on the path from one table lookup to the next.
    void drop_entry(std::uint32_t entry) {
#if defined(__x86_64__) && defined(__GNUC__)
        asm("shlq %%cl, %0" : "+r"(bits_) : "c"(entry) : "cc");
#else
        bits_ <<= (entry & 63);
#endif
        count_ -= entry & 63;
    }

    // The next `size` bits (1 to 15) as a T.81 EXTENDed signed value; fill() first.
    std::int32_t signed_value(unsigned size) {
        const std::int32_t value = extend(peek(size), size);
        drop(size);
        return value;
    }

    unsigned dc_symbol(const huffman_table& table, jpeg_result& result) {
        fill();
        const std::uint8_t entry = table.fast_dc[peek(10)];
        if (entry == 0xFF) {
            return long_code(table, result);
        }
        drop(entry >> 4);
        return entry & 0x0F;
    }

    // Codes longer than 10 bits: compared one by one in canonical order. No
    // match is malformed, or input_ended when the code would reach past the end.
    unsigned long_code(const huffman_table& table, jpeg_result& result) {
        std::size_t k = table.short_code_count;
        for (unsigned length = 11; length <= 16; ++length) {
            const std::uint32_t wanted = peek(length);
            for (unsigned i = 0; i < table.code_counts[length - 1]; ++i, ++k) {
                if (table.codes[k] == wanted) {
                    drop(length);
                    return table.symbols[k];
                }
            }
        }
        result = exhausted_ && count_ < ones_ + 16 ? jpeg_result::input_ended : jpeg_result::malformed;
        return 0;
    }

    // Bits were consumed that the input never held.
    bool consumed_past_end() const { return exhausted_ && count_ < ones_; }

    // Expects RSTn (fill bytes allowed before it) right after the byte holding
    // the last consumed bit, with n the restart sequence number modulo 8, then
    // starts afresh.
    jpeg_result take_restart_marker(std::uint32_t sequence) {
        if (count_ >= ones_ + 8) {
            return jpeg_result::malformed;
        }
        std::uint32_t code = marker_;
        if (code != 0) {
            marker_ = 0;
        } else {
            std::uint32_t first = 0;
            if (exhausted_ || !raw_byte(first)) {
                return jpeg_result::input_ended;
            }
            do {
                if (!raw_byte(code)) {
                    return jpeg_result::input_ended;
                }
            } while (first == 0xFF && code == 0xFF);
            if (first != 0xFF) {
                return jpeg_result::malformed;
            }
        }
        if (code != (0xD0 | (sequence & 7))) {
            return jpeg_result::malformed;
        }
        count_ = 0;
        bits_ = 0;
        ones_ = 0;
        return jpeg_result::ok;
    }

private:
    bool raw_byte(std::uint32_t& byte) {
        if (left_ == 0) {
            const input_piece piece = refill(*state_);
            if (piece.count == 0) {
                return false;
            }
            at_ = piece.at;
            left_ = piece.count;
        }
        --left_;
        byte = *at_++;
        return true;
    }

    // A data byte; false at a marker or the end of the input.
    bool data_byte(std::uint32_t& byte) {
        if (!raw_byte(byte)) {
            exhausted_ = true;
            return false;
        }
        if (byte == 0xFF) {
            std::uint32_t following = 0xFF;
            while (following == 0xFF) {
                if (!raw_byte(following)) {
                    exhausted_ = true;
                    return false;
                }
            }
            if (following != 0) {
                marker_ = static_cast<std::uint8_t>(following);
                return false;
            }
        }
        return true;
    }

    // Byte by byte up to at least 57 valid bits, supplying ones after a marker
    // or the input's end. Takes and gives the reader by value, so the caller's
    // copy never has its address taken.
    [[gnu::noinline]] static bit_reader filled_slowly(bit_reader reader) {
        reader.fill_up();
        return reader;
    }

    void fill_up() {
        while (marker_ == 0 && !exhausted_ && count_ <= 56) {
            std::uint32_t byte = 0;
            if (!data_byte(byte)) {
                break;
            }
            bits_ |= std::uint64_t{byte} << (56 - count_);
            count_ += 8;
        }
        while (count_ <= 56) {
            bits_ |= std::uint64_t{0xFF} << (56 - count_);
            count_ += 8;
            ones_ += 8;
        }
    }

    decoder* state_;
    std::uint64_t bits_;
    unsigned count_;
    const std::uint8_t* at_;
    std::uint32_t left_;
    std::uint32_t ones_;
    std::uint8_t marker_;
    bool exhausted_;
};

// ---- AC look-ahead ----

// For each `lookahead_bits`-bit look-ahead, the AC code it starts with, and the
// value too when the code and its value bits both fit in those bits: one lookup
// then decodes a whole coefficient. Built per scan from the canonical codes, on
// the stack, so the work pool is used exactly as before.
//   bits 0-5: bits to drop (code, plus value with `with_value`); 0: a longer code
//   bit 6 `with_value`, bit 7 `end_of_block`
//   bits 8-15: the symbol (run * 16 + size)
//   bits 16-31: the EXTENDed value, with `with_value`
// The count in the low six bits lets the register shift by the entry itself
// (x86 shifts take their count modulo 64), one step less between two lookups.
constexpr unsigned lookahead_bits = 12;

struct ac_lookahead {
    static constexpr std::uint32_t with_value = 0x40;
    static constexpr std::uint32_t end_of_block = 0x80;
    static constexpr std::uint32_t length_mask = 0x3F;
    std::uint32_t steps[1u << lookahead_bits];

    void build(const huffman_table& table) {
        std::fill(std::begin(steps), std::end(steps), 0u);
        std::size_t k = 0;
        for (unsigned length = 1; length <= lookahead_bits; ++length) {
            const unsigned span = 1u << (lookahead_bits - length);
            for (unsigned i = 0; i < table.code_counts[length - 1]; ++i, ++k) {
                const unsigned symbol = table.symbols[k];
                const unsigned size = symbol & 0x0F;
                const std::uint32_t first = std::uint32_t{table.codes[k]} * span;
                for (std::uint32_t peek = first; peek < first + span; ++peek) {
                    if (size != 0 && length + size <= lookahead_bits) {
                        const std::uint32_t raw = (peek >> (lookahead_bits - length - size)) & ((1u << size) - 1);
                        const auto value = static_cast<std::uint16_t>(extend(raw, size));
                        steps[peek] = std::uint32_t{value} << 16 | symbol << 8 | with_value | (length + size);
                    } else {
                        steps[peek] = symbol << 8 | (symbol == 0 ? end_of_block : 0) | length;
                    }
                }
            }
        }
    }
};

// ---- Inverse DCT (Arai-Agui-Nakajima) ----

// The largest natural row and column of the coefficients up to each zig-zag position.
constexpr auto bound_of_zigzag(bool rows) {
    std::array<std::uint8_t, 64> bound{};
    unsigned largest = 0;
    for (std::size_t i = 0; i < 64; ++i) {
        largest = std::max<unsigned>(largest, rows ? zigzag[i] >> 3 : zigzag[i] & 7);
        bound[i] = static_cast<std::uint8_t>(largest);
    }
    return bound;
}
constexpr auto row_bound = bound_of_zigzag(true);
constexpr auto column_bound = bound_of_zigzag(false);

// One pass over x0 ... x7 = in[0], in[stride], ..., of which only the first N
// (1, 4 or 8) can be non-zero; the others enter as the constant 0, which leaves
// every sum and product what the whole pass computes. `bias` is added to x0.
template <int N, typename Store>
inline void idct_1d(const std::int32_t* in, std::size_t stride, std::int32_t bias, Store store) {
    const auto x = [&](std::size_t k) -> std::int32_t { return k < N ? in[k * stride] : 0; };
    const std::int32_t x0 = add(x(0), bias);
    const std::int32_t a = add(x0, x(4));
    const std::int32_t b = sub(x0, x(4));
    const std::int32_t s26 = add(x(2), x(6));
    const std::int32_t c = sub(scale(sub(x(2), x(6)), 5792), s26);
    const std::int32_t e0 = add(a, s26);
    const std::int32_t e3 = sub(a, s26);
    const std::int32_t e1 = add(b, c);
    const std::int32_t e2 = sub(b, c);

    const std::int32_t d17 = sub(x(1), x(7));
    const std::int32_t s17 = add(x(1), x(7));
    const std::int32_t d53 = sub(x(5), x(3));
    const std::int32_t s35 = add(x(3), x(5));
    const std::int32_t o7 = add(s17, s35);
    std::int32_t o5 = scale(sub(s17, s35), 5792);
    const std::int32_t t = scale(add(d17, d53), 7568);
    const std::int32_t o6 = sub(sub(t, scale(d53, 10703)), o7);
    o5 = sub(o5, o6);
    const std::int32_t o4 = sub(sub(t, scale(d17, 4433)), o5);

    store(0, add(e0, o7));
    store(1, add(e1, o6));
    store(2, add(e2, o5));
    store(3, add(e3, o4));
    store(4, sub(e3, o4));
    store(5, sub(e2, o5));
    store(6, sub(e1, o6));
    store(7, sub(e0, o7));
}

// Columns first, then rows; `Rows` and `Columns` (1, 4 or 8) bound the
// coefficients that can be non-zero. Leaves those coefficients zero.
template <int Rows, int Columns>
QUILLET_VECTOR_CLONES void inverse_dct(std::int32_t* coefficients, std::int16_t* samples) {
    std::int32_t work[8 * Columns];  // the columns the row pass reads, row by row
    for (std::size_t column = 0; column < Columns; ++column) {
        idct_1d<Rows>(coefficients + column, 8, 0,
                      [&](std::size_t k, std::int32_t v) { work[Columns * k + column] = v; });
    }
    for (std::size_t row = 0; row < Rows; ++row) {
        std::fill_n(coefficients + 8 * row, Columns, 0);
    }
    for (std::size_t row = 0; row < 8; ++row) {
        // The level shift, applied once for the whole row.
        idct_1d<Columns>(work + Columns * row, 1, 128 * 256, [&](std::size_t k, std::int32_t v) {
            samples[8 * row + k] = static_cast<std::int16_t>(v >> 8);
        });
    }
}

constexpr int reach(unsigned largest_index) { return largest_index == 0 ? 1 : largest_index < 4 ? 4 : 8; }

void inverse_dct(std::int32_t* coefficients, unsigned last_zigzag, std::int16_t* samples) {
    const int rows = reach(row_bound[last_zigzag]);
    const int columns = reach(column_bound[last_zigzag]);
    switch (rows * 16 + columns) {
        case 1 * 16 + 1: return inverse_dct<1, 1>(coefficients, samples);
        case 1 * 16 + 4: return inverse_dct<1, 4>(coefficients, samples);
        case 1 * 16 + 8: return inverse_dct<1, 8>(coefficients, samples);
        case 4 * 16 + 1: return inverse_dct<4, 1>(coefficients, samples);
        case 4 * 16 + 4: return inverse_dct<4, 4>(coefficients, samples);
        case 4 * 16 + 8: return inverse_dct<4, 8>(coefficients, samples);
        case 8 * 16 + 1: return inverse_dct<8, 1>(coefficients, samples);
        case 8 * 16 + 4: return inverse_dct<8, 4>(coefficients, samples);
        default: return inverse_dct<8, 8>(coefficients, samples);
    }
}

// Zeros every coefficient a block stored up to zig-zag position `last_zigzag`.
void clear_coefficients(std::int32_t* coefficients, unsigned last_zigzag) {
    for (unsigned z = 0; z <= last_zigzag; ++z) {
        coefficients[zigzag[z]] = 0;
    }
}

// ---- MCU ----

// What one component's blocks decode with: its tables, and its quantization
// factors in zig-zag order.
struct component_tables {
    const huffman_table* dc;
    const huffman_table* ac;
    const ac_lookahead* lookahead;
    std::uint32_t quant[64];
};

// `coefficients` comes in all zero and is left all zero: the block clears
// what it wrote, which is cheaper than clearing all 64 every time.
[[gnu::always_inline]] inline jpeg_result load_block(bit_reader& bits, const component_tables& tables,
                                                     std::int16_t& predictor, std::int32_t* coefficients,
                                                     std::int16_t* samples) {
    jpeg_result result = jpeg_result::ok;
    const unsigned dc_size = bits.dc_symbol(*tables.dc, result);
    if (result != jpeg_result::ok) {
        return result;
    }
    const std::int32_t difference = dc_size > 0 ? bits.signed_value(dc_size) : 0;
    predictor = static_cast<std::int16_t>(static_cast<std::uint16_t>(predictor) + static_cast<std::uint32_t>(difference));
    const std::int32_t dc = mul(predictor, tables.quant[0]) >> 8;

    const std::uint32_t* steps = tables.lookahead->steps;
    unsigned z = 1;
    unsigned last_stored = 0;
    for (;;) {
        bits.fill();
        const std::uint32_t step = steps[bits.peek(lookahead_bits)];
        if ((step & ac_lookahead::with_value) != 0) {  // the commonest case, in one step
            bits.drop_entry(step);
            z += (step >> 12) & 0x0F;
            if (z >= 64) {
                result = jpeg_result::malformed;
                break;
            }
            coefficients[zigzag[z]] = mul(static_cast<std::int16_t>(step >> 16), tables.quant[z]) >> 8;
            last_stored = z++;
            if (z == 64) {
                break;
            }
            continue;
        }
        if ((step & ac_lookahead::end_of_block) != 0) {
            bits.drop_entry(step);
            break;
        }
        unsigned symbol = 0;
        if ((step & ac_lookahead::length_mask) != 0) {
            bits.drop_entry(step);
            symbol = (step >> 8) & 0xFF;
        } else {
            symbol = bits.long_code(*tables.ac, result);
            if (result != jpeg_result::ok || symbol == 0) {
                break;
            }
        }
        z += symbol >> 4;
        if (z >= 64) {
            result = jpeg_result::malformed;
            break;
        }
        if (const unsigned size = symbol & 0x0F; size != 0) {
            coefficients[zigzag[z]] = mul(bits.signed_value(size), tables.quant[z]) >> 8;
            last_stored = z;
        }
        if (++z == 64) {
            break;
        }
    }

    if (result != jpeg_result::ok || z == 1) {
        // A failed block gives no samples; DC only: the transform would give a flat block.
        if (result == jpeg_result::ok) {
            std::fill_n(samples, 64, static_cast<std::int16_t>(dc / 256 + 128));
        }
        clear_coefficients(coefficients, last_stored);
        return result;
    }
    coefficients[0] = dc;
    inverse_dct(coefficients, last_stored, samples);
    return jpeg_result::ok;
}

// The MCU's blocks decode with a local copy of the reader, which the compiler
// keeps in registers, handed back at the end.
QUILLET_VECTOR_CLONES
jpeg_result load_mcu(decoder& state, bit_reader& reader, const component_tables* tables, std::int32_t* coefficients) {
    bit_reader bits = reader;
    jpeg_result result = jpeg_result::ok;
    const int luma_blocks = state.sampling_h * state.sampling_v;
    for (int block = 0; block < luma_blocks + 2 && result == jpeg_result::ok; ++block) {
        std::int16_t* samples = state.samples + 64 * block;
        const int component = block < luma_blocks ? 0 : block - luma_blocks + 1;
        if (component > 0 && state.component_count == 1) {
            std::fill_n(samples, 64, std::int16_t{128});
            continue;
        }
        result = load_block(bits, tables[component], state.dc_predictor[component], coefficients, samples);
    }
    reader = bits;
    return result;
}

// ---- Colour conversion ----

// JFIF YCbCr to RGB: R = Y + 1435 Cr' / 1024, G = Y - (352 Cb' + 731 Cr') / 1024,
// B = Y + 1814 Cb' / 1024, quotients truncated toward zero, each result through
// the clamping table. The table reads only the low ten bits of a sum, and those
// survive 16-bit wrap-around, so the terms are kept in 16-bit lanes.
// The table's rule: the low ten bits taken as a signed number (512 to 1023 stand
// for -512 to -1), limited to 0 to 255.
inline std::uint16_t clamp_low_bits(std::uint16_t value) {
    const auto low_ten = static_cast<std::int16_t>(static_cast<std::int16_t>(value << 6) >> 6);
    return static_cast<std::uint16_t>(std::clamp<std::int16_t>(low_ten, 0, 255));
}

// The three chroma terms of 64 chroma samples.
void chroma_terms_of_block(const std::int16_t* __restrict cb_block, const std::int16_t* __restrict cr_block,
                           std::uint16_t* __restrict red, std::uint16_t* __restrict green,
                           std::uint16_t* __restrict blue) {
    for (std::size_t i = 0; i < 64; ++i) {
        const int cb = cb_block[i] - 128;
        const int cr = cr_block[i] - 128;
        red[i] = static_cast<std::uint16_t>((1435 * cr) / 1024);
        green[i] = static_cast<std::uint16_t>((352 * cb + 731 * cr) / 1024);
        blue[i] = static_cast<std::uint16_t>((1814 * cb) / 1024);
    }
}

// Each term twice: one chroma sample serves two neighbouring pixels.
void spread_twice(const std::uint16_t* __restrict terms, std::uint16_t* __restrict spread) {
    for (std::size_t i = 0; i < 64; ++i) {
        spread[2 * i] = terms[i];
        spread[2 * i + 1] = terms[i];
    }
}

// The chroma terms of an H x V MCU, one entry per pixel column: the chroma of an
// MCU is shared by neighbouring pixels, not interpolated.
template <std::size_t H>
struct chroma_terms {
    std::uint16_t red[8][8 * H];
    std::uint16_t green[8][8 * H];
    std::uint16_t blue[8][8 * H];

    chroma_terms(const std::int16_t* cb_block, const std::int16_t* cr_block) {
        if constexpr (H == 1) {
            chroma_terms_of_block(cb_block, cr_block, red[0], green[0], blue[0]);
        } else {
            std::uint16_t narrow[3][64];
            chroma_terms_of_block(cb_block, cr_block, narrow[0], narrow[1], narrow[2]);
            spread_twice(narrow[0], red[0]);
            spread_twice(narrow[1], green[0]);
            spread_twice(narrow[2], blue[0]);
        }
    }
};

inline std::uint16_t pack(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
    return static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
}

// One row of 8 pixels of one luminance block.
inline void convert_row(const std::int16_t* __restrict luma, const std::uint16_t* __restrict red,
                        const std::uint16_t* __restrict green, const std::uint16_t* __restrict blue,
                        std::uint16_t* __restrict rgb565) {
    for (std::size_t j = 0; j < 8; ++j) {
        const auto y = static_cast<std::uint16_t>(luma[j]);
        rgb565[j] = pack(clamp_low_bits(static_cast<std::uint16_t>(y + red[j])),
                         clamp_low_bits(static_cast<std::uint16_t>(y - green[j])),
                         clamp_low_bits(static_cast<std::uint16_t>(y + blue[j])));
    }
}

inline void convert_row(const std::int16_t* __restrict luma, const std::uint16_t* __restrict red,
                        const std::uint16_t* __restrict green, const std::uint16_t* __restrict blue,
                        std::uint8_t* __restrict rgb) {
    for (std::size_t j = 0; j < 8; ++j, rgb += 3) {
        const auto y = static_cast<std::uint16_t>(luma[j]);
        rgb[0] = static_cast<std::uint8_t>(clamp_low_bits(static_cast<std::uint16_t>(y + red[j])));
        rgb[1] = static_cast<std::uint8_t>(clamp_low_bits(static_cast<std::uint16_t>(y - green[j])));
        rgb[2] = static_cast<std::uint8_t>(clamp_low_bits(static_cast<std::uint16_t>(y + blue[j])));
    }
}

// Converts the whole MCU into rows of `Pixel` (RGB565 values, or R, G, B bytes)
// `stride` pixels apart.
template <std::size_t H, std::size_t V, typename Pixel>
QUILLET_VECTOR_CLONES void convert_mcu(const std::int16_t* samples, Pixel* out, std::size_t stride) {
    constexpr std::size_t channels = sizeof(Pixel) == 1 ? 3 : 1;
    const std::int16_t* chroma = samples + 64 * H * V;
    const chroma_terms<H> terms(chroma, chroma + 64);
    for (std::size_t block_row = 0; block_row < V; ++block_row) {
        for (std::size_t block_column = 0; block_column < H; ++block_column) {
            const std::int16_t* luma = samples + 64 * (block_row * H + block_column);
            for (std::size_t i = 0; i < 8; ++i) {
                const std::size_t chroma_row = V == 2 ? (8 * block_row + i) / 2 : i;
                const std::size_t column = 8 * block_column;
                convert_row(luma + 8 * i, terms.red[chroma_row] + column, terms.green[chroma_row] + column,
                            terms.blue[chroma_row] + column, out + ((8 * block_row + i) * stride + column) * channels);
            }
        }
    }
}

inline void store_pixel(std::uint16_t r, std::uint16_t g, std::uint16_t b, std::uint16_t* rgb565) {
    *rgb565 = pack(r, g, b);
}
inline void store_pixel(std::uint16_t r, std::uint16_t g, std::uint16_t b, std::uint8_t* rgb) {
    rgb[0] = static_cast<std::uint8_t>(r);
    rgb[1] = static_cast<std::uint8_t>(g);
    rgb[2] = static_cast<std::uint8_t>(b);
}

// An RGB picture's 8 x 8 MCU: its three blocks are R, G and B, each clamped.
template <typename Pixel>
void convert_rgb_mcu(const std::int16_t* samples, Pixel* out, std::size_t stride) {
    constexpr std::size_t channels = sizeof(Pixel) == 1 ? 3 : 1;
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t j = 0; j < 8; ++j) {
            const std::size_t k = 8 * i + j;
            store_pixel(clamp_low_bits(static_cast<std::uint16_t>(samples[k])),
                        clamp_low_bits(static_cast<std::uint16_t>(samples[64 + k])),
                        clamp_low_bits(static_cast<std::uint16_t>(samples[128 + k])), out + (i * stride + j) * channels);
        }
    }
}

template <typename Pixel>
void convert_mcu(const decoder& state, Pixel* out, std::size_t stride) {
    if (state.rgb_colour != 0) {
        convert_rgb_mcu(state.samples, out, stride);
    } else if (state.sampling_h == 1) {
        convert_mcu<1, 1>(state.samples, out, stride);
    } else if (state.sampling_v == 1) {
        convert_mcu<2, 1>(state.samples, out, stride);
    } else {
        convert_mcu<2, 2>(state.samples, out, stride);
    }
}

// ---- Scan ----

struct mcu_position {
    unsigned x = 0;
    unsigned y = 0;
};

// Decodes the MCUs in raster order and hands each to `output(x, y)`; `at` ends
// at the MCU that failed.
template <typename Output>
jpeg_result decode_scan(decoder& state, mcu_position& at, Output output) {
    if (state.samples == nullptr || state.rgb == nullptr) {  // setup did not reach the scan
        return jpeg_result::malformed;
    }
    std::fill_n(state.dc_predictor, 3, std::int16_t{0});
    std::uint32_t restart_counter = 0;
    std::uint32_t restart_sequence = 0;
    const unsigned mcu_width = 8u * state.sampling_h;
    const unsigned mcu_height = 8u * state.sampling_v;
    bit_reader bits(state);
    // One look-ahead per AC table in use, and each component's tables.
    ac_lookahead lookahead[3];
    component_tables tables[3];
    alignas(32) std::int32_t coefficients[64] = {};
    for (std::size_t c = 0; c < state.component_count; ++c) {
        std::size_t first_user = 0;
        while (state.ac_table_id[first_user] != state.ac_table_id[c]) {
            ++first_user;
        }
        if (first_user == c) {
            lookahead[c].build(state.huffman[state.ac_table_id[c]][ac_class]);
        }
        tables[c].dc = &state.huffman[state.dc_table_id[c]][dc_class];
        tables[c].ac = &state.huffman[state.ac_table_id[c]][ac_class];
        tables[c].lookahead = &lookahead[first_user];
        for (std::size_t z = 0; z < 64; ++z) {
            tables[c].quant[z] = state.quant[state.quant_table_id[c]][zigzag[z]];
        }
    }

    for (at.y = 0; at.y < state.height; at.y += mcu_height) {
        for (at.x = 0; at.x < state.width; at.x += mcu_width) {
            if (state.restart_interval != 0 && restart_counter == state.restart_interval) {
                if (jpeg_result r = bits.take_restart_marker(restart_sequence); r != jpeg_result::ok) {
                    bits.store();
                    return r;
                }
                std::fill_n(state.dc_predictor, 3, std::int16_t{0});
                restart_counter = 1;
                ++restart_sequence;
            } else {
                ++restart_counter;
            }
            jpeg_result r = load_mcu(state, bits, tables, coefficients);
            if (r != jpeg_result::input_ended && bits.consumed_past_end()) {
                r = jpeg_result::input_ended;
            }
            if (r != jpeg_result::ok) {
                bits.store();
                return r;
            }
            if (r = output(at.x, at.y, bits); r != jpeg_result::ok) {
                return r;
            }
        }
    }
    bits.store();
    return jpeg_result::ok;
}

}  // namespace

jpeg_result decode(decoder& state, output_function output) {
    mcu_position at;
    return decode_scan(state, at, [&state, output](unsigned x, unsigned y, const bit_reader& bits) {
        const unsigned mcu_width = 8u * state.sampling_h;
        const unsigned mcu_height = 8u * state.sampling_v;
        const unsigned columns = std::min(mcu_width, state.width - x);
        const unsigned rows = std::min(mcu_height, state.height - y);
        if (columns == 0 || rows == 0) {
            return jpeg_result::ok;
        }
        convert_mcu(state, state.rgb, mcu_width);
        if (columns < mcu_width) {  // drop the columns beyond the picture's right edge
            for (unsigned row = 1; row < rows; ++row) {
                std::memmove(state.rgb + 3 * columns * row, state.rgb + 3 * mcu_width * row, 3 * columns);
            }
        }
        const rectangle area{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(x + columns - 1),
                             static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(y + rows - 1)};
        bits.store();  // the callback sees the decoder as it stands
        return output(state, state.rgb, area) != 0 ? jpeg_result::ok : jpeg_result::stopped;
    });
}

jpeg_result decode_rgb565(decoder& state, std::uint16_t* frame) {
    const std::size_t width = state.width;
    mcu_position at;
    const jpeg_result result = decode_scan(state, at, [&state, frame, width](unsigned x, unsigned y, const bit_reader&) {
        const unsigned mcu_width = 8u * state.sampling_h;
        const unsigned mcu_height = 8u * state.sampling_v;
        const unsigned columns = std::min(mcu_width, state.width - x);
        const unsigned rows = std::min(mcu_height, state.height - y);
        std::uint16_t* corner = frame + y * width + x;
        if (columns == mcu_width && rows == mcu_height) {
            convert_mcu(state, corner, width);
        } else {  // cut at the picture's right or bottom edge
            std::uint16_t mcu[16 * 16];
            convert_mcu(state, mcu, mcu_width);
            for (unsigned row = 0; row < rows; ++row) {
                std::copy_n(mcu + row * mcu_width, columns, corner + row * width);
            }
        }
        return jpeg_result::ok;
    });
    if (result != jpeg_result::ok && state.width != 0 && at.y < state.height) {
        // Black from the failed MCU on: the rest of its MCU row, then every row below it.
        const std::size_t mcu_height = 8u * state.sampling_v;
        const std::size_t band_end = std::min<std::size_t>(at.y + mcu_height, state.height);
        for (std::size_t row = at.y; row < band_end; ++row) {
            std::fill(frame + row * width + at.x, frame + (row + 1) * width, std::uint16_t{0});
        }
        std::fill(frame + band_end * width, frame + std::size_t{state.height} * width, std::uint16_t{0});
    }
    return result;
}

}  // namespace corvane::jpeg
