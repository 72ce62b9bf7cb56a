#include <gtest/gtest.h>

#include "image/burn_image.h"

using corvane::burn_image;
using corvane::bytes;

namespace {

// The bytes of `image` composed by pieces of `piece` bytes.
bytes by_pieces(const burn_image& image, std::size_t piece) {
    bytes out, scratch;
    for (std::size_t at = 0; at < image.size(); at += piece) {
        const auto view = image.range(at, std::min(piece, image.size() - at), scratch);
        out.insert(out.end(), view.begin(), view.end());
    }
    return out;
}

}  // namespace

// A device's area inside the image, over its end, and beyond it with a gap
// of erased bytes: whole or piece by piece, the same composition.
TEST(BurnImage, TheAreaReplacesTheImagesBytesWhereverItLies) {
    const bytes flash{1, 2, 3, 4, 5, 6};
    struct layout {
        std::uint32_t address;
        bytes area;
        bytes expected;
    };
    const layout cases[] = {
        {2, {0xA, 0xB}, {1, 2, 0xA, 0xB, 5, 6}},
        {0, {0xA}, {0xA, 2, 3, 4, 5, 6}},
        {5, {0xA, 0xB, 0xC}, {1, 2, 3, 4, 5, 0xA, 0xB, 0xC}},
        {9, {0xA, 0xB}, {1, 2, 3, 4, 5, 6, 0xFF, 0xFF, 0xFF, 0xA, 0xB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const burn_image image(flash, c.address, c.area);
        EXPECT_EQ(image.size(), c.expected.size());
        EXPECT_EQ(image.to_bytes(), c.expected);
        for (std::size_t piece : {1u, 2u, 4u}) EXPECT_EQ(by_pieces(image, piece), c.expected) << piece;
    }
}

// An empty image (an erase-only device's) with an area: erased bytes, then the area.
TEST(BurnImage, AnEmptyImageIsErasedBytesUpToTheArea) {
    const bytes flash;
    const burn_image image(flash, 3, bytes{0xA});
    EXPECT_EQ(image.to_bytes(), (bytes{0xFF, 0xFF, 0xFF, 0xA}));
    const burn_image plain(flash);
    EXPECT_EQ(plain.size(), 0u);
    EXPECT_TRUE(plain.to_bytes().empty());
}
