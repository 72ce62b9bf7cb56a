#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "runtime/burn_settings.h"
#include "runtime/config_json_file.h"
#include "runtime/setting_check.h"

using namespace corvane;

namespace {

json optional_json(const auto& value) { return value ? json(*value) : json(); }

// Each accessor by the key it reads, its result as JSON (null for "none").
const std::map<std::string, std::function<json(const json&)>>& readers() {
    static const std::map<std::string, std::function<json(const json&)>> table = {
        {"bron_uart_bitrate", [](const json& s) { return optional_json(uart_bit_rate(s)); }},
        {"bron_slot", [](const json& s) { return json(slot_count(s)); }},
        {"flash_size", [](const json& s) { return json(flash_size_kb(s)); }},
        {"rf_check", [](const json& s) { return json(rf_check_on(s)); }},
        {"gyroscope_check", [](const json& s) { return json(gyroscope_check_on(s)); }},
        {"restore_factory", [](const json& s) { return json(restore_factory_on(s)); }},
        {"restart_after_burn", [](const json& s) { return json(restart_after_burn_on(s)); }},
        {"erase_only", [](const json& s) { return json(erase_only_on(s)); }},
        {"auto_download", [](const json& s) { return json(auto_download_on(s)); }},
        {"bron_up_file_url", [](const json& s) { return json(image_path(s)); }},
        {"cfg_mode", [](const json& s) { return json(config_mode(s)); }},
        {"customer_code", [](const json& s) { return json(device_id_fields_of(s).customer_code); }},
        {"product_code", [](const json& s) { return json(device_id_fields_of(s).product_code); }},
        {"chip_model", [](const json& s) { return json(device_id_fields_of(s).chip_model); }},
        {"product_model", [](const json& s) { return json(device_id_fields_of(s).product_model); }},
        {"firmware_bt_addr", [](const json& s) { return optional_json(address_base(s)); }},
        {"firmware_bt_incr", [](const json& s) { return optional_json(address_counter(s)); }},
    };
    return table;
}

// How a case puts its value into the table: as the value in force (`current`
// of a choice, else the value itself), in place of the whole entry, or not at all.
enum class put { in_force, whole_entry, missing };

struct accessor_case {
    const char* mode;  // whose default table: "dev" or "fac"
    std::string key;
    put how;
    json value;
    json expected;
};

json settings_for(const accessor_case& c) {
    json settings = std::string(c.mode) == "fac" ? fac_config_defaults() : dev_config_defaults();
    json& entry = settings[c.key];
    switch (c.how) {
        case put::in_force:
            (entry.is_object() && entry.contains("current") ? entry["current"] : entry) = c.value;
            break;
        case put::whole_entry: entry = c.value; break;
        case put::missing: settings.erase(c.key); break;
    }
    return settings;
}

}  // namespace

// In range, out of range, of the wrong type, missing: what each accessor
// gives, the table's defaults included.
TEST(BurnSettings, AccessorsApplyOneRuleAndTheirFallback) {
    const json record_of_4 = {{"current", 4}, {"min", 1}, {"max", 32}};
    const std::vector<accessor_case> cases = {
        // the bit rate: any whole number from 1 to 0x7FFFFFFF, as a number or decimal text
        {"dev", "bron_uart_bitrate", put::in_force, 1500000, 1500000},
        {"dev", "bron_uart_bitrate", put::in_force, 250000, 250000},
        {"dev", "bron_uart_bitrate", put::in_force, "230400", 230400},
        {"dev", "bron_uart_bitrate", put::in_force, 0x7FFFFFFF, 0x7FFFFFFF},
        {"dev", "bron_uart_bitrate", put::in_force, 0x80000000u, nullptr},
        {"dev", "bron_uart_bitrate", put::in_force, "2147483648", nullptr},
        {"dev", "bron_uart_bitrate", put::in_force, 0xFFFFFFFFu, nullptr},
        {"dev", "bron_uart_bitrate", put::in_force, 0, nullptr},
        {"dev", "bron_uart_bitrate", put::in_force, -115200, nullptr},
        {"dev", "bron_uart_bitrate", put::in_force, "-115200", nullptr},
        {"dev", "bron_uart_bitrate", put::in_force, "115200 ", nullptr},
        {"dev", "bron_uart_bitrate", put::in_force, "fast", nullptr},
        {"dev", "bron_uart_bitrate", put::in_force, 115200.5, nullptr},
        {"dev", "bron_uart_bitrate", put::in_force, true, nullptr},
        {"fac", "bron_uart_bitrate", put::in_force, 921600, 921600},
        {"fac", "bron_uart_bitrate", put::whole_entry, 921600, nullptr},
        {"fac", "bron_uart_bitrate", put::missing, nullptr, nullptr},
        // the slot count: within the record's min and max, else the mode's default
        {"dev", "bron_slot", put::in_force, 4, 4},
        {"dev", "bron_slot", put::in_force, 32, 32},
        {"dev", "bron_slot", put::in_force, 33, 8},
        {"dev", "bron_slot", put::in_force, 0, 8},
        {"dev", "bron_slot", put::in_force, -3, 8},
        {"dev", "bron_slot", put::in_force, 4.5, 8},
        {"dev", "bron_slot", put::in_force, "4", 8},
        {"dev", "bron_slot", put::whole_entry, 4, 8},
        {"dev", "bron_slot", put::whole_entry, record_of_4, 4},
        {"dev", "bron_slot", put::missing, nullptr, 8},
        {"fac", "bron_slot", put::in_force, 2, 2},
        {"fac", "bron_slot", put::in_force, 100, 6},
        {"fac", "bron_slot", put::missing, nullptr, 6},
        // the read-back length: one of the choices, else 1024 KB
        {"dev", "flash_size", put::in_force, 2048, 2048},
        {"dev", "flash_size", put::in_force, 4096, 4096},
        {"dev", "flash_size", put::in_force, 999, 1024},
        {"dev", "flash_size", put::in_force, 0, 1024},
        {"dev", "flash_size", put::in_force, "2048", 1024},
        {"dev", "flash_size", put::in_force, 2048.0, 1024},
        {"dev", "flash_size", put::missing, nullptr, 1024},
        {"fac", "flash_size", put::missing, nullptr, 1024},
        // switches: on only when true
        {"dev", "rf_check", put::in_force, true, true},
        {"dev", "rf_check", put::in_force, false, false},
        {"dev", "rf_check", put::in_force, "true", false},
        {"dev", "rf_check", put::in_force, 1, false},
        {"dev", "rf_check", put::whole_entry, true, false},
        {"dev", "rf_check", put::missing, nullptr, false},
        {"fac", "rf_check", put::missing, nullptr, false},
        {"fac", "rf_check", put::in_force, true, true},
        {"fac", "gyroscope_check", put::in_force, true, true},
        {"fac", "gyroscope_check", put::in_force, "yes", false},
        {"dev", "restore_factory", put::in_force, true, true},
        {"fac", "restore_factory", put::missing, nullptr, false},
        {"dev", "restart_after_burn", put::in_force, true, true},
        {"dev", "restart_after_burn", put::in_force, nullptr, false},
        {"dev", "erase_only", put::in_force, true, true},
        {"dev", "erase_only", put::in_force, 0, false},
        {"dev", "auto_download", put::in_force, true, true},
        {"dev", "auto_download", put::missing, nullptr, false},
        // texts: the text, else ""
        {"dev", "bron_up_file_url", put::in_force, "/images/a%20b.up", "/images/a b.up"},
        {"dev", "bron_up_file_url", put::in_force, 5, ""},
        {"dev", "bron_up_file_url", put::missing, nullptr, ""},
        {"dev", "cfg_mode", put::in_force, "dev", "dev"},
        {"fac", "cfg_mode", put::in_force, "fac", "fac"},
        {"dev", "cfg_mode", put::in_force, 1, ""},
        {"dev", "customer_code", put::in_force, "ACME", "ACME"},
        {"dev", "customer_code", put::in_force, 42, ""},
        {"dev", "customer_code", put::missing, nullptr, ""},
        {"fac", "product_code", put::in_force, "P1", "P1"},
        {"fac", "chip_model", put::in_force, json::array(), ""},
        {"fac", "product_model", put::in_force, "W9", "W9"},
        // the allocator's base and counter
        {"dev", "firmware_bt_addr", put::in_force, "AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF"},
        {"dev", "firmware_bt_addr", put::in_force, 42, nullptr},
        {"dev", "firmware_bt_addr", put::missing, nullptr, nullptr},
        {"dev", "firmware_bt_incr", put::in_force, 12, 12},
        {"dev", "firmware_bt_incr", put::in_force, "41", 41},
        {"dev", "firmware_bt_incr", put::in_force, 0xFFFFFFFFFFFFll, 0xFFFFFFFFFFFFll},
        {"dev", "firmware_bt_incr", put::in_force, 0x1000000000000ll, nullptr},
        {"dev", "firmware_bt_incr", put::in_force, -1, nullptr},
        {"dev", "firmware_bt_incr", put::in_force, "-1", nullptr},
        {"dev", "firmware_bt_incr", put::in_force, "12x", nullptr},
        {"dev", "firmware_bt_incr", put::in_force, 1.5, nullptr},
        {"dev", "firmware_bt_incr", put::missing, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.key + " = " + c.value.dump() +
                     (c.how == put::missing ? " (missing)" : c.how == put::whole_entry ? " (whole entry)" : ""));
        EXPECT_EQ(readers().at(c.key)(settings_for(c)), c.expected);
    }
}

// What set_config takes for a setting is what its reader uses: a value
// refused on the way in is never read as a working one, and the other way round.
TEST(BurnSettings, ReadersAndSetConfigAgree) {
    const std::vector<std::pair<std::string, json>> values = {
        {"bron_uart_bitrate", 115200},      {"bron_uart_bitrate", "3000000"},
        {"bron_uart_bitrate", 0x7FFFFFFF},  {"bron_uart_bitrate", 0x80000000u},
        {"bron_uart_bitrate", "4294967295"}, {"bron_uart_bitrate", 0},
        {"bron_uart_bitrate", "0"},         {"bron_uart_bitrate", 1.5},
        {"bron_slot", 1},                   {"bron_slot", 32},
        {"bron_slot", 33},                  {"bron_slot", "8"},
        {"flash_size", 4096},               {"flash_size", 8192},
        {"firmware_bt_incr", "7"},          {"firmware_bt_incr", -7},
    };
    for (const auto& [key, value] : values) {
        SCOPED_TRACE(key + " = " + value.dump());
        json settings = dev_config_defaults();
        const bool taken = !setting_value_problem(settings, key, value);
        (settings[key].is_object() ? settings[key]["current"] : settings[key]) = value;
        const json read = readers().at(key)(settings);
        const json fallback = readers().at(key)(settings_for({"dev", key, put::missing, nullptr, nullptr}));
        if (taken) {
            EXPECT_FALSE(read.is_null());
            // The value itself is in force (as a number, however it was stored).
            EXPECT_EQ(read.dump(), value.is_string() ? value.get<std::string>() : value.dump());
        } else {
            EXPECT_EQ(read, fallback);
        }
    }
}

TEST(BurnSettings, JobParametersTakeEveryValueFromOneMap) {
    json settings = dev_config_defaults();
    settings["rf_check"]["current"] = true;
    settings["restore_factory"]["current"] = true;
    settings["gyroscope_check"]["current"] = true;
    settings["erase_only"]["current"] = true;
    settings["bron_up_file_url"] = "/data/x%25.up";
    settings["flash_size"]["current"] = 2048;
    settings["bron_uart_bitrate"]["current"] = "921600";
    const job_parameters p = job_parameters_of(settings);
    EXPECT_TRUE(p.rf_check && p.restore_factory && p.gyroscope_check && p.erase_only);
    EXPECT_EQ(p.image_path, "/data/x%.up");
    EXPECT_EQ(p.flash_size_kb, 2048u);
    EXPECT_EQ(p.uart_bit_rate, 921600);

    const job_parameters empty = job_parameters_of(json::object());
    EXPECT_FALSE(empty.rf_check || empty.restore_factory || empty.gyroscope_check || empty.erase_only);
    EXPECT_EQ(empty.image_path, "");
    EXPECT_EQ(empty.flash_size_kb, 1024u);
    EXPECT_FALSE(empty.uart_bit_rate);
}
