#pragma once

#include <string>

namespace corvane::platform {

// The machine's hardware UUID in upper case ("4C4C4544-0051-...").
// Linux: /sys/class/dmi/id/product_uuid when readable, else /etc/machine-id
// written as a UUID. Empty when neither can be read. Stable for one machine.
std::string hardware_uuid();

// Turns 32 hex digits into the 8-4-4-4-12 form in upper case; other input is
// returned trimmed and upper-cased.
std::string format_uuid(const std::string& text);

}  // namespace corvane::platform
