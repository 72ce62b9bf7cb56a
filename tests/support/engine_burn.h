#pragma once
// One burn of a simulated USB device with the engine alone, in the test's
// own process (no burn service): its final report. And whether a device was
// left as it was plugged (no erase, no write, every byte 0xFF).

#include <filesystem>
#include <string>

#include "runtime/config_json_file.h"
#include "runtime/json.h"
#include "support/sim_process.h"

namespace corvane::testing {

json burn_in_process(config_json_file& config, const std::string& volume, const std::filesystem::path& image);

// Empty when untouched, else what touched it.
std::string touched(const sim_process& sim, const std::string& volume);

}  // namespace corvane::testing
