/*
 * Checks the conversion of encoded pictures into device pixel data and the three-word descriptor
 * that goes with it. The cases build small QImages, encode them with the shared helpers and hand
 * the bytes to an img_converter, whose results are compared with values worked out by hand.
 * Refusals come back as failed results with the reason in error(), so those cases look at both.
 * Pictures with chosen colours serve where exact bytes matter, noise where only sizes or
 * acceptance do.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include "test_support.h"
#include "util_up/img_converter.h"

namespace corvane {
namespace {

// Fills the picture row by row from the top left. `pixels` must hold at least width * height
// colours, because the iterator is not checked against the end. ARGB32 keeps the alpha that the
// transparency case needs.
QImage picture_of(int width, int height, std::initializer_list<QColor> pixels) {
    QImage picture(width, height, QImage::Format_ARGB32);
    auto it = pixels.begin();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) picture.setPixelColor(x, y, *it++);
    return picture;
}

// Word `index` of the descriptor starts at byte 4 * index: 0 holds format and dimensions, 1 the
// data size, 2 the address.
std::uint32_t word(const picture_descriptor& head, int index) { return read_u32(head, 4 * index); }

// Red 255 becomes five set bits at the top of a 16-bit value, 0xF800, and white becomes 0xFFFF.
// Only red shows the byte order, as F8 00 or 00 F8.
TEST(img_converter, TrueColourRedAndWhiteInBothByteOrders) {
    const auto png = test::encode_picture(picture_of(2, 1, {Qt::red, Qt::white}));
    struct case_t {
        bool little_end;
        bytes expected;
    } cases[] = {{false, {0xF8, 0x00, 0xFF, 0xFF}}, {true, {0x00, 0xF8, 0xFF, 0xFF}}};
    for (const auto& c : cases) {
        img_converter picture("red_white.png", png, "_565", c.little_end);
        const auto head = picture.make_head(0xC01234);
        ASSERT_TRUE(head) << picture.error();
        // The format code sits in the low bits, the width starts at bit 10 and the height at bit
        // 21. For 2 x 1 pixels with code 4 that is 4 + 2048 + 2097152 = 2099204.
        EXPECT_EQ(word(*head, 0), 4u | (2u << 10) | (1u << 21));
        EXPECT_EQ(word(*head, 1), 4u);
        // The address given to make_head goes into the descriptor unchanged.
        EXPECT_EQ(word(*head, 2), 0xC01234u);
        EXPECT_EQ(picture.make_bin(), c.expected) << "little_end " << c.little_end;
    }
}

// Three bytes a pixel make 6 bytes for two pixels, and make_bin fills them up to 8, the next
// multiple of four. The descriptor and bin_len must still say 6, so code that places pictures one
// after another has to round up itself.
TEST(img_converter, TrueColourAlphaIsPaddedButDescribedUnpadded) {
    const QColor half_blue(0, 0, 255, 128);
    const QColor transparent_green(0, 255, 0, 0);
    img_converter picture("alpha.png", test::encode_picture(picture_of(2, 1, {half_blue, transparent_green})),
                          "_565a", true);
    const auto head = picture.make_head(0);
    ASSERT_TRUE(head) << picture.error();
    EXPECT_EQ(word(*head, 0), 5u | (2u << 10) | (1u << 21));
    EXPECT_EQ(word(*head, 1), 6u);
    EXPECT_EQ(picture.bin_len(), 6u);
    // Blue 0x001F low byte first with its alpha; the transparent pixel is all zero.
    EXPECT_EQ(picture.make_bin(), (bytes{0x1F, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// The accepted widths let a row end on a whole unit: 4 passes for _565 and 6 for _4bit, while
// _2bit packs four pixels into a byte and so refuses 6 but takes 8.
TEST(img_converter, WidthRulesOfEachFormat) {
    struct case_t {
        const char* suffix;
        int width;
        const char* refusal;  // null: accepted
    } cases[] = {
        {"_565", 3, true_colour_width_message},  {"_565", 4, nullptr},
        {"_565a", 5, true_colour_width_message}, {"_2bit", 6, indexed_width_message},
        {"_2bit", 8, nullptr},                   {"_4bit", 3, indexed_width_message},
        {"_4bit", 6, nullptr},
    };
    for (const auto& c : cases) {
        img_converter picture("p.png", test::encode_picture(test::noisy_picture(c.width, 2)), c.suffix, true);
        const auto bin = picture.make_bin();
        if (c.refusal) {
            EXPECT_FALSE(bin) << c.suffix << " " << c.width;
            EXPECT_EQ(picture.error(), c.refusal);
            // The refusal must hold for the descriptor as well, even when make_bin was called
            // first.
            EXPECT_FALSE(picture.make_head(0));
        } else {
            EXPECT_TRUE(bin) << c.suffix << " " << c.width << ": " << picture.error();
        }
    }
}

// Indexed data is a palette of four-byte entries followed by the packed pixels. Sixteen entries
// take 64 bytes and eight 4-bit pixels 4 more, giving 68; four entries take 16 bytes and eight
// 2-bit pixels 2 more, giving 18.
TEST(img_converter, IndexedLayoutPaletteAndPacking) {
    // Four clearly distinct colours: the quantiser keeps each one exactly.
    const QImage four = picture_of(4, 2, {Qt::red, Qt::green, Qt::blue, Qt::white,  //
                                          Qt::white, Qt::blue, Qt::green, Qt::red});
    struct case_t {
        const char* name;
        const char* suffix;
        QImage source;
        bool little_end;
        unsigned code, palette_size, data_size;
        bool four_colours;  // the source is `four`: its pixels are decoded back
    } cases[] = {
        {"4-bit, four colours", "_4bit", four, true, 9, 64, 68, true},
        {"2-bit, four colours", "_2bit", four, true, 8, 16, 18, true},
        {"2-bit, rows of eight pixels take two bytes", "_2bit", test::noisy_picture(8, 3), false, 8, 16,
         16 + 2 * 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        img_converter picture("indexed.png", test::encode_picture(c.source), c.suffix, c.little_end);
        const auto bin = picture.make_bin();
        ASSERT_TRUE(bin) << picture.error();
        EXPECT_EQ(picture.bin_len(), c.data_size);
        EXPECT_EQ(picture.width(), c.source.width());
        EXPECT_EQ(picture.height(), c.source.height());
        EXPECT_EQ(word(*picture.make_head(0), 0),
                  c.code | (unsigned(c.source.width()) << 10) | (unsigned(c.source.height()) << 21));
        const bytes& data = *bin;
        // Every entry ends in 0xFF; decode the indices back to colours.
        for (unsigned i = 3; i < c.palette_size; i += 4) EXPECT_EQ(data[i], 0xFF);
        // Noise has more colours than the palette can hold, so its pixels cannot be compared
        // exactly and only layout and size are checked.
        if (!c.four_colours) continue;
        const unsigned bits = c.palette_size == 64 ? 4 : 2;
        // The first pixel of a byte lies in its highest bits. Pixel 5 at 4 bits is in byte 64 + 2
        // with shift 8 - 4 * 2 = 0; at 2 bits it is in byte 16 + 1 with shift 8 - 2 * 2 = 4.
        // Counting pixels straight through both rows works because a row of four fills whole bytes
        // in either format.
        const auto colour_at = [&](unsigned pixel) {
            const unsigned per_byte = 8 / bits;
            const std::uint8_t packed = data[c.palette_size + pixel / per_byte];
            const unsigned shift = 8 - bits * (pixel % per_byte + 1);
            const unsigned index = (packed >> shift) & ((1u << bits) - 1);
            return QColor(data[4 * index + 2], data[4 * index + 1], data[4 * index]);  // blue, green, red
        };
        const QColor expected[] = {Qt::red, Qt::green, Qt::blue, Qt::white, Qt::white, Qt::blue, Qt::green, Qt::red};
        for (unsigned p = 0; p < 8; ++p) EXPECT_EQ(colour_at(p), expected[p]) << "pixel " << p;
    }
}

// Width and height have 11 bits each in the descriptor, so 2047 is the largest value and 2048
// would spill into the neighbouring field or out of the word.
TEST(img_converter, RefusesWhatTheDescriptorCannotHoldOrTheLibraryCannotRead) {
    struct case_t {
        const char* what;
        bytes content;
    } cases[] = {
        {"too wide", test::encode_picture(QImage(2048, 2, QImage::Format_RGB32))},
        {"too high", test::encode_picture(QImage(2, 2048, QImage::Format_RGB32))},
        {"not a picture", bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'}},
        {"empty", bytes{}},
    };
    for (const auto& c : cases) {
        img_converter picture("p", c.content, "_565", true);
        EXPECT_FALSE(picture.make_bin()) << c.what;
        EXPECT_FALSE(picture.error().empty()) << c.what;
    }
    // The height goes to the full 2047, but the width stops at 2046 because _565 also has a width
    // rule to satisfy.
    img_converter largest("p", test::encode_picture(QImage(2046, 2047, QImage::Format_RGB32)), "_565", true);
    ASSERT_TRUE(largest.make_head(0)) << largest.error();
    EXPECT_EQ(word(*largest.make_head(0), 0), 4u | (2046u << 10) | (2047u << 21));
}

// The 2 x 2 picture itself is readable, so the refusal comes from the suffix, which the message
// must repeat.
TEST(img_converter, UnknownFormatIsRefused) {
    img_converter picture("p.png", test::encode_picture(test::noisy_picture(2, 2)), "_888", true);
    EXPECT_FALSE(picture.make_bin());
    EXPECT_NE(picture.error().find("_888"), std::string::npos);
}

}  // namespace
}  // namespace corvane
