#include "corvane/serial_port.h"

// termios2 comes from the kernel headers; glibc's <termios.h> must stay out
// of this file because it defines a different struct termios.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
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

// Sets DTR and RTS as asked. Terminals without modem lines (ptys) answer
// ENOTTY or EINVAL; they have nothing to set.
serial_status set_modem_lines(int fd, const serial_settings& settings) {
    int raise = (settings.dtr ? TIOCM_DTR : 0) | (settings.rts ? TIOCM_RTS : 0);
    int lower = (settings.dtr ? 0 : TIOCM_DTR) | (settings.rts ? 0 : TIOCM_RTS);
    if ((raise == 0 || ::ioctl(fd, TIOCMBIS, &raise) == 0) && (lower == 0 || ::ioctl(fd, TIOCMBIC, &lower) == 0)) {
        return {};
    }
    if (errno == ENOTTY || errno == EINVAL) return {};
    return {system_error_text("cannot set DTR and RTS")};
}

// Asks the driver to hand over received bytes at once instead of after its
// latency timer (16 ms by default on FTDI adapters). Drivers without the mode
// refuse it (ENOTTY on ptys, EINVAL or EPERM elsewhere); the port works
// without it, only slower to answer.
bool request_low_latency(int fd) {
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return false;
    if ((serial.flags & ASYNC_LOW_LATENCY) != 0) return true;
    serial.flags |= ASYNC_LOW_LATENCY;
    return ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

}  // namespace

bool bit_rate_usable(std::uint32_t requested, std::uint32_t actual) {
    std::uint64_t difference = requested > actual ? requested - actual : actual - requested;
    return requested != 0 && difference * 1000 <= std::uint64_t{requested} * bit_rate_tolerance_per_mille;
}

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
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
    if (settings.hang_up_on_close) tio.c_cflag |= HUPCL;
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
    // Drivers take any rate without complaint and set the nearest they can
    // make, or fall back to another one: what they set is what they report.
    termios2 applied{};
    if (::ioctl(fd, TCGETS2, &applied) != 0) return {system_error_text("cannot read port settings back")};
    if (!bit_rate_usable(settings.bit_rate, applied.c_ospeed)) {
        return {"the adapter cannot make " + std::to_string(settings.bit_rate) + " bit/s (it set " +
                std::to_string(applied.c_ospeed) + ")"};
    }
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
    // The lock binds only programs that take it; exclusive mode makes every
    // further open fail with EBUSY (for all but CAP_SYS_ADMIN).
    if (::ioctl(fd, TIOCEXCL) != 0) {
        serial_status status{system_error_text(device + ": cannot take the port exclusively")};
        ::close(fd);
        return status;
    }
    serial_status status = configure_serial(fd, settings);
    if (status.ok()) status = set_modem_lines(fd, settings);
    if (!status.ok()) {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return {device + ": " + status.error};
    }
    bool low_latency = request_low_latency(fd);
    // Whatever the device sent before we opened is stale.
    ::ioctl(fd, TCFLSH, TCIFLUSH);
    pending_.clear();
    after_cr_ = false;
    std::lock_guard lock(write_mutex_);
    bit_rate_ = settings.bit_rate;
    low_latency_ = low_latency;
    fd_ = fd;
    return {};
}

void serial_port::close() {
    std::lock_guard lock(write_mutex_);
    int fd = fd_.exchange(-1);
    if (fd >= 0) {
        // Exclusive mode belongs to the terminal, not to this descriptor:
        // leave it so the next program can open the port.
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);  // also drops the flock
    }
    low_latency_ = false;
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
        // The LF of a CR LF whose CR ended the line before belongs to that line.
        if (after_cr_ && !pending_.empty()) {
            after_cr_ = false;
            if (pending_.front() == '\n') pending_.erase(pending_.begin());
        }
        const auto end = std::find_if(pending_.begin() + static_cast<std::ptrdiff_t>(searched),
                                      pending_.end(), [](std::uint8_t c) { return c == '\n' || c == '\r'; });
        if (end != pending_.end()) {
            after_cr_ = *end == '\r';
            return take(static_cast<std::size_t>(end - pending_.begin()) + 1);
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
    after_cr_ = false;
    int fd = fd_;
    if (fd >= 0) ::ioctl(fd, TCFLSH, TCIOFLUSH);
}

}  // namespace corvane
