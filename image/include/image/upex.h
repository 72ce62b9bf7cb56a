#pragma once
// Upex packages: tar archives (plain, gzip, bzip2 or xz) holding "restore.up"
// and files for the device's file storage.

#include <optional>
#include <string>
#include <vector>

#include "image/bytes.h"

namespace corvane {

inline constexpr const char* upex_main_member = "restore.up";

// True when `content` opens as a tar archive, plain or compressed with gzip,
// bzip2 or xz. Opening is enough: no member is read, so any tar counts.
bool is_upex_file(byte_view content);

struct tar_member {
    std::string name;
    bytes data;
};

// The regular-file members of a tar archive in archive order; null when the
// archive cannot be opened or a member cannot be read.
std::optional<std::vector<tar_member>> read_tar_members(byte_view content);

// A pax tar archive holding `members` as regular files (mode 0644); null when
// the archive writer fails.
std::optional<bytes> write_pax_tar(const std::vector<tar_member>& members);

}  // namespace corvane
