// The JPEG decoder against libjpeg-turbo's encoder and decoder, and against
// hand-made streams for the structural errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "quillet/jpeg_decoder.h"
#include "quillet/jpeg_to_rgb565.h"
#include "quillet_testkit/jpeg_codec.h"

namespace corvane {
namespace {

using bytes = std::vector<std::uint8_t>;
using jpeg::jpeg_result;
using testkit::chroma_sampling;

// ---- Helpers ----

struct decode_run;

// The state behind both callbacks. run may stay null when setup alone is called, since record_mcu
// is the one that follows it, and it runs during decode.
struct stream_input {
    const bytes* data;
    std::size_t position = 0;
    decode_run* run = nullptr;
};

// Input callback over a byte vector. With a null buffer it skips n bytes or, if fewer are left,
// returns 0 without moving. With a buffer it copies what is left, up to n, so a short count tells
// the decoder that the input has ended.
std::size_t read_stream(jpeg::decoder& state, std::uint8_t* buffer, std::size_t n) {
    auto& input = *static_cast<stream_input*>(state.context);
    const std::size_t left = input.data->size() - input.position;
    if (buffer == nullptr) {
        if (n > left) {
            return 0;
        }
        input.position += n;
        return n;
    }
    const std::size_t count = std::min(n, left);
    std::memcpy(buffer, input.data->data() + input.position, count);
    input.position += count;
    return count;
}

// The record of one decoder run. decode keeps its initial ok when setup fails, so a test that
// depends on decoding should look at setup as well.
struct decode_run {
    jpeg_result setup = jpeg_result::ok;
    jpeg_result decode = jpeg_result::ok;
    std::vector<jpeg::rectangle> areas;
    bytes rgb;  // every delivered pixel in delivery order
    // Negative lets the decoder run to the end; a positive n makes record_mcu ask for a stop at
    // the n-th MCU.
    int stop_after = -1;
};

int record_mcu(jpeg::decoder& state, const std::uint8_t* rgb, const jpeg::rectangle& area) {
    decode_run& run = *static_cast<stream_input*>(state.context)->run;
    run.areas.push_back(area);
    // Both edges of the area are inclusive. A full 16 x 16 MCU gives 3 * 16 * 16 = 768 bytes, and
    // one cut down to a single pixel gives 3.
    const std::size_t count = 3u * (area.right - area.left + 1u) * (area.bottom - area.top + 1u);
    run.rgb.insert(run.rgb.end(), rgb, rgb + count);
    // The area has been recorded by now, so with stop_after 3 the third call returns false and
    // exactly three areas remain in the run.
    return run.stop_after < 0 || static_cast<int>(run.areas.size()) < run.stop_after;
}

// Runs setup and, when it succeeds, decode, recording every MCU.
decode_run run_decoder(const bytes& stream, int stop_after = -1) {
    decode_run run;
    run.stop_after = stop_after;
    // The input points at the local run, and record_mcu fills it through state.context while
    // decode works. That is why run, input and work are declared outside the if and live until
    // both calls are over.
    stream_input input{&stream, 0, &run};
    jpeg::work_area work;
    jpeg::decoder state;
    run.setup = jpeg::setup(state, &work, read_stream, &input);
    if (run.setup == jpeg_result::ok) {
        run.decode = jpeg::decode(state, record_mcu);
    }
    return run;
}

// The expectation does not end the test when conversion fails; it marks the failure and the
// picture is returned as it stands.
rgb565_picture to_rgb565(const bytes& stream) {
    rgb565_picture picture;
    EXPECT_TRUE(jpeg_to_rgb565(stream.data(), static_cast<std::uint32_t>(stream.size()), picture));
    return picture;
}

// Peak signal-to-noise ratio of our RGB565 against the reference RGB888 packed the same way.
double psnr_against(const rgb565_picture& ours, const testkit::rgb_image& reference) {
    double squared = 0;
    const std::size_t count = std::size_t{ours.width} * ours.height;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t a = ours.pixels[i];
        const std::uint8_t* r = &reference.rgb[3 * i];
        const std::uint16_t b = pack_rgb565(r[0], r[1], r[2]);
        // The packed fields are widened back to the 0 to 255 scale, so one step costs 8 levels in
        // red and blue and 4 in green. A reference red of 8 against ours of 7 packs to 1 and 0 and
        // adds 64 to the sum, which is why small rounding differences weigh more here than in
        // RGB888.
        const int channels[3][2] = {{(a >> 11) << 3, (b >> 11) << 3},
                                    {((a >> 5) & 63) << 2, ((b >> 5) & 63) << 2},
                                    {(a & 31) << 3, (b & 31) << 3}};
        for (const auto& c : channels) {
            squared += double(c[0] - c[1]) * (c[0] - c[1]);
        }
    }
    const double mse = squared / double(3 * count);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Baseline at quality 90; a restart interval of 0 writes no restart markers, and 1 puts one
// between neighbouring MCUs.
bytes encode(int width, int height, chroma_sampling sampling, unsigned restart_interval = 0) {
    return testkit::encode_jpeg(testkit::test_pattern(width, height), {sampling, 90, restart_interval, false});
}

// Offset of the first FF xx marker at or after `from`.
std::size_t find_marker(const bytes& stream, std::uint8_t code, std::size_t from = 0) {
    // This is a plain byte search that does not parse segments, so a payload holding the same pair
    // would match too. Callers that want a marker in the scan data pass the offset of the scan
    // header as `from`; there a data byte FF is followed by 00 and cannot be mistaken for a
    // marker. Writing the bound as i + 1 keeps it right for an empty stream.
    for (std::size_t i = from; i + 1 < stream.size(); ++i) {
        if (stream[i] == 0xFF && stream[i + 1] == code) {
            return i;
        }
    }
    ADD_FAILURE() << "marker " << int(code) << " not found";
    return stream.size();
}

// ---- RGB565 packing ----

TEST(Rgb565Packing, KeepsTheTopBitsOfEachChannel) {
    struct row {
        std::uint8_t r, g, b;
        std::uint16_t expected;
    };
    // Red and blue keep 5 bits and green 6. 248, 252, 248 are the smallest values that fill the
    // fields, and 7, 3, 7 the largest that vanish. 8, 4, 8 sets the lowest kept bit of each:
    // 0x0800 + 0x0020 + 0x0001 = 0x0821.
    for (const row& c : {row{255, 255, 255, 0xFFFF}, row{248, 252, 248, 0xFFFF}, row{7, 3, 7, 0x0000},
                         row{0, 0, 0, 0x0000}, row{255, 0, 0, 0xF800}, row{0, 255, 0, 0x07E0},
                         row{0, 0, 255, 0x001F}, row{8, 4, 8, 0x0821}}) {
        EXPECT_EQ(pack_rgb565(c.r, c.g, c.b), c.expected) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
}

// ---- Pictures made by libjpeg-turbo ----

struct picture_case {
    // Used as the suffix of the generated test name, so it must be unique in the list and hold
    // letters, digits or underscores.
    const char* name;
    int width;
    int height;
    chroma_sampling sampling;
    // The lowest PSNR in dB that psnr_against may return for this case.
    double min_psnr;
};

class LibjpegPictures : public testing::TestWithParam<picture_case> {};

TEST_P(LibjpegPictures, DecodeCloseToLibjpegTurbo) {
    const picture_case& c = GetParam();
    const bytes stream = encode(c.width, c.height, c.sampling);
    const rgb565_picture ours = to_rgb565(stream);
    ASSERT_EQ(ours.width, c.width);
    ASSERT_EQ(ours.height, c.height);
    // Both decoders get the same stream, so the encoder's own loss does not count against ours.
    const testkit::rgb_image reference = testkit::decode_jpeg_reference(stream);
    EXPECT_GE(psnr_against(ours, reference), c.min_psnr);
}

// At 33 x 17 the last MCU column and row hold a single pixel line. 454 is 28 * 16 + 6, so the wide
// picture has 29 MCUs each way and the last ones are cut to 6 pixels.
INSTANTIATE_TEST_SUITE_P(
    Samplings, LibjpegPictures,
    testing::Values(picture_case{"s444", 64, 48, chroma_sampling::full_444, 36},
                    picture_case{"s422", 64, 48, chroma_sampling::half_422, 34},
                    picture_case{"s420", 64, 48, chroma_sampling::quarter_420, 32},
                    picture_case{"grey", 64, 48, chroma_sampling::grey, 39},
                    picture_case{"odd444", 33, 17, chroma_sampling::full_444, 36},
                    picture_case{"odd420", 33, 17, chroma_sampling::quarter_420, 30},
                    picture_case{"odd422", 33, 17, chroma_sampling::half_422, 33},
                    picture_case{"oddgrey", 33, 17, chroma_sampling::grey, 39},
                    picture_case{"wide420", 454, 454, chroma_sampling::quarter_420, 31}),
    [](const testing::TestParamInfo<picture_case>& param) { return std::string{param.param.name}; });

TEST(FlatPictures, WhiteAndBlackAreExactInEverySampling) {
    for (const chroma_sampling sampling : {chroma_sampling::full_444, chroma_sampling::half_422,
                                           chroma_sampling::quarter_420, chroma_sampling::grey}) {
        for (const std::uint8_t level : {std::uint8_t{255}, std::uint8_t{0}}) {
            const bytes stream = testkit::encode_jpeg(testkit::flat_image(33, 17, level, level, level),
                                                      {sampling, 90, 0, false});
            const rgb565_picture picture = to_rgb565(stream);
            // The extremes leave no tolerance: a sample that missed 255 by 8, or 0 by 8, would
            // change its packed field and drop out of the count of 561 pixels.
            const std::uint16_t expected = level == 255 ? 0xFFFF : 0x0000;
            const std::size_t count = std::size_t{picture.width} * picture.height;
            EXPECT_EQ(std::count(picture.pixels.get(), picture.pixels.get() + count, expected), long(count))
                << "sampling " << int(sampling) << " level " << int(level);
        }
    }
}

TEST(GreyPictures, GiveEqualRedGreenAndBlue) {
    const decode_run run = run_decoder(encode(40, 24, chroma_sampling::grey));
    ASSERT_EQ(run.decode, jpeg_result::ok);
    // Delivered pixels are three bytes each, so i stands on red and the next two bytes are green
    // and blue.
    for (std::size_t i = 0; i < run.rgb.size(); i += 3) {
        ASSERT_EQ(run.rgb[i], run.rgb[i + 1]);
        ASSERT_EQ(run.rgb[i], run.rgb[i + 2]);
    }
}

TEST(McuDelivery, OddSizedQuarterChromaPictureIsCutAtTheEdges) {
    const decode_run run = run_decoder(encode(33, 17, chroma_sampling::quarter_420));
    ASSERT_EQ(run.decode, jpeg_result::ok);
    ASSERT_EQ(run.areas.size(), 6u);  // 3 x 2 MCUs of 16 x 16
    // MCUs arrive from left to right and then downwards, so the last one starts at (32, 16). Of
    // its 16 x 16 pixels one lies inside the picture, and both edges of the area are cut to it.
    const jpeg::rectangle last = run.areas.back();
    EXPECT_EQ(last.left, 32);
    EXPECT_EQ(last.right, 32);
    EXPECT_EQ(last.top, 16);
    EXPECT_EQ(last.bottom, 16);
    EXPECT_EQ(run.areas[1].right, 31);
    // The areas together hold exactly the picture's 561 pixels, so no padding is delivered.
    EXPECT_EQ(run.rgb.size(), 33u * 17u * 3u);
}

TEST(McuDelivery, OutputCallbackCanStop) {
    // The picture has 16 MCUs of 8 x 8, so stopping at the third leaves most of it undecoded. The
    // result must be stopped, distinct from ok and from the error codes.
    const decode_run run = run_decoder(encode(32, 32, chroma_sampling::full_444), 3);
    EXPECT_EQ(run.decode, jpeg_result::stopped);
    EXPECT_EQ(run.areas.size(), 3u);
}

// ---- Broken scans leave the rest black ----

// True when every pixel at or after the MCU row/column position is black.
bool black_from(const rgb565_picture& p, int x0, int y0) {
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            // Assumes MCU rows 8 pixels high. From (16, 0), rows 0 to 7 are checked from column 16
            // on and the rows from 8 down over their full width; pixels left of x0 in the first
            // MCU row may have any value.
            const bool after = y >= y0 + 8 || (y >= y0 && x >= x0);
            if (after && p.pixels[std::size_t(y) * p.width + std::size_t(x)] != 0) {
                return false;
            }
        }
    }
    return true;
}

TEST(RestartMarkers, InSequenceDecodeLikeWithout) {
    // 32 MCUs of 8 x 8 with an interval of 1 need 31 markers, so the number in them goes from 7
    // back to 0 several times.
    const bytes with = encode(64, 32, chroma_sampling::full_444, 1);
    ASSERT_LT(find_marker(with, 0xD7), with.size());  // the sequence wraps through RST7
    const decode_run run = run_decoder(with);
    EXPECT_EQ(run.decode, jpeg_result::ok);
    EXPECT_GE(psnr_against(to_rgb565(with), testkit::decode_jpeg_reference(with)), 34);
}

TEST(RestartMarkers, OutOfSequenceStopsWithTheRestBlack) {
    bytes stream = encode(64, 32, chroma_sampling::full_444, 1);
    // The search starts at the scan header so that header bytes cannot match. RST0 stands after
    // the first MCU and RST1 after the second, so two MCUs, columns 0 to 15, come before the
    // changed marker.
    const std::size_t second = find_marker(stream, 0xD1, find_marker(stream, 0xDA));
    stream[second + 1] = 0xD2;  // RST2 where RST1 is due, before the third MCU
    EXPECT_EQ(run_decoder(stream).decode, jpeg_result::malformed);

    const rgb565_picture picture = to_rgb565(stream);
    EXPECT_TRUE(black_from(picture, 16, 0));
    // Pixels 0 and 8 lie in the first and second MCU, which must survive. Without these two checks
    // an entirely black picture would pass.
    EXPECT_NE(picture.pixels[0], 0);
    EXPECT_NE(picture.pixels[8], 0);
}

TEST(TruncatedScan, EndsWithInputCodeAndKeepsWhatWasDecoded) {
    const bytes whole = encode(64, 64, chroma_sampling::quarter_420);
    const std::size_t scan = find_marker(whole, 0xDA);
    // Keeps the headers and about half of the bytes from the scan header on, so setup succeeds and
    // the input runs out in the middle of decoding.
    const bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(scan + (whole.size() - scan) / 2));
    EXPECT_EQ(run_decoder(cut).decode, jpeg_result::input_ended);

    const rgb565_picture full = to_rgb565(whole);
    const rgb565_picture partial = to_rgb565(cut);
    // 2 bytes * 64 pixels * 8 rows compares the top 8 pixel rows, which lie well before the cut.
    EXPECT_EQ(std::memcmp(full.pixels.get(), partial.pixels.get(), 2 * 64 * 8), 0);  // first MCU row stays
    // Starting at row 56 leaves room for however far the first half of the data reaches; the last
    // 8 rows must still be black.
    EXPECT_TRUE(black_from(partial, 0, 56));
}

// ---- Setup results ----

TEST(SetupResults, ProgressivePicturesAreOutsideTheSubset) {
    const bytes stream =
        testkit::encode_jpeg(testkit::test_pattern(32, 32), {chroma_sampling::quarter_420, 90, 0, true});
    EXPECT_EQ(run_decoder(stream).setup, jpeg_result::unsupported);
    rgb565_picture picture;
    EXPECT_FALSE(jpeg_to_rgb565(stream.data(), static_cast<std::uint32_t>(stream.size()), picture));
}

TEST(SetupResults, NoBytesGiveNoPicture) {
    rgb565_picture picture;
    EXPECT_FALSE(jpeg_to_rgb565(nullptr, 0, picture));
    // A bare start-of-image marker: the stream begins correctly and ends before any segment.
    const std::uint8_t start[] = {0xFF, 0xD8};
    EXPECT_FALSE(jpeg_to_rgb565(start, sizeof start, picture));
}

TEST(SetupResults, NoWorkAreaIsAnExhaustedPool) {
    const bytes stream = encode(8, 8, chroma_sampling::grey);
    // No run is needed, because decode is not called and record_mcu therefore does not run.
    stream_input input{&stream};
    jpeg::decoder state;
    EXPECT_EQ(jpeg::setup(state, nullptr, read_stream, &input), jpeg_result::pool_exhausted);
}

// Hand-made streams: one 8 x 8 grey block with single-code Huffman tables.
bytes segment(std::uint8_t code, const bytes& payload) {
    bytes s{0xFF, code, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
            static_cast<std::uint8_t>(payload.size() + 2)};
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

// The high half of the first byte selects 8-bit or 16-bit entries and the low half is the table
// number. The entries are 64 ones, so dequantization leaves coefficients unchanged.
bytes quant_table(std::uint8_t id_byte = 0x00) {
    bytes p{id_byte};
    p.insert(p.end(), 64, 1);
    return p;
}

// Payload order: precision, height and width as two big-endian bytes each, component count, then
// three bytes per component for number, sampling factors and quantization table. `sampling`
// applies to the first component; the others get 1x1.
bytes frame(std::uint8_t count = 1, std::uint8_t sampling = 0x11, std::uint8_t quant = 0) {
    bytes p{8, 0, 8, 0, 8, count};
    for (std::uint8_t i = 0; i < count; ++i) {
        p.insert(p.end(), {static_cast<std::uint8_t>(i + 1), i == 0 ? sampling : std::uint8_t{0x11}, quant});
    }
    return p;
}

// One table with `count_at_length` codes of each given length and symbol 0 first.
bytes huffman_table(std::uint8_t class_id, std::vector<std::pair<int, int>> lengths,
                    std::vector<std::uint8_t> symbols = {}) {
    // The high half of class_id is 0 for DC and 1 for AC, the low half the table number.
    bytes p{class_id};
    bytes counts(16, 0);
    std::size_t n = 0;
    for (auto [length, count] : lengths) {
        // The sixteen counts are for code lengths 1 to 16, hence the - 1. The pair {1, 1} makes
        // one code of one bit, which is 0, because codes are handed out from zero upwards.
        counts[static_cast<std::size_t>(length - 1)] = static_cast<std::uint8_t>(count);
        n += static_cast<std::size_t>(count);
    }
    p.insert(p.end(), counts.begin(), counts.end());
    // A given list is written unchanged, even if its length differs from the counts. Without one
    // the table gets as many zero symbols as it has codes: in a DC table a zero difference, in an
    // AC table the end of block.
    if (symbols.empty()) {
        symbols.assign(n, 0);
    }
    p.insert(p.end(), symbols.begin(), symbols.end());
    return p;
}

bytes scan_header(std::uint8_t count = 1) {
    bytes p{count};
    for (std::uint8_t i = 0; i < count; ++i) {
        // Component numbers run from 1 as in frame(). The first component uses DC and AC table 0,
        // the others table 1 of both classes.
        p.insert(p.end(), {static_cast<std::uint8_t>(i + 1), i == 0 ? std::uint8_t{0x00} : std::uint8_t{0x11}});
    }
    // Coefficients 0 to 63 with no successive approximation, the values a baseline scan has to
    // carry.
    p.insert(p.end(), {0, 63, 0});
    return p;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

const bytes soi{0xFF, 0xD8};
const bytes eoi{0xFF, 0xD9};
// DC symbol 0 and end of block, both with the one-bit code 0.
const bytes flat_block_data{0x3F};

// Frames the given segments with the start of image, scan header, scan data and end of image. The
// default data is the byte 0x3F: two zero bits for one grey block, then ones as padding.
bytes tiny_stream(const bytes& before_scan, const bytes& data = flat_block_data, const bytes& scan = scan_header()) {
    return concat({soi, before_scan, segment(0xDA, scan), data, eoi});
}

bytes wide_quant_table() {
    bytes p{0x10};
    for (int i = 0; i < 64; ++i) {
        // Each entry is 256, the smallest value that does not fit into 8 bits, so the table cannot
        // be reduced to bytes without loss.
        p.insert(p.end(), {0x01, 0x00});
    }
    return p;
}

// The quantization segment has to come first: setup_cases cuts it off by its byte count to put
// another table in its place.
bytes standard_tables() {
    return concat({segment(0xDB, quant_table()), segment(0xC4, huffman_table(0x00, {{1, 1}})),
                   segment(0xC4, huffman_table(0x10, {{1, 1}}))});
}

// ---- Layouts beyond the usual two tables and 1x1 grey ----

// Decodes to RGB888 through the output callback and expects success.
bytes decoded_rgb(const bytes& stream) {
    const decode_run run = run_decoder(stream);
    EXPECT_EQ(run.setup, jpeg_result::ok);
    EXPECT_EQ(run.decode, jpeg_result::ok);
    return run.rgb;
}

TEST(ScanTables, ComponentsDecodeWithTheTablesTheScanSelects) {
    for (const chroma_sampling sampling : {chroma_sampling::full_444, chroma_sampling::quarter_420}) {
        const bytes stream = encode(48, 32, sampling);
        const bytes expected = decoded_rgb(stream);
        // Entry i is the new number of table i. Renumbering changes neither codes nor
        // coefficients, so the output has to match byte for byte. The second map moves the tables
        // in use to 3 and 2, above the two numbers a usual stream has.
        const std::uint8_t swapped[4] = {1, 0, 2, 3};
        const std::uint8_t upper[4] = {3, 2, 0, 1};
        EXPECT_EQ(decoded_rgb(testkit::with_huffman_ids(stream, swapped)), expected) << "tables 0 and 1 swapped";
        EXPECT_EQ(decoded_rgb(testkit::with_huffman_ids(stream, upper)), expected) << "tables 3 and 2";
    }
}

TEST(ScanTables, SelectorAboveThreeIsMalformed) {
    bytes stream = encode(16, 16, chroma_sampling::full_444);
    const std::size_t sos = find_marker(stream, 0xDA);
    // From the marker: two bytes of marker, two of length, the count, then number and selector of
    // Y at 5 and 6, so Cb's selector is at 8. In 0x41 the high half picks DC table 4 and the low
    // half AC table 1.
    stream[sos + 8] = 0x41;  // Cb: DC table 4
    EXPECT_EQ(run_decoder(stream).setup, jpeg_result::malformed);
}

TEST(GreyPictures, SamplingFactorsOfTheOnlyComponentChangeNothing) {
    // A one-component scan has one block per MCU whatever the factors say.
    const bytes stream = encode(37, 21, chroma_sampling::grey);
    const bytes expected = decoded_rgb(stream);
    const std::size_t sof = find_marker(stream, 0xC0);
    for (const std::uint8_t sampling : {0x22, 0x21, 0x12, 0x44}) {
        bytes changed = stream;
        // From the marker: marker and length take 4 bytes, precision 1, height and width 4, count
        // 1 and the component number 1, which puts the sampling byte at 11. The scan data is
        // untouched, so a decoder that used the factors would group the blocks differently.
        changed[sof + 11] = sampling;
        EXPECT_EQ(decoded_rgb(changed), expected) << "sampling " << int(sampling);
    }
}

TEST(RgbPictures, DecodeWithoutColourConversion) {
    const testkit::rgb_image image = testkit::test_pattern(37, 21);
    // The fifth option stores the channels as R, G and B without conversion to YCbCr.
    const bytes stream = testkit::encode_jpeg(image, {chroma_sampling::full_444, 95, 0, false, true});
    const rgb565_picture ours = to_rgb565(stream);
    ASSERT_EQ(ours.width, 37);
    EXPECT_GE(psnr_against(ours, testkit::decode_jpeg_reference(stream)), 36);

    // The same components named R, G, B without the Adobe segment are still RGB;
    // with a JFIF segment they are YCbCr, as JFIF requires.
    bytes named = stream;
    const std::size_t adobe = find_marker(named, 0xEE);
    const std::size_t adobe_length = std::size_t{named[adobe + 2]} << 8 | named[adobe + 3];
    // The segment length includes its own two bytes, so marker and segment together take 2 +
    // adobe_length bytes.
    named.erase(named.begin() + static_cast<std::ptrdiff_t>(adobe),
                named.begin() + static_cast<std::ptrdiff_t>(adobe + 2 + adobe_length));
    EXPECT_EQ(decoded_rgb(named), decoded_rgb(stream));
    // The JFIF segment has to follow the start of image directly, so a new one is written in front
    // and the first two bytes of the old stream are left out.
    const bytes jfif = concat({soi, segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}),
                               bytes(named.begin() + 2, named.end())});
    // The coded samples are the same; the outputs differ because one is converted from YCbCr and
    // the other is not.
    EXPECT_NE(decoded_rgb(jfif), decoded_rgb(stream));
}

TEST(RgbPictures, SubsampledRgbIsOutsideTheSubset) {
    bytes stream = testkit::encode_jpeg(testkit::test_pattern(16, 16), {chroma_sampling::full_444, 95, 0, false, true});
    const std::size_t sof = find_marker(stream, 0xC0);
    // Gives the first component 2x2 and leaves the others at 1x1. These are the factors of 4:2:0,
    // which is accepted for YCbCr, so the refusal here comes from the colour space.
    stream[sof + 11] = 0x22;
    EXPECT_EQ(run_decoder(stream).setup, jpeg_result::unsupported);
}

// Every marker after the start of image preceded by `fill` bytes 0xFF.
bytes with_fill_bytes(const bytes& stream, std::size_t fill) {
    bytes out(stream.begin(), stream.begin() + 2);
    std::size_t i = 2;
    bool scan = false;
    while (!scan) {  // the segments up to and including the scan header
        scan = stream[i + 1] == 0xDA;
        // The length counts its own two bytes, so a segment ends at marker offset + 2 + length.
        // Walking by length keeps FF bytes inside payloads from being taken for markers.
        const std::size_t end = i + 2 + (std::size_t{stream[i + 2]} << 8 | stream[i + 3]);
        out.insert(out.end(), fill, 0xFF);
        out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(i),
                   stream.begin() + static_cast<std::ptrdiff_t>(end));
        i = end;
    }
    for (; i < stream.size(); ++i) {  // scan data: before restart markers and the end of image
        // A data byte FF is stored as FF 00; its second byte is below 0xD0, so it stays untouched.
        // Filling there would turn data into something else, while FF D0 with two fill bytes
        // becomes FF FF FF D0 and still means RST0.
        if (stream[i] == 0xFF && i + 1 < stream.size() && stream[i + 1] >= 0xD0 && stream[i + 1] <= 0xD9) {
            out.insert(out.end(), fill, 0xFF);
        }
        out.push_back(stream[i]);
    }
    return out;
}

TEST(FillBytes, BeforeAnyMarkerAreAccepted) {
    // 40 x 24 in 4:2:0 has 3 x 2 MCUs, so an interval of 1 gives five restart markers to fill
    // besides the segment markers and the end of image.
    const bytes stream = encode(40, 24, chroma_sampling::quarter_420, 1);
    const bytes expected = decoded_rgb(stream);
    for (const std::size_t fill : {1u, 2u, 5u}) {
        const bytes filled = with_fill_bytes(stream, fill);
        // More than eight markers must have been filled; otherwise the comparison below could pass
        // on an almost unchanged stream.
        EXPECT_GT(filled.size(), stream.size() + 8 * fill);
        EXPECT_EQ(decoded_rgb(filled), expected) << fill << " fill bytes";
    }
}

TEST(TruncatedScan, StreamWithoutEndOfImageDecodesWhole) {
    for (const chroma_sampling sampling : {chroma_sampling::quarter_420, chroma_sampling::grey}) {
        const bytes stream = encode(40, 24, sampling);
        // These two checks make sure that the two bytes cut off below are the end of image and not
        // scan data.
        ASSERT_EQ(stream[stream.size() - 2], 0xFF);
        ASSERT_EQ(stream[stream.size() - 1], 0xD9);
        const bytes without(stream.begin(), stream.end() - 2);
        // The decoder knows from the frame size how many MCUs to expect, so input that ends right
        // after the last one is still a complete picture.
        EXPECT_EQ(decoded_rgb(without), decoded_rgb(stream));
        const rgb565_picture whole = to_rgb565(stream);
        const rgb565_picture cut = to_rgb565(without);
        EXPECT_EQ(std::memcmp(whole.pixels.get(), cut.pixels.get(), 2u * 40 * 24), 0);
    }
}

TEST(HandMadeStreams, SmallestStreamDecodesToMidGrey) {
    const decode_run run = run_decoder(tiny_stream(concat({standard_tables(), segment(0xC0, frame())})));
    ASSERT_EQ(run.setup, jpeg_result::ok);
    ASSERT_EQ(run.decode, jpeg_result::ok);
    // A zero DC difference and an immediate end of block leave the coefficients at 0, and the
    // level shift turns that into 128. 64 pixels with three channels give 192 bytes.
    EXPECT_EQ(std::count(run.rgb.begin(), run.rgb.end(), 128), 192);
}

TEST(HandMadeStreams, CodesLongerThanTenBitsDecode) {
    const bytes tables = concat({segment(0xDB, quant_table()), segment(0xC4, huffman_table(0x00, {{12, 1}})),
                                 segment(0xC4, huffman_table(0x10, {{1, 1}}))});
    // 12-bit DC code 0, then the 1-bit end of block: 13 zero bits.
    const decode_run run = run_decoder(tiny_stream(concat({tables, segment(0xC0, frame())}), {0x00, 0x07}));
    ASSERT_EQ(run.decode, jpeg_result::ok);
    EXPECT_EQ(std::count(run.rgb.begin(), run.rgb.end(), 128), 192);
}

TEST(HandMadeStreams, UnknownHuffmanCodeIsMalformed) {
    // The table's one code is the bit 0. 0x80 begins with a 1, which no code starts with, so setup
    // succeeds and the error appears during decode.
    const decode_run run = run_decoder(tiny_stream(concat({standard_tables(), segment(0xC0, frame())}), {0x80}));
    EXPECT_EQ(run.decode, jpeg_result::malformed);
}

struct setup_case {
    const char* name;
    bytes stream;
    jpeg_result expected;
};

// The payload is zeros, so its length is what matters. 1025 bytes are refused in the table and
// frame segments, while 3000 pass in a segment that is skipped.
bytes big_payload(std::size_t size) { return bytes(size, 0); }

std::vector<setup_case> setup_cases() {
    // The quantization segment takes the first 69 bytes: 2 for the marker, 2 for the length and 65
    // of payload. The case with 16-bit entries in use drops exactly these and keeps the two
    // Huffman tables.
    const bytes tables = standard_tables();
    const bytes sof = segment(0xC0, frame());
    bytes many_ac_tables;
    for (int i = 0; i < 16; ++i) {
        // Sixteen valid tables with 200 codes of 8 bits, under the same class and number. The pool
        // case therefore relies on a redefined table taking new room instead of reusing that of
        // the earlier one.
        many_ac_tables = concat({many_ac_tables, segment(0xC4, huffman_table(0x10, {{8, 200}}))});
    }
    // Streams without a scan end at the segment under test, so setup has to decide there; the
    // others carry a scan header so that the tables it selects can be judged. Examples: three
    // codes of one bit cannot exist, as one bit has two values, and a table marked 16-bit needs
    // 128 bytes but gets 64.
    return {
        {"no_start_of_image", {0x00, 0xFF, 0x00}, jpeg_result::input_ended},
        {"huffman_segment_of_1025_bytes", concat({soi, segment(0xC4, big_payload(1025))}), jpeg_result::segment_too_long},
        {"quant_segment_of_1025_bytes", concat({soi, segment(0xDB, big_payload(1025))}), jpeg_result::segment_too_long},
        {"frame_segment_of_1025_bytes", concat({soi, segment(0xC0, big_payload(1025))}), jpeg_result::segment_too_long},
        {"skipped_segment_may_be_long", tiny_stream(concat({segment(0xE1, big_payload(3000)), tables, sof})), jpeg_result::ok},
        {"marker_without_ff", concat({soi, {0x00, 0xDB, 0x00, 0x43}}), jpeg_result::malformed},
        {"segment_length_two", concat({soi, {0xFF, 0xDB, 0x00, 0x02}}), jpeg_result::malformed},
        {"segment_cut_short", concat({soi, {0xFF, 0xDB, 0x00, 0x43, 0x00}}), jpeg_result::input_ended},
        {"extended_frame", concat({soi, segment(0xC1, frame())}), jpeg_result::unsupported},
        {"progressive_frame", concat({soi, segment(0xC2, frame())}), jpeg_result::unsupported},
        {"end_before_scan", concat({soi, tables, eoi, {0x00, 0x04}}), jpeg_result::unsupported},
        {"two_components", concat({soi, segment(0xC0, frame(2))}), jpeg_result::unsupported},
        {"vertical_only_luminance_sampling", concat({soi, segment(0xC0, frame(3, 0x12))}), jpeg_result::unsupported},
        {"sampling_factor_zero", concat({soi, segment(0xC0, frame(1, 0x10))}), jpeg_result::malformed},
        {"grey_sampling_factors_ignored", tiny_stream(concat({tables, segment(0xC0, frame(1, 0x22))})), jpeg_result::ok},
        {"fill_bytes_before_markers", tiny_stream(concat({{0xFF, 0xFF}, tables, {0xFF}, sof})),
         jpeg_result::ok},
        {"sixteen_bit_quant_table_in_use", tiny_stream(concat({segment(0xDB, wide_quant_table()),
                                                               bytes(tables.begin() + 69, tables.end()), sof})),
         jpeg_result::unsupported},
        {"progressive_frame_after_sixteen_bit_table", concat({soi, segment(0xDB, wide_quant_table()), segment(0xC2, frame())}),
         jpeg_result::unsupported},
        {"huffman_tables_two_and_three", tiny_stream(concat({segment(0xDB, quant_table()),
                                                             segment(0xC4, huffman_table(0x02, {{1, 1}})),
                                                             segment(0xC4, huffman_table(0x13, {{1, 1}})), sof}),
                                                     flat_block_data, bytes{1, 1, 0x23, 0, 63, 0}),
         jpeg_result::ok},
        {"quant_id_above_three", concat({soi, segment(0xC0, frame(1, 0x11, 4))}), jpeg_result::unsupported},
        {"frame_shorter_than_its_components", concat({soi, segment(0xC0, {8, 0, 8, 0, 8, 3, 1, 0x11})}), jpeg_result::malformed},
        {"scan_before_frame", tiny_stream(tables), jpeg_result::malformed},
        {"missing_quant_table", tiny_stream(concat({segment(0xC4, huffman_table(0x00, {{1, 1}})),
                                                    segment(0xC4, huffman_table(0x10, {{1, 1}})), sof})),
         jpeg_result::malformed},
        {"missing_ac_table", tiny_stream(concat({segment(0xDB, quant_table()),
                                                 segment(0xC4, huffman_table(0x00, {{1, 1}})), sof})),
         jpeg_result::malformed},
        {"sixteen_bit_quant_table", concat({soi, segment(0xDB, quant_table(0x10))}), jpeg_result::malformed},
        {"quant_table_short", concat({soi, segment(0xDB, bytes(64, 1))}), jpeg_result::malformed},
        {"huffman_class_two", concat({soi, segment(0xC4, huffman_table(0x20, {{1, 1}}))}), jpeg_result::malformed},
        {"huffman_id_four", concat({soi, segment(0xC4, huffman_table(0x04, {{1, 1}}))}), jpeg_result::malformed},
        {"huffman_counts_only", concat({soi, segment(0xC4, bytes(16, 0))}), jpeg_result::malformed},
        {"huffman_symbols_missing", concat({soi, segment(0xC4, bytes{0x00, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}), jpeg_result::malformed},
        {"huffman_codes_overflow_their_length", concat({soi, segment(0xC4, huffman_table(0x00, {{1, 3}}))}), jpeg_result::malformed},
        {"dc_symbol_above_eleven", concat({soi, segment(0xC4, huffman_table(0x00, {{1, 1}}, {12}))}), jpeg_result::malformed},
        {"ac_symbols_any_byte", tiny_stream(concat({segment(0xDB, quant_table()), segment(0xC4, huffman_table(0x00, {{1, 1}})),
                                                    segment(0xC4, huffman_table(0x10, {{1, 1}, {2, 1}}, {0, 0xF0})), sof})),
         jpeg_result::ok},
        {"pool_exhausted_by_tables", concat({soi, many_ac_tables}), jpeg_result::pool_exhausted},
        {"restart_interval_short", concat({soi, segment(0xDD, {0})}), jpeg_result::malformed},
        {"scan_count_differs", concat({soi, tables, sof, segment(0xDA, scan_header(3))}), jpeg_result::unsupported},
    };
}

TEST(HandMadeStreams, SetupResultsTable) {
    for (const setup_case& c : setup_cases()) {
        // run_decoder also decodes where setup succeeds, but the table judges the setup result
        // alone, and the name shows which row failed.
        EXPECT_EQ(run_decoder(c.stream).setup, c.expected) << c.name;
    }
}

TEST(HandMadeStreams, PicturesLargerThanADialCanHoldAreRefused) {
    bytes big = frame();
    // Byte 1 is the high byte of the height. The low byte stays 8, so the frame declares 0x0808 =
    // 2056 rows of 8 pixels.
    big[1] = 0x08;  // height 2048
    const bytes stream = tiny_stream(concat({standard_tables(), segment(0xC0, big)}));
    // The decoder itself accepts this size, which shows that the refusal below comes from
    // jpeg_to_rgb565. The data covers a single block, so the decode result is not looked at.
    ASSERT_EQ(run_decoder(stream).setup, jpeg_result::ok);
    rgb565_picture picture;
    EXPECT_FALSE(jpeg_to_rgb565(stream.data(), static_cast<std::uint32_t>(stream.size()), picture));
}

}  // namespace
}  // namespace corvane
