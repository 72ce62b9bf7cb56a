/*
 * Helpers for folders, paths and padded images. File system errors are mostly swallowed through
 * error codes, so a listing may come back short and a clearing may leave entries behind without
 * notice. Both the file list and the suffix search go through one recursive walk.
 */
#include "util_up/file_helpers.h"

#include <fmt/format.h>

#include "platform/paths.h"

#include <algorithm>
#include <system_error>

namespace corvane {
namespace fs = std::filesystem;

namespace {
constexpr std::size_t sector_bytes = 4096;

// Appends a folder's own files before those of its subfolders. Symbolic links are neither listed
// nor followed, which also rules out endless loops.
void walk(const fs::path& dir, std::vector<fs::path>& files) {
    std::error_code ec;
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const auto status = it->symlink_status(type_ec);
        if (type_ec) continue;
        if (fs::is_regular_file(status))
            files.push_back(it->path());
        else if (fs::is_directory(status))
            folders.push_back(it->path());
    }
    for (const auto& folder : folders) walk(folder, files);
}
}  // namespace

std::optional<fs::path> create_temp_directory(std::string_view name) {
    // Inside the user's private folder: a fixed name straight in the shared
    // temporary directory could be taken over by another user beforehand.
    const auto base = platform::user_temp_dir();
    if (!base) return std::nullopt;
    std::error_code ec;
    const fs::path dir = *base / fs::path(std::string(name));
    fs::remove_all(dir, ec);
    // create_directories also returns false when the folder already exists, so only a path that is
    // still no directory counts as failure.
    if (!fs::create_directories(dir, ec) && !fs::is_directory(dir)) return std::nullopt;
    return dir;
}

void clear_directory(const fs::path& path) {
    std::error_code ec;
    // Entries are collected first, because removing them during the iteration could upset the
    // iterator.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const auto& entry : entries) {
        std::error_code remove_ec;
        fs::remove_all(entry, remove_ec);  // remove_all does not follow links
    }
}

std::vector<fs::path> get_file_list(const fs::path& dir) {
    std::vector<fs::path> files;
    walk(dir, files);
    return files;
}

std::optional<fs::path> find_first_file_with_suffix(const fs::path& dir, std::string_view suffix) {
    for (const auto& file : get_file_list(dir))
        if (file.filename().string().ends_with(suffix)) return file;
    return std::nullopt;
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // equivalent recognises one file under two names but needs existing files; otherwise the
    // normalised paths are compared.
    if (fs::equivalent(a, b, ec)) return true;
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

bool lies_below(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    const fs::path relative = fs::weakly_canonical(inner, ec).lexically_relative(fs::weakly_canonical(outer, ec));
    // For outer /a/b, inner /a/b/c gives "c" and passes, /a/x gives "../x" and fails. Equal paths
    // give "." and pass.
    return !relative.empty() && *relative.begin() != "..";
}

std::string format_hex(std::uint64_t number) {
    const std::string digits = fmt::format("{:08X}", number);
    // 0x12345678 becomes 1234_5678; digits beyond eight lengthen the second part.
    return digits.substr(0, 4) + "_" + digits.substr(4);
}

std::size_t aligned_cap_size(std::size_t size, std::size_t cap) {
    // A cap only enlarges: size 5000 with cap 4096 stays 5000. Without a cap, 4097 becomes 8192
    // and 0 stays 0.
    if (cap > 0) return std::max(size, cap);
    return (size + sector_bytes - 1) / sector_bytes * sector_bytes;
}

bytes align_4KB_bin(bytes data) { return align_cap_bin(std::move(data), 0); }

bytes align_cap_bin(bytes data, std::size_t cap) {
    data.resize(aligned_cap_size(data.size(), cap), 0);
    return data;
}

}  // namespace corvane
