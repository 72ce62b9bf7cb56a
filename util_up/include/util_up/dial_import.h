#pragma once
// Preset watch faces for a package: the source dial files are prepared by the
// dial library `quillet`, loaded at run time, into the package's "dial" folder
// (the "fixed_" dial files and the thumbnail database).
// quillet keeps its output folder in process-wide state: call from one thread only.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "util_up/outcome.h"

namespace corvane {

// Where the program keeps quillet: beside the program (libquillet.so).
std::filesystem::path quillet_library_path();

struct dial_import_result {
    std::size_t prepared = 0;
    // Sources the library did not prepare, each with its status code.
    std::vector<std::pair<std::filesystem::path, int>> refused;
};

// Loads the library at `library` (before anything is touched: a library that
// cannot be loaded leaves the folder as it was), empties `dial_folder` (created
// when missing), starts the library's thumbnail database in it and prepares
// each source in the given order. Fails with the reason when the library or its
// calls are missing, or the folder cannot be prepared.
outcome<dial_import_result> import_dials(
    const std::filesystem::path& dial_folder, const std::vector<std::filesystem::path>& sources,
    const std::filesystem::path& library = quillet_library_path());

}  // namespace corvane
