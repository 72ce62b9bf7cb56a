/*
 * Turns reports of devices coming and going into two queues that are emptied one event at a time.
 * The set of attached volumes decides whether a report is news, and one mutex covers the set and
 * both queues. The queues are independent: a removal does not withdraw an arrival nobody has taken
 * yet.
 */
#include "device_events.h"

namespace corvane::dravis {

void device_events::arrived(const sim_wire::device_record& device) {
    const std::lock_guard lock(mutex_);
    if (attached_.insert(device.volume).second) {
        arrivals_.push_back(device);
    }
}

void device_events::removed(const std::string& volume) {
    const std::lock_guard lock(mutex_);
    if (attached_.erase(volume) != 0) {
        sim_wire::device_record record;
        record.volume = volume;
        // Only the volume is known at this point, so the other texts of a removal stay empty.
        removals_.push_back(record);
    }
}

void device_events::remove_all() {
    const std::lock_guard lock(mutex_);
    for (const std::string& volume : attached_) {
        sim_wire::device_record record;
        record.volume = volume;
        removals_.push_back(record);
    }
    attached_.clear();
}

int device_events::size(int kind) const {
    const std::lock_guard lock(mutex_);
    if (kind == mass_storage_arrival) {
        return static_cast<int>(arrivals_.size());
    }
    if (kind == mass_storage_removal) {
        return static_cast<int>(removals_.size());
    }
    return 0;
}

bool device_events::take(int kind, DevMsg& msg) {
    const std::lock_guard lock(mutex_);
    // An unknown kind also picks removals_ here, but the next check refuses it before the queue is
    // used.
    auto& queue = kind == mass_storage_arrival ? arrivals_ : removals_;
    if ((kind != mass_storage_arrival && kind != mass_storage_removal) || queue.empty()) {
        return false;
    }
    fill_dev_msg(queue.front(), msg);
    queue.pop_front();
    return true;
}

void fill_dev_msg(const sim_wire::device_record& device, DevMsg& msg) {
    msg = make_dev_msg(device.pid, device.vid, device.path, device.volume);
    set_dev_msg_serial(msg, device.serial);
    msg.connect = 1;
}

}  // namespace corvane::dravis
