#pragma once
// What the simulator reports about one attached device (the body of arrival
// and removal frames, JSON on the wire).

#include <optional>
#include <string>
#include <string_view>

namespace corvane::sim_wire {

struct device_record {
    std::string volume;   // key of the device
    std::string pid;      // USB product id, 4 hex digits
    std::string vid;      // USB vendor id, 4 hex digits
    std::string path;     // where the simulator keeps the device's flash
    std::string serial;   // USB serial number
    std::string vendor;   // SCSI inquiry vendor
    std::string product;  // SCSI inquiry product

    std::string to_json() const;
    // Nothing when the text is not a JSON object with a non-empty `volume`;
    // missing text members are left empty.
    static std::optional<device_record> from_json(std::string_view text);
};

}  // namespace corvane::sim_wire
