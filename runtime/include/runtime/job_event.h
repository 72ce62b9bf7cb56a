#pragma once
// The report of a device job: one typed record for every progress step and
// for the final report, converted to the protocol's JSON in one place. The
// burn manager merges the converted members into the slot's Item, so a
// report carries only the fields it sets.

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/json.h"

namespace corvane {

// A check of the job (preparation, RF calibration, gyroscope read) as the
// Item shows it: "" before it ran, "Doing" while it runs, then true or false.
enum class check_state { not_run, running, passed, failed };

inline check_state check_result(bool passed) {
    return passed ? check_state::passed : check_state::failed;
}

json to_json(check_state state);

// The six gyroscope and accelerometer offsets (signed 16-bit readings).
struct gyroscope_values {
    std::int32_t gyro_x = 0;
    std::int32_t gyro_y = 0;
    std::int32_t gyro_z = 0;
    std::int32_t accel_x = 0;
    std::int32_t accel_y = 0;
    std::int32_t accel_z = 0;

    bool operator==(const gyroscope_values&) const = default;
};

json to_json(const gyroscope_values& values);

// One start_bron_update report. `index` (the slot) is always sent; every
// other field only when set. `volume` names the device (a USB device's
// volume), which, unlike its slot, does not change while it is attached.
struct job_event {
    int index = 0;
    std::optional<std::string> volume;
    std::optional<bool> is_finish;
    std::optional<bool> is_success;
    std::optional<int> error_code;
    std::optional<std::string> error_message;
    std::optional<bool> power;  // factory: the device answered after power-on
    std::optional<check_state> prepare;
    std::optional<int> percent;
    std::optional<check_state> gyroscope_result;
    std::optional<gyroscope_values> gyroscope_data;
    std::optional<check_state> rf_result;
    std::optional<std::int32_t> dcxo_trim;
    std::optional<std::string> device_id;
    std::optional<std::string> bt_name;
    std::optional<std::string> bt_addr_with_colon;
    std::optional<std::string> bt_addr_incr;
};

// The members of the Item the event sets, in the Item's own order.
json to_json(const job_event& event);

}  // namespace corvane
