// The developer settings: config get/set through the in-process burn service,
// config path (the files in use) and config reset (the defaults back, under
// the lock the address allocator holds).

#include <cctype>
#include <iostream>
#include <memory>
#include <string>

#include "app_exit.h"
#include "command_support.h"
#include "commands.h"
#include "console_output.h"
#include "records/records_db.h"
#include "runtime/config_json_file.h"
#include "runtime/layout.h"
#include "runtime/protocol.h"
#include "runtime/service_lock.h"
#include "runtime/setting_check.h"
#include "runtime/utility.h"
#include "service_session.h"

namespace corvane::cli {
namespace {

// ---- get, set --------------------------------------------------------------------

void run_config_get(const std::string& key, bool as_json) {
    service_session session;
    json settings = service_settings(session);
    if (!key.empty()) {
        if (!settings.contains(key)) fail("no such setting: " + key);
        settings = settings[key];
    }
    if (as_json || !settings.is_string()) {
        print_line(settings);
    } else {
        std::cout << settings.get<std::string>() << std::endl;
    }
}

// The value a command-line word stands for in setting `key`: a choice by its
// own value or its text ("usb" needs no quotes), text for a text setting ("42"
// stays text), an address in upper case, else the word read as JSON.
json value_from_text(const json& present, const std::string& key, const std::string& text) {
    const json parsed = json::parse(text, nullptr, false);
    if (present.is_object() && present.contains("selects")) {
        for (const auto& option : present["selects"])
            if ((!parsed.is_discarded() && parsed == option) ||
                (option.is_string() && option == text))
                return option;
    }
    if (key == "firmware_bt_addr") {
        std::string upper = text;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }
    if (present.is_string() || parsed.is_discarded()) return text;
    return parsed;
}

// The value `text` gives setting `key`, checked as the service checks it; a
// value that does not fit is refused as bad usage.
json checked_setting(const json& settings, const std::string& key, const std::string& text) {
    if (!settings.contains(key)) {
        std::string known;
        for (auto it = settings.begin(); it != settings.end(); ++it)
            known += (known.empty() ? "" : ", ") + it.key();
        fail("no setting " + key + " (settings: " + known + ")", exit_status::usage);
    }
    if (key == "cfg_version" || key == "cfg_mode")
        fail(key + " cannot be changed", exit_status::usage);
    const json value = value_from_text(settings[key], key, text);
    if (auto problem = setting_value_problem(settings, key, value))
        fail(bad_setting_text(key, text, *problem), exit_status::usage);
    return value;
}

void run_config_set(const std::string& key, const std::string& text) {
    service_session session;
    const json value = checked_setting(service_settings(session), key, text);
    const json payload = ask(session, "set_config", json{{key, value}});
    if (payload.value("error_code", 0) != 0) fail(payload.value("error_message", ""));
}

// ---- path ------------------------------------------------------------------------

void run_config_path(bool as_json) {
    // Names only: nothing is created or opened.
    const auto dir = layout::data_dir();
    const struct {
        const char* key;
        std::filesystem::path path;
        const char* what;
    } files[] = {
        {"data_dir", dir, "data directory (CORVANE_HOME when set)"},
        {"dev_config", dev_config_path(), "developer settings"},
        {"fac_config", fac_config_path(), "factory settings"},
        // The records file, or the line's server (its URL without a password).
        {"records", locate_records(dir).shown(), "burn records"},
        {"station", station_settings_file(dir), "station settings (records_url: the line's records server)"},
        {"dev_config_lock", config_lock_path(dev_config_path()),
         "lock of the developer settings, held while an address is given out"},
        {"fac_config_lock", config_lock_path(fac_config_path()), "lock of the factory settings"},
        {"service_lock", service_lock::path_in(dir),
         "lock of the one burn service of this data directory"},
    };
    if (as_json) {
        json out = json::object();
        for (const auto& file : files) out[file.key] = file.path.string();
        print_line(out);
        return;
    }
    for (const auto& file : files)
        std::cout << file.path.string() << "  " << file.what << std::endl;
}

// ---- reset -----------------------------------------------------------------------

// No burn service is started: a service in another process may be burning.
// The store's own rule (runtime's restore_defaults, under the hold the address
// allocator takes) keeps its allocations and this reset apart, and tells the
// base and counter it kept.
void run_config_reset(bool counter_too) {
    config_json_file& store = dev_config();
    const std::vector<std::string> kept =
        counter_too ? std::vector<std::string>{}
                    : std::vector<std::string>{"firmware_bt_addr", "firmware_bt_incr"};
    std::string why;
    json saved;
    if (!restore_defaults(store, dev_config_defaults(), kept, &why, &saved))
        fail("settings not reset: " + why);
    const json base = dict_read(saved, {"firmware_bt_addr"});
    const auto counter = read_counter(dict_read(saved, {"firmware_bt_incr"}));
    const std::string address = base.is_string() ? base.get<std::string>() : "";
    std::cout << "developer settings restored to the defaults in " << store.path().string()
              << std::endl;
    if (counter_too) {
        std::cout << "address base " << address << " and counter 0 are the defaults too"
                  << std::endl;
        note(
            "corvane-cli: the address counter starts again: addresses given out before may be "
            "given again "
            "(the burn records warn of each reuse)");
    } else {
        std::cout << "address base " << address << " and counter "
                  << (counter ? std::to_string(*counter) : "?")
                  << " kept (--counter resets them too)" << std::endl;
    }
}

}  // namespace

void add_config_commands(CLI::App& app) {
    auto* config = app.add_subcommand("config", "Read or change the developer settings");
    config->require_subcommand(1);
    auto* get = config->add_subcommand("get", "Print all settings, or one");
    auto key = std::make_shared<std::string>();
    auto as_json = std::make_shared<bool>(false);
    get->add_option("key", *key, "setting name");
    get->add_flag("--json", *as_json, "machine-readable output");
    get->callback([=] { run_config_get(*key, *as_json); });

    auto* set = config->add_subcommand("set",
                                       "Change one setting: one of its choices, a number within "
                                       "its range, or a value of its type");
    auto set_key = std::make_shared<std::string>();
    auto value = std::make_shared<std::string>();
    set->add_option("key", *set_key, "setting name")->required();
    set->add_option("value", *value, "new value")->required();
    set->callback([=] { run_config_set(*set_key, *value); });

    auto* path =
        config->add_subcommand("path", "Print the files in use, one per line with what each is");
    auto path_json = std::make_shared<bool>(false);
    path->add_flag("--json", *path_json, "machine-readable output");
    path->callback([=] { run_config_path(*path_json); });

    auto* reset = config->add_subcommand(
        "reset",
        "Restore the developer defaults, keeping the address base and counter unless --counter");
    auto counter = std::make_shared<bool>(false);
    reset->add_flag("--counter", *counter, "reset the address base and counter too");
    reset->callback([=] { run_config_reset(*counter); });
}

}  // namespace corvane::cli
