#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace corvane::platform {
namespace fs = std::filesystem;

fs::path program_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec);
    return exe.parent_path();
}

static bool writable(const fs::path& dir) { return ::access(dir.c_str(), W_OK) == 0; }

fs::path data_dir() {
    fs::path dir;
    if (const char* home = std::getenv("CORVANE_HOME"); home && *home) {
        dir = home;
    } else if (fs::path prog = program_dir(); writable(prog)) {
        dir = prog;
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

}  // namespace corvane::platform
