#pragma once
// Reading inputs and replacing files safely: inputs are read only when they are
// regular files (a FIFO or a device never blocks a reader or streams without
// end), and a file is replaced by a uniquely named temporary file created
// beside it and renamed over it, never written through a link.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The whole content of the regular file at `path` (a link to one is followed).
// Null, with the reason in `why`, when the file is missing or unreadable, is
// not a regular file (it is then not opened for reading at all), or holds more
// than `limit` bytes.
std::optional<std::vector<unsigned char>> read_regular_file(
    const std::filesystem::path& path, std::string* why = nullptr,
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// Replaces `target` with `data`: writes a temporary file with a unique name,
// created exclusively in the target's folder, flushes it to disk and renames it
// over the target, so a crash, a full disk or a second writer never leaves a
// truncated file, and nothing is ever written through a link. The target must
// be missing or a regular file: a link, a folder, a device or a FIFO is refused.
// A replaced file keeps its permission bits. False (with the reason in `why`)
// on failure; the target is then untouched.
//
// `flush` false leaves the flush to disk to the system (as tar does when it
// unpacks): for writing many files at once, where a flush of each file and its
// folder would cost more than the writing itself.
bool write_file_atomically(const std::filesystem::path& target, std::string_view data,
                           std::string* why = nullptr, bool flush = true);

}  // namespace corvane
