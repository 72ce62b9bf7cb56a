#include "runtime/setting_check.h"

#include <limits>

#include "runtime/bt_address.h"
#include "runtime/burn_settings.h"
#include "runtime/config_json_file.h"

namespace corvane {
namespace {

// A larger counter gives no address from any base.
constexpr long long largest_counter = static_cast<long long>(bt_address::largest);

bool is_whole(const json& value) {
    return value.is_number_integer();
}

// A whole number given as a JSON number or as decimal digits.
std::optional<long long> whole_number_or_digits(const json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<unsigned long long>();
        if (number > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return std::nullopt;
        return static_cast<long long>(number);
    }
    if (is_whole(value)) return value.get<long long>();
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
    for (char c : value.get_ref<const std::string&>())
        if (c < '0' || c > '9') return std::nullopt;
    return read_counter(value);
}

std::string listed(const json& selects) {
    std::string text;
    for (const auto& option : selects)
        text += (text.empty() ? "" : ", ") +
                (option.is_string() ? option.get<std::string>() : option.dump());
    return text;
}

bool same_option(const json& value, const json& option) {
    return value == option && value.is_number_float() == option.is_number_float();
}

std::optional<std::string> choice_problem(const std::string& key, const json& present,
                                          const json& value) {
    const json& selects = present["selects"];
    if (key == "bron_uart_bitrate") {
        // The rule every reader of the bit rate applies: any rate, not only the listed ones.
        if (bit_rate_value(value)) return std::nullopt;
        return "one of " + listed(selects) + ", or another bit rate as a whole number from 1 to " +
               std::to_string(largest_bit_rate);
    }
    if (selects.is_array())
        for (const auto& option : selects)
            if (same_option(value, option)) return std::nullopt;
    return "one of " + listed(selects);
}

std::optional<std::string> range_problem(const json& present, const json& value) {
    const json& low = present["min"];
    const json& high = present["max"];
    if (!is_whole(low) || !is_whole(high))
        return std::nullopt;  // a record this check does not know
    const std::string expected = "a whole number from " + std::to_string(low.get<long long>()) +
                                 " to " + std::to_string(high.get<long long>());
    if (!is_whole(value) || value.get<long long>() < low.get<long long>() ||
        value.get<long long>() > high.get<long long>())
        return expected;
    return std::nullopt;
}

}  // namespace

std::string canonical_address(const std::string& address) {
    const auto parsed = bt_address::parse(address);
    return parsed ? parsed->text() : address;
}

json setting_in_force(const json& stored) {
    if (stored.is_object() && stored.contains("current")) return stored["current"];
    return stored;
}

std::optional<std::string> setting_value_problem(const json& settings, const std::string& key,
                                                 const json& value) {
    if (!settings.is_object()) return std::nullopt;
    const auto it = settings.find(key);
    if (it == settings.end() || it->is_null()) return std::nullopt;
    const json& present = *it;
    if (value.is_null()) return "a value";
    if (key == "cfg_version" || key == "cfg_mode") {
        if (value == present) return std::nullopt;
        return "its present value " + present.dump() + ": " + key + " cannot be changed";
    }
    if (present.is_object() && present.contains("selects"))
        return choice_problem(key, present, value);
    if (present.is_object() && present.contains("min") && present.contains("max"))
        return range_problem(present, value);
    if (key == "firmware_bt_addr") {
        if (value.is_string() && bt_address::parse(value.get_ref<const std::string&>()))
            return std::nullopt;
        return "an address such as AA:BB:CC:DD:EE:FF";
    }
    if (key == "firmware_bt_incr") {
        const auto counter = whole_number_or_digits(value);
        if (counter && *counter >= 0 && *counter <= largest_counter) return std::nullopt;
        return "a whole number, 0 or more";
    }
    if (present.is_string())
        return value.is_string() ? std::nullopt : std::optional<std::string>("text");
    if (present.is_boolean())
        return value.is_boolean() ? std::nullopt : std::optional<std::string>("true or false");
    if (is_whole(present)) {
        if (is_whole(value) && (value.is_number_unsigned() || value.get<long long>() >= 0))
            return std::nullopt;
        return "a whole number, 0 or more";
    }
    if (std::string(value.type_name()) == present.type_name()) return std::nullopt;
    return "JSON of the same kind as " + present.dump();
}

std::string bad_setting_text(const std::string& key, const std::string& shown,
                             const std::string& expected) {
    return "bad value for " + key + ": " + shown + " (expected " + expected + ")";
}

std::string shown_setting_value(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> unfitting_setting(const json& settings, const json& payload) {
    if (!payload.is_object()) return std::nullopt;
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        if (it.key() == "bron_up_file_url") continue;
        if (auto problem = setting_value_problem(settings, it.key(), it.value()))
            return bad_setting_text(it.key(), shown_setting_value(it.value()), *problem);
    }
    return std::nullopt;
}

}  // namespace corvane
