/*
 * Checks flash id decoding at both size limits, and the hex text.
 */
#include <gtest/gtest.h>

#include "flash_id.h"

namespace corvane {
namespace {

// Capacities 0x0F (32 KiB) and 0x1C (256 MiB) each lie one step outside the accepted range.
TEST(flash_id, CapacityByteNamesTheSizeWhenPlausible) {
    struct size_case {
        flash_id id;
        std::optional<std::uint32_t> size;
    } cases[] = {
        {{0xC8, 0x40, 0x14, 0x00}, 1024u * 1024},
        {{0xC8, 0x40, 0x15, 0x00}, 2048u * 1024},
        {{0xEF, 0x40, 0x10, 0x00}, 64u * 1024},          // smallest taken
        {{0xEF, 0x40, 0x1B, 0x00}, 128u * 1024 * 1024},  // largest taken
        {{0xEF, 0x40, 0x0F, 0x00}, std::nullopt},
        {{0xEF, 0x40, 0x1C, 0x00}, std::nullopt},
        {{0x00, 0x00, 0x00, 0x00}, std::nullopt},  // a failed read
        {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
        {{0xC8, 0x40, 0x20, 0x00}, std::nullopt},  // beyond 32 bits
    };
    for (const auto& c : cases) {
        // Adds the id to a failure message, since all rows share one EXPECT_EQ.
        SCOPED_TRACE(flash_id_text(c.id));
        EXPECT_EQ(flash_size_from_id(c.id), c.size);
    }
    // The final 0x0A must print as "0a", which covers zero padding and lower case.
    EXPECT_EQ(flash_id_text({0xC8, 0x40, 0x14, 0x0A}), "c840140a");
}

}  // namespace
}  // namespace corvane
