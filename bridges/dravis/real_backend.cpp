#include "real_backend.h"

#include <set>

#include "sg_command.h"

namespace corvane::dravis {

real_backend::real_backend(sysfs_layout layout, std::string vendor, std::string product,
                           std::chrono::milliseconds interval)
    : layout_(std::move(layout)), vendor_(std::move(vendor)), product_(std::move(product)), interval_(interval) {
    rescan();
    poller_ = std::thread([this] { poll(); });
}

real_backend::~real_backend() {
    {
        const std::lock_guard lock(poll_mutex_);
        stopping_ = true;
    }
    poll_wake_.notify_all();
    poller_.join();
}

void real_backend::poll() {
    std::unique_lock lock(poll_mutex_);
    while (!poll_wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
        lock.unlock();
        rescan();
        lock.lock();
    }
}

void real_backend::rescan() {
    const auto found = scan_mass_storage_devices(layout_, vendor_, product_);
    const std::lock_guard lock(devices_mutex_);
    std::set<std::string> present;
    for (const auto& device : found) {
        present.insert(device.volume);
        const auto known = devices_.find(device.volume);
        // A volume name taken over by another node is another device.
        if (known != devices_.end() && known->second->node != device.path) {
            events_.removed(device.volume);
            devices_.erase(known);
        }
        if (devices_.find(device.volume) == devices_.end()) {
            auto attached = std::make_shared<attached_device>();
            attached->node = device.path;
            devices_.emplace(device.volume, std::move(attached));
            events_.arrived(device);
        }
    }
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (present.count(it->first) == 0) {
            events_.removed(it->first);
            it = devices_.erase(it);
        } else {
            ++it;
        }
    }
}

bool real_backend::transfer(const std::string& volume, std::span<const std::uint8_t, 16> block,
                            sim_wire::data_direction direction, std::span<std::uint8_t> data) {
    std::shared_ptr<attached_device> device;
    {
        const std::lock_guard lock(devices_mutex_);
        const auto found = devices_.find(volume);
        if (found == devices_.end()) {
            return false;
        }
        device = found->second;
    }
    const std::lock_guard lock(device->mutex);
    return sg_transfer(device->node, block, direction, data);
}

std::unique_ptr<backend> make_real_backend(const std::string& vendor, const std::string& product) {
    return std::make_unique<real_backend>(sysfs_layout{}, vendor, product);
}

}  // namespace corvane::dravis
