#pragma once
// Whether a new value fits a setting of the configuration store. Every client
// that changes settings (the service's set_config, corvane-cli config set, the
// dry run of a burn) asks the same question here, so a value the allocator or a
// burn job cannot use (a slot count of 100, an address "ZZ:ZZ") never reaches
// the file.

#include <optional>
#include <string>

#include "runtime/json.h"

namespace corvane {

// Why `value` cannot become setting `key` of `settings` (the whole settings
// map), as the words after "expected": "one of 1024, 2048, 4096", "a whole
// number from 1 to 32", ... Null when it fits, and for keys the map lacks or
// holds as null (a set_config leaves those alone). The rules:
// - a choice with `selects`: one of them, of the same JSON kind; the serial
//   bit rate takes any bit rate instead (bit_rate_value in burn_settings.h);
// - a choice with `min` and `max`: a whole number within them;
// - `firmware_bt_addr`: six hex pairs joined by ":", either case;
// - `firmware_bt_incr`: a whole number from 0 to 0xFFFFFFFFFFFF, as a number
//   or as decimal text (the allocator writes text);
// - `cfg_version` and `cfg_mode`: only their present value;
// - anything else: a value of the present value's kind (text, true or false,
//   a whole number from 0).
std::optional<std::string> setting_value_problem(const json& settings, const std::string& key,
                                                 const json& value);

// The refusal of a value as every client words it: "bad value for KEY: SHOWN
// (expected EXPECTED)", SHOWN being the value as the user wrote it or as JSON.
std::string bad_setting_text(const std::string& key, const std::string& shown,
                             const std::string& expected);
// A value as JSON text for a refusal (bytes that are not UTF-8 replaced).
std::string shown_setting_value(const json& value);

// The first member of a set_config payload that does not fit (bron_up_file_url
// has a rule of its own and is not looked at), as
// "bad value for KEY: VALUE (expected ...)". Null when all fit.
std::optional<std::string> unfitting_setting(const json& settings, const json& payload);

// An address as the store keeps it: hex pairs in upper case ("aa:bb:..." and
// "AA:BB:..." are one address). Text that is no address comes back as given.
std::string canonical_address(const std::string& address);

// The value in force of a setting as stored: `current` of a choice, else the value itself.
json setting_in_force(const json& stored);

}  // namespace corvane
