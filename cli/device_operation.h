#pragma once
// What the device commands (burn, read, erase, factory run) share around
// their requests: the session with a burn service opened under a signal
// catcher, following the operations to their final reports, stopping them on
// a signal or the time-out, and the exit status that follows.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_choice.h"
#include "runtime/json.h"
#include "session.h"
#include "signal_catcher.h"

namespace corvane::cli {

// A command on devices: SIGINT and SIGTERM are caught from before the burn
// service starts until after it ended, and the session is with a service in
// this process (`mode` "dev" or "fac") or, with `connect` (ws://HOST:PORT),
// with a corvane-service over its WebSocket.
class device_command {
public:
    explicit device_command(const std::string& mode = "dev", const std::string& connect = "");
    ~device_command();
    device_command(const device_command&) = delete;
    device_command& operator=(const device_command&) = delete;

    cli::session& session() { return *session_; }
    // The signal that asked the command to stop, or 0.
    static int stop_signal() { return signal_catcher::caught(); }

private:
    signal_catcher signals_;
    std::unique_ptr<cli::session> session_;
};

struct follow_result {
    std::map<std::string, json> finals;  // by volume
    bool timed_out = false;
    int signal = 0;  // the signal that stopped the command, or 0
};

// Follows start_bron and slot_polling responses until every target device
// has its final report, showing each one's progress (as JSON lines with
// `json_progress`). Reports are filed by the volume they carry (or, from a
// service that names none, by the device in their slot), never by a slot
// position alone: the slots move up when a device leaves. A target that
// leaves is failed at once. On the time-out or a stop signal it asks the
// unfinished devices to stop and goes on until their final reports arrive.
follow_result follow_until_finished(session& session, const std::vector<target_device>& targets,
                                    device_list& devices, std::chrono::milliseconds timeout,
                                    bool json_progress);

// Ends the command after its output when its operations were stopped: 128 +
// the signal, or 1 on the time-out.
void end_if_stopped(int signal, bool timed_out);
inline void end_if_stopped(const follow_result& result) {
    end_if_stopped(result.signal, result.timed_out);
}

// The one device of read and erase: SLOT, or --device VOLUME.
struct one_device {
    std::optional<int> slot;
    std::string volume;
    double timeout = 0;
};

// One operation on one device: waits for the device `which` names, has
// `start` send the requests that start the operation on its slot, shows its
// progress, and returns the device and its final report. A stop signal or the
// time-out ends the command (after the device's final report), and so does an
// operation that never finished ("WHAT did not finish").
struct one_device_result {
    target_device target;
    json final_report;
};
one_device_result run_on_one_device(session& session, const one_device& which,
                                    const std::string& what,
                                    const std::function<void(cli::session&, int slot)>& start);

}  // namespace corvane::cli
