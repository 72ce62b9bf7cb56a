/*
 * Pins down how a dotted version becomes one number and how two versions are compared through it.
 * Text that is not made of whole numbers, or is too large, gives no key, and a version without a
 * key is neither newer nor older.
 */
#include <gtest/gtest.h>

#include "util_upgrade/version_key.h"

using namespace corvane;

TEST(VersionKey, WeighsEveryPartByTenThousand) {
    struct row {
        const char* version;
        std::optional<std::uint64_t> key;
    };
    // Each step to the left multiplies by 10000: 6.9.5 is 6 * 100000000 + 9 * 10000 + 5 =
    // 600090005. For 1.0.0.0.0.0 the weight is 10 to the power 20, beyond the 64-bit limit of
    // about 1.8 * 10 to the power 19.
    for (const row& r : {
             row{"6.9.5", 600090005u},
             row{"6.10.0", 600100000u},
             row{"7", 7u},
             row{"1.0.0.0", 1000000000000u},
             row{"0.0.0", 0u},
             row{"6.9.05", 600090005u},
             // A zero part far up adds nothing, whatever its weight.
             row{"0.0.0.0.0.0.1", 1u},
             // Not whole numbers.
             row{"", std::nullopt},
             row{"6..5", std::nullopt},
             row{"6.9.", std::nullopt},
             row{"6.9.5-beta", std::nullopt},
             row{"-6.9.5", std::nullopt},
             row{"6.+9.5", std::nullopt},
             row{" 6.9.5", std::nullopt},
             row{"v6.9.5", std::nullopt},
             // Too large for 64 bits.
             row{"99999999999999999999", std::nullopt},
             row{"1.0.0.0.0.0", std::nullopt},
         }) {
        EXPECT_EQ(version_key(r.version), r.key) << '"' << r.version << '"';
    }
}

TEST(VersionKey, NewerOnlyWhenStrictlyGreaterAndBothUsable) {
    EXPECT_TRUE(is_newer_version("6.10.0", "6.9.5"));  // numeric, not text, comparison
    EXPECT_FALSE(is_newer_version("6.9.5", "6.9.5"));
    EXPECT_FALSE(is_newer_version("6.9.4", "6.9.5"));
    EXPECT_TRUE(is_newer_version("7.0.0", "6.9.5"));
    EXPECT_FALSE(is_newer_version("6.x", "6.9.5"));
    EXPECT_FALSE(is_newer_version("7.0.0", "broken"));
}
