#pragma once
// Real devices on Linux: found by polling sysfs, driven through SCSI generic.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backend.h"
#include "device_events.h"
#include "sysfs_discovery.h"

namespace corvane::dravis {

class real_backend final : public backend {
public:
    // Scans once before returning (so attached devices are queued as
    // arrivals), then every `interval` on a thread of its own.
    real_backend(sysfs_layout layout, std::string vendor, std::string product,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(500));
    ~real_backend() override;

    int size(int kind) override { return events_.size(kind); }
    bool get(int kind, DevMsg& msg) override { return events_.take(kind, msg); }
    bool transfer(const std::string& volume, std::span<const std::uint8_t, 16> block,
                  sim_wire::data_direction direction, std::span<std::uint8_t> data) override;

    // One scan: reports what arrived and what left since the last one.
    void rescan();

private:
    // An attached device; its mutex keeps one command at a time on it.
    struct attached_device {
        std::string node;
        std::mutex mutex;
    };

    void poll();

    const sysfs_layout layout_;
    const std::string vendor_;
    const std::string product_;
    const std::chrono::milliseconds interval_;
    device_events events_;

    std::mutex devices_mutex_;
    std::map<std::string, std::shared_ptr<attached_device>> devices_;

    std::mutex poll_mutex_;
    std::condition_variable poll_wake_;
    bool stopping_ = false;
    std::thread poller_;
};

// The back end for real devices (Linux: sysfs and SCSI generic).
std::unique_ptr<backend> make_real_backend(const std::string& vendor, const std::string& product);

}  // namespace corvane::dravis
