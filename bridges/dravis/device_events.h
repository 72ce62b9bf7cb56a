#pragma once
// The pending arrivals and removals of a bridge, each handed out once.

#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "dev_msg.h"
#include "dravis_wire/device_record.h"

namespace corvane::dravis {

class device_events {
public:
    // A device appeared; ignored when it is already attached.
    void arrived(const sim_wire::device_record& device);
    // A device left; ignored when it was never reported as attached.
    void removed(const std::string& volume);
    // Every attached device left (the source of events went away).
    void remove_all();

    int size(int kind) const;
    bool take(int kind, DevMsg& msg);

private:
    mutable std::mutex mutex_;
    std::set<std::string> attached_;
    std::deque<sim_wire::device_record> arrivals_;
    std::deque<sim_wire::device_record> removals_;
};

// Copies a device's texts into a bridge record (serial included, connect 1).
void fill_dev_msg(const sim_wire::device_record& device, DevMsg& msg);

}  // namespace corvane::dravis
