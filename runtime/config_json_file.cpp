#include "runtime/config_json_file.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "runtime/layout.h"
#include "runtime/utility.h"

namespace corvane {
namespace fs = std::filesystem;

static std::set<std::string> top_level_keys(const json& map) {
    std::set<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.insert(it.key());
    return keys;
}

static bool file_replaces_defaults(const json& stored, const json& defaults) {
    return stored.is_object() && top_level_keys(stored) == top_level_keys(defaults) &&
           stored.value("cfg_version", json()) == defaults["cfg_version"];
}

config_json_file::config_json_file(fs::path path, json defaults)
    : path_(std::move(path)), settings_(std::move(defaults)) {
    if (path_.empty() || settings_.is_null()) {
        path_.clear();
        settings_ = json::object();
        return;
    }
    std::error_code ec;
    std::ifstream in;
    if (fs::is_regular_file(path_, ec)) in.open(path_, std::ios::binary);
    if (in) {
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        json stored = json::parse(text, nullptr, false);
        if (!stored.is_discarded() && file_replaces_defaults(stored, settings_)) {
            settings_ = std::move(stored);
        }
    }
    save();
}

json config_json_file::get_all() const {
    std::lock_guard guard(mutex_);
    return settings_;
}

json config_json_file::read(std::initializer_list<std::string_view> keys) const {
    std::lock_guard guard(mutex_);
    return dict_read(settings_, keys);
}

json config_json_file::read(const std::vector<std::string>& keys) const {
    std::lock_guard guard(mutex_);
    return dict_read(settings_, keys);
}

json config_json_file::modify(const json& value, std::initializer_list<std::string_view> keys) {
    return modify(value, std::vector<std::string>(keys.begin(), keys.end()));
}

json config_json_file::modify(const json& value, const std::vector<std::string>& keys) {
    if (keys.empty()) return nullptr;
    std::lock_guard guard(mutex_);
    json* node = &settings_;
    for (const auto& key : keys) {
        if (!node->is_object()) return nullptr;
        auto it = node->find(key);
        if (it == node->end() || it->is_null()) return nullptr;
        node = &*it;
    }
    *node = value;
    return keys.back();
}

bool config_json_file::save() {
    std::lock_guard guard(mutex_);
    if (path_.empty()) return true;
    std::string why;
    if (write_file_atomically(path_, config_file_text(settings_), &why)) return true;
    console_line("Error: cannot save " + path_.string() + ": " + why +
                 " (settings kept in memory)");
    return false;
}

void config_json_file::set_values(const json& payload) {
    if (!payload.is_object()) return;
    std::lock_guard guard(mutex_);
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        if (modify(it.value(), {it.key(), "current"}).is_null()) modify(it.value(), {it.key()});
    }
    save();
}

std::string config_file_text(const json& settings) {
    return settings.dump(4, ' ', true, json::error_handler_t::replace);
}

std::optional<long long> read_counter(const json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) return static_cast<long long>(value.get<double>());
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    long long result = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return result;
}

static std::mt19937& random_source() {
    static std::mt19937 engine{std::random_device{}()};
    return engine;
}

static std::string random_hex_digits(int count) {
    static const char* digits = "0123456789ABCDEF";
    std::uniform_int_distribution<int> pick(0, 15);
    std::string out;
    for (int i = 0; i < count; ++i) out.push_back(digits[pick(random_source())]);
    return out;
}

static json choice(json current, json selects) {
    return json{{"current", std::move(current)}, {"selects", std::move(selects)}};
}

static json range(int current, int min, int max) {
    return json{{"current", current}, {"min", min}, {"max", max}};
}

static json on_off(bool current) { return choice(current, json::array({true, false})); }

const json& dev_config_defaults() {
    static const json table = [] {
        std::string tail = random_hex_digits(3);
        json t;
        t["cfg_version"] = "1.2.0";
        t["cfg_mode"] = "dev";
        t["bron_up_file_url"] = "";
        t["bron_slot"] = range(8, 1, 32);
        t["bron_threading"] = range(8, 1, 8);
        t["bron_mode"] = choice("usb", json::array({"usb"}));
        t["bron_uart_bitrate"] =
            choice(1500000, json::array({115200, 230400, 921600, 1500000, 3000000}));
        t["rf_check"] = on_off(false);
        t["gyroscope_check"] = on_off(false);
        t["firmware_bt_addr"] = "AA:AA:AA:AA:A" + tail.substr(0, 1) + ":" + tail.substr(1);
        t["firmware_bt_incr"] = 0;
        t["customer_code"] = "DEBUG";
        t["product_model"] = "";
        t["chip_model"] = "";
        t["product_code"] = "";
        t["back_fill"] = "{}";
        t["auto_download"] = on_off(false);
        t["erase_only"] = on_off(false);
        t["restart_after_burn"] = on_off(false);
        t["flash_size"] = choice(1024, json::array({1024, 2048, 4096}));
        t["restore_factory"] = on_off(false);
        return t;
    }();
    return table;
}

const json& fac_config_defaults() {
    static const json table = [] {
        std::string digits = random_hex_digits(12);
        std::string address;
        for (int i = 0; i < 6; ++i) {
            if (i) address += ":";
            address += digits.substr(static_cast<size_t>(i) * 2, 2);
        }
        json t;
        t["cfg_version"] = "1.1.9";
        t["cfg_mode"] = "fac";
        t["bron_up_file_url"] = "";
        t["bron_slot"] = range(6, 1, 32);
        t["bron_threading"] = range(4, 1, 8);
        t["bron_mode"] = choice("uart", json::array({"uart"}));
        t["bron_uart_bitrate"] = choice(1500000, json::array({115200, 230400, 921600, 1500000}));
        t["rf_check"] = on_off(true);
        t["gyroscope_check"] = on_off(false);
        t["firmware_bt_addr"] = address;
        t["firmware_bt_incr"] = 0;
        t["customer_code"] = "";
        t["product_model"] = "";
        t["chip_model"] = "";
        t["product_code"] = "";
        t["back_fill"] = "{}";
        return t;
    }();
    return table;
}

config_json_file& dev_config() {
    static config_json_file store(layout::data_dir() / "dev_config.json", dev_config_defaults());
    return store;
}

config_json_file& fac_config() {
    static config_json_file store(layout::data_dir() / "fac_config.json", fac_config_defaults());
    return store;
}

}  // namespace corvane
