#include "util_up/upex_file.h"

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "image/upex.h"
#include "runtime/utility.h"
#include "util_up/file_helpers.h"

namespace corvane {
namespace fs = std::filesystem;

namespace {

bool fail(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return false;
}

// The member name (normal, see normal_member_name) as a relative path; null
// when it is empty, absolute or steps up with "..".
std::optional<fs::path> contained_path(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path out;
    std::size_t at = 0;
    while (at <= name.size()) {
        const std::size_t slash = std::min(name.find('/', at), name.size());
        const std::string_view component = name.substr(at, slash - at);
        if (component == "..") return std::nullopt;
        if (!component.empty() && component != ".") out /= fs::path(std::string(component));
        at = slash + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// True when no folder between `dir` and `relative`'s last component, and not
// that component itself, is an existing link (writing through it could leave `dir`).
bool free_of_links(const fs::path& dir, const fs::path& relative) {
    fs::path at = dir;
    for (const auto& component : relative) {
        at /= component;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(at, ec))) return false;
    }
    return true;
}

// `name` as a path below `dir`, or null after a console line when it would land outside.
std::optional<fs::path> target_below(const fs::path& dir, const std::string& name) {
    const auto relative = contained_path(name);
    if (relative && free_of_links(dir, *relative)) return dir / *relative;
    console_line("package member \"" + name + "\" is not written: it would land outside " + dir.string());
    return std::nullopt;
}

// Folders are created; links and special files are never made, so that no
// later member can be written through them.
void place_non_file(const fs::path& dir, const tar_entry_info& entry) {
    if (entry.kind == tar_entry_kind::directory) {
        if (entry.name.empty()) return;  // the package root ("./"): `dir` itself
        if (const auto target = target_below(dir, entry.name)) {
            std::error_code ec;
            fs::create_directories(*target, ec);
        }
        return;
    }
    console_line("package member \"" + entry.name + "\" is not written: it is a link or a special file");
}

bool write_member(const fs::path& dir, const tar_member& member, std::string* why) {
    const auto target_path = target_below(dir, member.name);
    if (!target_path) return true;
    const fs::path& target = *target_path;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    std::string reason;
    // Not flushed file by file: a package of many small members would spend
    // its time waiting for the disk (tar leaves the flush to the system too).
    if (!write_file_atomically(
            target, std::string_view(reinterpret_cast<const char*>(member.data.data()), member.data.size()),
            &reason, false))
        return fail(why, "cannot write " + target.string() + ": " + reason);
    return true;
}

}  // namespace

bool upex_file::extract(const fs::path& dir, std::string* why) {
    const auto content = get_file_data(path_);
    if (!content) return fail(why, path_.string() + " cannot be read");
    if (!is_upex_file(*content)) return fail(why, path_.string() + " is not a readable tar archive");
    // A first walk reads only the headers, so that a damaged package or one
    // beyond the size caps (the burn's own) writes nothing at all.
    std::string read_error;
    if (!tar_members_within_caps(*content, &read_error)) return fail(why, path_.string() + ": " + read_error);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir)) return fail(why, "cannot create the folder " + dir.string());
    // One member in memory at a time, each written before the next is read.
    std::string write_error;
    const bool walked = walk_tar(
        *content,
        [&](const tar_entry_info& entry, std::uint64_t) {
            if (entry.kind == tar_entry_kind::regular) return tar_choice::read;
            place_non_file(dir, entry);
            return tar_choice::skip;
        },
        [&](tar_member&& member) { return write_member(dir, member, &write_error); }, &read_error);
    if (!walked) {
        if (!write_error.empty()) return fail(why, write_error);
        return fail(why, path_.string() + ": " + read_error);
    }
    dir_ = dir;
    return true;
}

bool upex_file::generate(const fs::path& upex_file_path, std::string* why) const {
    if (!dir_) return fail(why, "no package was extracted");
    return pack_directory(*dir_, upex_file_path, why);
}

bool pack_directory(const fs::path& dir, const fs::path& package, std::string* why) {
    if (!fs::is_directory(dir)) return fail(why, dir.string() + " is not a folder");
    std::vector<tar_member> members;
    for (const auto& file : get_file_list(dir)) {
        std::string name = file.lexically_relative(dir).generic_string();
        // Package member names are UTF-8 (the pax format's and the device's);
        // a name that is not would reach the device as something else.
        if (!is_valid_utf8(name))
            return fail(why, "the file name \"" + escape_for_display(name) +
                                 "\" is not UTF-8; rename it to pack it");
        auto data = get_file_data(file);
        struct stat status {};
        if (!data || ::stat(file.c_str(), &status) != 0)
            return fail(why, "cannot read " + escape_for_display(file.string()));
        // Each member keeps its file's permissions and time; the owner is not
        // kept (0), as a package goes to other machines and devices.
        members.push_back({std::move(name), std::move(*data), static_cast<std::uint32_t>(status.st_mode & 0777),
                           static_cast<std::int64_t>(status.st_mtim.tv_sec)});
    }
    const auto archive = write_pax_tar(members);
    if (!archive) return fail(why, "the archive cannot be written");
    std::string reason;
    if (!write_file_atomically(package,
                               std::string_view(reinterpret_cast<const char*>(archive->data()), archive->size()),
                               &reason))
        return fail(why, "cannot write " + package.string() + ": " + reason);
    return true;
}

std::optional<bytes> dial_file::get_thumbnail_jpg() const {
    constexpr std::size_t thumbnail_record_field = 48;
    const auto content = get_file_data(path_);
    if (!content) return std::nullopt;
    const byte_view data(*content);
    if (data.size() < thumbnail_record_field + 4) return std::nullopt;
    const std::uint64_t record = read_u32(data, thumbnail_record_field);
    if (record + 2 + 8 > data.size()) return std::nullopt;
    const std::uint64_t offset = read_u32(data, record + 2);
    const std::uint64_t length = read_u32(data, record + 6);
    if (offset + length > data.size()) return std::nullopt;
    return bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                 data.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

}  // namespace corvane
