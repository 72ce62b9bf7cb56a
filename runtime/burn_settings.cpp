#include "runtime/burn_settings.h"

#include <charconv>

#include "runtime/config_json_file.h"
#include "runtime/setting_check.h"
#include "runtime/utility.h"

namespace corvane {
namespace {

constexpr std::uint32_t fallback_flash_size_kb = 1024;

const json& defaults_of(const json& settings) {
    return factory_mode(settings) ? fac_config_defaults() : dev_config_defaults();
}

// The value in force of a choice (`current` of its record) or of a plain
// setting, when set_config would take it as the setting's value; null when
// it is missing or would be refused.
json usable(const json& settings, const char* key, const json& value) {
    if (value.is_null() || setting_value_problem(settings, key, value)) return json();
    return value;
}
json usable_choice(const json& settings, const char* key) {
    return usable(settings, key, dict_read(settings, {key, "current"}));
}
json usable_plain(const json& settings, const char* key) {
    return usable(settings, key, dict_read(settings, {key}));
}

bool switched_on(const json& settings, const char* key) {
    return dict_read(settings, {key, "current"}) == json(true);
}

std::string text_of(const json& settings, const char* key) {
    const json value = dict_read(settings, {key});
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

std::optional<std::int32_t> bit_rate_value(const json& value) {
    long long rate = 0;
    if (value.is_number_unsigned()) {
        if (value.get<unsigned long long>() > static_cast<unsigned long long>(largest_bit_rate))
            return std::nullopt;
        rate = value.get<long long>();
    } else if (value.is_number_integer()) {
        rate = value.get<long long>();
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (rate < 1 || rate > largest_bit_rate) return std::nullopt;
    return static_cast<std::int32_t>(rate);
}

std::optional<std::int32_t> uart_bit_rate(const json& settings) {
    return bit_rate_value(usable_choice(settings, "bron_uart_bitrate"));
}

int slot_count(const json& settings) {
    const json value = usable_choice(settings, "bron_slot");
    if (value.is_number_integer()) return value.get<int>();
    return setting_in_force(defaults_of(settings)["bron_slot"]).get<int>();
}

std::uint32_t flash_size_kb(const json& settings) {
    const json value = usable_choice(settings, "flash_size");
    // A size whose bytes do not fit 32 bits is none a device has.
    if (value.is_number_integer() && value.get<long long>() > 0 &&
        value.get<long long>() <= 0xFFFFFFFFll / 1024)
        return value.get<std::uint32_t>();
    return fallback_flash_size_kb;
}

bool rf_check_on(const json& settings) { return switched_on(settings, "rf_check"); }
bool gyroscope_check_on(const json& settings) { return switched_on(settings, "gyroscope_check"); }
bool restore_factory_on(const json& settings) { return switched_on(settings, "restore_factory"); }
bool restart_after_burn_on(const json& settings) { return switched_on(settings, "restart_after_burn"); }
bool erase_only_on(const json& settings) { return switched_on(settings, "erase_only"); }
bool auto_download_on(const json& settings) { return switched_on(settings, "auto_download"); }

std::string image_path(const json& settings) {
    return percent_decode(text_of(settings, "bron_up_file_url"));
}

std::string config_mode(const json& settings) { return text_of(settings, "cfg_mode"); }

bool factory_mode(const json& settings) { return config_mode(settings) == "fac"; }

device_id_fields device_id_fields_of(const json& settings) {
    return {text_of(settings, "customer_code"), text_of(settings, "product_code"),
            text_of(settings, "chip_model"), text_of(settings, "product_model")};
}

std::optional<std::string> address_base(const json& settings) {
    const json value = dict_read(settings, {"firmware_bt_addr"});
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<long long> address_counter(const json& settings) {
    return read_counter(usable_plain(settings, "firmware_bt_incr"));
}

bool save_address_counter(config_json_file& store, const std::string& counter) {
    return store.modify_and_save(counter, {"firmware_bt_incr"});
}

job_parameters job_parameters_of(const json& settings) {
    job_parameters out;
    out.rf_check = rf_check_on(settings);
    out.restore_factory = restore_factory_on(settings);
    out.gyroscope_check = gyroscope_check_on(settings);
    out.erase_only = erase_only_on(settings);
    out.image_path = image_path(settings);
    out.flash_size_kb = flash_size_kb(settings);
    out.uart_bit_rate = uart_bit_rate(settings);
    return out;
}

}  // namespace corvane
