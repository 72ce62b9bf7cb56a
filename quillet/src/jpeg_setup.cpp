// Stream setup: marker segments, quantization and Huffman tables, up to the scan.

#include <algorithm>
#include <cstring>

#include "jpeg_pool.h"
#include "jpeg_tables.h"
#include "quillet/jpeg_decoder.h"

namespace corvane::jpeg {
namespace {

// The work area is split in two: its first input_buffer_size bytes hold input, and everything
// after them is the pool, which is why setup places state.pool right behind the buffer.
constexpr std::uint32_t pool_size = work_area_size - input_buffer_size;

// A short count from the callback is a failure here, although the bytes it did deliver are already
// consumed, so callers give up instead of retrying.
bool read_exact(decoder& state, std::uint8_t* buffer, std::size_t n) {
    return state.input(state, buffer, n) == n;
}

// A null buffer asks the callback to move past n bytes without storing them. The one used by
// jpeg_to_rgb565 also refuses a non-empty skip that would reach the very end of the data, so such
// a stream ends as input_ended.
bool skip(decoder& state, std::size_t n) {
    return state.input(state, nullptr, n) == n;
}

// 8-bit tables (65 bytes each) and 16-bit tables (129 bytes): the 16-bit ones
// are read so that a stream holding them gets its proper answer, but a scan
// whose component uses one is outside the baseline subset.
jpeg_result build_quant_tables(decoder& state, const std::uint8_t* payload, std::size_t left) {
    // One segment may hold several tables back to back, so the loop runs until the payload is used
    // up. A rest too short for a whole table is malformed, but tables stored before it stay in the
    // state.
    while (left > 0) {
        const unsigned precision = payload[0] >> 4;
        const std::size_t entry_size = precision == 0 ? 1 : 2;
        if (precision > 1 || left < 1 + 64 * entry_size) {
            return jpeg_result::malformed;
        }
        auto* table = take_from_pool<std::uint32_t>(state, 64);
        if (table == nullptr) {
            return jpeg_result::pool_exhausted;
        }
        for (std::size_t i = 0; i < 64; ++i) {
            const std::uint8_t z = zigzag[i];
            // Entries arrive in zig-zag order and are stored in natural order, already multiplied
            // by the scale factor of their position. The product fits 32 bits even for 16-bit
            // entries: 65535 * 15760 is about 1.03e9. An 8-bit entry of 16 at position 0 becomes
            // 16 * 8192 = 131072.
            const std::uint32_t value =
                precision == 0 ? payload[1 + i] : std::uint32_t{payload[1 + 2 * i]} << 8 | payload[2 + 2 * i];
            table[z] = value * aan_scale[z];
        }
        const unsigned slot = payload[0] & 3;
        // Redefining a slot only swaps the pointer. The older table keeps its 256 bytes of the
        // pool, so a stream that repeats its tables uses the pool up.
        state.quant[slot] = table;
        // Bit `slot` records whether the latest table there is 16-bit. An 8-bit table must clear
        // it, or read_scan would refuse a slot that has since been replaced.
        state.wide_quant = static_cast<std::uint8_t>(precision == 0 ? state.wide_quant & ~(1u << slot)
                                                                    : state.wide_quant | (1u << slot));
        payload += 1 + 64 * entry_size;
        left -= 1 + 64 * entry_size;
    }
    return jpeg_result::ok;
}

// Canonical code words (T.81 Annex C). A length whose codes do not fit in that
// many bits means the counts are not a prefix code; the lookup table fill would
// then run past its end, so such a table is malformed.
bool generate_codes(const std::uint8_t* counts, std::uint16_t* codes) {
    // Codes of one length count upwards, and moving to the next length appends a zero bit. With
    // counts 0, 1, 5, 1 the codes are 00, then 010 to 110, then 1110: after the fifth 3-bit code
    // `code` is 7, doubled to 14.
    std::uint32_t code = 0;
    std::size_t k = 0;
    for (unsigned length = 1; length <= 16; ++length) {
        for (unsigned i = 0; i < counts[length - 1]; ++i) {
            codes[k++] = static_cast<std::uint16_t>(code++);
        }
        // `code` is now one past the last code of this length, so equality is allowed: two 1-bit
        // codes give 2, which fits, while three give 3 and fail. The caller sizes `codes` from the
        // same counts, so the writes above stay within it even when the table is refused.
        if (code > (1u << length)) {
            return false;
        }
        code <<= 1;
    }
    return true;
}

// Builds the 1024-entry table indexed by the next 10 bits of the stream. An entry packs the code
// length above the symbol; `miss` marks prefixes of codes longer than 10 bits and unused codes.
// Returns nullptr when the pool is full.
template <typename Entry>
Entry* build_fast_table(decoder& state, const huffman_table& table, Entry miss, unsigned length_shift,
                        std::uint16_t& short_code_count) {
    Entry* fast = take_from_pool<Entry>(state, 1024);
    if (fast == nullptr) {
        return nullptr;
    }
    // Everything starts as a miss because the loop below writes only the ranges that short codes
    // cover.
    std::fill_n(fast, 1024, miss);
    std::size_t k = 0;
    for (unsigned length = 1; length <= 10; ++length) {
        // A code of `length` bits owns every index that begins with it. The 3-bit code 101 has a
        // span of 128 and fills entries 640 to 767. generate_codes has ensured that each code is
        // below 2^length, which keeps the fill inside the table.
        const unsigned span = 1u << (10 - length);
        for (unsigned i = 0; i < table.code_counts[length - 1]; ++i, ++k) {
            // No packed value can equal the miss marker. For AC the largest is 10 * 256 + 255 =
            // 0x0AFF against 0xFFFF; for DC, with symbols up to 11, it is 10 * 16 + 11 = 171
            // against 0xFF.
            const auto entry = static_cast<Entry>((length << length_shift) + table.symbols[k]);
            std::fill_n(fast + table.codes[k] * span, span, entry);
        }
    }
    // The number of codes of at most 10 bits, which is also the index in `codes` and `symbols`
    // where the longer ones begin.
    short_code_count = static_cast<std::uint16_t>(k);
    return fast;
}

// Each table is a class and id byte, 16 counts and then the symbols, and a segment may hold
// several. A table enters the state only once it is complete, so a failure leaves that slot as it
// was.
jpeg_result build_huffman_tables(decoder& state, const std::uint8_t* payload, std::size_t left) {
    while (left > 0) {
        if (left <= 16) {
            return jpeg_result::malformed;
        }
        const std::uint8_t class_and_id = payload[0];
        if ((class_and_id & ~0x13) != 0) {  // class 0 or 1, table 0 to 3
            return jpeg_result::malformed;
        }
        const bool is_ac = (class_and_id >> 4) != 0;
        huffman_table table;

        auto* counts = take_from_pool<std::uint8_t>(state, 16);
        if (counts == nullptr) {
            return jpeg_result::pool_exhausted;
        }
        std::memcpy(counts, payload + 1, 16);
        std::size_t n = 0;
        for (int i = 0; i < 16; ++i) {
            n += counts[i];
        }
        auto* codes = take_from_pool<std::uint16_t>(state, n);
        if (codes == nullptr) {
            return jpeg_result::pool_exhausted;
        }
        if (!generate_codes(counts, codes)) {
            return jpeg_result::malformed;
        }
        // At least 17 bytes are left at this point, so the subtraction cannot wrap. The test has
        // to come before the copy, which would otherwise read symbols beyond the segment.
        if (left - 17 < n) {
            return jpeg_result::malformed;
        }
        auto* symbols = take_from_pool<std::uint8_t>(state, n);
        if (symbols == nullptr) {
            return jpeg_result::pool_exhausted;
        }
        std::memcpy(symbols, payload + 17, n);
        // A DC symbol is the bit count of a difference, at most 11 in baseline. The limit also
        // keeps it within the low four bits of the 8-bit fast entry.
        if (!is_ac && std::any_of(symbols, symbols + n, [](std::uint8_t s) { return s > 11; })) {
            return jpeg_result::malformed;
        }
        table.code_counts = counts;
        table.codes = codes;
        table.symbols = symbols;
        if (is_ac) {
            table.fast_ac = build_fast_table<std::uint16_t>(state, table, 0xFFFF, 8, table.short_code_count);
        } else {
            table.fast_dc = build_fast_table<std::uint8_t>(state, table, 0xFF, 4, table.short_code_count);
        }
        // Only one of the two was requested, so both being null means that the pool had no room
        // for it.
        if (table.fast_ac == nullptr && table.fast_dc == nullptr) {
            return jpeg_result::pool_exhausted;
        }
        state.huffman[class_and_id & 3][is_ac ? ac_class : dc_class] = table;
        payload += 17 + n;
        left -= 17 + n;
    }
    return jpeg_result::ok;
}

// Takes size, sampling and table choices from the frame header. The quantization tables themselves
// are not looked up yet, because they may follow the frame; read_scan checks them.
jpeg_result read_frame(decoder& state, const std::uint8_t* payload, std::size_t length) {
    if (length < 6) {
        return jpeg_result::malformed;
    }
    state.height = static_cast<std::uint16_t>(payload[1] << 8 | payload[2]);
    state.width = static_cast<std::uint16_t>(payload[3] << 8 | payload[4]);
    const std::uint8_t count = payload[5];
    if (count != 1 && count != 3) {
        return jpeg_result::unsupported;
    }
    if (length < 6 + 3 * std::size_t{count}) {
        return jpeg_result::malformed;
    }
    state.component_count = count;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t sampling = payload[6 + 3 * i + 1];
        const std::uint8_t table_id = payload[6 + 3 * i + 2];
        const unsigned h = sampling >> 4;
        const unsigned v = sampling & 0x0F;
        if (h < 1 || h > 4 || v < 1 || v > 4) {
            return jpeg_result::malformed;
        }
        if (count == 1) {
            // The scan of a lone component is not interleaved: one block per MCU,
            // whatever its factors say.
            state.sampling_h = 1;
            state.sampling_v = 1;
        } else if (i == 0) {
            // The first component may be 1x1, 2x1 or 2x2, and the other two must be 1x1, which
            // gives 4:4:4, 4:2:2 and 4:2:0. Other legal factors are unsupported rather than
            // malformed.
            if (sampling != 0x11 && sampling != 0x21 && sampling != 0x22) {
                return jpeg_result::unsupported;
            }
            state.sampling_h = static_cast<std::uint8_t>(h);
            state.sampling_v = static_cast<std::uint8_t>(v);
        } else if (sampling != 0x11) {
            return jpeg_result::unsupported;
        }
        if (table_id > 3) {
            return jpeg_result::unsupported;
        }
        state.component_id[i] = payload[6 + 3 * i];
        state.quant_table_id[i] = table_id;
    }
    return jpeg_result::ok;
}

// Three components hold R, G and B when an Adobe segment says "no transform",
// or, with neither a JFIF nor an Adobe segment, when they are named 'R', 'G', 'B';
// otherwise they are Y, Cb, Cr.
bool components_are_rgb(const decoder& state) {
    if (state.component_count != 3) {
        return false;
    }
    if (state.adobe_transform != 0xFF) {
        return state.adobe_transform == 0;
    }
    return state.saw_jfif == 0 && state.component_id[0] == 'R' && state.component_id[1] == 'G' &&
           state.component_id[2] == 'B';
}

// Last step of setup: checks that all the scan needs has been defined, takes the block buffers
// from what is left of the pool and primes the input buffer. `consumed` counts the stream bytes up
// to the end of this header.
jpeg_result read_scan(decoder& state, const std::uint8_t* payload, std::size_t length, std::uint32_t consumed) {
    if (state.width == 0 || state.height == 0) {
        return jpeg_result::malformed;
    }
    // setup rejects empty payloads, so this byte exists even before the length check below.
    const std::uint8_t count = payload[0];
    if (count != state.component_count) {
        return jpeg_result::unsupported;
    }
    if (length < 1 + 2 * std::size_t{count}) {
        return jpeg_result::malformed;
    }
    // The scan names the frame's components in the frame's order; each selects
    // its DC (high nibble) and AC (low nibble) Huffman tables, 0 to 3.
    for (std::size_t i = 0; i < count; ++i) {
        if (payload[1 + 2 * i] != state.component_id[i]) {
            return jpeg_result::unsupported;
        }
        const std::uint8_t selectors = payload[1 + 2 * i + 1];
        const unsigned dc = selectors >> 4;
        const unsigned ac = selectors & 0x0F;
        if (dc > 3 || ac > 3) {
            return jpeg_result::malformed;
        }
        if (state.huffman[dc][dc_class].fast_dc == nullptr || state.huffman[ac][ac_class].fast_ac == nullptr ||
            state.quant[state.quant_table_id[i]] == nullptr) {
            return jpeg_result::malformed;
        }
        if ((state.wide_quant >> state.quant_table_id[i] & 1) != 0) {
            return jpeg_result::unsupported;  // 16-bit quantization is not baseline
        }
        state.dc_table_id[i] = static_cast<std::uint8_t>(dc);
        state.ac_table_id[i] = static_cast<std::uint8_t>(ac);
    }
    // Decided only now because the APP0 and APP14 segments may come before or after the frame
    // header.
    state.rgb_colour = components_are_rgb(state) ? 1 : 0;
    if (state.rgb_colour != 0 && (state.sampling_h != 1 || state.sampling_v != 1)) {
        return jpeg_result::unsupported;  // subsampled RGB
    }
    // Both buffers hold one MCU. `rgb` takes 3 bytes for each of its pixels, `samples` the luma
    // blocks plus two chroma blocks. For 2x2 sampling that is 768 bytes and 6 blocks of 64 values;
    // a grey picture gets the two extra blocks as well.
    const std::size_t luma_blocks = std::size_t{state.sampling_h} * state.sampling_v;
    state.rgb = take_from_pool<std::uint8_t>(state, 192 * luma_blocks);
    if (state.rgb == nullptr) {
        return jpeg_result::pool_exhausted;
    }
    state.samples = take_from_pool<std::int16_t>(state, 64 * (luma_blocks + 2));
    if (state.samples == nullptr) {
        return jpeg_result::pool_exhausted;
    }
    // From here on the input is read in pieces aligned to the stream's 1024-byte boundaries.
    const std::uint32_t offset = consumed % input_buffer_size;
    // The first piece lands at the offset it has in its 1024-byte unit: with 1500 bytes consumed,
    // the offset is 476 and 548 bytes are requested. This overwrites the scan header, which shares
    // the buffer, so the payload must not be used after this point.
    state.read_position = state.input_buffer + offset;
    state.input_count = 0;
    if (offset != 0) {
        const std::size_t wanted = input_buffer_size - offset;
        const std::size_t got = state.input(state, state.input_buffer + offset, wanted);
        // A short or empty read is no error here; the count simply records what arrived.
        state.input_count = static_cast<std::uint32_t>(std::min(got, wanted));
    }
    return jpeg_result::ok;
}

// Reads the beginning of an APP0 or APP14 segment, skips the rest: "JFIF\0"
// means YCbCr; "Adobe" carries the colour transform in its twelfth byte.
jpeg_result read_colour_segment(decoder& state, std::uint8_t code, std::size_t payload_length) {
    std::uint8_t head[12];
    // Segments shorter than 12 bytes are read whole and the skip is then for 0 bytes. The length
    // tests below keep the comparisons away from bytes of `head` that were never filled.
    const std::size_t head_length = std::min(payload_length, sizeof head);
    if (!read_exact(state, head, head_length) || !skip(state, payload_length - head_length)) {
        return jpeg_result::input_ended;
    }
    if (code == 0xE0 && head_length >= 5 && std::memcmp(head, "JFIF", 5) == 0) {
        state.saw_jfif = 1;
    } else if (code == 0xEE && head_length >= 12 && std::memcmp(head, "Adobe", 5) == 0) {
        state.adobe_transform = head[11];
    }
    return jpeg_result::ok;
}

// Codes whose segments setup passes over unread. 0xE0 and 0xEE satisfy this test too, so setup has
// to handle them first.
bool skips_payload(std::uint8_t code) {
    return code == 0xC8 || code == 0xCC || (code >= 0xD0 && code <= 0xD8) || code == 0xDC || code < 0xC0 ||
           code > 0xDD;
}

}  // namespace

// Reads from the start of the stream to the end of the first scan header. On ok the state is ready
// for decoding; it keeps pointers into `work` and to `context`, so both must outlive it.
jpeg_result setup(decoder& state, work_area* work, input_function input, void* context) {
    state = decoder{};
    if (work == nullptr) {
        return jpeg_result::pool_exhausted;
    }
    state.input_buffer = work->bytes;
    state.pool = work->bytes + input_buffer_size;
    state.pool_left = pool_size;
    state.input = input;
    state.context = context;

    std::uint32_t consumed = 0;
    std::uint8_t previous = 0;
    std::uint8_t byte = 0;
    // Bytes before the start of image (FF D8) are passed over but still counted, as the later
    // alignment is relative to the first byte supplied.
    do {
        previous = byte;
        if (!read_exact(state, &byte, 1)) {
            return jpeg_result::input_ended;
        }
        ++consumed;
    } while (previous != 0xFF || byte != 0xD8);

    for (;;) {
        std::uint8_t marker[4];
        if (!read_exact(state, marker, 2)) {
            return jpeg_result::input_ended;
        }
        if (marker[0] != 0xFF) {
            return jpeg_result::malformed;
        }
        while (marker[1] == 0xFF) {  // fill bytes before the marker code
            if (!read_exact(state, marker + 1, 1)) {
                return jpeg_result::input_ended;
            }
            ++consumed;
        }
        if (!read_exact(state, marker + 2, 2)) {
            return jpeg_result::input_ended;
        }
        const std::uint8_t code = marker[1];
        const std::size_t length = std::size_t{marker[2]} << 8 | marker[3];
        // The length includes its own two bytes, so 2 would be an empty segment, which is refused
        // too. The handlers rely on having at least one byte.
        if (length <= 2) {
            return jpeg_result::malformed;
        }
        const std::size_t payload_length = length - 2;
        // Covers marker, length and payload before the payload is read. That is exact by the time
        // a scan header reaches read_scan, since every earlier segment was consumed whole.
        consumed += static_cast<std::uint32_t>(4 + payload_length);

        if (code == 0xE0 || code == 0xEE) {  // APP0 and APP14 may name the colour space
            if (jpeg_result r = read_colour_segment(state, code, payload_length); r != jpeg_result::ok) {
                return r;
            }
            continue;
        }
        if (skips_payload(code)) {
            if (!skip(state, payload_length)) {
                return jpeg_result::input_ended;
            }
            continue;
        }
        if (code != 0xC0 && code != 0xC4 && code != 0xDB && code != 0xDD && code != 0xDA) {
            return jpeg_result::unsupported;  // other frame types and an early end of image
        }
        // The payload is read in one piece into the input buffer, so its size must be limited
        // first. The buffer is free for this until the scan data starts.
        if (payload_length > max_segment_payload) {
            return jpeg_result::segment_too_long;
        }
        std::uint8_t* payload = state.input_buffer;
        if (!read_exact(state, payload, payload_length)) {
            return jpeg_result::input_ended;
        }
        jpeg_result result = jpeg_result::ok;
        switch (code) {
            case 0xC0:
                result = read_frame(state, payload, payload_length);
                break;
            case 0xC4:
                result = build_huffman_tables(state, payload, payload_length);
                break;
            case 0xDB:
                result = build_quant_tables(state, payload, payload_length);
                break;
            case 0xDD:
                if (payload_length < 2) {
                    return jpeg_result::malformed;
                }
                state.restart_interval = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
                break;
            default:  // 0xDA, start of scan
                return read_scan(state, payload, payload_length, consumed);
        }
        if (result != jpeg_result::ok) {
            return result;
        }
    }
}

}  // namespace corvane::jpeg
