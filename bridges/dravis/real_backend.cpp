#include "real_backend.h"

#include <cstdio>

namespace corvane::dravis {
namespace {

void log_to_stderr(const std::string& line) {
    const std::string whole = "DRAVIS: " + line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
}

std::string hex_byte(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

}  // namespace

// kernel_ is bound through options_, since the parameter has been moved from by then; this relies
// on options_ being declared before kernel_. A kernel passed in must outlive the backend.
real_backend::real_backend(sysfs_layout layout, std::string vendor, std::string product,
                           real_backend_options options)
    : layout_(std::move(layout)),
      vendor_(std::move(vendor)),
      product_(std::move(product)),
      options_(std::move(options)),
      kernel_(options_.kernel != nullptr ? *options_.kernel : system_sg_kernel()) {
    rescan();
    poller_ = std::thread([this] { poll(); });
}

real_backend::~real_backend() { stop_watching(); }

void real_backend::stop_watching() {
    {
        const std::lock_guard lock(poll_mutex_);
        stopping_ = true;
    }
    poll_wake_.notify_all();
    const std::lock_guard lock(stop_mutex_);
    if (poller_.joinable()) {
        poller_.join();
    }
}

void real_backend::poll() {
    std::unique_lock lock(poll_mutex_);
    while (!poll_wake_.wait_for(lock, options_.interval, [this] { return stopping_; })) {
        // Released so that the destructor can set stopping_ during a scan. The predicate is tested
        // before waiting, so such a stop ends the loop right after the scan.
        lock.unlock();
        rescan();
        lock.lock();
    }
}

void real_backend::note(const std::string& volume, const std::string& kind, const std::string& text) {
    const std::lock_guard lock(log_mutex_);
    // The sink runs with log_mutex_ held, and with devices_mutex_ too when rescan() logs, so it
    // must not call back into the backend.
    if (logged_[volume].insert(kind).second) {
        (options_.log ? options_.log : log_sink(log_to_stderr))(text);
    }
}

void real_backend::rescan() {
    const auto found = scan_mass_storage_devices(layout_, vendor_, product_);
    const auto now = clock::now();
    const std::lock_guard lock(devices_mutex_);
    // Devices attached before we started have long been handed over by udev.
    const auto grace = scanned_before_ ? options_.open_grace : std::chrono::milliseconds(0);
    scanned_before_ = true;
    std::set<std::string> present;
    for (const auto& [record, max_transfer, instance, attach_id, node_number] : found) {
        const std::string& volume = record.volume;
        present.insert(volume);
        const auto known = devices_.find(volume);
        // A volume name taken over by another device, or by the same one
        // back from a reset or a re-attach (under the same names, between two
        // scans), or left without a node: what we hold is gone.
        if (known != devices_.end() &&
            (known->second.instance != instance || known->second.attach_id != attach_id ||
             known->second.device->node() != record.path)) {
            events_.removed(volume);
            devices_.erase(known);
        }
        if (record.path.empty()) {
            note(volume, "no generic node",
                 "device " + volume + " has no SCSI generic node: the sg kernel module is not loaded. Load it "
                 "(sudo modprobe sg) or install the udev rule 60-corvane.rules, which loads it for these devices "
                 "(see packaging/linux/README.md)");
            continue;
        }
        if (devices_.count(volume) != 0) {
            continue;
        }
        auto opened = sg_device::open(kernel_, record.path, max_transfer, node_number);
        if (!opened.device) {
            const auto first_seen = waiting_.try_emplace(volume, now).first->second;
            if (now - first_seen >= grace) {
                note(volume, opened.busy ? "busy" : "open " + std::to_string(opened.error),
                     "device " + volume + ": " + opened.describe(record.path));
            }
            continue;
        }
        waiting_.erase(volume);
        devices_.emplace(volume, attached{std::move(opened.device), instance, attach_id});
        events_.arrived(record);
    }
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (present.count(it->first) == 0) {
            events_.removed(it->first);
            it = devices_.erase(it);  // the node closes once no command uses it
        } else {
            ++it;
        }
    }
    std::erase_if(waiting_, [&](const auto& entry) { return present.count(entry.first) == 0; });
    // A device plugged in again gets its messages again.
    const std::lock_guard log_lock(log_mutex_);
    std::erase_if(logged_, [&](const auto& entry) { return present.count(entry.first) == 0; });
}

bool real_backend::transfer(const std::string& volume, std::span<const std::uint8_t, 16> block,
                            sim_wire::data_direction direction, std::span<std::uint8_t> data) {
    std::shared_ptr<sg_device> device;
    {
        const std::lock_guard lock(devices_mutex_);
        const auto found = devices_.find(volume);
        if (found == devices_.end()) {
            return false;
        }
        // This copy keeps the device alive for the command even if a scan erases the entry
        // meanwhile.
        device = found->second.device;
    }
    const sg_outcome outcome = device->transfer(block, direction, data);
    if (!outcome.ok()) {
        note(volume, outcome.kind(),
             "device " + volume + " (" + device->node() + "): command " + hex_byte(block[1]) +
                 " failed: " + outcome.describe());
    }
    return outcome.ok();
}

std::unique_ptr<backend> make_real_backend(const std::string& vendor, const std::string& product) {
    return std::make_unique<real_backend>(sysfs_layout{}, vendor, product);
}

}  // namespace corvane::dravis
