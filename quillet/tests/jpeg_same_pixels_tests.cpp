// The optimised decoder against the decoder as first written (plain_decoder):
// the same pixels, rectangles and result codes on every picture, sound or damaged.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "plain_decoder.h"
#include "quillet/jpeg_decoder.h"
#include "quillet/jpeg_to_rgb565.h"
#include "quillet_testkit/jpeg_codec.h"

namespace corvane {
namespace {

using bytes = std::vector<std::uint8_t>;
using jpeg::jpeg_result;
using testkit::chroma_sampling;

// ---- Running either decoder through its callbacks ----

struct delivery {
    // When setup fails, deliver() leaves decode at its initial ok. Both decoders are treated
    // alike, so comparing the two fields stays meaningful.
    jpeg_result setup = jpeg_result::ok;
    jpeg_result decode = jpeg_result::ok;
    std::vector<std::uint16_t> areas;  // left, right, top, bottom of each MCU
    bytes rgb;
};

// Travels through state.context, which both callbacks cast back to this type. It only borrows the
// stream and the delivery, so both must outlive the decoding.
struct stream_input {
    const bytes* data;
    std::size_t position;
    delivery* out;
};

// Hands out the stream in pieces of odd sizes, so refills fall anywhere.
std::size_t read_in_pieces(jpeg::decoder& state, std::uint8_t* buffer, std::size_t n) {
    auto& input = *static_cast<stream_input*>(state.context);
    const std::size_t left = input.data->size() - input.position;
    // A null buffer asks for a skip, which is all or nothing: with fewer than n bytes left the
    // position stays put and 0 is returned.
    if (buffer == nullptr) {
        if (n > left) {
            return 0;
        }
        input.position += n;
        return n;
    }
    // A piece holds 1 to 613 bytes, limited by n and by what is left. From position 0 the pieces
    // may run 1, 2, 4, 8 bytes and so on, since positions 0, 1, 3 and 7 each give one more than
    // themselves. At the end of the stream count is 0, which a decoder reads as end of input.
    const std::size_t count = std::min({n, left, std::size_t{1 + input.position % 613}});
    std::memcpy(buffer, input.data->data() + input.position, count);
    input.position += count;
    return count;
}

// Copies the pixels at once into the delivery, because the decoder reuses its RGB buffer for the
// next MCU. The nonzero return value tells it to go on.
int record(jpeg::decoder& state, const std::uint8_t* rgb, const jpeg::rectangle& area) {
    delivery& out = *static_cast<stream_input*>(state.context)->out;
    out.areas.insert(out.areas.end(), {area.left, area.right, area.top, area.bottom});
    // Area edges are inclusive, hence the added ones: 0..7 by 0..7 is 3 * 8 * 8 = 192 bytes. The
    // rows are expected without gaps, also where an MCU is cut at the picture's edge.
    out.rgb.insert(out.rgb.end(), rgb, rgb + 3u * (area.right - area.left + 1u) * (area.bottom - area.top + 1u));
    return 1;
}

using decode_function = jpeg_result (*)(jpeg::decoder&, jpeg::output_function);

// Each call builds its own work area, state and input, so nothing carries over from one decoder to
// the other. Setup is the same function for both; only the scan stage passed as decode differs.
delivery deliver(const bytes& stream, decode_function decode) {
    delivery out;
    stream_input input{&stream, 0, &out};
    jpeg::work_area work;
    jpeg::decoder state;
    out.setup = jpeg::setup(state, &work, read_in_pieces, &input);
    if (out.setup == jpeg_result::ok) {
        out.decode = decode(state, record);
    }
    return out;
}

// Both ways of decoding, by both decoders, must agree in every detail.
void expect_same(const bytes& stream, const std::string& name) {
    SCOPED_TRACE(name);
    const delivery plain = deliver(stream, jpeg::plain::decode);
    const delivery fast = deliver(stream, jpeg::decode);
    EXPECT_EQ(fast.setup, plain.setup);
    EXPECT_EQ(fast.decode, plain.decode);
    EXPECT_EQ(fast.areas, plain.areas);
    // Compared as a plain truth value, so a failure prints the short message and not two long byte
    // vectors.
    EXPECT_TRUE(fast.rgb == plain.rgb) << "MCU pixels differ";

    rgb565_picture expected;
    rgb565_picture ours;
    const auto length = static_cast<std::uint32_t>(stream.size());
    const bool expected_ok = jpeg::plain::jpeg_to_rgb565(stream.data(), length, expected);
    // Fatal on disagreement, because the code below reads the pixels of both pictures and needs
    // both conversions to have succeeded. A stream that both refuse is a pass and ends here.
    ASSERT_EQ(jpeg_to_rgb565(stream.data(), length, ours), expected_ok);
    if (!expected_ok) {
        return;
    }
    // The sizes must agree before any pixel is read: count comes from our picture but also bounds
    // the reads from the expected one.
    ASSERT_EQ(ours.width, expected.width);
    ASSERT_EQ(ours.height, expected.height);
    const std::size_t count = std::size_t{ours.width} * ours.height;
    // Without a difference, mismatch returns the end of our range, which is what the next check
    // asks for. Otherwise its offset names the first wrong pixel.
    const auto mismatch = std::mismatch(ours.pixels.get(), ours.pixels.get() + count, expected.pixels.get());
    EXPECT_EQ(mismatch.first, ours.pixels.get() + count)
        << "first differing pixel " << (mismatch.first - ours.pixels.get()) << " of " << count;

    // A picture decoded over an earlier one of the same size gives the same pixels.
    rgb565_picture reused;
    reused.width = ours.width;
    reused.height = ours.height;
    reused.pixels = std::make_unique<std::uint16_t[]>(count);
    // The filler makes a pixel that was never written stand out. This matters most for damaged
    // streams, where decoding stops early and the rest of the picture must still be overwritten,
    // not left over from the picture before.
    std::fill_n(reused.pixels.get(), count, std::uint16_t{0x1234});
    ASSERT_TRUE(jpeg_to_rgb565(stream.data(), length, reused));
    EXPECT_TRUE(std::equal(reused.pixels.get(), reused.pixels.get() + count, expected.pixels.get()))
        << "a reused picture keeps old pixels";
}

// ---- Pictures ----

struct picture_case {
    int width;
    int height;
    chroma_sampling sampling;
    int quality;
    // Counted in MCUs; 0 means no restart markers, and DamagedStreams then skips its marker cases.
    unsigned restart_interval;
};

// The text goes into SCOPED_TRACE, so a failure names its picture. Sampling appears as the number
// of its enumerator.
std::string describe(const picture_case& c) {
    return std::to_string(c.width) + "x" + std::to_string(c.height) + " sampling " +
           std::to_string(static_cast<int>(c.sampling)) + " quality " + std::to_string(c.quality) + " restart " +
           std::to_string(c.restart_interval);
}

bytes encode(const picture_case& c) {
    return testkit::encode_jpeg(testkit::test_pattern(c.width, c.height),
                                {c.sampling, c.quality, c.restart_interval, false});
}

const chroma_sampling all_samplings[] = {chroma_sampling::full_444, chroma_sampling::half_422,
                                         chroma_sampling::quarter_420, chroma_sampling::grey};

TEST(SamePixelsAsThePlainDecoder, SoundPictures) {
    std::vector<picture_case> cases;
    for (const chroma_sampling sampling : all_samplings) {
        for (const int quality : {30, 85, 100}) {
            // 240 is a multiple of both 8 and 16, so no MCU is cut. 33x17 is one pixel more than a
            // multiple of 16 each way, which leaves a last column and a last row of MCUs one pixel
            // thick. 47x31 is one pixel short of 48x32, and with 16x16 MCUs its 3 by 2 MCUs have
            // one restart in the middle.
            cases.push_back({240, 240, sampling, quality, 0});
            cases.push_back({33, 17, sampling, quality, 0});
            cases.push_back({47, 31, sampling, quality, 3});
        }
        // A single MCU cut down to one pixel, then a restart between every two MCUs, so that the
        // DC predictors start from zero each time.
        cases.push_back({1, 1, sampling, 90, 0});
        cases.push_back({17, 9, sampling, 75, 1});
    }
    // 454 is 28 * 16 + 6 and also 56 * 8 + 6, so the last MCU column is 6 pixels wide with either
    // MCU size.
    cases.push_back({454, 454, chroma_sampling::quarter_420, 85, 0});
    cases.push_back({454, 454, chroma_sampling::full_444, 85, 0});
    for (const picture_case& c : cases) {
        expect_same(encode(c), describe(c));
    }
}

TEST(SamePixelsAsThePlainDecoder, FlatAndExtremePictures) {
    // A flat picture has no AC coefficients, so its blocks take the DC-only path. At 40x24 a 16x16
    // MCU is also cut at the right and bottom edges.
    for (const chroma_sampling sampling : all_samplings) {
        expect_same(testkit::encode_jpeg(testkit::flat_image(40, 24, 255, 255, 255), {sampling, 100, 0, false}),
                    "white");
        expect_same(testkit::encode_jpeg(testkit::flat_image(40, 24, 0, 0, 0), {sampling, 100, 0, false}), "black");
        expect_same(testkit::encode_jpeg(testkit::flat_image(40, 24, 255, 0, 255), {sampling, 100, 0, false}),
                    "saturated magenta");
        // Coarse quantization drives samples far outside 0..255 at the edges.
        expect_same(testkit::encode_jpeg(testkit::test_pattern(40, 24), {sampling, 1, 0, false}), "quality 1");
    }
}

// Declared early because OtherLayouts needs it before the definition among the damaged-stream
// helpers.
std::size_t scan_start(const bytes& stream);

// RGB colour space, Huffman tables in other slots, a restart interval with fill
// bytes, and no end-of-image marker.
TEST(SamePixelsAsThePlainDecoder, OtherLayouts) {
    const testkit::rgb_image image = testkit::test_pattern(61, 35);
    expect_same(testkit::encode_jpeg(image, {chroma_sampling::full_444, 90, 0, false, true}), "rgb");
    expect_same(testkit::encode_jpeg(image, {chroma_sampling::full_444, 90, 2, false, true}), "rgb restart 2");
    const std::uint8_t renamed[4] = {3, 2, 1, 0};
    for (const chroma_sampling sampling : all_samplings) {
        const bytes stream = testkit::encode_jpeg(image, {sampling, 85, 3, false});
        expect_same(testkit::with_huffman_ids(stream, renamed), "tables renamed " + std::to_string(int(sampling)));
        // Dropping the last two bytes removes the end-of-image marker, so a reader fetching ahead
        // meets the end of input there instead of a marker.
        expect_same(bytes(stream.begin(), stream.end() - 2), "no end of image " + std::to_string(int(sampling)));
        bytes filled;
        for (std::size_t i = 0; i < stream.size(); ++i) {
            // Inside the scan a data byte 0xFF is followed by a stuffed 0, so a following byte of
            // 0xD0 or more means a marker. FF D0 becomes FF FF FF FF D0. The end-of-image marker
            // FF D9 matches too and is padded likewise. Bytes before the scan are left alone, as
            // the header segments have such markers as well.
            if (i >= scan_start(stream) && stream[i] == 0xFF && i + 1 < stream.size() && stream[i + 1] >= 0xD0) {
                filled.insert(filled.end(), 3, 0xFF);  // fill bytes before each restart marker
            }
            filled.push_back(stream[i]);
        }
        expect_same(filled, "fill bytes " + std::to_string(int(sampling)));
    }
}

// Blocks whose last coefficient is each of the 64 positions: every reach of the
// shortened inverse DCT, and every row and column within it, is exercised.
TEST(SamePixelsAsThePlainDecoder, CoefficientsInEveryRowAndColumn) {
    for (const chroma_sampling sampling : all_samplings) {
        for (const int quality : {50, 90}) {
            // 64x64 holds 64 blocks of 8x8, one for each coefficient position. 72 rows are 4 * 16
            // + 8, so the second size also cuts the last row of 16-line MCUs.
            for (const auto& [width, height] : {std::pair{64, 64}, std::pair{128, 72}}) {
                expect_same(testkit::encode_jpeg(testkit::coefficient_pattern(width, height),
                                                 {sampling, quality, 0, false}),
                            "coefficient pattern " + std::to_string(width) + "x" + std::to_string(height) +
                                " sampling " + std::to_string(static_cast<int>(sampling)) + " quality " +
                                std::to_string(quality));
            }
        }
    }
}

// ---- Damaged streams: cut, bit flips, wrong restart markers ----

std::size_t scan_start(const bytes& stream) {
    for (std::size_t i = 0; i + 1 < stream.size(); ++i) {
        if (stream[i] == 0xFF && stream[i + 1] == 0xDA) {
            // The big-endian segment length counts its own two bytes but not the marker, hence the
            // 2 added. With the marker at 600 and length bytes 00 0C, the entropy-coded data
            // starts at 614.
            return i + 2 + (std::size_t{stream[i + 2]} << 8 | stream[i + 3]);
        }
    }
    ADD_FAILURE() << "no scan";
    return stream.size();
}

TEST(SamePixelsAsThePlainDecoder, DamagedStreams) {
    const picture_case bases[] = {
        {64, 48, chroma_sampling::quarter_420, 85, 0},
        {64, 48, chroma_sampling::full_444, 85, 2},
        {48, 40, chroma_sampling::half_422, 60, 1},
        {40, 24, chroma_sampling::grey, 90, 4},
    };
    // A fixed seed repeats the same damage on every run, so a failure can be reproduced from its
    // name.
    std::uint32_t random = 12345;
    const auto next = [&random] {
        random = random * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the lowest eight are
        // dropped before callers take a remainder.
        return random >> 8;
    };
    for (const picture_case& base : bases) {
        const bytes whole = encode(base);
        const std::size_t scan = scan_start(whole);
        const std::size_t scan_length = whole.size() - scan;
        for (int i = 0; i < 12; ++i) {  // cut anywhere in the scan, end-of-image marker included
            // The cut lies between scan and the last byte, so at least one byte is lost. A cut at
            // scan itself leaves the headers with no entropy-coded data.
            const std::size_t cut = scan + next() % scan_length;
            expect_same(bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)),
                        describe(base) + " cut at " + std::to_string(cut));
        }
        for (int i = 0; i < 24; ++i) {  // one changed byte, sometimes a stray 0xFF
            bytes changed = whole;
            // Leaving out the last two bytes keeps the end-of-image marker whole.
            const std::size_t at = scan + next() % (scan_length - 2);
            // Every fourth round writes 0xFF, which turns the next byte into a marker code, a
            // stuffed zero or a fill byte's successor. The other rounds flip one bit, so the byte
            // surely changes.
            changed[at] = i % 4 == 0 ? 0xFF : static_cast<std::uint8_t>(changed[at] ^ (1u << (next() % 8)));
            expect_same(changed, describe(base) + " byte changed at " + std::to_string(at));
        }
        for (int i = 0; i < 6; ++i) {  // a run of damaged bytes
            bytes changed = whole;
            // Ten is the run of 8 bytes plus the 2 of the end-of-image marker, so the run never
            // reaches the marker.
            const std::size_t at = scan + next() % (scan_length - 10);
            for (std::size_t k = 0; k < 8; ++k) {
                changed[at + k] = static_cast<std::uint8_t>(next());
            }
            expect_same(changed, describe(base) + " bytes replaced at " + std::to_string(at));
        }
        if (base.restart_interval != 0) {  // restart markers moved or renumbered
            for (std::size_t i = scan; i + 1 < whole.size(); ++i) {
                if (whole[i] == 0xFF && whole[i + 1] >= 0xD0 && whole[i + 1] <= 0xD7) {
                    bytes renumbered = whole;
                    // The next number modulo 8: D2 becomes D3, and D7 wraps to D0. Only this one
                    // marker differs from the sound stream.
                    renumbered[i + 1] = static_cast<std::uint8_t>(0xD0 | ((whole[i + 1] + 1) & 7));
                    expect_same(renumbered, describe(base) + " renumbered restart at " + std::to_string(i));
                    bytes early = whole;
                    // Removes the last data byte before the marker, so the final MCU of the
                    // interval may run out of bits and be fed ones. If that byte was a stuffed 0,
                    // the 0xFF before it turns into a fill byte.
                    early.erase(early.begin() + static_cast<std::ptrdiff_t>(i - 1));
                    expect_same(early, describe(base) + " restart a byte early at " + std::to_string(i));
                    bytes late = whole;
                    // Puts a whole data byte between the last MCU and its marker, which the plain
                    // decoder answers with malformed.
                    late.insert(late.begin() + static_cast<std::ptrdiff_t>(i), 0x5A);
                    expect_same(late, describe(base) + " restart a byte late at " + std::to_string(i));
                    // Together with the loop's own step this passes both bytes of the marker.
                    i += 1;
                }
            }
        }
    }
}

}  // namespace
}  // namespace corvane
