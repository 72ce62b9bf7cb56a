/*
 * Points the standard output descriptor at /dev/null on construction and back at a saved duplicate
 * on destruction.
 */
#include "quiet_stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace corvane::cli {

quiet_stdout::quiet_stdout() {
    // Text buffered earlier must leave before the switch, or it would go to /dev/null too.
    std::fflush(stdout);
    saved_fd_ = ::dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (saved_fd_ < 0 || null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) {
        // Without a saved descriptor the library's lines simply stay visible.
        if (null_fd >= 0) ::close(null_fd);
        if (saved_fd_ >= 0) ::close(saved_fd_);
        saved_fd_ = -1;
        return;
    }
    ::close(null_fd);
}

quiet_stdout::~quiet_stdout() {
    if (saved_fd_ < 0) return;
    // Flushed while still redirected, so the library's buffered lines vanish instead of appearing
    // after the restore.
    std::fflush(stdout);
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
}

}  // namespace corvane::cli
