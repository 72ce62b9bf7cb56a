#include "runtime/service_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane {

static constexpr const char* lock_file_name = "burn_service.lock";

// The process id the holder wrote into the lock file, or "" when unknown.
static std::string holder_of(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return "";
    std::string pid(text, static_cast<std::size_t>(got));
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid.find_first_not_of("0123456789") == std::string::npos ? pid : "";
}

std::filesystem::path service_lock::path_in(const std::filesystem::path& data_dir) {
    return data_dir / lock_file_name;
}

std::optional<service_lock> service_lock::take(const std::filesystem::path& data_dir,
                                               std::string* why) {
    const auto path = path_in(data_dir);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (why) *why = "cannot open " + path.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (why) {
            if (error == EWOULDBLOCK) {
                const std::string pid = holder_of(fd);
                *why = "another burn service" + (pid.empty() ? "" : " (process " + pid + ")") +
                       " is using the data directory " + data_dir.string() +
                       "; only one may run there at a time";
            } else {
                *why = "cannot lock " + path.string() + ": " + std::strerror(error);
            }
        }
        ::close(fd);
        return std::nullopt;
    }
    // Who holds it, for the message a refused service shows.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    return service_lock(fd);
}

// The -1 left behind keeps the moved-from object from closing the descriptor too.
service_lock::service_lock(service_lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

service_lock& service_lock::operator=(service_lock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

service_lock::~service_lock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvane
