#pragma once
// Simulated console devices: each one is a pty registered as a virtual serial
// port. Like a device's debug UART it prints a boot banner and coloured log
// lines, echoes what it receives and answers `help` and `reboot`. Removing its
// registry entry (`corvane-sim unplug-port NAME`) unplugs it: the pty closes
// and whoever has the port open sees a read failure.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serve.h"

namespace corvane::sim {

class console_device {
public:
    console_device(int number, std::filesystem::path sim_dir);
    ~console_device();
    console_device(const console_device&) = delete;
    console_device& operator=(const console_device&) = delete;

    // Creates the pty and registers it; false with `error` set when it cannot.
    bool plug(std::string& error);
    // Closes the pty and removes the registration (if still there).
    void unplug();
    bool plugged() const { return master_ >= 0; }

    const std::string& name() const { return name_; }
    const std::string& device() const { return device_; }
    std::string description() const;
    int master() const { return master_; }

    // Reads what the port side sent and answers complete commands.
    void take_input();
    // Prints the next log line when it is due.
    void tick(std::chrono::steady_clock::time_point now);

    static constexpr std::chrono::milliseconds log_interval{1000};

private:
    void boot();
    void answer(const std::string& command);
    // Device output: lines end in CR LF. Dropped when nobody drains the port,
    // as a UART with nothing attached would.
    void print(const std::string& line);

    int number_;
    std::filesystem::path sim_dir_;
    std::string name_;
    std::string device_;
    int master_ = -1;
    int held_slave_ = -1;  // keeps the pty alive while no client has it open
    std::string input_;
    std::chrono::steady_clock::time_point booted_;
    std::chrono::steady_clock::time_point next_log_;
    unsigned boots_ = 0;
    unsigned log_lines_ = 0;
};

class console_service : public sim_service {
public:
    console_service(serve_context& context, int count);
    ~console_service() override;

    bool start(std::string& error) override;
    void stop() override;

private:
    void run();
    void publish();

    serve_context& context_;
    int count_;
    std::vector<std::unique_ptr<console_device>> devices_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace corvane::sim
