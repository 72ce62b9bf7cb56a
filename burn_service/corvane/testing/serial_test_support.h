#pragma once
// Test helpers: a pty that plays the device end of a serial port, and a bus
// listener that collects events.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/notifier.h"

namespace corvane::testing {

// The device side of a pty; `path()` is the port to open.
class fake_device {
public:
    fake_device() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            path_ = ::ptsname(master_);
        }
    }
    ~fake_device() { unplug(); }
    fake_device(const fake_device&) = delete;
    fake_device& operator=(const fake_device&) = delete;

    const std::string& path() const { return path_; }
    bool valid() const { return master_ >= 0 && !path_.empty(); }
    // The device end's descriptor: terminal ioctls on it (TCGETS2) read the
    // port's settings without opening the port a second time.
    int device_end() const { return master_; }

    void send(std::string_view bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // What the port side wrote, collected until `count` bytes came or
    // `limit` passed.
    std::string receive(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{master_, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            if (!(pfd.revents & POLLIN)) break;  // the port side is closed: nothing more comes
            char buffer[256];
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    // Closing the device end is what unplugging looks like to the port.
    void unplug() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string path_;
};

// Collects events of the given types from a bus.
class event_log {
public:
    event_log(data_notifyer& bus, std::vector<std::string> types) {
        bus.register_writer(types, [this](notify_event& event) {
            {
                std::lock_guard lock(mutex_);
                events_.push_back(event);
            }
            changed_.notify_all();
        });
    }

    // Waits (at most `limit`) until `done` holds for the events so far.
    bool wait_until(const std::function<bool(const std::vector<notify_event>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(events_); });
    }
    bool wait_for_count(std::size_t count) {
        return wait_until([count](const auto& events) { return events.size() >= count; });
    }

    std::vector<notify_event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // `com_status` values in order ("" for bin-mode data).
    std::vector<std::string> statuses() const {
        std::vector<std::string> result;
        for (const auto& [type, payload] : events()) {
            result.push_back(payload.value("com_status", std::string()));
        }
        return result;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<notify_event> events_;
};

// A fresh folder standing in for a simulator's folder, named by CORVANE_SIM
// for the listing while the object lives.
class sim_folder {
public:
    sim_folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-serial-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
        ::setenv("CORVANE_SIM", path_.c_str(), 1);
    }
    ~sim_folder() {
        ::unsetenv("CORVANE_SIM");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    sim_folder(const sim_folder&) = delete;
    sim_folder& operator=(const sim_folder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace corvane::testing
