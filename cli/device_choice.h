#pragma once
// The devices a command works on, as the burn service reports them: the
// attached devices in slot order (from its slot_polling responses), and the
// choice of some of them by slot or by volume, waiting for them to come.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/json.h"

namespace corvane::cli {

class session;

// An attached device as the service reported it.
struct attached_device {
    std::string volume;
    std::string chip;  // "" when the service names none
};

// The attached devices in slot order, built from the service's slot_polling
// responses only: every attach and detach is reported, and a device's slot is
// its position in arrival order, the numbering the service uses.
class device_list {
public:
    // Takes one slot_polling payload; true when the list changed. The answer
    // to a slot_polling request repeats the last event and changes nothing.
    bool take(const json& payload);
    const std::vector<attached_device>& devices() const { return devices_; }
    // The slot `volume` holds now, or -1 when it is not attached.
    int slot_of(const std::string& volume) const;
    // The chip of the device with `volume`, "" when unknown or not attached.
    std::string chip_of(const std::string& volume) const;

private:
    std::vector<attached_device> devices_;
};

// A device an operation runs on: the slot it held when the command started
// the operation, and its volume, which names it whatever happens to the slots
// (the service renumbers them when a device leaves).
struct target_device {
    int slot;
    std::string volume;
};

struct discovery {
    device_list list;
    bool ready = false;  // the devices waited for are there
    bool quiet = false;  // no device came or left for the settle time
};

// Follows device discovery until `ready` holds for the list, or (when
// `end_when_quiet`) discovery has been quiet for `settle`, or `timeout` has
// passed. A service that cannot serve devices (its device bridge is missing)
// ends the command with its reason; a caught stop signal ends it at once
// (nothing has been started on a device yet).
discovery discover(session& session, const std::function<bool(const device_list&)>& ready,
                   bool end_when_quiet, std::chrono::milliseconds settle,
                   std::chrono::milliseconds timeout);

// The devices a command is asked to work on: slots ("all" or "0,2") or volumes.
struct device_choice {
    std::string slots = "all";
    std::vector<std::string> volumes;  // --device
};

// The number of slots the service serves (its bron_slot setting).
int slot_count(const json& settings);

// Waits for the chosen devices and returns them with the slots they hold.
// Named slots and devices are taken as soon as they are present; "all" waits
// until discovery is quiet for `settle` (or `at_least` devices are there). A
// slot or device that is not there once discovery is quiet is refused, as is
// a slot list that is not one (slot_list.h) or a device named twice.
std::pair<device_list, std::vector<target_device>> choose_devices(session& session,
                                                                  const device_choice& choice,
                                                                  int slots, std::size_t at_least,
                                                                  std::chrono::milliseconds settle);

}  // namespace corvane::cli
