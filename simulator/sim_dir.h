#pragma once
// The simulator folder: where a running corvane-sim keeps its sockets,
// device files and registry, and where its clients find them.

#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>

namespace corvane::sim {

// $CORVANE_SIM when set, else /tmp/corvane-sim-<uid>.
std::filesystem::path default_sim_dir();

// Adds `--dir DIR` to a subcommand; `resolve_sim_dir` turns the option's
// value (empty when not given) into the folder to use.
void add_dir_option(CLI::App& command, std::string& dir);
std::filesystem::path resolve_sim_dir(const std::string& option);

}  // namespace corvane::sim
