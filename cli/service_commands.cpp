// Subcommands that talk to the in-process burn service: request, devices,
// burn, read, erase, psm get/set, config get/set.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "commands.h"
#include "runtime/layout.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"
#include "service_session.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;

void print_line(const json& value) {
    std::cout << serialize_message(value) << std::endl;
}

[[noreturn]] void fail(const std::string& message, int status = 1) {
    std::cerr << "corvane-cli: " << message << std::endl;
    throw CLI::RuntimeError(status);
}

milliseconds to_ms(double seconds_value) {
    return milliseconds(static_cast<long long>(seconds_value * 1000));
}

// ---- request ------------------------------------------------------------------

void run_request(const std::vector<std::string>& texts, double idle, const std::string& until) {
    service_session session;
    for (const auto& text : texts) {
        json request = json::parse(text, nullptr, false);
        if (request.is_discarded()) fail("not JSON: " + text, 2);
        session.send(request);
    }
    while (auto response = session.next(to_ms(idle))) {
        print_line(*response);
        if (!until.empty() && (*response)["response"] == until) break;
    }
}

// ---- devices ------------------------------------------------------------------

// An attached device as the service reported it.
struct attached_device {
    std::string volume;
    std::string chip;  // "" when the service names none
};

// The attached devices in slot order, built from the service's slot_polling
// responses only: every attach and detach is reported, and a device's slot is
// its position in arrival order, the numbering the service uses.
class device_list {
public:
    // Takes one slot_polling payload; true when the list changed. The answer
    // to a slot_polling request repeats the last event and changes nothing.
    bool take(const json& payload) {
        const std::string volume = payload.value("slot", "");
        if (volume.empty()) return false;
        auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const attached_device& d) { return d.volume == volume; });
        if (payload.value("slot_on", false)) {
            if (it != devices_.end()) return false;
            std::string chip = payload.value("error_message", "");
            const std::string prefix = "chip name: ";
            chip = chip.rfind(prefix, 0) == 0 ? chip.substr(prefix.size()) : "";
            devices_.push_back({volume, chip == "unknown" ? "" : chip});
            return true;
        }
        if (it == devices_.end()) return false;
        devices_.erase(it);
        return true;
    }
    const std::vector<attached_device>& devices() const { return devices_; }
    // The slot `volume` holds now, or -1 when it is not attached.
    int slot_of(const std::string& volume) const {
        for (size_t i = 0; i < devices_.size(); ++i)
            if (devices_[i].volume == volume) return static_cast<int>(i);
        return -1;
    }

private:
    std::vector<attached_device> devices_;
};

// A device an operation runs on: the slot it held when the command started
// the operation, and its volume, which names it whatever happens to the slots
// (the service renumbers them when a device leaves).
struct target_device {
    int slot;
    std::string volume;
};

// Waits until `count` devices are attached (or, with count 0, until discovery
// has been quiet for `settle`); gives up after `timeout`. A service that cannot
// serve devices (its device bridge is missing) ends the command with its reason.
device_list wait_devices(service_session& session, size_t count, milliseconds settle,
                         milliseconds timeout) {
    device_list list;
    session.send("slot_polling", json::object());
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timeout;
    auto quiet_since = start;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (count > 0 && list.devices().size() >= count) break;
        if (count == 0 && now - quiet_since >= settle) break;
        if (now >= deadline) break;
        auto response = session.next(100ms);
        if (!response || (*response)["response"] != "slot_polling") continue;
        const json& payload = (*response)["payload"];
        if (payload.value("error_code", 0) != 0)
            fail(payload.value("error_message", "devices cannot be served"));
        if (list.take(payload)) quiet_since = std::chrono::steady_clock::now();
    }
    return list;
}

void run_devices(double wait, bool as_json) {
    service_session session;
    auto devices = wait_devices(session, 0, to_ms(wait), to_ms(wait * 4)).devices();
    if (as_json) {
        json list = json::array();
        for (size_t slot = 0; slot < devices.size(); ++slot)
            list.push_back(json{
                {"slot", slot}, {"volume", devices[slot].volume}, {"chip", devices[slot].chip}});
        print_line(list);
        return;
    }
    if (devices.empty()) std::cout << "no devices attached" << std::endl;
    for (size_t slot = 0; slot < devices.size(); ++slot)
        std::cout << slot << "  " << devices[slot].volume << "  "
                  << (devices[slot].chip.empty() ? "unknown" : devices[slot].chip) << std::endl;
}

// ---- burn, read, erase ----------------------------------------------------------

// The devices `text` names ("all" or slots like "0,2"), from those attached
// now. A slot without a device or named twice is refused at once.
std::vector<target_device> parse_targets(const std::string& text,
                                         const std::vector<attached_device>& attached) {
    std::vector<target_device> targets;
    if (text == "all") {
        for (size_t i = 0; i < attached.size(); ++i)
            targets.push_back({static_cast<int>(i), attached[i].volume});
        return targets;
    }
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        int slot = -1;
        try {
            size_t used = 0;
            slot = std::stoi(part, &used);
            if (used != part.size() || slot < 0) throw std::invalid_argument(part);
        } catch (const std::exception&) {
            fail("bad slot list: " + text, 2);
        }
        if (static_cast<size_t>(slot) >= attached.size())
            fail("no device in slot " + std::to_string(slot) + " (" +
                     std::to_string(attached.size()) + " attached)",
                 2);
        for (const auto& target : targets)
            if (target.slot == slot) fail("slot " + std::to_string(slot) + " named twice", 2);
        targets.push_back({slot, attached[static_cast<size_t>(slot)].volume});
    }
    return targets;
}

// Live progress: one bar per device on a terminal, plain lines otherwise.
// Devices are shown with the slot they held when the operation started.
class progress_view {
public:
    explicit progress_view(const std::vector<target_device>& targets)
        : targets_(targets), states_(targets.size()), terminal_(::isatty(STDOUT_FILENO) != 0) {
        if (terminal_) {
            for (size_t i = 0; i < targets_.size(); ++i) std::cout << "\n";
            draw();
        }
    }

    // `position` is the device's place in the target list.
    void update(size_t position, const json& item) {
        auto& state = states_[position];
        int percent = item.value("percent", 0);
        std::string message = item.value("error_message", "");
        if (terminal_) {
            state = {percent, message};
            draw();
        } else if (percent != state.percent || (!message.empty() && message != state.message)) {
            state = {percent, message};
            std::cout << "slot " << targets_[position].slot << ": " << percent << "% " << message
                      << std::endl;
        }
    }

private:
    struct device_state {
        int percent = -1;
        std::string message;
    };

    void draw() {
        std::cout << "\x1b[" << targets_.size() << "A";
        for (size_t i = 0; i < targets_.size(); ++i) {
            const auto& state = states_[i];
            int percent = std::max(0, state.percent);
            int filled = percent * 30 / 100;
            std::cout << "\r\x1b[2Kslot " << targets_[i].slot << " [" << std::string(filled, '#')
                      << std::string(30 - filled, '.') << "] " << percent << "% "
                      << state.message.substr(0, 40) << "\n";
        }
        std::cout << std::flush;
    }

    std::vector<target_device> targets_;
    std::vector<device_state> states_;
    bool terminal_;
};

// SIGINT and SIGTERM during a device command ask the running operations to
// stop; the command ends after their final reports (at most stop_grace later).
// Repeated signals change nothing: `timeout` and a terminal may send one twice.
std::atomic<int> stop_signal{0};

extern "C" void on_stop_signal(int number) {
    stop_signal.store(number);
}

class stop_on_signals {
public:
    stop_on_signals() {
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        action.sa_flags = 0;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &saved_int_);
        ::sigaction(SIGTERM, &action, &saved_term_);
    }
    ~stop_on_signals() {
        ::sigaction(SIGINT, &saved_int_, nullptr);
        ::sigaction(SIGTERM, &saved_term_, nullptr);
    }
    stop_on_signals(const stop_on_signals&) = delete;
    stop_on_signals& operator=(const stop_on_signals&) = delete;

private:
    struct sigaction saved_int_ {};
    struct sigaction saved_term_ {};
};

// How long stopped operations get for their final reports (a stop takes
// effect before the device's next command).
constexpr auto stop_grace = 30s;

// The final report the command gives a device that left during its operation.
json removed_report() {
    return json{{"is_finish", true},
                {"is_success", false},
                {"error_code", -1},
                {"error_message", "the device was removed during the operation"}};
}

struct follow_result {
    std::map<std::string, json> finals;  // by volume
    bool timed_out = false;
    int signal = 0;  // the signal that stopped the command, or 0
};

// Follows start_bron and slot_polling responses until every target device
// has its final report. Reports are filed by the volume they carry (or, from
// a service that names none, by the device in their slot), never by a slot
// position alone: the slots move up when a device leaves. A target that
// leaves is failed at once. On the time-out or a stop signal it asks the
// unfinished devices to stop and goes on until their final reports arrive.
follow_result follow_until_finished(service_session& session,
                                    const std::vector<target_device>& targets, device_list& devices,
                                    milliseconds timeout, progress_view& view) {
    follow_result result;
    auto position_of = [&](const std::string& volume) -> std::optional<size_t> {
        for (size_t i = 0; i < targets.size(); ++i)
            if (targets[i].volume == volume) return i;
        return std::nullopt;
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::chrono::steady_clock::time_point> stop_deadline;
    while (result.finals.size() < targets.size()) {
        const auto now = std::chrono::steady_clock::now();
        if (!stop_deadline && (now >= deadline || stop_signal.load() != 0)) {
            result.signal = stop_signal.load();
            result.timed_out = result.signal == 0;
            json pending = json::array();
            for (const auto& target : targets) {
                const int slot = devices.slot_of(target.volume);
                if (!result.finals.count(target.volume) && slot >= 0) pending.push_back(slot);
            }
            session.send("stop_bron", json{{"slot_list", pending}});
            std::cerr << "corvane-cli: " << (result.timed_out ? "timed out" : "interrupted")
                      << "; stopping slots " << pending.dump() << std::endl;
            stop_deadline = now + stop_grace;
        }
        if (stop_deadline && now >= *stop_deadline) break;
        auto response = session.next(100ms);
        if (!response) continue;
        const json& payload = (*response)["payload"];
        if ((*response)["response"] == "slot_polling") {
            const std::string volume = payload.value("slot", "");
            if (devices.take(payload) && !payload.value("slot_on", false)) {
                if (auto position = position_of(volume); position && !result.finals.count(volume)) {
                    result.finals[volume] = removed_report();
                    view.update(*position, result.finals[volume]);
                }
            }
            continue;
        }
        if ((*response)["response"] != "start_bron") continue;
        if (payload.value("error_code", 0) != 0 && payload.value("total_finish", false))
            fail(payload.value("error_message", "the burn could not be started"));
        if (payload.value("total_finish", false)) break;
        const json& item = payload["item"];
        std::string volume = item.value("volume", "");
        if (volume.empty()) {
            const int slot = item.value("index", -1);
            if (slot >= 0 && static_cast<size_t>(slot) < devices.devices().size())
                volume = devices.devices()[static_cast<size_t>(slot)].volume;
        }
        auto position = position_of(volume);
        if (!position || result.finals.count(volume)) continue;
        view.update(*position, item);
        if (item.value("is_finish", false)) result.finals[volume] = item;
    }
    return result;
}

// The exit status of a command whose operations were stopped, after its output.
void end_if_stopped(const follow_result& result) {
    if (result.signal != 0) throw CLI::RuntimeError(128 + result.signal);
    if (result.timed_out) throw CLI::RuntimeError(1);
}

int print_summary(const std::vector<target_device>& targets,
                  const std::map<std::string, json>& finals, bool as_json) {
    int failed = 0;
    json rows = json::array();
    for (const auto& target : targets) {
        auto it = finals.find(target.volume);
        json item = it == finals.end() ? json::object() : it->second;
        bool finished = it != finals.end();
        int code = finished ? item.value("error_code", 0) : -1;
        bool ok = finished && item.value("is_success", false);
        if (!ok) ++failed;
        std::string meaning = !finished    ? "no final report"
                              : code == -1 ? item.value("error_message", "")
                                           : std::string(error_meaning(code));
        json row = {{"slot", target.slot},
                    {"volume", target.volume},
                    {"bt_addr", item.value("bt_addr_with_colon", "")},
                    {"device_id", item.value("device_id", "")},
                    {"error_code", code},
                    {"meaning", meaning},
                    {"success", ok}};
        rows.push_back(row);
    }
    if (as_json) {
        print_line(rows);
    } else {
        for (const auto& row : rows) {
            std::cout << "slot " << row["slot"].get<int>() << "  "
                      << row["volume"].get<std::string>() << "  "
                      << row["bt_addr"].get<std::string>() << "  "
                      << row["device_id"].get<std::string>() << "  " << row["error_code"].get<int>()
                      << " (" << row["meaning"].get<std::string>() << ")" << std::endl;
        }
        std::cout << (targets.size() - static_cast<size_t>(failed)) << " of " << targets.size()
                  << " slots burned" << std::endl;
    }
    return failed == 0 ? 0 : 1;
}

// The one device in `slot` for read and erase, once it is attached.
std::pair<device_list, target_device> device_in_slot(service_session& session, int slot) {
    auto devices = wait_devices(session, static_cast<size_t>(slot) + 1, 3s, 30s);
    if (devices.devices().size() <= static_cast<size_t>(slot))
        fail("no device in slot " + std::to_string(slot));
    target_device target{slot, devices.devices()[static_cast<size_t>(slot)].volume};
    return {std::move(devices), std::move(target)};
}

struct burn_options {
    std::string image;
    std::string slots = "all";
    int wait_devices = 0;
    double wait = 3;
    double timeout = 600;
    bool as_json = false;
};

void run_burn(const burn_options& options) {
    stop_on_signals signals;
    service_session session;
    if (!options.image.empty()) {
        auto path = std::filesystem::absolute(options.image).string();
        session.send("set_config", json{{"bron_up_file_url", path}});
        auto answer = session.wait_for("set_config", 10s);
        if (!answer) fail("no answer to set_config");
        if ((*answer)["payload"].value("error_code", 0) != 0)
            fail(options.image + ": " + (*answer)["payload"].value("error_message", ""));
    }
    auto devices = wait_devices(session, static_cast<size_t>(options.wait_devices),
                                to_ms(options.wait), to_ms(std::max(options.wait * 4, 60.0)));
    const size_t attached = devices.devices().size();
    if (options.wait_devices > 0 && attached < static_cast<size_t>(options.wait_devices))
        fail("only " + std::to_string(attached) + " of " + std::to_string(options.wait_devices) +
             " devices attached");
    auto targets = parse_targets(options.slots, devices.devices());
    if (targets.empty()) fail("no devices to burn");

    json slots = json::array();
    for (const auto& target : targets) slots.push_back(target.slot);
    session.send("start_bron", json{{"slot_list", slots}, {"is_upload", false}});
    progress_view view(targets);
    auto followed = follow_until_finished(session, targets, devices, to_ms(options.timeout), view);
    int status = print_summary(targets, followed.finals, options.as_json);
    end_if_stopped(followed);
    if (status != 0) throw CLI::RuntimeError(status);
}

void run_read(int slot, double timeout) {
    stop_on_signals signals;
    service_session session;
    auto [devices, target] = device_in_slot(session, slot);
    session.send("start_bron", json{{"slot_list", {slot}}, {"is_upload", true}});
    progress_view view({target});
    auto followed = follow_until_finished(session, {target}, devices, to_ms(timeout), view);
    end_if_stopped(followed);
    if (followed.finals.empty()) fail("read-back did not finish");
    const json& item = followed.finals.begin()->second;
    if (!item.value("is_success", false)) fail(item.value("error_message", "read-back failed"));
    std::cout << (layout::data_dir() / ("upload" + std::to_string(slot) + ".up")).string()
              << std::endl;
}

void run_erase(int slot, double timeout) {
    stop_on_signals signals;
    service_session session;
    auto [devices, target] = device_in_slot(session, slot);
    // The protocol erases through a burn request while erase_only is on. The
    // setting goes back right behind the request: requests are handled one
    // after another, and the burn request reads it while it is handled.
    session.send("get_config", json::object());
    auto settings = session.wait_for("get_config", 10s);
    if (!settings) fail("no answer to get_config");
    json before = dict_read((*settings)["payload"], {"erase_only", "current"});
    session.send("set_config", json{{"erase_only", true}});
    session.send("start_bron", json{{"slot_list", {slot}}, {"is_upload", false}});
    session.send("set_config", json{{"erase_only", before.is_boolean() ? before : json(false)}});
    progress_view view({target});
    auto followed = follow_until_finished(session, {target}, devices, to_ms(timeout), view);
    end_if_stopped(followed);
    if (followed.finals.empty()) fail("erase did not finish");
    const json& item = followed.finals.begin()->second;
    if (!item.value("is_success", false))
        fail("erase failed: " + std::to_string(item.value("error_code", 0)) + " (" +
             std::string(error_meaning(item.value("error_code", 0))) + ")");
}

// ---- psm ------------------------------------------------------------------------

json psm_keys(service_session& session, const std::string& file) {
    session.send("psm_get", json{{"up_file_url", std::filesystem::absolute(file).string()}});
    auto answer = session.wait_for("psm_get", 30s);
    if (!answer) fail("no answer to psm_get");
    const json& payload = (*answer)["payload"];
    if (payload.value("error_code", 0) != 0) fail(file + ": " + payload.value("error_message", ""));
    return payload["keys"];
}

void run_psm_get(const std::string& file, bool as_json) {
    service_session session;
    json keys = psm_keys(session, file);
    if (as_json) {
        print_line(keys);
        return;
    }
    for (auto it = keys.begin(); it != keys.end(); ++it)
        std::cout << escape_for_display(it.key()) << "="
                  << escape_for_display(it.value().get<std::string>()) << std::endl;
}

void run_psm_set(const std::string& file, const std::vector<std::string>& assignments, bool merge,
                 bool as_json) {
    service_session session;
    json keys = merge ? psm_keys(session, file) : json::object();
    for (const auto& assignment : assignments) {
        auto equals = assignment.find('=');
        if (equals == std::string::npos || equals == 0) fail("expected NAME=HEX: " + assignment, 2);
        keys[assignment.substr(0, equals)] = assignment.substr(equals + 1);
    }
    session.send("psm_set",
                 json{{"up_file_url", std::filesystem::absolute(file).string()}, {"keys", keys}});
    auto answer = session.wait_for("psm_set", 30s);
    if (!answer) fail("no answer to psm_set");
    const json& payload = (*answer)["payload"];
    if (as_json) print_line(payload);
    if (payload.value("error_code", 0) != 0) fail(file + ": " + payload.value("error_message", ""));
}

// ---- config ---------------------------------------------------------------------

void run_config_get(const std::string& key, bool as_json) {
    service_session session;
    session.send("get_config", json::object());
    auto answer = session.wait_for("get_config", 10s);
    if (!answer) fail("no answer to get_config");
    json settings = (*answer)["payload"];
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

void run_config_set(const std::string& key, const std::string& value) {
    service_session session;
    json parsed = json::parse(value, nullptr, false);
    if (parsed.is_discarded()) parsed = value;
    session.send("set_config", json{{key, parsed}});
    auto answer = session.wait_for("set_config", 10s);
    if (!answer) fail("no answer to set_config");
    const json& payload = (*answer)["payload"];
    if (payload.value("error_code", 0) != 0) fail(payload.value("error_message", ""));
}

}  // namespace

void add_service_commands(CLI::App& app) {
    {
        auto* cmd =
            app.add_subcommand("request", "Send protocol requests and print every response");
        auto texts = std::make_shared<std::vector<std::string>>();
        auto idle = std::make_shared<double>(2.0);
        auto until = std::make_shared<std::string>();
        cmd->add_option("json", *texts, "request texts (JSON)")->required();
        cmd->add_option("--idle", *idle, "stop after this many seconds without a response");
        cmd->add_option("--until", *until, "stop once a response of this name arrived");
        cmd->callback([=] { run_request(*texts, *idle, *until); });
    }
    {
        auto* cmd = app.add_subcommand("devices", "List attached devices (slot, volume, chip)");
        auto wait = std::make_shared<double>(3.0);
        auto as_json = std::make_shared<bool>(false);
        cmd->add_option("--wait", *wait, "seconds of quiet discovery before listing");
        cmd->add_flag("--json", *as_json, "machine-readable output");
        cmd->callback([=] { run_devices(*wait, *as_json); });
    }
    {
        auto* cmd = app.add_subcommand("burn", "Burn an image into attached devices in parallel");
        auto options = std::make_shared<burn_options>();
        cmd->add_option("--image", options->image, "image (.up or .upex) to store and burn");
        cmd->add_option("--slots", options->slots, "all, or a comma-separated slot list");
        cmd->add_option("--wait-devices", options->wait_devices,
                        "wait until this many devices are attached");
        cmd->add_option("--timeout", options->timeout, "seconds to wait for the burns");
        cmd->add_flag("--json", options->as_json, "summary as JSON");
        cmd->callback([=] { run_burn(*options); });
    }
    {
        auto* cmd = app.add_subcommand("read", "Read a device's flash back into upload<SLOT>.up");
        auto slot = std::make_shared<int>(0);
        auto timeout = std::make_shared<double>(900);
        cmd->add_option("slot", *slot, "slot index")->required();
        cmd->add_option("--timeout", *timeout, "seconds to wait");
        cmd->callback([=] { run_read(*slot, *timeout); });
    }
    {
        auto* cmd = app.add_subcommand("erase", "Erase a device's whole flash");
        auto slot = std::make_shared<int>(0);
        auto timeout = std::make_shared<double>(120);
        cmd->add_option("slot", *slot, "slot index")->required();
        cmd->add_option("--timeout", *timeout, "seconds to wait");
        cmd->callback([=] { run_erase(*slot, *timeout); });
    }
    {
        // The psm group may already hold the offline listing.
        CLI::App* psm = nullptr;
        try {
            psm = app.get_subcommand("psm");
        } catch (const CLI::OptionNotFound&) {
            psm = app.add_subcommand("psm", "PSM variables of an image");
            psm->require_subcommand(1);
        }
        auto* get = psm->add_subcommand("get", "Print the variables (name=hex)");
        auto file = std::make_shared<std::string>();
        auto as_json = std::make_shared<bool>(false);
        get->add_option("file", *file, "up file")->required();
        get->add_flag("--json", *as_json, "machine-readable output");
        get->callback([=] { run_psm_get(*file, *as_json); });

        auto* set = psm->add_subcommand("set", "Replace the variables by NAME=HEX assignments");
        auto set_file = std::make_shared<std::string>();
        auto assignments = std::make_shared<std::vector<std::string>>();
        auto merge = std::make_shared<bool>(false);
        auto set_json = std::make_shared<bool>(false);
        set->add_option("file", *set_file, "up file")->required();
        set->add_option("assignments", *assignments, "NAME=HEX");
        set->add_flag("--merge", *merge, "keep the variables not named");
        set->add_flag("--json", *set_json, "print the answer as JSON");
        set->callback([=] { run_psm_set(*set_file, *assignments, *merge, *set_json); });
    }
    {
        auto* config = app.add_subcommand("config", "Read or change the developer settings");
        config->require_subcommand(1);
        auto* get = config->add_subcommand("get", "Print all settings, or one");
        auto key = std::make_shared<std::string>();
        auto as_json = std::make_shared<bool>(false);
        get->add_option("key", *key, "setting name");
        get->add_flag("--json", *as_json, "machine-readable output");
        get->callback([=] { run_config_get(*key, *as_json); });

        auto* set = config->add_subcommand("set", "Change one setting (VALUE is JSON or text)");
        auto set_key = std::make_shared<std::string>();
        auto value = std::make_shared<std::string>();
        set->add_option("key", *set_key, "setting name")->required();
        set->add_option("value", *value, "new value")->required();
        set->callback([=] { run_config_set(*set_key, *value); });
    }
}

}  // namespace corvane::cli
