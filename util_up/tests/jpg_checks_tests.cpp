/*
 * Checks how JPEG streams are searched for their frame header, how the frame's type and sampling
 * decide whether a picture is supported, and what jpg_proc does with files of either kind. The
 * walk is tested on hand-made byte streams, the decision on frames filled in directly, and
 * jpg_proc on real files in a scratch folder. The parts build on each other: the jpg_proc cases
 * use the walk and the decision to judge both the input and the stored result.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "util_up/jpg_checks.h"

namespace corvane {
namespace {

using layout = test::jpeg_layout;

// A hand-made stream: SOI, then `segments`, each a marker code and its body
// (the length field is added).
bytes stream_of(std::initializer_list<std::pair<std::uint8_t, bytes>> segments, bool with_length = true) {
    bytes out{0xFF, 0xD8};
    for (const auto& [code, body] : segments) {
        out.insert(out.end(), {0xFF, code});
        if (with_length) {
            // The length field counts its own two bytes and goes out high byte first: a body of 20
            // bytes gives 22, written 00 16. The body must stay below 65534 bytes to fit 16 bits.
            const auto length = static_cast<std::uint16_t>(body.size() + 2);
            out.insert(out.end(), {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
        }
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

// Frame body: precision, height 16, width 16, then the components.
bytes frame_body(std::initializer_list<std::array<std::uint8_t, 3>> components) {
    // Height and width take two bytes each, high byte first. A component has three bytes: its id,
    // the sampling with horizontal in the high half and vertical in the low half (0x22 is 2 x 2),
    // and its quantisation table.
    bytes body{8, 0, 16, 0, 16, static_cast<std::uint8_t>(components.size())};
    for (const auto& c : components) body.insert(body.end(), c.begin(), c.end());
    return body;
}

TEST(jpg_walk, FindsTheFrameBehindOtherSegments) {
    // The bodies are filled with 0xFF, 0xC2 and 0xC0, values that also occur in frame markers.
    // Only a walk that jumps by the segment lengths gets past them to the real frame. The 0xC4
    // segment must not be taken for a frame although its code is close to 0xC0.
    const bytes stream = stream_of({
        {0xE0, bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1}},
        {0xE1, bytes(30, 0xFF)},  // application data full of 0xFF is skipped whole
        {0xDB, bytes(65, 0xC2)},
        {0xC4, bytes(20, 0xC0)},
        {0xC0, frame_body({{1, 0x22, 0}, {2, 0x11, 1}, {3, 0x11, 1}})},
    });
    const auto frame = walk_to_frame(stream);
    ASSERT_TRUE(frame);
    // The type is the marker code less 0xC0, so 0xC0 gives 0 here and 0xC2 gives 2 in the later
    // case.
    EXPECT_EQ(frame->type, 0);
    EXPECT_EQ(frame->width, 16);
    EXPECT_EQ(frame->height, 16);
    ASSERT_EQ(frame->components.size(), 3u);
    EXPECT_EQ(frame->components[0].h, 2);
    EXPECT_EQ(frame->components[0].v, 2);
    EXPECT_TRUE(jpg_supported(stream));
}

TEST(jpg_walk, StreamsWithoutAFrame) {
    const bytes frame_after_scan = [] {
        bytes s = stream_of({{0xDA, bytes{1, 1, 0, 0, 63, 0}}});
        const bytes frame = stream_of({{0xC0, frame_body({{1, 0x11, 0}})}});
        // Leaves out the second stream's own two SOI bytes, so that the frame directly follows the
        // scan header. The frame is well formed and is missed only because the walk stops at the
        // scan.
        s.insert(s.end(), frame.begin() + 2, frame.end());
        return s;
    }();
    // Several cases are short by a known amount. Length 0x0043 asks for 67 bytes where 3 are left,
    // length 1 is smaller than the field itself, and the cut frame announces 11 bytes but has 10.
    // The frame after the end of image is complete, so there the end marker alone must stop the
    // walk.
    struct case_t {
        const char* what;
        bytes stream;
    } cases[] = {
        {"empty", {}},
        {"last byte 0xFF", bytes{0xFF, 0xD8, 0x12, 0xFF}},
        {"end of image first", bytes{0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xC0, 0, 11, 8, 0, 1, 0, 1, 1, 1, 0x11, 0}},
        {"scan before the frame", frame_after_scan},
        {"segment running off the end", bytes{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00}},
        {"length too small to count itself", bytes{0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x01, 0xFF, 0xC0}},
        {"frame cut inside a component", bytes{0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 1, 0, 1, 1, 1, 0x11}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(walk_to_frame(c.stream)) << c.what;
        EXPECT_FALSE(jpg_supported(c.stream)) << c.what;
    }
}

// Nothing may be read as a length after 0xD3, 0xC8 or 0xCC: the two bytes behind 0xC8 are FF CC,
// which would mean 65484 bytes and run off the end. The line count 0xDC does have a length, 4, and
// is skipped by it.
TEST(jpg_walk, MarkersWithoutBodiesAndStuffedBytesArePassedOver) {
    // Restart markers, 0xC8, 0xCC, a stuffed 0xFF 0x00, a fill 0xFF and a line count.
    const bytes stream = {0xFF, 0xD8, 0xFF, 0xD3, 0xFF, 0xC8, 0xFF, 0xCC, 0x12, 0xFF, 0x00, 0xFF, 0xFF,
                          0x00, 0xFF, 0xDC, 0x00, 0x04, 0x00, 0x10, 0xFF, 0xC2, 0x00, 0x0B, 0x08, 0x00,
                          0x10, 0x00, 0x20, 0x01, 0x01, 0x11, 0x00};
    // The frame at the end reads: length 11, precision 8, height 0x0010 = 16, width 0x0020 = 32,
    // one component.
    const auto frame = walk_to_frame(stream);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, 2);
    EXPECT_EQ(frame->width, 32);
    EXPECT_FALSE(frame_supported(*frame)) << "progressive";
}

// Components are given as id, horizontal and vertical sampling. Type 0 is required in the cases
// shown. With three components, luminance 1 x 2 is refused, and luminance two wide demands 1 x 1
// for both chroma components; 4 x 1 luminance is outside that check, so its 2 x 1 chroma passes.
TEST(jpg_walk, DecisionBySampling) {
    struct case_t {
        int type;
        std::vector<jpeg_component> components;
        bool supported;
    } cases[] = {
        {0, {{1, 1, 1}}, true},                                // grey
        {0, {{1, 1, 1}, {2, 1, 1}, {3, 1, 1}}, true},          // 4:4:4
        {0, {{1, 2, 1}, {2, 1, 1}, {3, 1, 1}}, true},          // 4:2:2
        {0, {{1, 2, 2}, {2, 1, 1}, {3, 1, 1}}, true},          // 4:2:0
        {0, {{1, 1, 2}, {2, 1, 1}, {3, 1, 1}}, false},         // 4:4:0
        {0, {{1, 2, 2}, {2, 2, 1}, {3, 1, 1}}, false},         // chroma 2x1 under 2-wide luminance
        {0, {{1, 2, 2}, {2, 1, 1}, {3, 1, 2}}, false},         // chroma 1x2 under 2-wide luminance
        {0, {{1, 4, 1}, {2, 2, 1}, {3, 1, 1}}, true},          // other luminance samplings pass
        {0, {{1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}}, true},  // four components: baseline decides
        {2, {{1, 1, 1}}, false},                               // progressive
        {1, {{1, 2, 2}, {2, 1, 1}, {3, 1, 1}}, false},         // extended sequential
    };
    for (const auto& c : cases) {
        // Just the type and the components are set, since the decision is meant to rest on these
        // two.
        jpeg_frame frame;
        frame.type = c.type;
        frame.components = c.components;
        EXPECT_EQ(frame_supported(frame), c.supported)
            << "type " << c.type << " luminance " << int(c.components[0].h) << "x" << int(c.components[0].v);
    }
}

// Gives each test its own folder. file_with overwrites a file of the same name, so a loop can use
// one name for all its cases.
class jpg_proc_test : public ::testing::Test {
protected:
    test::scratch_dir dir;

    std::filesystem::path file_with(const std::string& name, const bytes& data) {
        const auto path = dir / name;
        test::write_bytes(path, data);
        return path;
    }
};

TEST_F(jpg_proc_test, SupportedFilesAreKeptByteForByteWhateverTheirSize) {
    const bytes large = test::encode_jpeg(test::noisy_picture(220, 220), layout{{{2, 2}, {1, 1}, {1, 1}}, false, 90});
    // Guards the sample itself: a smaller file would not show that supported pictures are kept
    // without regard to the size limit. The grey file covers the single-component case.
    ASSERT_GE(large.size(), 40000u);
    const bytes grey = test::encode_jpeg(test::noisy_picture(64, 64), layout{{{1, 1}}, false, 90});
    for (const auto& data : {large, grey}) {
        const auto stored = jpg_proc(file_with("kept.jpg", data));
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(*stored, data);
    }
}

TEST_F(jpg_proc_test, UnsupportedPicturesAreReencodedAsSmallBaseline) {
    const QImage picture = test::noisy_picture(160, 120, 7);
    struct case_t {
        const char* what;
        bytes data;
    } cases[] = {
        {"progressive", test::encode_jpeg(picture, layout{{{2, 2}, {1, 1}, {1, 1}}, true, 95})},
        {"luminance 1x2", test::encode_jpeg(picture, layout{{{1, 2}, {1, 1}, {1, 1}}, false, 90})},
        {"chroma 2x1 under 2x2", test::encode_jpeg(picture, layout{{{2, 2}, {2, 1}, {1, 1}}, false, 90})},
        {"png with transparency", test::encode_picture(picture.convertToFormat(QImage::Format_ARGB32))},
    };
    for (const auto& c : cases) {
        // Makes sure the case really reaches the re-encoding, as a supported file would be stored
        // unchanged. The PNG counts as unsupported because no JPEG frame is found in it.
        ASSERT_FALSE(jpg_supported(c.data)) << c.what;
        const auto stored = jpg_proc(file_with("in.pic", c.data));
        ASSERT_TRUE(stored) << c.what << ": " << stored.error();
        EXPECT_LE(stored->size(), jpg_size_limit) << c.what;
        // The stored bytes are walked again rather than compared, since the encoder's exact output
        // is not fixed. Width and height must be the original ones: the size limit is met through
        // quality, not by scaling the picture down.
        const auto frame = walk_to_frame(*stored);
        ASSERT_TRUE(frame) << c.what;
        EXPECT_EQ(frame->type, 0) << c.what;
        EXPECT_TRUE(frame_supported(*frame)) << c.what;
        EXPECT_EQ(frame->width, 160);
        EXPECT_EQ(frame->height, 120);
    }
}

TEST_F(jpg_proc_test, FailuresCarryTheirReason) {
    // Noise this large stays above 16 KB even at the lowest quality.
    const bytes huge = test::encode_jpeg(test::noisy_picture(1000, 1000), layout{{{1, 2}, {1, 1}, {1, 1}}, false, 50});
    const auto too_large = jpg_proc(file_with("huge.jpg", huge));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), jpg_quality_message);

    // The stream ends after one byte of the frame's length, so the walk finds no frame and the
    // picture cannot be decoded for re-encoding either.
    const auto broken = jpg_proc(file_with("broken.jpg", bytes{0xFF, 0xD8, 0xFF, 0xC2, 0x00}));
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().empty());

    // A file that cannot be read must come back as a failed outcome, not as an exception.
    EXPECT_FALSE(jpg_proc(dir / "missing.jpg"));
}

}  // namespace
}  // namespace corvane
