// The CRC library as the engine loads it: by full path from the engine folder.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "dravis_wire/crc16.h"
#include "platform/shared_library.h"
#include "runtime/layout.h"

namespace corvane {
namespace {

using calc_crc_fn = unsigned (*)(unsigned, const unsigned char*, unsigned);

class quorn_library : public ::testing::Test {
protected:
    platform::shared_library library{layout::QUORN_DLL_PATH_NAME()};
    calc_crc_fn calc_crc = library.function<calc_crc_fn>("CalcCRC");

    unsigned crc_of(const std::string& text, unsigned init = 0xFFFF) const {
        return calc_crc(init, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<unsigned>(text.size()));
    }
};

// The project has two CRC-16/CCITT-FALSE implementations: the CRC library
// (image headers) and the USB bridge's block check. One table of check values
// runs over both.
TEST_F(quorn_library, BothCrcImplementationsGiveTheCcittFalseCheckValues) {
    ASSERT_NE(calc_crc, nullptr) << library.error();
    struct case_t {
        std::string input;
        unsigned crc;
    };
    const case_t cases[] = {
        {"123456789", 0x29B1},  // the catalogue check value of CRC-16/CCITT-FALSE
        {"", 0xFFFF},
        {"A", 0xB915},
        {std::string(1, '\0'), 0xE1F0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE('"' + c.input + '"');
        EXPECT_EQ(crc_of(c.input), c.crc) << "CRC library";
        const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(c.input.data()),
                                                 c.input.size());
        EXPECT_EQ(sim_wire::mass_storage_crc16(data), c.crc) << "USB bridge";
    }
}

TEST_F(quorn_library, ContinuesFromAnEarlierResult) {
    ASSERT_NE(calc_crc, nullptr) << library.error();
    EXPECT_EQ(crc_of("56789", crc_of("1234")), crc_of("123456789"));
    EXPECT_EQ(calc_crc(0x1ABCD, nullptr, 0), 0xABCDu);  // only 16 bits of the start value count
}

}  // namespace
}  // namespace corvane
