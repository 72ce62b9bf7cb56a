#pragma once
// The settings the burn service and its jobs use, each read through one
// accessor with one rule, and the record a job is handed. Nothing outside
// this file and the configuration store itself names a setting the engine
// uses by its key.
//
// Every accessor takes a whole settings map: a store's get_all() (one copy,
// taken under the store's lock, so the values read together belong together)
// or a get_config payload. The rule of a setting is the one set_config
// applies (setting_check.h): a value in force that set_config would refuse
// is not used; the accessor then gives the setting's fallback, said below.

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/json.h"

namespace corvane {

class config_json_file;

// The largest bit rate: the UART bridge libraries take it as a C int.
inline constexpr std::int64_t largest_bit_rate = 0x7FFFFFFF;

// A value as a bit rate: a whole number from 1 to largest_bit_rate, held as a
// JSON number or as decimal digits (the console page stores what the user
// types as text). Null for anything else. This is bron_uart_bitrate's rule,
// for set_config and for every reader.
std::optional<std::int32_t> bit_rate_value(const json& value);

// bron_uart_bitrate: the console's bit rate (developer mode), the burn's bit
// rate after the RAM loader runs (factory mode). Null when unusable: the port
// is then not opened, the burn fails with the speed switch.
std::optional<std::int32_t> uart_bit_rate(const json& settings);

// bron_slot: the number of slots, a whole number within the setting's own
// min and max; else the mode's default (8 in developer mode, 6 in factory mode).
int slot_count(const json& settings);

// flash_size: the length of a read-back in KB, one of the setting's choices;
// else 1024.
std::uint32_t flash_size_kb(const json& settings);

// The switches: each on only when its value in force is JSON true (a
// missing, misspelt or mistyped one is off).
bool rf_check_on(const json& settings);            // rf_check
bool gyroscope_check_on(const json& settings);     // gyroscope_check
bool restore_factory_on(const json& settings);     // restore_factory
bool restart_after_burn_on(const json& settings);  // restart_after_burn
bool erase_only_on(const json& settings);          // erase_only
bool auto_download_on(const json& settings);       // auto_download

// bron_up_file_url percent-decoded into a path; "" when it is not text.
std::string image_path(const json& settings);

// cfg_mode: "dev" or "fac" (whatever text is stored); "" when it is not text.
std::string config_mode(const json& settings);
bool factory_mode(const json& settings);

// The configuration fields of a device id, each "" when it is not text.
struct device_id_fields {
    std::string customer_code;
    std::string product_code;
    std::string chip_model;
    std::string product_model;
};
device_id_fields device_id_fields_of(const json& settings);

// The address allocator's two values, read and written under the store's
// lock: the base (firmware_bt_addr, null when it is not text) and the count
// of addresses given out (firmware_bt_incr, a whole number from 0 to
// 0xFFFFFFFFFFFF as a number or as decimal text; null otherwise).
std::optional<std::string> address_base(const json& settings);
std::optional<long long> address_counter(const json& settings);
// Stores `counter` (decimal text, as the allocator writes it) and saves; false
// when it could not (the old value is then back in force).
bool save_address_counter(config_json_file& store, const std::string& counter);

// What a burn job uses of the settings, taken from the store in one piece.
// A job keeps the record it was made with for the values it takes once (a
// change of them counts for a USB device when it is attached again, for a
// fixture slot at the next run with fresh jobs); each operation is handed the
// record taken when it starts, so a setting changed meanwhile does not change
// an operation that runs. (restart_after_burn is not in it: the USB job looks
// at it when the burn has ended.)
struct job_parameters {
    // Taken when the job is made.
    bool rf_check = false;
    bool restore_factory = false;  // USB jobs
    bool gyroscope_check = false;  // UART jobs
    // Taken when the operation starts.
    bool erase_only = false;       // a USB burn request erases the chip instead
    std::string image_path;        // the image a USB burn request burns
    std::uint32_t flash_size_kb = 1024;         // the length of a USB read-back
    std::optional<std::int32_t> uart_bit_rate;  // the UART burn's bit rate
};
job_parameters job_parameters_of(const json& settings);

}  // namespace corvane
