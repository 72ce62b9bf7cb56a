/*
 * Keeps an up-to-date map from port descriptions to device paths and reports it on the bus when it
 * changes. A background thread rescans at a fixed interval; each scan lists the ports, drops
 * Bluetooth links and hands the rest to publish_controls. Readers on other threads get copies made
 * under map_mutex_.
 */
#include "corvane/port_poller.h"

#include "runtime/utility.h"

namespace corvane {

PortPoller::PortPoller(data_notifyer& bus) : notifyer(bus) { start_polling(); }

// Does not scan or start the thread; that waits for a call to start_polling.
PortPoller::PortPoller(data_notifyer& bus, deferred_start) : notifyer(bus) {}

PortPoller::~PortPoller() { stop_polling(); }

void PortPoller::start_polling() {
    if (thread_.joinable()) return;
    // The first scan runs on the caller's thread, so device_for has answers as soon as this
    // returns.
    scan();
    thread_ = std::thread([this] { poll_forever(); });
}

void PortPoller::stop_polling() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_signal_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PortPoller::poll_forever() {
    std::unique_lock lock(stop_mutex_);
    // Waits one interval, or less when stop_polling signals; the predicate makes a stop set before
    // the wait count as well.
    while (!stop_signal_.wait_for(lock, scan_interval, [this] { return stopping_; })) {
        // Released during the scan so that stop_polling can set its flag without waiting for a
        // slow listing.
        lock.unlock();
        scan();
        lock.lock();
    }
}

std::vector<port_info> PortPoller::list_ports() const { return list_serial_ports(); }

void PortPoller::scan() {
    std::vector<port_info> ports = list_ports();
    std::erase_if(ports, is_bluetooth_link);
    publish_controls(ports);
}

void PortPoller::publish_controls(const std::vector<port_info>& ports) {
    json map = json::object();
    std::vector<std::string> descriptions;
    std::vector<std::string> device_names;
    std::map<std::string, std::string> compared;
    for (const auto& port : ports) {
        // Of two ports with one description the later replaces the earlier in the map, while the
        // two lists below keep both.
        map[port.description] = port.device;
        compared[port.description] = port.device;
        descriptions.push_back(port.description);
        device_names.push_back(port.device);
    }
    bool changed;
    {
        std::lock_guard lock(map_mutex_);
        coms_ = map;
        descriptions_ = std::move(descriptions);
        device_names_ = std::move(device_names);
        changed = last_reported_ != compared;
        if (changed) last_reported_ = std::move(compared);
    }
    // The event goes out after map_mutex_ is released, so a listener may call device_for or coms
    // from inside it.
    if (!changed) return;
    console_line("polling and update control coms:" + std::to_string(map.size()));
    owner_notifyer.write(event_type::com_polling, json{{"controls", std::move(map)}});
}

std::optional<std::string> PortPoller::device_for(std::string_view description) const {
    std::lock_guard lock(map_mutex_);
    auto it = coms_.find(std::string(description));
    if (it == coms_.end()) return std::nullopt;
    return it->get<std::string>();
}

json PortPoller::coms() const {
    std::lock_guard lock(map_mutex_);
    return coms_;
}

std::vector<std::string> PortPoller::descriptions() const {
    std::lock_guard lock(map_mutex_);
    return descriptions_;
}

std::vector<std::string> PortPoller::device_names() const {
    std::lock_guard lock(map_mutex_);
    return device_names_;
}

}  // namespace corvane
