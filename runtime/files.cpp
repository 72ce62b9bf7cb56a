#include "runtime/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace corvane {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

bool fail(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return false;
}

// Closes a descriptor when it goes out of scope.
class fd_guard {
public:
    explicit fd_guard(int fd = -1) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) ::close(fd_);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    int get() const { return fd_; }
    // Closes now and reports whether closing succeeded (a late write error shows here).
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Twelve hex digits that no other writer of this or another process picks at
// the same moment (and if one did, exclusive creation would catch it).
std::string unique_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        value = static_cast<std::uint64_t>(
                    std::chrono::steady_clock::now().time_since_epoch().count()) ^
                (static_cast<std::uint64_t>(::getpid()) << 40);
    }
    value ^= counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 12; ++i) out.push_back(digits[(value >> (i * 4)) & 15]);
    return out;
}

}  // namespace

std::optional<std::vector<unsigned char>> read_regular_file(const std::filesystem::path& path,
                                                            std::string* why,
                                                            std::uint64_t limit) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        fail(why, errno_text(errno));
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        fail(why, std::string("it is ") + kind_of(info.st_mode));
        return std::nullopt;
    }
    // Non-blocking, so that a file swapped for a FIFO after the check above
    // cannot block the open; the descriptor is checked again below.
    fd_guard fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        fail(why, errno_text(errno));
        return std::nullopt;
    }
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        fail(why, "it is not a regular file");
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        fail(why, "it is larger than " + std::to_string(limit) + " bytes");
        return std::nullopt;
    }
    std::vector<unsigned char> data;
    data.reserve(static_cast<std::size_t>(info.st_size));
    // Read to the end: a file that grows meanwhile is read as it is now, up to the limit.
    unsigned char chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            fail(why, errno_text(errno));
            return std::nullopt;
        }
        if (got == 0) break;
        if (data.size() + static_cast<std::size_t>(got) > limit) {
            fail(why, "it is larger than " + std::to_string(limit) + " bytes");
            return std::nullopt;
        }
        data.insert(data.end(), chunk, chunk + got);
    }
    return data;
}

bool write_file_atomically(const std::filesystem::path& target, std::string_view data,
                           std::string* why, bool flush) {
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..")
        return fail(why, "\"" + target.string() + "\" does not name a file");
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    // Everything below happens relative to the folder's descriptor, so the
    // temporary file, the check and the rename all concern the same folder.
    fd_guard dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail(why, folder.string() + ": " + errno_text(errno));

    struct stat existing {};
    bool replaces = false;
    if (::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(existing.st_mode))
            return fail(why, target.string() + " is " + kind_of(existing.st_mode) +
                                 "; only regular files are replaced");
        replaces = true;
    } else if (errno != ENOENT) {
        return fail(why, errno_text(errno));
    }

    // ".NAME.<12 hex>.tmp", with NAME cut so the whole stays within NAME_MAX.
    const std::string stem = "." + name.substr(0, 200) + ".";
    std::string temp;
    int created = -1;
    for (int attempt = 0; attempt < 100 && created < 0; ++attempt) {
        temp = stem + unique_suffix() + ".tmp";
        // O_EXCL: never an existing file, never through a link planted under this name.
        created = ::openat(dir.get(), temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (created < 0 && errno != EEXIST) return fail(why, errno_text(errno));
    }
    if (created < 0) return fail(why, "no unique temporary name was free");
    fd_guard file(created);

    const auto discard = [&](int error) {
        file.close();
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return fail(why, errno_text(error));
    };
    if (replaces && ::fchmod(file.get(), existing.st_mode & 0777) != 0) return discard(errno);
    const char* at = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(file.get(), at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return discard(written < 0 ? errno : ENOSPC);
        at += written;
        left -= static_cast<std::size_t>(written);
    }
    if (flush && ::fsync(file.get()) != 0) return discard(errno);
    if (!file.close()) {
        const int error = errno;
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return fail(why, errno_text(error));
    }
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return fail(why, errno_text(error));
    }
    // The rename itself reaches the disk with the folder.
    if (flush) ::fsync(dir.get());
    return true;
}

}  // namespace corvane
