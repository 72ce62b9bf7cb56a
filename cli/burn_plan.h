#pragma once
// What a burn would do with the settings as they are stored, worked out
// without allocating or saving anything: the addresses and device ids the
// devices would be given, and the settings a burn could not use. The dry run
// of `burn` shows it.

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/json.h"

namespace corvane::cli {

struct planned_identity {
    long long counter = 0;  // the counter this address is base + counter of
    std::string bt_addr;    // with ":"
    std::string device_id;
};

struct burn_plan {
    // Whether each device is given a new address: with rf_check on (and no
    // erase_only) the burn allocates one per device; otherwise every device
    // keeps the identity it has.
    bool allocates = false;
    bool erases = false;  // erase_only is on: a burn request erases instead
    // On a line (records on a PostgreSQL server) the addresses come from the
    // station's lease of the line's base: the next free ones of the line,
    // which only the server knows, so none are planned and the counter is
    // not read.
    bool from_line_lease = false;
    // In counter order; the devices take them in the order their jobs reach the allocation.
    std::vector<planned_identity> identities;
    // What would fail the burn (an address base or counter it cannot
    // allocate from), as "bad value for KEY: ..." or a sentence.
    std::vector<std::string> problems;
    // Settings that do not fit but do not stop the burn (it reads them as
    // their defaults, or not at all), in the same words.
    std::vector<std::string> warnings;
};

burn_plan plan_burn(const json& settings, std::size_t devices, bool on_line = false);

}  // namespace corvane::cli
