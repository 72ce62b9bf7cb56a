/*
 * Picks the simulator folder: the option first, then a non-empty CORVANE_SIM, then a per-user
 * folder under /tmp.
 */
#include "sim_dir.h"

#include <unistd.h>

#include <cstdlib>

namespace corvane::sim {

std::filesystem::path default_sim_dir() {
    const char* configured = std::getenv("CORVANE_SIM");
    if (configured != nullptr && *configured != '\0') {
        return configured;
    }
    return std::filesystem::path("/tmp") / ("corvane-sim-" + std::to_string(::getuid()));
}

void add_dir_option(CLI::App& command, std::string& dir) {
    command.add_option("--dir", dir, "simulator folder (default: $CORVANE_SIM, else /tmp/corvane-sim-<uid>)");
}

// Made absolute against the current directory, so `sim` given in /work becomes /work/sim.
std::filesystem::path resolve_sim_dir(const std::string& option) {
    return std::filesystem::absolute(option.empty() ? default_sim_dir() : std::filesystem::path(option));
}

}  // namespace corvane::sim
