#include "device_operation.h"

#include <optional>

#include "app_exit.h"
#include "command_support.h"
#include "console_output.h"
#include "service_session.h"
#include "ws_session.h"

namespace corvane::cli {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

device_command::device_command(const std::string& mode, const std::string& connect) {
    if (connect.empty()) {
        session_ = std::make_unique<service_session>(mode);
    } else {
        session_ = std::make_unique<ws_session>(connect);
    }
}

// The session (and the service with it) ends before the signals are given back.
device_command::~device_command() { session_.reset(); }

namespace {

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

std::vector<progress_board::row> board_rows(const std::vector<target_device>& targets) {
    std::vector<progress_board::row> rows;
    for (const auto& target : targets) rows.push_back({target.slot, target.volume});
    return rows;
}

}  // namespace

follow_result follow_until_finished(session& session, const std::vector<target_device>& targets,
                                    device_list& devices, milliseconds timeout, bool json_progress) {
    progress_board board(board_rows(targets), json_progress);
    follow_result result;
    auto position_of = [&](const std::string& volume) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < targets.size(); ++i)
            if (targets[i].volume == volume) return i;
        return std::nullopt;
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::chrono::steady_clock::time_point> stop_deadline;
    while (result.finals.size() < targets.size()) {
        const auto now = std::chrono::steady_clock::now();
        if (!stop_deadline && (now >= deadline || device_command::stop_signal() != 0)) {
            result.signal = device_command::stop_signal();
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
            if (slot >= 0 && static_cast<std::size_t>(slot) < devices.devices().size())
                volume = devices.devices()[static_cast<std::size_t>(slot)].volume;
        }
        auto position = position_of(volume);
        if (!position || result.finals.count(volume)) continue;
        board.update(*position, item);
        if (item.value("is_finish", false)) result.finals[volume] = item;
    }
    return result;
}

void end_if_stopped(int signal, bool timed_out) {
    if (signal != 0) throw CLI::RuntimeError(exit_status::interrupted(signal));
    if (timed_out) throw CLI::RuntimeError(exit_status::failure);
}

one_device_result run_on_one_device(session& session, const one_device& which,
                                    const std::string& what,
                                    const std::function<void(cli::session&, int slot)>& start) {
    if (which.slot.has_value() == !which.volume.empty())
        fail("name the device by its SLOT or by --device VOLUME", exit_status::usage);
    device_choice choice;
    if (which.slot) choice.slots = std::to_string(*which.slot);
    if (!which.volume.empty()) choice.volumes = {which.volume};
    auto [devices, targets] = choose_devices(session, choice, slot_count(service_settings(session)), 0, 3s);
    const target_device target = targets.front();
    start(session, target.slot);
    const follow_result followed = follow_until_finished(session, {target}, devices, to_ms(which.timeout), false);
    end_if_stopped(followed);
    if (followed.finals.empty()) fail(what + " did not finish");
    return {target, followed.finals.begin()->second};
}

}  // namespace corvane::cli
