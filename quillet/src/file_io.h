#pragma once
// Whole-file reads and writes with the operating system's error code.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace corvane::dial {

struct file_bytes {
    int error = 0;      // errno when the file could not be opened
    bool complete = false;  // false after a failed or short read
    std::vector<std::uint8_t> bytes;
};

file_bytes read_whole_file(const std::filesystem::path& path);

// Creates or replaces `path` with `bytes`. Returns 0, or errno: `open_error`
// tells whether the file could not even be created.
int write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, bool& open_error);

}  // namespace corvane::dial
