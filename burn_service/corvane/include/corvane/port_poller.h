#pragma once
// PortPoller: watches the computer's serial ports and reports the list of
// console ports (description -> device name) on the bus whenever it changes.
// It scans once while being built, then every second on its own thread until
// it is destroyed.
//
// The control-board poller derives from it: it replaces `scan` (and may
// replace `list_ports`), and uses `publish_controls` for its own control map.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/port_listing.h"
#include "runtime/json.h"
#include "runtime/notifier.h"

namespace corvane {

class PortPoller : public notifyer {
public:
    static constexpr std::chrono::seconds scan_interval{1};

    explicit PortPoller(data_notifyer& bus);
    ~PortPoller() override;

    // Device name of the port with this description in the last scan.
    std::optional<std::string> device_for(std::string_view description) const;
    // The last scan's map as sent in `com_polling` (description -> device name).
    json coms() const;
    // Descriptions and device names of the last scan, in listing order.
    std::vector<std::string> descriptions() const;
    std::vector<std::string> device_names() const;

protected:
    // For derived pollers, whose own members must exist before the first
    // scan: their constructor ends with start_polling() and their destructor
    // begins with stop_polling().
    struct deferred_start {};
    PortPoller(data_notifyer& bus, deferred_start);
    // Scans once, then starts the polling thread.
    void start_polling();
    // Ends the polling thread (waits for a scan in progress).
    void stop_polling();

    // One scan: every port that is not a Bluetooth link is a console port.
    virtual void scan();
    // All serial ports of the system, simulator ports included.
    virtual std::vector<port_info> list_ports() const;
    // Makes `ports` (in this order; a later duplicate description wins) the
    // current map; reports `com_polling` when it differs from the last one
    // reported, and always the first time.
    void publish_controls(const std::vector<port_info>& ports);

private:
    void poll_forever();

    mutable std::mutex map_mutex_;
    json coms_ = json::object();
    std::vector<std::string> descriptions_;
    std::vector<std::string> device_names_;
    std::optional<std::map<std::string, std::string>> last_reported_;

    std::mutex stop_mutex_;
    std::condition_variable stop_signal_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace corvane
