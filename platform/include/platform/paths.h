#pragma once
// Where the program finds its read-only files and where it keeps its writable ones.

#include <filesystem>

namespace corvane::platform {

// Folder of the running executable.
std::filesystem::path program_dir();

// Folder for writable files (configuration stores, histories, read-back images):
// $CORVANE_HOME when set, else the program directory when writable, else the
// per-user data folder ($XDG_DATA_HOME/corvane or ~/.local/share/corvane).
// The folder is created when missing.
std::filesystem::path data_dir();

}  // namespace corvane::platform
