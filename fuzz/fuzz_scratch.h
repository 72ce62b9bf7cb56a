#pragma once
// A scratch folder for fuzz targets that go through files: on tmpfs when the
// machine has one (the code under test flushes every file it replaces, which
// costs a disk a few milliseconds and tmpfs nothing), one per process, removed
// when the process ends.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvane::fuzz {

inline const std::filesystem::path& scratch_folder(const std::string& target) {
    static const std::filesystem::path folder = [&] {
        std::error_code ec;
        const std::filesystem::path shm = "/dev/shm";
        const auto base = std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
        auto path = base / (target + "_" + std::to_string(::getpid()));
        std::filesystem::remove_all(path, ec);
        std::filesystem::create_directories(path);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_folder(""), ignored);
        });
        return path;
    }();
    return folder;
}

}  // namespace corvane::fuzz
