#include "device_choice.h"

#include <algorithm>

#include "command_support.h"
#include "console_output.h"
#include "runtime/utility.h"
#include "session.h"
#include "signal_catcher.h"
#include "slot_list.h"

namespace corvane::cli {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

bool device_list::take(const json& payload) {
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

int device_list::slot_of(const std::string& volume) const {
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i].volume == volume) return static_cast<int>(i);
    return -1;
}

std::string device_list::chip_of(const std::string& volume) const {
    const int slot = slot_of(volume);
    return slot < 0 ? std::string() : devices_[static_cast<std::size_t>(slot)].chip;
}

discovery discover(session& session, const std::function<bool(const device_list&)>& ready,
                   bool end_when_quiet, milliseconds settle, milliseconds timeout) {
    discovery found;
    session.send("slot_polling", json::object());
    const auto start = std::chrono::steady_clock::now();
    auto quiet_since = start;
    for (;;) {
        if (const int signal = signal_catcher::caught(); signal != 0) {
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

int slot_count(const json& settings) {
    const json count = dict_read(settings, {"bron_slot", "current"});
    return count.is_number_integer() ? count.get<int>() : 8;
}

namespace {

std::string attached_text(const device_list& list) {
    std::string text;
    for (const auto& device : list.devices()) text += (text.empty() ? "" : ", ") + device.volume;
    return text.empty() ? "none attached" : "attached: " + text;
}

}  // namespace

std::pair<device_list, std::vector<target_device>> choose_devices(session& session,
                                                                  const device_choice& choice,
                                                                  int slots, std::size_t at_least,
                                                                  milliseconds settle) {
    if (at_least > static_cast<std::size_t>(slots))
        fail("cannot wait for " + std::to_string(at_least) + " devices: the service has " +
                 std::to_string(slots) + " slots (setting bron_slot)",
             exit_status::usage);
    std::vector<int> named_slots;
    if (choice.volumes.empty()) {
        const slot_list parsed = parse_slot_list(
            choice.slots, slots,
            "the service has " + std::to_string(slots) + " slots, 0 to " + std::to_string(slots - 1) +
                " (setting bron_slot)",
            true);
        if (!parsed.problem.empty()) fail(parsed.problem, exit_status::usage);
        named_slots = parsed.slots;
    }
    for (std::size_t i = 0; i < choice.volumes.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (choice.volumes[i] == choice.volumes[j])
                fail("device " + choice.volumes[i] + " named twice", exit_status::usage);

    const bool named = !named_slots.empty() || !choice.volumes.empty();
    const auto present = [&](const device_list& list) {
        if (list.devices().size() < at_least) return false;
        for (int slot : named_slots)
            if (static_cast<std::size_t>(slot) >= list.devices().size()) return false;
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
        if (static_cast<std::size_t>(slot) >= list.devices().size())
            fail("no device in slot " + std::to_string(slot) + " (" + attached_text(list) + ")",
                 exit_status::usage);
        targets.push_back({slot, list.devices()[static_cast<std::size_t>(slot)].volume});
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
        for (std::size_t i = 0; i < list.devices().size(); ++i) {
            if (i >= static_cast<std::size_t>(slots)) {
                note("corvane-cli: " + std::to_string(list.devices().size() - i) +
                     " devices beyond the service's " + std::to_string(slots) +
                     " slots are left out (setting bron_slot)");
                break;
            }
            targets.push_back({static_cast<int>(i), list.devices()[i].volume});
        }
    }
    return {std::move(found.list), std::move(targets)};
}

}  // namespace corvane::cli
