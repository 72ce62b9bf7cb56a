/*
 * Simulates serial consoles on pseudo-terminals: a service creates the requested devices, and a
 * single thread then plays them all. In a loop, that thread polls the pty masters, hands arrived
 * bytes to the command handling and prints log lines that are due. The port registry links it to
 * other processes: the unplug subcommand removes an entry, and the thread notices this on a later
 * pass and closes the pty. The device list is filled before the thread starts and emptied after it
 * is joined, so it has no lock.
 */
#include "console_devices.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "commands.h"
#include "sim_dir.h"
#include "runtime/virtual_ports.h"

namespace corvane::sim {
namespace {

using clock = std::chrono::steady_clock;

// The loop wakes at least this often to print logs and notice unplugs.
constexpr int loop_period_ms = 100;
// A command line longer than this is cut, as a device's line buffer would.
constexpr std::size_t max_command_length = 256;

const char* const reset = "\x1b[0m";

struct log_line {
    const char* colour;
    const char* text;
};

// The device's periodic log, in turn.
constexpr std::array<log_line, 5> log_lines{{
    {"\x1b[32m", "I/app: heartbeat"},
    {"\x1b[36m", "D/sensor: gyro x=12 y=-3 z=1017"},
    {"\x1b[33m", "W/bat: battery low, 3.41 V"},
    {"\x1b[32m", "I/ble: advertising, interval 100 ms"},
    {"\x1b[31m", "E/ui: frame dropped"},
}};

// Reads errno, so call it before cleanup that could overwrite the value, such as the closes in
// unplug().
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

console_device::console_device(int number, std::filesystem::path sim_dir)
    : number_(number), sim_dir_(std::move(sim_dir)), name_("console" + std::to_string(number)) {}

console_device::~console_device() { unplug(); }

std::string console_device::description() const {
    return fmt::format("Corvane Console Device {} ({})", number_, name_);
}

// The order matters to clients: the pty is opened and made raw, then registered, and only then
// does the device print. The banner waits in the pty's buffer for the first client.
bool console_device::plug(std::string& error) {
    // O_NONBLOCK lets take_input() read until nothing is left and print() drop output; a blocking
    // master would stall the one thread that all devices share.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0) {
        error = system_error("cannot create a pty");
        return false;
    }
    const char* slave_name = ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 ? ::ptsname(master_) : nullptr;
    if (slave_name == nullptr) {
        error = system_error("cannot prepare a pty");
        unplug();
        return false;
    }
    device_ = slave_name;
    // Without an open slave, Linux reports a hang-up on the master once the last client leaves,
    // and poll() in run() would keep returning at once.
    held_slave_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios raw{};
    if (held_slave_ < 0 || ::tcgetattr(held_slave_, &raw) != 0) {
        error = system_error("cannot open " + device_);
        unplug();
        return false;
    }
    // A UART passes bytes unchanged; the pty's default line editing would echo
    // and translate them.
    ::cfmakeraw(&raw);
    ::tcsetattr(held_slave_, TCSANOW, &raw);

    error = register_virtual_port(sim_dir_, {name_, device_, description(), std::nullopt, std::nullopt, ""});
    if (!error.empty()) {
        unplug();
        return false;
    }
    boot();
    return true;
}

// May be called again: a master_ of -1 marks the device as unplugged, and neither descriptor is
// closed twice.
void console_device::unplug() {
    if (master_ >= 0) {
        // The entry goes first, while the pty is still open, so the registry does not list a
        // closed port.
        unregister_virtual_port(sim_dir_, name_);
        ::close(master_);
    }
    if (held_slave_ >= 0) ::close(held_slave_);
    master_ = -1;
    held_slave_ = -1;
    input_.clear();
}

void console_device::print(const std::string& line) {
    if (master_ < 0) return;
    std::string bytes = line + "\r\n";
    // Non-blocking: what the pty cannot take now is lost.
    [[maybe_unused]] auto written = ::write(master_, bytes.data(), bytes.size());
}

// Serves the first start and the `reboot` command alike: uptime and the log sequence restart,
// while boots_ keeps counting.
void console_device::boot() {
    ++boots_;
    booted_ = clock::now();
    next_log_ = booted_ + log_interval;
    log_lines_ = 0;
    print(fmt::format("\x1b[1;36m*** Corvane console device {} ***{}", number_, reset));
    print(fmt::format("chip tz4106, firmware 1.0.{}, boot #{}", number_, boots_));
    print(fmt::format("\x1b[32msystem ready{} - type help", reset));
}

// A raw pty echoes nothing itself, so the command is printed back first. Commands match exactly:
// `help` with a trailing space is echoed.
void console_device::answer(const std::string& command) {
    print("> " + command);
    if (command == "help") {
        print("commands:");
        print("  help    this list");
        print("  reboot  restart the device");
        print("anything else is echoed");
    } else if (command == "reboot") {
        print("\x1b[33mrebooting...\x1b[0m");
        boot();
    } else {
        print("echo: " + command);
    }
}

void console_device::take_input() {
    std::array<char, 512> buffer;
    while (master_ >= 0) {
        ssize_t got = ::read(master_, buffer.data(), buffer.size());
        if (got <= 0) return;  // EAGAIN: all taken
        for (char c : std::string_view(buffer.data(), static_cast<std::size_t>(got))) {
            if (c == '\n' || c == '\r') {
                // CR and LF each end a command and empty ones are skipped, so `help` followed by
                // CR LF is answered once.
                if (!input_.empty()) answer(input_);
                input_.clear();
            } else if (input_.size() < max_command_length) {
                input_ += c;
            }
        }
    }
}

void console_device::tick(clock::time_point now) {
    if (master_ < 0 || now < next_log_) return;
    // Picked before the counter goes up in the call below: the sixth line uses index 5 % 5 = 0 and
    // shows the number 6.
    const log_line& line = log_lines[log_lines_ % log_lines.size()];
    auto uptime = std::chrono::duration<double>(now - booted_).count();
    print(fmt::format("[{:9.3f}] {}{} {}{}", uptime, line.colour, line.text, ++log_lines_, reset));
    // Counts from the due time, not from now, so small delays do not add up: a line due at 5.0 s
    // but printed at 5.08 s is followed by one at 6.0 s. After a stall until 9.5 s, 6.0 is already
    // past and 10.5 s is used.
    next_log_ += log_interval;
    if (next_log_ < now) next_log_ = now + log_interval;  // after a stall, no burst
}

console_service::console_service(serve_context& context, int count) : context_(context), count_(count) {}

console_service::~console_service() { stop(); }

bool console_service::start(std::string& error) {
    for (int number = 1; number <= count_; ++number) {
        auto device = std::make_unique<console_device>(number, context_.dir);
        if (!device->plug(error)) {
            devices_.clear();
            return false;
        }
        devices_.push_back(std::move(device));
    }
    publish();
    thread_ = std::thread([this] { run(); });
    return true;
}

void console_service::stop() {
    stopping_ = true;
    // The thread holds plain pointers to the devices, so it must have ended before they are
    // destroyed.
    if (thread_.joinable()) thread_.join();
    devices_.clear();
}

void console_service::publish() {
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    for (const auto& device : devices_) {
        if (!device->plugged()) continue;
        ports.push_back({{"name", device->name()},
                         {"device", device->device()},
                         {"description", device->description()}});
    }
    context_.registry.publish("console", {{"ports", std::move(ports)}});
}

void console_service::run() {
    while (!stopping_) {
        // Rebuilt on each pass because devices leave; owners[i] belongs to watched[i]. With no
        // device left, poll() on the empty set still paces the loop.
        std::vector<pollfd> watched;
        std::vector<console_device*> owners;
        for (const auto& device : devices_) {
            if (!device->plugged()) continue;
            watched.push_back({device->master(), POLLIN, 0});
            owners.push_back(device.get());
        }
        ::poll(watched.data(), watched.size(), loop_period_ms);
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (watched[i].revents & POLLIN) owners[i]->take_input();
        }
        bool unplugged = false;
        auto now = clock::now();
        for (console_device* device : owners) {
            // `unplug-port` removed the entry: the device leaves.
            if (!is_virtual_port_registered(context_.dir, device->name())) {
                device->unplug();
                unplugged = true;
                continue;
            }
            device->tick(now);
        }
        if (unplugged) publish();
    }
}

void add_console_commands(CLI::App& app) {
    auto count = std::make_shared<int>(0);
    add_serve_service(
        app,
        [count](CLI::App& serve) {
            serve.add_option("--console", *count, "console devices on ptys, registered as virtual serial ports")
                ->check(CLI::Range(0, 64));
        },
        [count](serve_context& context) -> std::unique_ptr<sim_service> {
            if (*count == 0) return nullptr;
            return std::make_unique<console_service>(context, *count);
        });

    struct unplug_values {
        std::string dir;
        std::string name;
    };
    auto values = std::make_shared<unplug_values>();
    CLI::App* unplug = app.add_subcommand("unplug-port", "unplug a simulated serial port: its pty closes");
    add_dir_option(*unplug, values->dir);
    unplug->add_option("NAME", values->name, "port name, such as console1")->required();
    // Touches only the registry; the serving process closes the pty when run() finds the entry
    // gone. The name is checked first, so a malformed one never reaches the registry.
    unplug->callback([values] {
        if (!is_valid_port_name(values->name) ||
            !unregister_virtual_port(resolve_sim_dir(values->dir), values->name)) {
            fmt::print(stderr, "no simulated port {}\n", values->name);
            throw CLI::RuntimeError(1);
        }
    });
}

}  // namespace corvane::sim
