#pragma once
// Upex packages: tar archives (plain, gzip, bzip2 or xz) holding "restore.up"
// and files for the device's file storage.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
    // Permission bits and modification time (whole seconds since 1970, as
    // the tar header holds it), as read or to be written.
    std::uint32_t mode = 0644;
    std::int64_t mtime = 0;
};

// A member name as every reader of a package sees it: "." components and
// repeated or trailing slashes dropped, so "./dial//a.dial" is "dial/a.dial"
// and "./" (the package root, as `tar -C dir .` writes it) is "". A leading
// "/" and ".." steps are kept, for the readers that refuse them to see.
std::string normal_member_name(std::string_view name);

enum class tar_entry_kind { regular, directory, symlink, other };

struct tar_entry_info {
    std::string name;
    tar_entry_kind kind = tar_entry_kind::other;
};

// A member's content is taken into memory only when asked for, and never when
// it is larger than this: a small compressed package may unpack to gigabytes.
// Images are at most 16 MiB; the files for a device's storage are far smaller.
inline constexpr std::uint64_t tar_member_limit = 256ull * 1024 * 1024;
// All members together, for readers that keep every member (a burn's file list).
inline constexpr std::uint64_t tar_members_total_limit = 1024ull * 1024 * 1024;

// What a walk does with an entry: leave its data unread, read it into memory
// and hand it over, or end the walk (successfully).
enum class tar_choice { skip, read, stop };

// Walks the entries of the tar in `content` in archive order. `choose` sees
// each entry's name (normal_member_name of the stored one) and kind (and, for a regular file, its size); for a
// regular file it chose to read, `take` gets the content and says whether to
// go on. False, with the reason in `why`, when the archive does not open, an
// entry is unreadable, a member to read is larger than `member_limit`, or
// `take` says stop.
bool walk_tar(byte_view content,
              const std::function<tar_choice(const tar_entry_info&, std::uint64_t size)>& choose,
              const std::function<bool(tar_member&&)>& take, std::string* why = nullptr,
              std::uint64_t member_limit = tar_member_limit);

// True when every regular member's size, as its header gives it, is within
// `tar_member_limit` and all together within `tar_members_total_limit`;
// false with the reason (the member named) when not, or when the archive
// cannot be read. Reads headers only. Every reader that takes members
// (a burn's file list, the modifier's extraction) checks this first.
bool tar_members_within_caps(byte_view content, std::string* why = nullptr);

// The regular-file members of a tar archive in archive order; null (reason in
// `why`) when the archive cannot be opened, a member cannot be read, or the
// members pass the size limits above (checked on the headers before anything is read).
std::optional<std::vector<tar_member>> read_tar_members(byte_view content, std::string* why = nullptr);

// Names and kinds of all members (links and folders included) in archive order,
// without their data; null when the archive cannot be opened or read.
std::optional<std::vector<tar_entry_info>> list_tar_entries(byte_view content);

// A pax tar archive holding `members` as regular files with their modes and
// times (owner 0: a package travels to other machines), names in
// UTF-8 whatever the process's locale; null when a name is not UTF-8 (or is
// beyond ASCII on a system without a UTF-8 locale) or the archive writer fails.
std::optional<bytes> write_pax_tar(const std::vector<tar_member>& members);

}  // namespace corvane
