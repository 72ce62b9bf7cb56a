#pragma once
// What a simulated device holds after a burn: the "bt_addr" variable in the
// PSM area of its flash, read at the place `image` keeps its PSM area; and the
// settings store the identity tests burn from.

#include <filesystem>
#include <string>

#include "runtime/json.h"
#include "support/sim_process.h"

namespace corvane::testing {

// Writes the settings `table` to the store `file` with the first address
// AA:AA:AA:AA:A1:23 and the RF check on.
void write_identity_store(const std::filesystem::path& file, json table);

// The device's "bt_addr" as an address with colons ("" when it holds none).
std::string burned_address(const sim_process& sim, const std::string& volume,
                           const std::filesystem::path& image);

}  // namespace corvane::testing
