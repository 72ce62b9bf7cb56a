// The Bluetooth address type and the device id composed from it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "runtime/bt_address.h"
#include "runtime/config_json_file.h"
#include "runtime/device_id.h"

using namespace corvane;

TEST(BtAddress, ParsingTextAndArithmetic) {
    // `setting`: what parse takes (the form a setting has); `digits`: what
    // parse_digits takes (the allocator's base). `text`: the canonical text of
    // what parse_digits gave. `plus`/`sum`: the address + plus, null past the top.
    struct Case {
        const char* given;
        bool setting;
        bool digits;
        const char* text;
        long long plus;
        const char* sum;
    } cases[] = {
        {"AA:AA:AA:AA:A1:23", true, true, "AA:AA:AA:AA:A1:23", 0, "AA:AA:AA:AA:A1:23"},
        {"AA:AA:AA:AA:A1:23", true, true, "AA:AA:AA:AA:A1:23", 221, "AA:AA:AA:AA:A2:00"},
        {"aa:bb:cc:dd:ee:0f", true, true, "AA:BB:CC:DD:EE:0F", 1, "AA:BB:CC:DD:EE:10"},
        {"00:00:00:FF:FF:FF", true, true, "00:00:00:FF:FF:FF", 1, "00:00:01:00:00:00"},
        {"00:00:00:00:00:00", true, true, "00:00:00:00:00:00", 0xFFFFFFFFFFFF, "FF:FF:FF:FF:FF:FF"},
        {"FF:FF:FF:FF:FF:FE", true, true, "FF:FF:FF:FF:FF:FE", 1, "FF:FF:FF:FF:FF:FF"},
        {"FF:FF:FF:FF:FF:FF", true, true, "FF:FF:FF:FF:FF:FF", 1, nullptr},
        {"00:00:00:00:00:01", true, true, "00:00:00:00:00:01", 0xFFFFFFFFFFFF, nullptr},
        {"00:00:00:00:00:01", true, true, "00:00:00:00:00:01", -1, nullptr},
        // The allocator's base may be written without separators, or short.
        {"aaaaaaaaa123", false, true, "AA:AA:AA:AA:A1:23", 1, "AA:AA:AA:AA:A1:24"},
        {"1a", false, true, "00:00:00:00:00:1A", 0, "00:00:00:00:00:1A"},
        {"0000000AABBCCDDEEFF", false, true, "AA:BB:CC:DD:EE:FF", 0, "AA:BB:CC:DD:EE:FF"},
        {"A:A:A:A:A:A", false, true, "00:00:00:AA:AA:AA", 0, "00:00:00:AA:AA:AA"},
        // Not an address in either form.
        {"1AA:BB:CC:DD:EE:FF", false, false, nullptr, 0, nullptr},
        {"AA:AA:ZZ:AA:AA:AA", false, false, nullptr, 0, nullptr},
        {"AA-BB-CC-DD-EE-FF", false, false, nullptr, 0, nullptr},
        {"AA:BB:CC:DD:EE:FF:00", false, false, nullptr, 0, nullptr},
        {" AA:BB:CC:DD:EE:FF", false, false, nullptr, 0, nullptr},
        {"+AABBCCDDEEFF", false, false, nullptr, 0, nullptr},
        {"", false, false, nullptr, 0, nullptr},
        {":::", false, false, nullptr, 0, nullptr},
        // Seventeen characters with the separators in place, but not six pairs.
        {"A::BB:CC:DD:EE:FF", false, true, "0A:BB:CC:DD:EE:FF", 0, "0A:BB:CC:DD:EE:FF"},
        {"AA:BB:CC:DD:EE:F:", false, true, "0A:AB:BC:CD:DE:EF", 0, "0A:AB:BC:CD:DE:EF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.given) + " + " + std::to_string(c.plus));
        const auto setting = bt_address::parse(c.given);
        EXPECT_EQ(setting.has_value(), c.setting);
        const auto digits = bt_address::parse_digits(c.given);
        ASSERT_EQ(digits.has_value(), c.digits);
        if (setting) {
            EXPECT_EQ(setting, digits);
        }
        if (!digits) continue;
        EXPECT_EQ(digits->text(), c.text);
        std::string plain = c.text;
        std::erase(plain, ':');
        EXPECT_EQ(digits->plain(), plain);
        const auto sum = digits->plus(c.plus);
        ASSERT_EQ(sum.has_value(), c.sum != nullptr);
        if (sum) {
            EXPECT_EQ(sum->text(), c.sum);
        }
    }
}

TEST(BtAddress, BytesValuesAndOrder) {
    const auto address = bt_address::parse("AA:BB:CC:DD:EE:0F");
    ASSERT_TRUE(address);
    const std::array<std::uint8_t, 6> stored{0x0F, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA};
    EXPECT_EQ(address->little_endian(), stored);
    EXPECT_EQ(bt_address::from_little_endian(stored), address);
    EXPECT_FALSE(bt_address::from_little_endian(std::span(stored).first(5)));
    EXPECT_EQ(address->value(), 0xAABBCCDDEE0Full);
    EXPECT_EQ(bt_address::from_value(0xAABBCCDDEE0F), address);
    EXPECT_EQ(bt_address::from_value(bt_address::largest)->text(), "FF:FF:FF:FF:FF:FF");
    EXPECT_FALSE(bt_address::from_value(bt_address::largest + 1));
    EXPECT_EQ(bt_address().text(), "00:00:00:00:00:00");

    // Addresses order as their values: the pair carries, not the text.
    const auto low = bt_address::parse("00:00:00:00:00:FF");
    const auto high = low->plus(1);
    EXPECT_LT(*low, *high);
    EXPECT_EQ(high->text(), "00:00:00:00:01:00");
    EXPECT_EQ(bt_address::parse("aa:bb:cc:dd:ee:0f"), address);
    EXPECT_NE(bt_address::parse("AA:BB:CC:DD:EE:0E"), address);
}

TEST(DeviceId, Layout) {
    const auto address = *bt_address::parse("AA:AA:AA:AA:A1:23");
    const std::string plain = "AAAAAAAAA123";
    {
        const std::string id = compose_device_id(dev_config_defaults(), address);
        EXPECT_EQ(id, "DEBUG" + std::string(33, '-') + plain + "000000" + std::string(8, '-'));
        EXPECT_EQ(id.size(), 64u);
    }
    {
        json settings = dev_config_defaults();
        settings["customer_code"] = "NINECHARS";
        const std::string id = compose_device_id(settings, address);
        EXPECT_EQ(id.size(), 67u);
        EXPECT_EQ(id.substr(0, 9), "NINECHARS");
    }
    {
        const std::string id = compose_device_id(fac_config_defaults(), address);
        EXPECT_EQ(id.substr(38, 12), plain);
        const std::string stamp = id.substr(38 + 12, 6);
        EXPECT_TRUE(std::all_of(stamp.begin(), stamp.end(), ::isdigit)) << id;
        EXPECT_EQ(id.substr(56), std::string(8, '-'));
    }
}
