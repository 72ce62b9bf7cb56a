#include "gadget/fixture_gadgets.h"

// termios2 (any bit rate) comes from the kernel headers; glibc's <termios.h>
// must stay out of this file because it defines a different struct termios.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/usb/functionfs.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

namespace corvane::sim {
namespace {

constexpr std::uint16_t ftdi_vendor = 0x0403;
constexpr std::uint16_t ft4232h_product = 0x6011;
constexpr std::uint16_t ft4232h_release = 0x0800;
constexpr std::size_t quad_ports = 4;
// Every bulk-in packet starts with the modem status (low nibble 1) and the
// line status (transmitter empty); packets stay shorter than the endpoint's
// 512 bytes so that each one ends the host's transfer at once.
constexpr std::array<std::uint8_t, 2> status_bytes{0x01, 0x60};
constexpr std::size_t packet_data = 509;

// The chip's vendor requests.
enum : std::uint8_t {
    ftdi_set_baud_rate = 0x03,
    ftdi_get_modem_status = 0x05,
    ftdi_set_latency_timer = 0x09,
    ftdi_get_latency_timer = 0x0A,
    ftdi_read_pins = 0x0C,
    ftdi_read_eeprom = 0x90,
};

// Raw mode at `rate` on a tty (the far end of a slot's line, or the
// gadget side of the ACM port).
bool set_line(int fd, std::uint32_t rate) {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return false;
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CBAUD | (CBAUD << IBSHIFT) | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER;
    if (rate != 0) tio.c_ispeed = tio.c_ospeed = rate;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return ::ioctl(fd, TCSETS2, &tio) == 0;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EAGAIN) {
            pollfd out{fd, POLLOUT, 0};
            ::poll(&out, 1, 100);
            continue;
        }
        if (put <= 0) return false;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// The state the control requests set, shared with the port loops.
struct quad_state {
    std::array<int, quad_ports> lines{-1, -1, -1, -1};
    std::array<std::uint8_t, quad_ports> latency{16, 16, 16, 16};
    std::mutex mutex;
    std::function<void()> on_line_gone;
    std::once_flag gone;

    ~quad_state() {
        for (const int fd : lines)
            if (fd >= 0) ::close(fd);
    }
    void line_gone() {
        std::call_once(gone, [this] {
            if (on_line_gone) on_line_gone();
        });
    }
};

// The host's bytes to the line.
void carry_out(quad_state& state, std::size_t port, const ffs_endpoints& files, const std::atomic<bool>& stopping) {
    const int out = files.endpoints.at(2 * port + 1);
    std::vector<std::uint8_t> buffer(4096);
    while (!stopping) {
        const ssize_t got = ::read(out, buffer.data(), buffer.size());
        if (got <= 0) {
            if (got < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (state.lines[port] >= 0) write_all(state.lines[port], buffer.data(), static_cast<std::size_t>(got));
    }
}

// The line's bytes to the host, behind the status bytes.
void carry_in(quad_state& state, std::size_t port, const ffs_endpoints& files, const std::atomic<bool>& stopping) {
    const int in = files.endpoints.at(2 * port);
    const int line = state.lines[port];
    std::array<std::uint8_t, status_bytes.size() + packet_data> packet{};
    std::copy(status_bytes.begin(), status_bytes.end(), packet.begin());
    while (!stopping) {
        if (line < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        pollfd ready{line, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        if ((ready.revents & (POLLHUP | POLLERR)) != 0 && (ready.revents & POLLIN) == 0) {
            state.line_gone();  // the device end closed: the device vanished
            return;
        }
        const ssize_t got = ::read(line, packet.data() + status_bytes.size(), packet_data);
        if (got == 0 || (got < 0 && errno == EIO)) {
            state.line_gone();  // the device end closed
            return;
        }
        if (got < 0) continue;
        const std::size_t size = status_bytes.size() + static_cast<std::size_t>(got);
        while (!stopping && ::write(in, packet.data(), size) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

std::uint32_t ftdi_h_bit_rate(std::uint16_t value, std::uint16_t index) {
    // The divisor: 14 bits of whole part, 3 bits of eighths (in the chip's
    // own order), and bit 17 choosing the 120 MHz clock (12 MHz base) over
    // the 48 MHz one (3 MHz base).
    const std::uint32_t divisor = value | std::uint32_t{static_cast<std::uint8_t>(index >> 8)} << 16;
    static constexpr std::array<std::uint32_t, 8> eighths_of{0, 4, 2, 1, 3, 5, 6, 7};
    const bool high = (divisor & 0x20000) != 0;
    const std::uint32_t base = high ? 12000000 : 3000000;
    const std::uint32_t whole = divisor & 0x3FFF;
    const std::uint32_t eighths = eighths_of[(divisor >> 14) & 0x7];
    if (whole == 0 && eighths == 0) return base;
    if (whole == 1 && eighths == 0) return base * 2 / 3;
    if (whole == 0) return 0;
    return static_cast<std::uint32_t>(std::lround(base * 8.0 / (whole * 8 + eighths)));
}

std::unique_ptr<usb_gadget> present_quad_uart(const std::string& name, const std::string& serial_number,
                                              const std::vector<std::string>& lines, const std::string& udc,
                                              const std::filesystem::path& mount_dir,
                                              std::function<void()> on_line_gone, std::string& error) {
    auto state = std::make_shared<quad_state>();
    state->on_line_gone = std::move(on_line_gone);
    for (std::size_t port = 0; port < quad_ports && port < lines.size(); ++port) {
        if (lines[port].empty()) continue;
        const int fd = ::open(lines[port].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 || !set_line(fd, 115200)) {
            error = fmt::format("cannot open the line {}: {}", lines[port], std::strerror(errno));
            if (fd >= 0) ::close(fd);
            return nullptr;
        }
        state->lines[port] = fd;
    }
    gadget_identity identity{ftdi_vendor, ft4232h_product, ft4232h_release, "FTDI", "Quad RS232-HS", serial_number};
    const std::vector<ffs_interface> interfaces(quad_ports, ffs_interface{0xFF, 0xFF, 0xFF, "Quad RS232-HS"});
    ffs_function function;
    function.descriptors = ffs_descriptors(interfaces, FUNCTIONFS_ALL_CTRL_RECIP);
    function.strings = ffs_strings(interfaces);
    function.endpoint_count = 2 * quad_ports;
    function.control = [state](const std::uint8_t* setup,
                               const std::vector<std::uint8_t>&) -> std::optional<std::vector<std::uint8_t>> {
        if ((setup[0] & 0x60) != 0x40) return std::nullopt;  // vendor requests only
        const std::uint16_t value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
        const std::uint16_t index = static_cast<std::uint16_t>(setup[4] | setup[5] << 8);
        // The port is the low byte of wIndex, 1 for the first.
        const std::size_t port = (index & 0xFF) == 0 ? 0 : (index & 0xFF) - 1u;
        if (port >= quad_ports) return std::nullopt;
        const std::lock_guard lock(state->mutex);
        switch (setup[1]) {
            case ftdi_set_baud_rate:
                if (state->lines[port] >= 0) set_line(state->lines[port], ftdi_h_bit_rate(value, index));
                return std::vector<std::uint8_t>{};
            case ftdi_set_latency_timer:
                state->latency[port] = static_cast<std::uint8_t>(value);
                return std::vector<std::uint8_t>{};
            case ftdi_get_latency_timer:
                return std::vector<std::uint8_t>{state->latency[port]};
            case ftdi_get_modem_status:
                return std::vector<std::uint8_t>(status_bytes.begin(), status_bytes.end());
            case ftdi_read_pins:
                return std::vector<std::uint8_t>{0xFF};
            case ftdi_read_eeprom:
                return std::vector<std::uint8_t>{0xFF, 0xFF};  // a blank EEPROM
            default:
                // Reset, modem and flow control, data format, event and error
                // characters, bit mode: taken, nothing to do on a wire.
                return (setup[0] & 0x80) != 0 ? std::nullopt : std::optional(std::vector<std::uint8_t>{});
        }
    };
    for (std::size_t port = 0; port < quad_ports; ++port) {
        function.loops.push_back([state, port](const ffs_endpoints& files, const std::atomic<bool>& stopping) {
            carry_out(*state, port, files, stopping);
        });
        function.loops.push_back([state, port](const ffs_endpoints& files, const std::atomic<bool>& stopping) {
            carry_in(*state, port, files, stopping);
        });
    }
    return usb_gadget::start(name, identity, std::move(function), udc, mount_dir, error);
}

std::unique_ptr<acm_port> acm_port::start(const std::string& name, const gadget_identity& identity,
                                          const std::string& line, const std::string& udc, std::string& error) {
    std::unique_ptr<acm_port> port(new acm_port);
    ffs_function function;
    function.kernel_function = "acm";
    port->gadget_ = usb_gadget::start(name, identity, std::move(function), udc, {}, error);
    if (!port->gadget_) return nullptr;
    std::ifstream number_file(port->gadget_->function_dir() / "port_num");
    int number = -1;
    number_file >> number;
    const std::string gadget_tty = fmt::format("/dev/ttyGS{}", number);
    port->gadget_tty_ = number < 0 ? -1 : ::open(gadget_tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    port->line_ = ::open(line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port->gadget_tty_ < 0 || port->line_ < 0 || !set_line(port->gadget_tty_, 0) || !set_line(port->line_, 0)) {
        error = fmt::format("cannot wire {} to {}: {}", gadget_tty, line, std::strerror(errno));
        return nullptr;  // the destructor closes and takes down what was made
    }
    acm_port* self = port.get();
    port->thread_ = std::thread([self] {
        std::array<std::uint8_t, 4096> buffer;
        while (!self->stopping_) {
            std::array<pollfd, 2> ready{{{self->gadget_tty_, POLLIN, 0}, {self->line_, POLLIN, 0}}};
            if (::poll(ready.data(), ready.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < ready.size(); ++i) {
                if ((ready[i].revents & POLLIN) == 0) {
                    // The host has not opened its end (yet): a hang-up until it does.
                    if ((ready[i].revents & (POLLHUP | POLLERR)) != 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                const ssize_t got = ::read(ready[i].fd, buffer.data(), buffer.size());
                if (got > 0) write_all(ready[1 - i].fd, buffer.data(), static_cast<std::size_t>(got));
            }
        }
    });
    return port;
}

acm_port::~acm_port() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    // The kernel takes the function down only once its tty is closed.
    if (gadget_tty_ >= 0) ::close(gadget_tty_);
    if (line_ >= 0) ::close(line_);
    gadget_.reset();
}

}  // namespace corvane::sim
