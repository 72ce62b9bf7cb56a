#include <gtest/gtest.h>

#include "runtime/config_json_file.h"
#include "runtime/setting_check.h"

using namespace corvane;

namespace {

struct value_case {
    std::string key;
    json value;
    bool fits;
};

void expect_cases(const json& settings, const std::vector<value_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.value.dump());
        const auto problem = setting_value_problem(settings, c.key, c.value);
        EXPECT_EQ(!problem.has_value(), c.fits) << problem.value_or("");
    }
}

}  // namespace

// What the desktop's settings dialog and console page send, and what a line
// client may send that a burn could not use.
TEST(SettingCheck, DeveloperSettings) {
    expect_cases(dev_config_defaults(),
                 {
                     // the settings dialog's payload
                     {"auto_download", true, true},
                     {"erase_only", false, true},
                     {"firmware_bt_incr", 12, true},
                     {"firmware_bt_addr", "aa:bb:cc:dd:ee:0f", true},
                     {"firmware_bt_addr", "AA:BB:CC:DD:EE:0F", true},
                     {"flash_size", 2048, true},
                     // the console page sends the bit rate as the user types it
                     {"bron_uart_bitrate", "230400", true},
                     {"bron_uart_bitrate", "23", true},
                     {"bron_uart_bitrate", 1500000, true},
                     {"bron_uart_bitrate", "0", false},
                     {"bron_uart_bitrate", "fast", false},
                     // the allocator writes the counter as text
                     {"firmware_bt_incr", "41", true},
                     {"firmware_bt_incr", -1, false},
                     {"firmware_bt_incr", "-1", false},
                     {"firmware_bt_incr", "12x", false},
                     {"firmware_bt_incr", 1.5, false},
                     {"firmware_bt_incr", 0x1000000000000ll, false},
                     {"bron_slot", 32, true},
                     {"bron_slot", 100, false},
                     {"bron_slot", 0, false},
                     {"bron_slot", 4.5, false},
                     {"bron_slot", "4", false},
                     {"flash_size", 999, false},
                     {"flash_size", 2048.0, false},
                     {"flash_size", "2048", false},
                     {"rf_check", "true", false},
                     {"rf_check", json{{"current", true}, {"selects", {true, false}}}, false},
                     {"firmware_bt_addr", "ZZ:ZZ", false},
                     {"firmware_bt_addr", "AA:BB:CC:DD:EE:FF:00", false},
                     {"firmware_bt_addr", 42, false},
                     {"customer_code", "42", true},
                     {"customer_code", 42, false},
                     {"back_fill", "{\"a\": 1}", true},
                     {"cfg_mode", "dev", true},
                     {"cfg_mode", "fac", false},
                     {"cfg_version", "1.1.0", false},
                     {"auto_download", nullptr, false},
                     // keys the table lacks are left alone by set_config
                     {"no_such_setting", 1, true},
                 });
}

TEST(SettingCheck, FactorySettingsFollowTheirOwnTable) {
    expect_cases(fac_config_defaults(), {
                                            {"bron_slot", 6, true},
                                            {"bron_threading", 9, false},
                                            {"rf_check", false, true},
                                            {"cfg_mode", "fac", true},
                                            {"cfg_mode", "dev", false},
                                        });
}

TEST(SettingCheck, PayloadNamesTheFirstValueThatDoesNotFit) {
    const json& settings = dev_config_defaults();
    EXPECT_FALSE(unfitting_setting(settings, json{{"auto_download", false}, {"no_such_key", 1}}));
    // The image path has its own check (a missing file is 1016, not this).
    EXPECT_FALSE(unfitting_setting(settings, json{{"bron_up_file_url", 5}}));
    EXPECT_EQ(unfitting_setting(settings, json{{"auto_download", true}, {"bron_slot", 100}}),
              "bad value for bron_slot: 100 (expected a whole number from 1 to 32)");
    EXPECT_EQ(unfitting_setting(settings, json{{"firmware_bt_addr", "ZZ:ZZ"}}),
              "bad value for firmware_bt_addr: \"ZZ:ZZ\" (expected an address such as "
              "AA:BB:CC:DD:EE:FF)");
    EXPECT_EQ(unfitting_setting(settings, json{{"flash_size", 3}}),
              "bad value for flash_size: 3 (expected one of 1024, 2048, 4096)");
}
