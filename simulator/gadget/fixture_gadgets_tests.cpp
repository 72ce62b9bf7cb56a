// The FT4232H stand-in's reading of the baud-rate divisors ftdi_sio sends:
// wValue holds the low 16 bits, wIndex's high byte the rest (its low byte
// is the port).

#include <gtest/gtest.h>

#include "gadget/fixture_gadgets.h"

namespace corvane::sim {
namespace {

TEST(ftdi_divisor, rates_the_driver_asks_for) {
    struct rate_case {
        std::uint32_t divisor;  // as the driver encodes it
        std::uint32_t rate;
    };
    const rate_case cases[] = {
        {0x2C068, 115246},  // 115200 on the 120 MHz clock: 104 and 1/8 (code 3)
        {0x204E2, 9600},    // 1250
        {0x20004, 3000000},
        {0x2000C, 1000000},
        {0x20006, 2000000},
        {0x20000, 12000000},  // the special divisors: 0 and 1
        {0x20001, 8000000},
        {0x02710, 300},     // below 1200 on the 48 MHz clock (3 MHz base): 10000
        {0x00000, 3000000},
        {0x00001, 2000000},
        {0x0C000, 0},       // a fraction without a whole part names no rate
    };
    for (const auto& c : cases) {
        for (const std::uint16_t port : {1, 4}) {
            const auto value = static_cast<std::uint16_t>(c.divisor & 0xFFFF);
            const auto index = static_cast<std::uint16_t>((c.divisor >> 16) << 8 | port);
            EXPECT_EQ(ftdi_h_bit_rate(value, index), c.rate) << std::hex << c.divisor;
        }
    }
}

}  // namespace
}  // namespace corvane::sim
