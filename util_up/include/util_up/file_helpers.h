#pragma once
// File and folder helpers of the firmware modifier: the working directory, the
// walk that lists a folder's files, hex display and sector alignment.
// (Reading a whole file is `get_file_data` of the runtime utilities.)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/bytes.h"

namespace corvane {

// The folder `name` in the user's private temporary folder (user_temp_dir of
// the platform seam), deleted with all its contents when it exists and created
// afresh. Null when it cannot be created.
std::optional<std::filesystem::path> create_temp_directory(std::string_view name);

// Deletes everything inside `path` and keeps `path` itself; entries that cannot
// be deleted are skipped. Links are removed, never followed.
void clear_directory(const std::filesystem::path& path);

// The full paths of all regular files below `dir`, in walk order: a folder's
// files (in the order the file system lists them) before the files of its
// sub-folders, which are visited in listing order. Symbolic links, to files or
// folders, are neither listed nor followed; unreadable folders are skipped.
std::vector<std::filesystem::path> get_file_list(const std::filesystem::path& dir);

// The first file of get_file_list(dir) whose name ends with `suffix`.
std::optional<std::filesystem::path> find_first_file_with_suffix(const std::filesystem::path& dir,
                                                                 std::string_view suffix);

// True when `a` and `b` name the same file, existing or not (links and "."
// steps resolved): an output written to `b` would replace `a`.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `inner` lies below (or is) the folder `outer` (links and ".." resolved).
bool lies_below(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Eight (or more) upper-case hex digits with "_" after the fourth: 4096 -> "0000_1000".
std::string format_hex(std::uint64_t number);

// `data` padded with zero bytes to the next multiple of 4096 (unchanged when it is one).
bytes align_4KB_bin(bytes data);

// For `cap` > 0: `data` padded with zero bytes to `cap` bytes, never cut.
// For `cap` = 0: align_4KB_bin(data).
bytes align_cap_bin(bytes data, std::size_t cap);

// Size after align_cap_bin without building the bytes.
std::size_t aligned_cap_size(std::size_t size, std::size_t cap);

}  // namespace corvane
