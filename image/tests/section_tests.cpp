/*
 * Checks how items added to a section at offsets are merged into one byte string, with gaps
 * filled, clashes refused and the result kept until it is forced or dropped.
 */
#include <gtest/gtest.h>

#include "image/section.h"

namespace corvane {
namespace {

TEST(section, JoinsItemsInOffsetOrderWithZeroFill) {
    section s;
    s.add(6, {0xBB});
    s.add(2, {0xAA, 0xAB});
    s.add(4, {});  // no bytes: skipped, so it cannot clash with anything
    s.add(3, {});
    const auto& merged = s.merge();
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, (bytes{0, 0, 0xAA, 0xAB, 0, 0, 0xBB}));
}

TEST(section, OverlappingItemsGiveNoResult) {
    section s;
    s.add(0, {1, 2, 3});
    // Offset 2 is already held by the last of the three bytes placed at 0, so one shared byte is
    // enough for a refusal.
    s.add(2, {9});
    EXPECT_FALSE(s.merge());

    section same_offset;
    same_offset.add(5, {1});
    same_offset.add(5, {2});
    EXPECT_FALSE(same_offset.merge());
}

TEST(section, KeepsTheCachedResultUntilForcedOrUnmerged) {
    section s;
    s.add(0, {1});
    ASSERT_EQ(s.merge().value(), (bytes{1}));
    s.add(2, {3});
    EXPECT_EQ(s.merge().value(), (bytes{1}));
    EXPECT_EQ(s.merge(true).value(), (bytes{1, 0, 3}));
    s.add(3, {4});
    s.unmerge();
    EXPECT_EQ(s.merge().value(), (bytes{1, 0, 3, 4}));
}

}  // namespace
}  // namespace corvane
