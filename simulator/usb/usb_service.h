#pragma once
// The USB service of corvane-sim: keeps the simulated devices, serves the
// bridge's watch and command connections and the control requests on
// DIR/usb.sock, and keeps DIR/usb/<volume>.flash and .log.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dravis_wire/device_record.h"
#include "dravis_wire/socket.h"
#include "serve.h"
#include "gadget/usb_gadget.h"
#include "usb/usb_device.h"

namespace corvane::sim {

struct usb_serve_options {
    std::uint32_t count = 0;     // devices plugged at start
    std::string chip = "tz4101"; // tz4101, tz4106 or mixed (alternating)
    std::uint32_t flash_kb = 1024;
    sim_timing timing = sim_timing::fast;
    // Present every device as a real USB mass-storage device through the
    // kernel's USB gadget framework (FunctionFS on a free USB device
    // controller), beside the socket: Linux, root and a controller each.
    bool gadget = false;
};

class usb_service final : public sim_service {
public:
    usb_service(serve_context& context, usb_serve_options options);
    ~usb_service() override;

    bool start(std::string& error) override;
    void stop() override;

    // A new device; its volume name, or nothing with `error` set.
    std::optional<std::string> plug(usb_device_options options, std::string& error);
    bool unplug(const std::string& volume);
    // The device leaves and comes back at once: a gadget is unbound from its
    // controller and bound again; a socket device is reported gone and back.
    bool replug(const std::string& volume);
    nlohmann::ordered_json list() const;

private:
    void accept_loop();
    void serve_connection(int fd);
    void start_watch(int fd);
    nlohmann::ordered_json control(const std::string& text);
    std::shared_ptr<usb_device> find(const std::string& volume) const;
    sim_wire::device_record record_of(const usb_device& device) const;
    nlohmann::ordered_json describe(const usb_device& device) const;
    void broadcast(sim_wire::frame_kind kind, const usb_device& device);
    void publish();
    std::uint32_t first_free_number() const;

    const std::filesystem::path dir_;
    const std::filesystem::path usb_dir_;
    sim_registry& registry_;
    const usb_serve_options options_;

    sim_wire::unique_fd listener_;
    std::thread acceptor_;

    // Devices, watchers and the volume counter.
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<usb_device>> devices_;
    std::set<int> watchers_;
    std::uint32_t next_number_ = 1;
    // The gadgets by volume (with --gadget), and the unplugs the devices
    // asked for from a gadget's thread, which cannot take down its own gadget.
    std::map<std::string, std::unique_ptr<usb_gadget>> gadgets_;
    std::vector<std::thread> leaving_;

    // Open connections, shut down on stop.
    std::mutex connections_mutex_;
    std::condition_variable connections_done_;
    std::set<int> connections_;
    bool stopping_ = false;
};

// Adds the USB service and its options to `serve`.
void add_usb_serve_service(CLI::App& app);

}  // namespace corvane::sim
