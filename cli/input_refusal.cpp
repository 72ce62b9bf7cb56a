/*
 * Gives the reason for a refusal as text and leaves the printing to the caller. up_file_refusal
 * runs the type check first, then reads just enough of the file for up_content_refusal, so a
 * folder is never reported as a bad header.
 */
#include "input_refusal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "image/up_file.h"

namespace corvane::cli {

std::optional<std::string> input_file_refusal(const std::string& path) {
    struct stat status {};
    // stat follows links: a link to a regular file passes, a dangling one is "no such file".
    if (::stat(path.c_str(), &status) != 0)
        return errno == ENOENT ? "no such file" : std::strerror(errno);
    if (S_ISDIR(status.st_mode)) return "is a folder";
    if (!S_ISREG(status.st_mode)) return "not a regular file";
    return std::nullopt;
}

std::optional<std::string> up_content_refusal(byte_view start) {
    if (start.size() < up_file_min_size) return "not an up file (shorter than an up file can be)";
    // first() needs that many bytes, so the size check must come before it.
    if (!is_up_file(start.first(up_file_min_size))) return "not an up file (bad header)";
    return std::nullopt;
}

std::optional<std::string> up_file_refusal(const std::string& path) {
    if (auto why = input_file_refusal(path)) return why;
    // Opened without blocking and checked again once open: a FIFO put in the
    // file's place after the check never stops the command.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return "not a regular file";
    }
    bytes start(up_file_min_size);
    std::size_t got = 0;
    // One read may bring less than asked for.
    while (got < start.size()) {
        const ssize_t n = ::read(fd, start.data() + got, start.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Without this cut, a short file's zero padding would pass the size check.
    start.resize(got);
    return up_content_refusal(start);
}

}  // namespace corvane::cli
