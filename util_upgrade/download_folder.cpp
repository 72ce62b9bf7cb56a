/*
 * Prepares a private folder for one download and hands out files inside it. make_afresh deletes
 * what was there, builds the parents, creates and opens the folder, and stores the descriptor only
 * once its owner and mode have been checked. create_file and remove_file then work relative to
 * that descriptor, not the path. The object owns the descriptor, -1 meaning none, and closes it
 * when destroyed or overwritten by a move.
 */
#include "util_upgrade/download_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/paths.h"

namespace corvane {
namespace fs = std::filesystem;

fs::path upgrade_download_dir() {
    const fs::path cache = platform::user_cache_dir();
    if (cache.empty()) return {};
    return cache / "corvane_upgrade";
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
download_folder::download_folder(download_folder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

download_folder& download_folder::operator=(download_folder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

download_folder::~download_folder() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// mkdir -p with mode 0700 for every folder it creates.
bool make_parents(const fs::path& dir, std::string& error) {
    if (dir.empty() || fs::is_directory(dir)) return true;
    if (!make_parents(dir.parent_path(), error)) return false;
    // EEXIST is accepted because another process may have made the same parent since the test
    // above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

download_folder download_folder::make_afresh(const fs::path& path, std::string& error) {
    download_folder folder;
    if (path.empty() || !path.is_absolute()) {
        error = "no download folder (the user has no home folder)";
        return folder;
    }
    std::error_code ec;
    fs::remove_all(path, ec);  // removes a link itself, never what it points to
    if (ec) {
        error = "cannot empty " + path.string() + ": " + ec.message();
        return folder;
    }
    if (!make_parents(path.parent_path(), error)) return folder;
    // EEXIST here means something appeared between the removal and now: refused.
    if (::mkdir(path.c_str(), 0700) != 0) {
        error = "cannot create " + path.string() + ": " + std::strerror(errno);
        return folder;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path.string() + ": " + std::strerror(errno);
        return folder;
    }
    struct stat st {};
    ::fchmod(fd, 0700);  // the umask may have taken the owner's own rights
    // Examines the opened folder, not the path: mode 0700 & 077 gives 0 and passes, while 0750
    // leaves 050 and is refused.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        error = path.string() + " is not the user's private folder";
        return folder;
    }
    // Set only after the checks, so each earlier return gives an object whose open() is false.
    folder.fd_ = fd;
    folder.path_ = path;
    return folder;
}

int download_folder::create_file(const char* name, unsigned mode) const {
    // The umask can still clear bits of the requested mode.
    return ::openat(fd_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

bool download_folder::remove_file(const char* name) const {
    return ::unlinkat(fd_, name, 0) == 0 || errno == ENOENT;
}

}  // namespace corvane
