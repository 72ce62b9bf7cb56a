#pragma once
// What a simulated device holds after a burn: the "bt_addr" variable in the
// PSM area of its flash, read at the place `image` keeps its PSM area.

#include <filesystem>
#include <string>

#include "support/sim_process.h"

namespace corvane::testing {

// The device's "bt_addr" as an address with colons ("" when it holds none).
std::string burned_address(const sim_process& sim, const std::string& volume,
                           const std::filesystem::path& image);

}  // namespace corvane::testing
