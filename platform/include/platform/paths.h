#pragma once
// Where the program finds its read-only files and where it keeps its writable ones.

#include <filesystem>
#include <optional>

namespace corvane::platform {

// Folder of the running executable.
std::filesystem::path program_dir();

// Folder for writable files (configuration stores, histories, read-back images):
// $CORVANE_HOME when set, else `program_folder` when it is given and writable,
// else the per-user data folder ($XDG_DATA_HOME/corvane or ~/.local/share/corvane).
// The folder is created when missing.
std::filesystem::path data_dir(const std::filesystem::path& program_folder);

// The user's own folder in the system's temporary directory ("corvane-<uid>",
// mode 0700), created when missing. Null when it cannot be made, or when the
// name is taken by a link, by something else than a folder or by a folder of
// another user: files placed in it are then out of other users' reach.
std::optional<std::filesystem::path> user_temp_dir();

// The user's own folder for files that may be thrown away ($XDG_CACHE_HOME,
// else ~/.cache), never a folder other users share. Empty when the user has
// no home folder. Not created here.
std::filesystem::path user_cache_dir();

}  // namespace corvane::platform
