/*
 * Turns job reports into the JSON members that a manager merges into a slot's Item. The event
 * overload starts with the index and passes each optional field through one helper, which leaves
 * unset fields out. Check states and gyroscope values go through overloads of their own. The JSON
 * type keeps insertion order, so the order of the calls is the order of the keys.
 */
#include "runtime/job_event.h"

namespace corvane {

json to_json(check_state state) {
    switch (state) {
        case check_state::running:
            return "Doing";
        case check_state::passed:
            return true;
        case check_state::failed:
            return false;
        case check_state::not_run:
            break;
    }
    // Reached by not_run, which leaves the switch through its break.
    return "";
}

json to_json(const gyroscope_values& values) {
    return json{{"gyro_x", values.gyro_x},   {"gyro_y", values.gyro_y},
                {"gyro_z", values.gyro_z},   {"accel_x", values.accel_x},
                {"accel_y", values.accel_y}, {"accel_z", values.accel_z}};
}

namespace {

template <typename T>
void put(json& out, const char* key, const std::optional<T>& value) {
    if (!value) return;
    // Decided at compile time, so other field types go to the library's own conversion below.
    if constexpr (std::is_same_v<T, check_state> || std::is_same_v<T, gyroscope_values>) {
        out[key] = to_json(*value);
    } else {
        out[key] = *value;
    }
}

}  // namespace

json to_json(const job_event& event) {
    json out = json{{"index", event.index}};
    put(out, "is_finish", event.is_finish);
    put(out, "is_success", event.is_success);
    put(out, "error_code", event.error_code);
    put(out, "error_message", event.error_message);
    put(out, "power", event.power);
    put(out, "prepare", event.prepare);
    put(out, "percent", event.percent);
    put(out, "gyroscope_result", event.gyroscope_result);
    put(out, "gyroscope_data", event.gyroscope_data);
    put(out, "rf_result", event.rf_result);
    put(out, "dcxo_trim", event.dcxo_trim);
    put(out, "device_id", event.device_id);
    put(out, "bt_name", event.bt_name);
    put(out, "bt_addr_with_colon", event.bt_addr_with_colon);
    put(out, "bt_addr_incr", event.bt_addr_incr);
    // The Item from make_item has no such member, so merging a report that sets it appends it
    // after the Item's own.
    put(out, "volume", event.volume);
    return out;
}

}  // namespace corvane
