#pragma once
// One way of reaching devices (simulator or real hardware) behind the bridge exports.

#include <cstdint>
#include <span>
#include <string>

#include "dev_msg.h"
#include "dravis_wire/frame.h"

namespace corvane::dravis {

class backend {
public:
    virtual ~backend() = default;
    // Pending events of a kind (mass_storage_arrival / mass_storage_removal).
    virtual int size(int kind) = 0;
    // Fills `msg` with the oldest pending event of that kind and drops it.
    virtual bool get(int kind, DevMsg& msg) = 0;
    // Sends a 16-byte block to the device with this volume; `in` fills `data`,
    // `out` sends it. Safe to call for different devices at once.
    virtual bool transfer(const std::string& volume, std::span<const std::uint8_t, 16> block,
                          sim_wire::data_direction direction, std::span<std::uint8_t> data) = 0;
    // Ends the back end's own watching thread (idempotent); the events already
    // held and the transfers stay usable. Called when the process exits.
    virtual void stop_watching() = 0;
};

}  // namespace corvane::dravis
