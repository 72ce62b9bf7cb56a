#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <cstdlib>
#include <system_error>

namespace corvane::platform {
namespace fs = std::filesystem;

fs::path program_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Reusing the error code picks the overload that reports failure instead of throwing.
    if (ec) return fs::current_path(ec);
    return exe.parent_path();
}

static bool writable(const fs::path& dir) { return ::access(dir.c_str(), W_OK) == 0; }

fs::path data_dir(const fs::path& program_folder) {
    fs::path dir;
    if (const char* home = std::getenv("CORVANE_HOME"); home && *home) {
        dir = home;
    } else if (!program_folder.empty() && writable(program_folder)) {
        dir = program_folder;
    } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        dir = fs::path(xdg) / "corvane";
    } else if (const char* user_home = std::getenv("HOME"); user_home && *user_home) {
        dir = fs::path(user_home) / ".local/share/corvane";
    } else {
        dir = fs::temp_directory_path() / "corvane";
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

std::optional<fs::path> user_temp_dir() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    const uid_t user = ::getuid();
    const fs::path dir = base / ("corvane-" + std::to_string(user));
    // Creating first and accepting EEXIST leaves no gap between a check and the creation; the
    // tests below then judge whatever holds the name.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat info {};
    // lstat describes a link itself, so a link to a folder fails S_ISDIR.
    if (::lstat(dir.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISDIR(info.st_mode) || info.st_uid != user) return std::nullopt;
    // Group and other bits are dropped from an existing folder: 0755 & 077 is 055, so the mode is
    // reset to 0700.
    if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
    return dir;
}

fs::path user_cache_dir() {
    // XDG: a relative value is invalid and is ignored.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return fs::path(xdg);
    if (const char* user_home = std::getenv("HOME"); user_home && *user_home == '/')
        return fs::path(user_home) / ".cache";
    // getpwuid_r: the update worker asks from its own thread.
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // A user without an entry gives 0 with `found` null. The strings point into `buffer`, so the
    // path is built before returning.
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found &&
        found->pw_dir && *found->pw_dir == '/')
        return fs::path(found->pw_dir) / ".cache";
    return {};
}

}  // namespace corvane::platform
