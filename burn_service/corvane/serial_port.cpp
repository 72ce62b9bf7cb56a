#include "corvane/serial_port.h"

// termios2 comes from the kernel headers; glibc's <termios.h> must stay out
// of this file because it defines a different struct termios.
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

namespace corvane {

namespace {

using clock = std::chrono::steady_clock;

// Largest piece taken from the driver in one read call.
constexpr std::size_t read_chunk = 4096;
// read_available hands out at most this much at once.
constexpr std::size_t max_available = 64 * 1024;

std::string system_error_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

int remaining_ms(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

bool apply_parity(termios2& tio, char parity) {
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
    switch (parity) {
        case 'N': return true;
        case 'E': tio.c_cflag |= PARENB; return true;
        case 'O': tio.c_cflag |= PARENB | PARODD; return true;
        case 'M': tio.c_cflag |= PARENB | PARODD | CMSPAR; return true;
        case 'S': tio.c_cflag |= PARENB | CMSPAR; return true;
        default: return false;
    }
}

}  // namespace

serial_status configure_serial(int fd, const serial_settings& settings) {
    if (settings.bit_rate == 0) return {"bit rate must be positive"};
    if (settings.stop_bits != 1 && settings.stop_bits != 2) {
        return {"unsupported stop bits: " + std::to_string(settings.stop_bits)};
    }
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return {system_error_text("not a serial port")};

    // Raw bytes both ways: no line editing, echo, signals, flow control or
    // newline translation.
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
    if (!apply_parity(tio, settings.parity)) {
        return {std::string("unsupported parity: ") + settings.parity};
    }
    // BOTHER takes the rate from c_ospeed as a plain number; input speed bits
    // left at zero mean "same as output".
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER;
    tio.c_ospeed = settings.bit_rate;
    tio.c_ispeed = settings.bit_rate;
    // Reads never block in the driver; waiting is done with poll.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::ioctl(fd, TCSETS2, &tio) != 0) return {system_error_text("cannot apply port settings")};
    return {};
}

serial_port::~serial_port() { close(); }

serial_status serial_port::open(const std::string& device, const serial_settings& settings) {
    if (is_open()) return {"port already open"};
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {system_error_text("cannot open " + device)};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        serial_status status{errno == EWOULDBLOCK ? device + " is busy"
                                                  : system_error_text("cannot lock " + device)};
        ::close(fd);
        return status;
    }
    if (auto status = configure_serial(fd, settings); !status.ok()) {
        ::close(fd);
        return {device + ": " + status.error};
    }
    // Whatever the device sent before we opened is stale.
    ::ioctl(fd, TCFLSH, TCIFLUSH);
    pending_.clear();
    std::lock_guard lock(write_mutex_);
    bit_rate_ = settings.bit_rate;
    fd_ = fd;
    return {};
}

void serial_port::close() {
    std::lock_guard lock(write_mutex_);
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);  // also drops the flock
    pending_.clear();
}

bool serial_port::is_open() const { return fd_ >= 0; }

bool serial_port::fill(clock::time_point deadline, std::string& error) {
    int fd = fd_;
    if (fd < 0) {
        error = "port not open";
        return false;
    }
    while (true) {
        pollfd pfd{fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, remaining_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = system_error_text("poll failed");
            return false;
        }
        if (ready == 0) return true;  // time-out, nothing new
        if (pfd.revents & POLLIN) {
            std::array<std::uint8_t, read_chunk> buffer;
            ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got > 0) {
                pending_.insert(pending_.end(), buffer.begin(), buffer.begin() + got);
                return true;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // Readable but nothing to read is how a hung-up terminal looks.
            error = got == 0 ? "port hung up" : system_error_text("read failed");
            return false;
        }
        error = (pfd.revents & POLLNVAL) ? "port not open" : "port hung up";
        return false;
    }
}

serial_read serial_port::take(std::size_t count, std::string error) {
    count = std::min(count, pending_.size());
    serial_read result{{pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count)},
                       std::move(error)};
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    return result;
}

serial_read serial_port::read(std::size_t count, duration timeout) {
    auto deadline = clock::now() + timeout;
    std::string error;
    while (pending_.size() < count) {
        if (!fill(deadline, error)) return take(count, std::move(error));
        if (clock::now() >= deadline) break;
    }
    return take(count);
}

serial_read serial_port::read_available(duration timeout) {
    std::string error;
    if (pending_.empty() && !fill(clock::now() + timeout, error)) return take(0, std::move(error));
    // Then everything else that is already there, without waiting.
    while (pending_.size() < max_available) {
        std::size_t before = pending_.size();
        if (!fill(clock::now(), error)) return take(max_available, std::move(error));
        if (pending_.size() == before) break;
    }
    return take(max_available);
}

serial_read serial_port::read_line(duration timeout) {
    auto deadline = clock::now() + timeout;
    std::size_t searched = 0;
    std::string error;
    bool last_round = false;
    while (true) {
        auto newline = std::find(pending_.begin() + static_cast<std::ptrdiff_t>(searched),
                                 pending_.end(), std::uint8_t{'\n'});
        if (newline != pending_.end()) {
            return take(static_cast<std::size_t>(newline - pending_.begin()) + 1);
        }
        if (last_round) break;
        searched = pending_.size();
        if (!fill(deadline, error)) return take(pending_.size(), std::move(error));
        last_round = clock::now() >= deadline;
    }
    return take(pending_.size());
}

std::size_t serial_port::bytes_waiting() {
    int fd = fd_;
    int queued = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
    return pending_.size() + static_cast<std::size_t>(queued);
}

serial_status serial_port::write(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(write_mutex_);
    int fd = fd_;
    if (fd < 0) return {"port not open"};
    // Ten bit times per byte (start, 8 data, stop), twice over, plus a second
    // for the driver: a port that cannot drain that fast is stuck.
    auto budget = std::chrono::milliseconds(1000) +
                  std::chrono::milliseconds(bytes.size() * 20000 / std::max<std::uint32_t>(bit_rate_, 1));
    auto deadline = clock::now() + budget;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN) return {system_error_text("write failed")};
        pollfd pfd{fd, POLLOUT, 0};
        int ready = ::poll(&pfd, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return {system_error_text("poll failed")};
        if (ready == 0) return {"write timed out"};
        if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) return {"port hung up"};
    }
    return {};
}

void serial_port::discard_buffers() {
    pending_.clear();
    int fd = fd_;
    if (fd >= 0) ::ioctl(fd, TCFLSH, TCIOFLUSH);
}

}  // namespace corvane
