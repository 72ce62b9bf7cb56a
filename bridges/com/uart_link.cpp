/*
 * Moves raw bytes over a serial port within deadlines. Opening locks the device, sets the line up
 * and drops stale bytes, and only then stores the descriptor, so the other methods refuse to work
 * until the line is ready. Reads and writes never block in themselves; they wait in poll, and each
 * retry counts down to the same fixed deadline. The class has no lock of its own, so calls on one
 * object must not overlap.
 */
#include "uart_link.h"

// termios2 (any bit rate) comes from the kernel headers; glibc's <termios.h>
// must stay out of this file because it defines a different struct termios.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace corvane::com {
namespace {

// With 4.2 ms left the cast gives 4 and the result is 5. Well past the deadline it is 0, which
// makes poll check once without waiting; a negative value would make it wait forever. The upper
// limit keeps the value within an int.
int remaining_ms(uart_link::clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - uart_link::clock::now());
    // Rounded up, so a wait never ends before its deadline.
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 0, 1 << 30));
}

bool configure(int fd, std::uint32_t bit_rate) {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return false;
    // With these flags at 0 the terminal layer neither translates, echoes nor interprets bytes, so
    // binary data containing 0x03 or 0x0D passes unchanged.
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    // BOTHER makes the kernel take the rate from the speed fields instead of a fixed table. CLOCAL
    // ignores the modem control lines.
    tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER;
    tio.c_ispeed = tio.c_ospeed = bit_rate;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    return ::ioctl(fd, TCSETS2, &tio) == 0;
}

}  // namespace

std::string uart_link::open(const std::string& device, std::uint32_t bit_rate) {
    close();
    if (bit_rate == 0) return "bit rate must be positive";
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "cannot open " + device + ": " + std::strerror(errno);
    // The lock lasts until the descriptor is closed, and LOCK_NB makes a second user fail at once
    // instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return device + " is busy";
    }
    if (!configure(fd, bit_rate)) {
        // The text is built before the close, which could overwrite errno.
        const std::string error = device + " is not a serial port: " + std::strerror(errno);
        ::close(fd);
        return error;
    }
    ::ioctl(fd, TCFLSH, TCIOFLUSH);
    fd_ = fd;
    bit_rate_ = bit_rate;
    return {};
}

void uart_link::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool uart_link::set_bit_rate(std::uint32_t bit_rate) {
    if (fd_ < 0 || bit_rate == 0) return false;
    // TCSBRK with a non-zero argument is tcdrain: the bytes already written
    // leave at the old rate.
    ::ioctl(fd_, TCSBRK, 1);
    // On failure the port stays open and bit_rate_ keeps the old value.
    if (!configure(fd_, bit_rate)) return false;
    bit_rate_ = bit_rate;
    return true;
}

// True means the kernel has taken all the bytes, not that they have left the port. The deadline
// counts only when the line has no room, so bytes accepted at once succeed even after it.
bool uart_link::write_all(std::span<const std::uint8_t> bytes, clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (fd_ < 0) return false;
        const ssize_t sent = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN) return false;
        pollfd out{fd_, POLLOUT, 0};
        const int ready = ::poll(&out, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (out.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    }
    return true;
}

uart_link::read_outcome uart_link::read_some(std::vector<std::uint8_t>& out, clock::time_point deadline) {
    while (fd_ >= 0) {
        pollfd in{fd_, POLLIN, 0};
        const int ready = ::poll(&in, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return read_outcome::failed;
        if (ready == 0) return read_outcome::timeout;
        if (!(in.revents & POLLIN)) return read_outcome::failed;  // hung up: the port is gone
        std::array<std::uint8_t, 8192> buffer;
        const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        if (got > 0) {
            out.insert(out.end(), buffer.begin(), buffer.begin() + got);
            return read_outcome::data;
        }
        // Poll can report input that is then not there to read; the loop waits again for the time
        // left.
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return read_outcome::failed;
    }
    return read_outcome::failed;
}

void uart_link::discard_input() {
    if (fd_ >= 0) ::ioctl(fd_, TCFLSH, TCIFLUSH);
}

}  // namespace corvane::com
