#pragma once
// Devices of a running corvane-sim, reached through its USB socket.

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backend.h"
#include "device_events.h"
#include "dravis_wire/socket.h"

namespace corvane::dravis {

class sim_backend final : public backend {
public:
    // Starts watching the simulator in `sim_dir` and returns once the devices
    // attached now are queued as arrivals (or at once when no simulator runs;
    // the watch keeps trying to connect).
    sim_backend(std::filesystem::path sim_dir, std::string vendor, std::string product);
    ~sim_backend() override;

    int size(int kind) override { return events_.size(kind); }
    bool get(int kind, DevMsg& msg) override { return events_.take(kind, msg); }
    bool transfer(const std::string& volume, std::span<const std::uint8_t, 16> block,
                  sim_wire::data_direction direction, std::span<std::uint8_t> data) override;
    void stop_watching() override;

private:
    // One command connection per device; its mutex keeps one command at a time on it.
    struct device_link {
        std::mutex mutex;
        sim_wire::unique_fd fd;
    };

    void watch();
    bool watch_once();
    bool wanted(const sim_wire::device_record& device) const;
    std::shared_ptr<device_link> link_for(const std::string& volume);
    void drop_link(const std::string& volume);
    bool open_link(device_link& link, const std::string& volume) const;

    const std::filesystem::path socket_;
    const std::string vendor_;
    const std::string product_;
    device_events events_;

    std::mutex links_mutex_;
    std::map<std::string, std::shared_ptr<device_link>> links_;

    std::mutex watch_mutex_;
    std::condition_variable watch_changed_;
    bool first_pass_done_ = false;
    bool stopping_ = false;
    int watch_fd_ = -1;  // the live watch connection, shut down to stop
    std::thread watcher_;
    std::mutex stop_mutex_;  // one joiner at a time
};

}  // namespace corvane::dravis
