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

enum class tar_entry_kind { regular, directory, symlink, other };

struct tar_entry_info {
    std::string name;
    tar_entry_kind kind = tar_entry_kind::other;
};

// Names and kinds of all members (links and folders included) in archive order,
// without their data; null when the archive cannot be opened or read.
std::optional<std::vector<tar_entry_info>> list_tar_entries(byte_view content);

// A pax tar archive holding `members` as regular files (mode 0644); null when
// the archive writer fails.
std::optional<bytes> write_pax_tar(const std::vector<tar_member>& members);

}  // namespace corvane
