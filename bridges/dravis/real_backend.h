#pragma once
// Real devices on Linux: found by polling sysfs, driven through SCSI generic.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "backend.h"
#include "device_events.h"
#include "sg_device.h"
#include "sysfs_discovery.h"

namespace corvane::dravis {

// Where the bridge's diagnostic lines go (one line, no newline).
using log_sink = std::function<void(const std::string& line)>;

struct real_backend_options {
    std::chrono::milliseconds interval{500};
    // How long udev may take to hand a newly attached node to the user
    // before a failed open is worth a message.
    std::chrono::milliseconds open_grace{2000};
    sg_kernel* kernel = nullptr;  // the running kernel when null
    log_sink log;                 // standard error when empty
};

class real_backend final : public backend {
public:
    // Scans once before returning (so attached devices are queued as
    // arrivals), then every `interval` on a thread of its own. A device is
    // reported only once its node is open for reading and writing and locked
    // for us; until then each scan tries again.
    real_backend(sysfs_layout layout, std::string vendor, std::string product, real_backend_options options = {});
    ~real_backend() override;

    int size(int kind) override { return events_.size(kind); }
    bool get(int kind, DevMsg& msg) override { return events_.take(kind, msg); }
    // A failure's reason is logged once per device and kind of reason.
    bool transfer(const std::string& volume, std::span<const std::uint8_t, 16> block,
                  sim_wire::data_direction direction, std::span<std::uint8_t> data) override;
    void stop_watching() override;

    // One scan: reports what arrived and what left since the last one.
    void rescan();

private:
    using clock = std::chrono::steady_clock;

    void poll();
    // Logs `text` unless a reason of this kind was logged for the device
    // since it appeared.
    void note(const std::string& volume, const std::string& kind, const std::string& text);

    const sysfs_layout layout_;
    const std::string vendor_;
    const std::string product_;
    const real_backend_options options_;
    sg_kernel& kernel_;
    device_events events_;

    struct attached {
        std::shared_ptr<sg_device> device;
        std::filesystem::path instance;  // see found_device
        std::string attach_id;
    };

    std::mutex devices_mutex_;
    std::map<std::string, attached> devices_;
    // Devices seen whose node could not be opened yet, with when they were first seen.
    std::map<std::string, clock::time_point> waiting_;
    bool scanned_before_ = false;

    std::mutex log_mutex_;
    std::map<std::string, std::set<std::string>> logged_;

    std::mutex poll_mutex_;
    std::condition_variable poll_wake_;
    bool stopping_ = false;
    std::thread poller_;
    std::mutex stop_mutex_;  // one joiner at a time
};

// The back end for real devices (Linux: sysfs and SCSI generic).
std::unique_ptr<backend> make_real_backend(const std::string& vendor, const std::string& product);

}  // namespace corvane::dravis
