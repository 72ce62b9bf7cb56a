// Subcommands that talk to the in-process burn service: request, devices,
// burn, read, erase (psm get/set/unset are in psm_commands.cpp, config in
// config_commands.cpp).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "app_exit.h"
#include "burn_plan.h"
#include "commands.h"
#include "console_output.h"
#include "image/burn_fit.h"
#include "image/up_file.h"
#include "image_source.h"
#include "runtime/files.h"
#include "runtime/layout.h"
#include "runtime/protocol.h"
#include "records_commands.h"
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

[[noreturn]] void fail(const std::string& message, int status = exit_status::failure) {
    note("corvane-cli: " + message);
    throw CLI::RuntimeError(status);
}

milliseconds to_ms(double seconds_value) {
    return milliseconds(static_cast<long long>(seconds_value * 1000));
}

// Seconds as a user wrote them: "2", "0.5".
std::string format_seconds(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// ---- request ------------------------------------------------------------------

void run_request(const std::vector<std::string>& texts, double idle, const std::string& until) {
    std::vector<json> requests;
    for (const auto& text : texts) {
        json request = json::parse(text, nullptr, false);
        if (request.is_discarded()) fail("not JSON: " + text, exit_status::usage);
        requests.push_back(std::move(request));
    }
    service_session session;
    for (const auto& request : requests) session.send(request);
    while (auto response = session.next(to_ms(idle))) {
        print_line(*response);
        if (!until.empty() && (*response)["response"] == until) return;
    }
    // A response that was waited for and never came is a failure.
    if (!until.empty())
        fail("no \"" + until + "\" response (nothing more came for " + format_seconds(idle) + " s)");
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

// The signal that asked a device command to stop, or 0 (see stop_on_signals).
std::atomic<int> stop_signal{0};

struct discovery {
    device_list list;
    bool ready = false;  // the devices waited for are there
    bool quiet = false;  // no device came or left for the settle time
};

// Follows device discovery until `ready` holds for the list, or (when
// `end_when_quiet`) discovery has been quiet for `settle`, or `timeout` has
// passed. A service that cannot serve devices (its device bridge is missing)
// ends the command with its reason; a stop signal ends it at once (nothing has
// been started on a device yet).
discovery discover(service_session& session, const std::function<bool(const device_list&)>& ready,
                   bool end_when_quiet, milliseconds settle, milliseconds timeout) {
    discovery found;
    session.send("slot_polling", json::object());
    const auto start = std::chrono::steady_clock::now();
    auto quiet_since = start;
    for (;;) {
        if (const int signal = stop_signal.load(); signal != 0) {
            note("corvane-cli: interrupted while waiting for devices; nothing was started");
            throw CLI::RuntimeError(exit_status::interrupted(signal));
        }
        const auto now = std::chrono::steady_clock::now();
        found.ready = ready && ready(found.list);
        found.quiet = now - quiet_since >= settle;
        if (found.ready || (end_when_quiet && found.quiet) || now - start >= timeout) break;
        auto response = session.next(100ms);
        if (!response || (*response)["response"] != "slot_polling") continue;
        const json& payload = (*response)["payload"];
        if (payload.value("error_code", 0) != 0)
            fail(payload.value("error_message", "devices cannot be served"));
        if (found.list.take(payload)) quiet_since = std::chrono::steady_clock::now();
    }
    return found;
}

void run_devices(double wait, bool as_json) {
    service_session session;
    const auto found = discover(session, nullptr, true, to_ms(wait), to_ms(wait * 4));
    const auto& devices = found.list.devices();
    if (!found.quiet)
        note("corvane-cli: devices were still arriving or leaving after " + format_seconds(wait * 4) +
             " s: the list may be incomplete");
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

// The devices a command is asked to work on: slots ("all" or "0,2") or volumes.
struct device_choice {
    std::string slots = "all";
    std::vector<std::string> volumes;  // --device
};

json service_settings(service_session& session) {
    session.send("get_config", json::object());
    auto settings = session.wait_for("get_config", 10s);
    if (!settings) fail("no answer to get_config");
    return (*settings)["payload"];
}

// The number of slots the service serves (its bron_slot setting).
int slot_count(const json& settings) {
    const json count = dict_read(settings, {"bron_slot", "current"});
    return count.is_number_integer() ? count.get<int>() : 8;
}

// The slots of a slot list; a list that is not one, a slot named twice or one
// beyond the service's slots is refused at once (bad usage).
std::vector<int> parse_slot_list(const std::string& text, int slots) {
    std::vector<int> parsed;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        int slot = -1;
        try {
            size_t used = 0;
            slot = std::stoi(part, &used);
            if (used != part.size() || slot < 0) throw std::invalid_argument(part);
        } catch (const std::exception&) {
            fail("bad slot list: " + text + " (slots are numbers separated by commas, or all)", exit_status::usage);
        }
        if (slot >= slots)
            fail("no slot " + std::to_string(slot) + ": the service has " + std::to_string(slots) +
                     " slots, 0 to " + std::to_string(slots - 1) + " (setting bron_slot)",
                 exit_status::usage);
        if (std::find(parsed.begin(), parsed.end(), slot) != parsed.end())
            fail("slot " + std::to_string(slot) + " named twice", exit_status::usage);
        parsed.push_back(slot);
    }
    if (parsed.empty()) fail("bad slot list: " + text, exit_status::usage);
    return parsed;
}

std::string attached_text(const device_list& list) {
    std::string text;
    for (const auto& device : list.devices()) text += (text.empty() ? "" : ", ") + device.volume;
    return text.empty() ? "none attached" : "attached: " + text;
}

// Waits for the chosen devices and returns them with the slots they hold.
// Named slots and devices are taken as soon as they are present; "all" waits
// until discovery is quiet for `settle` (or `at_least` devices are there). A
// slot or device that is not there once discovery is quiet is refused.
std::pair<device_list, std::vector<target_device>> choose_devices(service_session& session,
                                                                  const device_choice& choice,
                                                                  int slots, size_t at_least,
                                                                  milliseconds settle) {
    if (at_least > static_cast<size_t>(slots))
        fail("cannot wait for " + std::to_string(at_least) + " devices: the service has " +
                 std::to_string(slots) + " slots (setting bron_slot)",
             exit_status::usage);
    std::vector<int> named_slots;
    if (choice.volumes.empty() && choice.slots != "all") named_slots = parse_slot_list(choice.slots, slots);
    for (size_t i = 0; i < choice.volumes.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (choice.volumes[i] == choice.volumes[j])
                fail("device " + choice.volumes[i] + " named twice", exit_status::usage);

    const bool named = !named_slots.empty() || !choice.volumes.empty();
    const auto present = [&](const device_list& list) {
        if (list.devices().size() < at_least) return false;
        for (int slot : named_slots)
            if (static_cast<size_t>(slot) >= list.devices().size()) return false;
        for (const auto& volume : choice.volumes)
            if (list.slot_of(volume) < 0) return false;
        return true;
    };
    const std::function<bool(const device_list&)> ready =
        named || at_least > 0 ? std::function<bool(const device_list&)>(present) : nullptr;
    // Waiting for a number of devices ends only when they are there (or on the time-out).
    const milliseconds timeout = std::max(settle * 4, milliseconds(60s));
    auto found = discover(session, ready, at_least == 0, settle, timeout);
    const device_list& list = found.list;
    if (list.devices().size() < at_least)
        fail("only " + std::to_string(list.devices().size()) + " of " + std::to_string(at_least) +
             " devices attached");

    std::vector<target_device> targets;
    for (int slot : named_slots) {
        if (static_cast<size_t>(slot) >= list.devices().size())
            fail("no device in slot " + std::to_string(slot) + " (" + attached_text(list) + ")", exit_status::usage);
        targets.push_back({slot, list.devices()[static_cast<size_t>(slot)].volume});
    }
    for (const auto& volume : choice.volumes) {
        const int slot = list.slot_of(volume);
        if (slot < 0) fail("no device " + volume + " (" + attached_text(list) + ")", exit_status::usage);
        if (slot >= slots)
            fail("device " + volume + " is in slot " + std::to_string(slot) + ", beyond the service's " +
                     std::to_string(slots) + " slots (setting bron_slot)",
                 exit_status::usage);
        targets.push_back({slot, volume});
    }
    if (!named) {
        for (size_t i = 0; i < list.devices().size(); ++i) {
            if (i >= static_cast<size_t>(slots)) {
                note("corvane-cli: " + std::to_string(list.devices().size() - i) + " devices beyond the service's " +
                     std::to_string(slots) + " slots are left out (setting bron_slot)");
                break;
            }
            targets.push_back({static_cast<int>(i), list.devices()[i].volume});
        }
    }
    return {std::move(found.list), std::move(targets)};
}

std::vector<progress_board::row> board_rows(const std::vector<target_device>& targets) {
    std::vector<progress_board::row> rows;
    for (const auto& target : targets) rows.push_back({target.slot, target.volume});
    return rows;
}

// SIGINT and SIGTERM during a device command ask the running operations to
// stop; the command ends after their final reports (at most stop_grace later).
// Repeated signals change nothing: `timeout` and a terminal may send one twice.
// (Declared above discover, which ends on them too.)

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
                                    milliseconds timeout, progress_board& board) {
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
            note(std::string("corvane-cli: ") + (result.timed_out ? "timed out" : "interrupted") +
                 "; stopping slots " + pending.dump());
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
                    board.update(*position, result.finals[volume]);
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
        board.update(*position, item);
        if (item.value("is_finish", false)) result.finals[volume] = item;
    }
    return result;
}

// The exit status of a command whose operations were stopped, after its output.
void end_if_stopped(const follow_result& result) {
    if (result.signal != 0) throw CLI::RuntimeError(exit_status::interrupted(result.signal));
    if (result.timed_out) throw CLI::RuntimeError(exit_status::failure);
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
    return failed == 0 ? exit_status::success : exit_status::failure;
}

// The one device of read and erase: SLOT, or --device VOLUME.
struct one_device {
    std::optional<int> slot;
    std::string volume;
    double timeout = 0;
    std::string output;  // read -o FILE
};

std::pair<device_list, target_device> the_device(service_session& session, const one_device& which) {
    if (which.slot.has_value() == !which.volume.empty())
        fail("name the device by its SLOT or by --device VOLUME", exit_status::usage);
    device_choice choice;
    if (which.slot) choice.slots = std::to_string(*which.slot);
    if (!which.volume.empty()) choice.volumes = {which.volume};
    auto [list, targets] = choose_devices(session, choice, slot_count(service_settings(session)), 0, 3s);
    return {std::move(list), targets.front()};
}

struct burn_options {
    std::string image;
    device_choice devices;
    int wait_devices = 0;
    double wait = 3;
    double timeout = 600;
    bool as_json = false;
    bool json_progress = false;
    bool force = false;
    bool retry_failed = false;
    bool dry_run = false;
};

// Refuses (unless `force`) to burn an image made for one chip into devices of
// another: the burn would succeed and leave a device that does not start.
void check_chips(const std::string& image, const image_source& source,
                 const std::vector<target_device>& targets, const device_list& devices,
                 bool force) {
    std::vector<device_chip> chips;
    for (const auto& target : targets) {
        const int slot = devices.slot_of(target.volume);
        if (slot < 0) continue;
        chips.push_back({target.volume, devices.devices()[static_cast<size_t>(slot)].chip});
    }
    const auto what = chip_misfit(image, source.chip_name, chips);
    if (!what) return;
    if (!force) fail(*what + "; --force burns it all the same");
    note("corvane-cli: " + *what + " (--force)");
}

// Refuses (unless `force`) an image shorter than its header says: it would
// burn "successfully" and leave the end of the flash as it was.
void check_truncation(const std::string& image, const image_source& source, bool force) {
    const auto truncated = truncation_problem(image, source);
    if (!truncated) return;
    if (!force) fail(*truncated + "; --force burns it all the same");
    note("corvane-cli: " + *truncated + " (--force)");
}

// The image a burn would burn, read as the command sees it; the reason why not
// is on standard error already.
image_source burnable_image(const std::string& image) {
    auto source = load_image_source(image);
    if (!source) fail(image + ": not an image that can be burned");
    return std::move(*source);
}

// The check set_config makes before it stores an image path, made here
// without storing it: an up file (a package is not taken there).
void check_storable(const std::string& path, const image_source& source) {
    if (source.from_package) fail(path + ": Invalid up file format!");
}

// The image the service burns: bron_up_file_url as the loader reads it.
std::string burn_image_path(service_session& session) {
    session.send("get_config", json::object());
    auto answer = session.wait_for("get_config", 10s);
    if (!answer) fail("no answer to get_config");
    const json url = (*answer)["payload"].value("bron_up_file_url", json());
    return percent_decode(url.is_string() ? url.get<std::string>() : "");
}

// Keeps the targets whose last burn of the image failed (the notes go to
// standard error: standard output holds results alone).
std::vector<target_device> only_failed(std::vector<target_device> targets,
                                       const std::string& image) {
    const auto failed = devices_whose_last_burn_failed(image);
    std::erase_if(targets, [&](const target_device& t) { return !failed.count(t.volume); });
    if (targets.empty()) {
        note("corvane-cli: no attached device whose last burn of " + escape_for_display(image) +
             " failed");
        if (!failed.empty())
            note("corvane-cli: " + std::to_string(failed.size()) +
                 " device(s) with a failed last burn are not attached");
    }
    return targets;
}

// What a burn would do, printed instead of doing it: the image, the devices,
// the addresses and device ids the devices would be given (from the stored
// counter, which is neither advanced nor saved). Ends like the burn would
// start: a setting the burn could not use is a failure.
void print_dry_run(const std::string& image, const image_source& source,
                   const std::vector<target_device>& targets, const device_list& devices,
                   const json& settings, bool as_json) {
    const burn_plan plan = plan_burn(settings, targets.size());
    const auto chip_of = [&](const target_device& target) {
        const int slot = devices.slot_of(target.volume);
        return slot < 0 ? std::string() : devices.devices()[static_cast<size_t>(slot)].chip;
    };
    if (as_json) {
        json rows = json::array();
        for (const auto& target : targets)
            rows.push_back(
                json{{"slot", target.slot}, {"volume", target.volume}, {"chip", chip_of(target)}});
        json addresses = json::array();
        for (const auto& identity : plan.identities)
            addresses.push_back(json{{"counter", identity.counter},
                                     {"bt_addr", identity.bt_addr},
                                     {"device_id", identity.device_id}});
        print_line(json{{"dry_run", true},
                        {"image", image},
                        {"chip_name", source.chip_name},
                        {"is_package", source.from_package},
                        {"erases", plan.erases},
                        {"allocates", plan.allocates},
                        {"addresses", addresses},
                        {"devices", rows},
                        {"problems", plan.problems},
                        {"warnings", plan.warnings}});
    } else {
        std::cout << "dry run: nothing burned, no setting changed" << std::endl;
        std::cout << "image " << escape_for_display(image) << " ("
                  << escape_for_display(source.chip_name)
                  << (source.from_package ? ", package" : "") << ")" << std::endl;
        for (const auto& target : targets) {
            const std::string chip = chip_of(target);
            std::cout << "slot " << target.slot << "  " << target.volume << "  "
                      << (chip.empty() ? "unknown" : chip) << std::endl;
        }
        if (plan.erases) {
            std::cout << "erase_only is on: the devices would be erased, not burned" << std::endl;
        } else if (!plan.allocates) {
            std::cout
                << "no addresses given: rf_check is off, each device keeps the identity it has"
                << std::endl;
        } else if (!plan.identities.empty()) {
            std::cout << "addresses " << plan.identities.front().bt_addr << " to "
                      << plan.identities.back().bt_addr << " (counter "
                      << plan.identities.front().counter << " to " << plan.identities.back().counter
                      << ", in the order the devices reach the allocation)" << std::endl;
            for (const auto& identity : plan.identities)
                std::cout << identity.bt_addr << "  " << identity.device_id << std::endl;
        }
    }
    for (const auto& warning : plan.warnings) note("corvane-cli: warning: " + warning);
    for (const auto& problem : plan.problems) note("corvane-cli: " + problem);
    if (!plan.problems.empty()) throw CLI::RuntimeError(exit_status::failure);
}

void run_burn(const burn_options& options) {
    stop_on_signals signals;
    service_session session;
    const json settings = service_settings(session);
    const int slots = slot_count(settings);
    // A named image is checked before it is stored; the stored one once the
    // devices are chosen (bad usage is told first). Either before any device
    // is touched.
    std::optional<image_source> source;
    if (!options.image.empty()) {
        source = burnable_image(options.image);
        check_truncation(options.image, *source, options.force);
        if (options.dry_run) {
            check_storable(std::filesystem::absolute(options.image).string(), *source);
        } else {
            session.send("set_config", json{{"bron_up_file_url", service_url_of(options.image)}});
            auto answer = session.wait_for("set_config", 10s);
            if (!answer) fail("no answer to set_config");
            if ((*answer)["payload"].value("error_code", 0) != 0)
                fail(options.image + ": " + (*answer)["payload"].value("error_message", ""));
        }
    }
    auto [devices, targets] =
        choose_devices(session, options.devices, slots,
                       static_cast<size_t>(std::max(0, options.wait_devices)), to_ms(options.wait));
    std::string image = options.image;
    if (image.empty()) {
        const json stored = dict_read(settings, {"bron_up_file_url"});
        image = percent_decode(stored.is_string() ? stored.get<std::string>() : "");
        if (image.empty()) fail("no image stored: name one with --image FILE");
        note(std::string("corvane-cli: ") + (options.dry_run ? "checking" : "burning") +
             " the stored image " + escape_for_display(image));
        source = burnable_image(image);
        check_truncation(image, *source, options.force);
    }
    if (targets.empty()) fail("no devices to burn");
    if (options.retry_failed) {
        targets =
            only_failed(std::move(targets),
                        options.dry_run && !options.image.empty()
                            ? std::filesystem::absolute(options.image).string()
                            : burn_image_path(session));
        if (targets.empty()) return;
    }
    check_chips(image, *source, targets, devices, options.force);
    if (options.dry_run)
        return print_dry_run(image, *source, targets, devices, settings,
                             options.as_json || options.json_progress);

    json slot_list = json::array();
    for (const auto& target : targets) slot_list.push_back(target.slot);
    json request{{"slot_list", slot_list}, {"is_upload", false}};
    // The service checks each device again; --force said yes to what it would refuse.
    if (options.force) request["force"] = true;
    session.send("start_bron", request);
    follow_result followed;
    {
        progress_board board(board_rows(targets), options.json_progress);
        followed = follow_until_finished(session, targets, devices, to_ms(options.timeout), board);
    }
    int status = print_summary(targets, followed.finals, options.as_json || options.json_progress);
    end_if_stopped(followed);
    if (status != exit_status::success) throw CLI::RuntimeError(status);
}

void run_read(const one_device& which) {
    stop_on_signals signals;
    service_session session;
    auto [devices, target] = the_device(session, which);
    session.send("start_bron", json{{"slot_list", {target.slot}}, {"is_upload", true}});
    follow_result followed;
    {
        progress_board board(board_rows({target}), false);
        followed = follow_until_finished(session, {target}, devices, to_ms(which.timeout), board);
    }
    end_if_stopped(followed);
    if (followed.finals.empty()) fail("read-back did not finish");
    const json& item = followed.finals.begin()->second;
    if (!item.value("is_success", false)) fail(item.value("error_message", "read-back failed"));
    const auto read_back = layout::data_dir() / ("upload" + std::to_string(target.slot) + ".up");
    if (which.output.empty()) {
        std::cout << read_back.string() << std::endl;
        return;
    }
    std::string why;
    const auto content = read_regular_file(read_back, &why);
    if (!content) fail(read_back.string() + ": " + why);
    if (!write_file_atomically(which.output,
                               std::string_view(reinterpret_cast<const char*>(content->data()), content->size()),
                               &why))
        fail("cannot write " + which.output + ": " + why);
    std::cout << which.output << std::endl;
}

void run_erase(const one_device& which) {
    stop_on_signals signals;
    service_session session;
    auto [devices, target] = the_device(session, which);
    // The protocol erases through a burn request while erase_only is on. The
    // setting goes back right behind the request: requests are handled one
    // after another, and the burn request reads it while it is handled.
    session.send("get_config", json::object());
    auto settings = session.wait_for("get_config", 10s);
    if (!settings) fail("no answer to get_config");
    json before = dict_read((*settings)["payload"], {"erase_only", "current"});
    session.send("set_config", json{{"erase_only", true}});
    session.send("start_bron", json{{"slot_list", {target.slot}}, {"is_upload", false}});
    session.send("set_config", json{{"erase_only", before.is_boolean() ? before : json(false)}});
    follow_result followed;
    {
        progress_board board(board_rows({target}), false);
        followed = follow_until_finished(session, {target}, devices, to_ms(which.timeout), board);
    }
    end_if_stopped(followed);
    if (followed.finals.empty()) fail("erase did not finish");
    const json& item = followed.finals.begin()->second;
    if (!item.value("is_success", false))
        fail("erase failed: " + std::to_string(item.value("error_code", 0)) + " (" +
             std::string(error_meaning(item.value("error_code", 0))) + ")");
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
        cmd->add_option("--image", options->image,
                        "image (.up or .upex) to store and burn (default: the stored one)")
            ->check(file_argument());
        auto* slots = cmd->add_option("--slots", options->devices.slots,
                                      "all, or a comma-separated slot list (named slots start as soon as they are present)");
        cmd->add_option("--device", options->devices.volumes, "the device with this volume (repeatable)")
            ->excludes(slots);
        cmd->add_option("--wait-devices", options->wait_devices,
                        "wait until this many devices are attached");
        cmd->add_option("--wait", options->wait,
                        "seconds of quiet discovery that end the wait for devices");
        cmd->add_option("--timeout", options->timeout, "seconds to wait for the burns");
        cmd->add_flag("--json", options->as_json, "summary as JSON on standard output");
        cmd->add_flag(
            "--force", options->force,
            "burn even a truncated image, or into devices of another chip than the image's");
        cmd->add_flag("--dry-run", options->dry_run,
                      "check the image, the devices and the settings and show what would be "
                      "burned; burn nothing");
        cmd->add_flag("--json-progress", options->json_progress,
                      "progress as JSON lines on standard output, before the JSON summary");
        cmd->add_flag("--retry-failed", options->retry_failed,
                      "burn only the devices whose last burn of this image failed");
        cmd->callback([=] { run_burn(*options); });
    }
    // read and erase name one device: SLOT or --device VOLUME.
    const auto add_one_device = [](CLI::App* cmd, const std::shared_ptr<one_device>& which,
                                   std::shared_ptr<int> slot) {
        auto* slot_option = cmd->add_option("slot", *slot, "slot index");
        cmd->add_option("--device", which->volume, "the device with this volume")
            ->excludes(slot_option);
        return slot_option;
    };
    {
        auto* cmd = app.add_subcommand(
            "read", "Read a device's flash back into upload<SLOT>.up, or into FILE");
        auto which = std::make_shared<one_device>();
        auto slot = std::make_shared<int>(0);
        which->timeout = 900;
        auto* slot_option = add_one_device(cmd, which, slot);
        cmd->add_option("-o,--output", which->output, "write the image read back to this file")
            ->check(file_argument());
        cmd->add_option("--timeout", which->timeout, "seconds to wait");
        cmd->callback([=] {
            if (slot_option->count() > 0) which->slot = *slot;
            run_read(*which);
        });
    }
    {
        auto* cmd = app.add_subcommand("erase", "Erase a device's whole flash");
        auto which = std::make_shared<one_device>();
        auto slot = std::make_shared<int>(0);
        which->timeout = 120;
        auto* slot_option = add_one_device(cmd, which, slot);
        cmd->add_option("--timeout", which->timeout, "seconds to wait");
        cmd->callback([=] {
            if (slot_option->count() > 0) which->slot = *slot;
            run_erase(*which);
        });
    }
}

}  // namespace corvane::cli
