#pragma once
// The fixed form of an inspected dial.

#include <cstdint>
#include <span>
#include <vector>

#include "dial_checks.h"

namespace corvane::dial {

// The bytes of the fixed dial: the source without its video, or with the
// background decoded to RGB565 and appended as resource B. When the
// background does not decode the dial stays as it is.
std::vector<std::uint8_t> fixed_dial(std::span<const std::uint8_t> file, const dial_plan& plan);

}  // namespace corvane::dial
