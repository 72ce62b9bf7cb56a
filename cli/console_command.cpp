// corvane-cli console: the burn service's serial console in a terminal. It
// opens a port through the service's start_serial requests, prints the lines
// the device sends (with their colours on a terminal), sends the lines typed
// or piped in, and leaves on Ctrl-], the end of input, Ctrl-C or SIGTERM,
// closing the port first. A port that vanishes ends it with a failure.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_exit.h"
#include "command_support.h"
#include "commands.h"
#include "console_output.h"
#include "console_text.h"
#include "runtime/burn_settings.h"
#include "runtime/config_json_file.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"
#include "serial_ports.h"
#include "service_session.h"
#include "signal_catcher.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Ctrl-] leaves, as in telnet and tio.
constexpr char leave_key = '\x1d';

struct console_options {
    std::string port;
    bool list = false;
    std::uint32_t baud = 0;  // 0: the stored setting
    std::string log;
    bool timestamps = false;
    bool no_color = false;
    double linger = 1.0;
};

// ---- the keyboard -----------------------------------------------------------------

// The terminal's settings before the console changed them, and the console's.
termios terminal_before{};
termios terminal_console{};
volatile sig_atomic_t terminal_taken = 0;

// Ctrl-Z: the terminal gets its own settings back while the command is
// stopped, and the console's again when it goes on.
extern "C" void on_suspend(int) {
    const int saved_errno = errno;
    if (terminal_taken) ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    struct sigaction ours {};
    ::sigaction(SIGTSTP, &standard, &ours);
    ::raise(SIGTSTP);  // stopped here until SIGCONT
    ::sigaction(SIGTSTP, &ours, nullptr);
    if (terminal_taken) ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_console);
    errno = saved_errno;
}

// Standard input as the console's keyboard, when it is the terminal the
// command runs in the foreground of. The terminal keeps its line editing
// (cooked mode: a line goes out on Enter) and its signal keys; Ctrl-] ends a
// line as Enter does, so it reaches the command at once as a byte of its own.
// The settings are restored on every way out: the destructor, Ctrl-Z, and
// the signals that end the command (which end it through the destructor).
class console_keyboard {
public:
    console_keyboard() {
        if (::isatty(STDIN_FILENO) == 0 || ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return;
        if (::tcgetattr(STDIN_FILENO, &terminal_before) != 0) return;
        terminal_console = terminal_before;
        terminal_console.c_cc[VEOL] = static_cast<cc_t>(leave_key);
        struct sigaction suspend {};
        suspend.sa_handler = on_suspend;
        suspend.sa_flags = SA_NODEFER;
        sigemptyset(&suspend.sa_mask);
        ::sigaction(SIGTSTP, &suspend, &saved_suspend_);
        terminal_taken = 1;
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_console) != 0) restore();
    }
    ~console_keyboard() { restore(); }
    console_keyboard(const console_keyboard&) = delete;
    console_keyboard& operator=(const console_keyboard&) = delete;

    void restore() {
        if (!terminal_taken) return;
        terminal_taken = 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before);
        ::sigaction(SIGTSTP, &saved_suspend_, nullptr);
    }

private:
    struct sigaction saved_suspend_ {};
};

// ---- the log file -----------------------------------------------------------------

// The --log file, opened for appending before anything else happens. Only a
// regular file (or a new one) is taken: a link, a folder, a FIFO or a device
// is refused, checked on the open file itself so nothing can be swapped in
// between.
class log_file {
public:
    log_file() = default;
    explicit log_file(const std::string& path) : path_(path) {
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0) refuse_unless_regular(named);
        fd_ = ::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     0644);
        if (fd_ < 0) {
            if (errno == ELOOP) fail("--log " + shown() + " is a link: name the file itself");
            fail("cannot open --log " + shown() + ": " + std::strerror(errno));
        }
        struct stat opened {};
        if (::fstat(fd_, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd_);
            fd_ = -1;
            if (!S_ISREG(opened.st_mode)) refuse_unless_regular(opened);
            fail("cannot open --log " + shown());
        }
        ::fcntl(fd_, F_SETFL, O_APPEND);  // writes wait for the disk again
    }
    ~log_file() {
        if (fd_ >= 0) ::close(fd_);
    }
    log_file(const log_file&) = delete;
    log_file& operator=(const log_file&) = delete;

    // Appends one line in one write, so another writer cannot cut into it. The
    // first failure is kept; the lines after it are not written.
    void append(const std::string& line) {
        if (fd_ < 0 || !error_.empty()) return;
        const std::string text = line + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = n < 0 ? std::strerror(errno) : "nothing written";
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    // Why lines are missing from the log, or "".
    const std::string& error() const { return error_; }
    std::string shown() const { return escape_for_display(path_); }

private:
    void refuse_unless_regular(const struct stat& status) const {
        if (S_ISREG(status.st_mode)) return;
        const char* what = S_ISLNK(status.st_mode)    ? "is a link: name the file itself"
                           : S_ISDIR(status.st_mode)  ? "is a folder"
                           : S_ISFIFO(status.st_mode) ? "is a FIFO"
                                                      : "is not a regular file";
        fail("--log " + shown() + " " + what);
    }

    std::string path_;
    int fd_ = -1;
    std::string error_;
};

// ---- received lines ---------------------------------------------------------------

// Where the device's lines go: standard output (with their colours when it
// is a terminal that may show them) and the log file (without).
class line_sink {
public:
    line_sink(bool colour, bool timestamps, log_file& log)
        : colour_(colour), timestamps_(timestamps), log_(log) {}

    // False once standard output can take no more.
    bool show(const std::string& line) {
        const std::string stamp = timestamps_ ? get_time_stamp() : "";
        std::cout << stamp << console_display_text(line, colour_) << '\n' << std::flush;
        log_.append(stamp + console_log_text(line));
        return static_cast<bool>(std::cout);
    }

private:
    bool colour_;
    bool timestamps_;
    log_file& log_;
};

bool colours_wanted(bool no_color) {
    const char* no_colour_env = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    return !no_color && ::isatty(STDOUT_FILENO) != 0 && !(no_colour_env && *no_colour_env) &&
           !(term && std::string_view(term) == "dumb");
}

// The reason the service printed when it could not open the port.
class open_failure_watch {
public:
    open_failure_watch() {
        watch_service_lines([this](std::string_view line) {
            constexpr std::string_view prefix = "open serial port failed: ";
            if (line.substr(0, prefix.size()) != prefix) return;
            std::lock_guard lock(mutex_);
            reason_ = line.substr(prefix.size());
        });
    }
    ~open_failure_watch() { watch_service_lines(nullptr); }
    open_failure_watch(const open_failure_watch&) = delete;
    open_failure_watch& operator=(const open_failure_watch&) = delete;

    std::string reason() const {
        std::lock_guard lock(mutex_);
        return reason_;
    }

private:
    mutable std::mutex mutex_;
    std::string reason_;
};

std::string status_of(const json& response) {
    if (response.value("response", "") != "start_serial") return "";
    const json status = dict_read(response, {"payload", "com_status"});
    return status.is_string() ? status.get<std::string>() : "";
}

// The line's bytes as the device sent them.
std::string data_of(const json& response) {
    return console_line_bytes(dict_read(response, {"payload"}));
}

// ---- the console ------------------------------------------------------------------

enum class ending { key, end_of_input, signal, vanished, closed, output_closed };

// Typed or piped bytes into lines for the device.
class line_input {
public:
    explicit line_input(service_session& session) : session_(session) {}

    // Sends every whole line of `bytes`; true when Ctrl-] came (the text
    // typed before it on its line is not sent).
    bool take(std::string_view bytes) {
        for (const char c : bytes) {
            if (c == leave_key) return true;
            if (c != '\n') {
                pending_ += c;
                continue;
            }
            send_pending();
        }
        return false;
    }
    // The end of input: a last line without its line end goes too.
    void finish() { send_pending(); }

private:
    void send_pending() {
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        // The service sends no empty line.
        if (!pending_.empty())
            session_.send("start_serial", json{{"action", "send"}, {"com_data", pending_}});
        pending_.clear();
    }

    service_session& session_;
    std::string pending_;
};

void list_ports(const json& controls) {
    for (auto it = controls.begin(); it != controls.end(); ++it)
        std::cout << escape_for_display(it.key()) << "  "
                  << escape_for_display(it.value().is_string() ? it.value().get<std::string>() : "")
                  << std::endl;
}

// The description of the port the user named; anything else is bad usage.
std::string chosen_port(const json& controls, const std::string& given) {
    const port_match match = find_port(controls, given);
    if (match.description) return *match.description;
    if (!match.ambiguous.empty()) {
        std::string listed;
        for (const auto& description : match.ambiguous)
            listed += "\n  " + escape_for_display(description);
        fail("\"" + escape_for_display(given) +
                 "\" fits several ports; name one by its description:" + listed,
             exit_status::usage);
    }
    fail("no serial port \"" + escape_for_display(given) +
             "\"; known ports:" + port_list_text(controls),
         exit_status::usage);
}

void run_console(const console_options& options) {
    if (options.list == !options.port.empty())
        fail("name a PORT, or --list to see the ports", exit_status::usage);
    const bool quiet = output_settings().quiet;
    // Before the service takes the process's standard output over.
    const bool colour = colours_wanted(options.no_color);
    const bool typed = ::isatty(STDIN_FILENO) != 0;
    log_file log = options.log.empty() ? log_file() : log_file(options.log);
    // SIGINT, SIGTERM, SIGHUP and SIGQUIT end the console the way Ctrl-] does
    // (port closed, terminal restored), then the command exits with 128 + the
    // signal. A reader that went away makes writes fail instead of killing the
    // command with SIGPIPE.
    const signal_catcher signals({SIGINT, SIGTERM, SIGHUP, SIGQUIT}, {SIGPIPE});

    service_session session;
    const json controls = wait_for_port_list(session, 5s);
    if (options.list) {
        list_ports(controls);
        return;
    }
    const std::string description = chosen_port(controls, options.port);
    const std::string device =
        controls[description].is_string() ? controls[description].get<std::string>() : "";
    const std::string port_text =
        escape_for_display(description) + " (" + escape_for_display(device) + ")";

    // The service opens with its stored bit rate: a --baud is stored for the
    // open and the old value put back right behind it (requests are handled
    // one after another), so the user's setting stays as it was.
    const json stored_rate = dict_read(service_settings(session), {"bron_uart_bitrate", "current"});
    // Read by the rule the service opens the port by.
    const auto stored = bit_rate_value(stored_rate);
    const bool change_rate =
        options.baud != 0 && stored != static_cast<std::int64_t>(options.baud);
    const std::string rate_text = options.baud != 0 ? std::to_string(options.baud)
                                  : stored            ? std::to_string(*stored)
                                                      : "?";

    open_failure_watch open_failure;
    if (change_rate) session.send("set_config", json{{"bron_uart_bitrate", options.baud}});
    session.send("start_serial", json{{"action", "open"}, {"com_description", description}});
    if (change_rate && !stored_rate.is_null())
        session.send("set_config", json{{"bron_uart_bitrate", stored_rate}});

    const auto open_deadline = steady_clock::now() + 15s;
    for (;;) {
        if (const int number = signal_catcher::caught(); number != 0) {
            // Interrupted while the port opens: whatever comes of the open is closed.
            session.send("start_serial", json{{"action", "close"}});
            throw CLI::RuntimeError(exit_status::interrupted(number));
        }
        if (steady_clock::now() >= open_deadline) fail("no answer to opening " + port_text);
        const auto response = session.next(100ms);
        if (!response) continue;
        const std::string status = status_of(*response);
        if (status == "open") break;
        if (status == "close") {
            const std::string reason = open_failure.reason();
            fail("cannot open " + port_text + ": " +
                 (reason.empty() ? "the service refused it" : escape_for_display(reason)));
        }
    }
    if (!quiet)
        note("corvane-cli: " + port_text + " open at " + rate_text + " bit/s; Ctrl-] leaves");

    line_sink sink(colour, options.timestamps, log);
    line_input input(session);
    std::optional<ending> end;
    bool port_open = true;
    bool vanished = false;
    bool input_done = false;
    bool sends_checked = false;  // a "check" went after the last line
    std::optional<steady_clock::time_point> linger_end;
    {
        console_keyboard keyboard;
        while (!end) {
            if (const int number = signal_catcher::caught(); number != 0) {
                end = ending::signal;
                break;
            }
            // The device's lines and the port's state.
            while (auto response = session.next(input_done ? 20ms : 0ms)) {
                const std::string status = status_of(*response);
                if (status == "data") {
                    if (!sink.show(data_of(*response))) end = ending::output_closed;
                } else if (status == "pull") {
                    vanished = true;
                } else if (status == "close") {
                    port_open = false;
                    end = vanished ? ending::vanished : ending::closed;
                } else if (status == "open" && sends_checked && !linger_end) {
                    // The answer to "check": every line has gone out.
                    linger_end = steady_clock::now() +
                                 milliseconds(static_cast<long long>(options.linger * 1000));
                }
                if (end) break;
            }
            if (end) break;
            if (linger_end && steady_clock::now() >= *linger_end) {
                end = ending::end_of_input;
                break;
            }
            if (input_done) continue;

            pollfd keys{STDIN_FILENO, POLLIN, 0};
            if (::poll(&keys, 1, 20) <= 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got > 0) {
                if (input.take(std::string_view(chunk, static_cast<std::size_t>(got))))
                    end = ending::key;
                continue;
            }
            // The end of input (Ctrl-D on a terminal).
            input.finish();
            input_done = true;
            if (typed) {
                end = ending::end_of_input;
            } else {
                // Piped lines: their answers are shown for --linger seconds
                // after the last one went out.
                session.send("start_serial", json{{"action", "check"}});
                sends_checked = true;
            }
        }
        keyboard.restore();
    }
    // Ctrl-], Ctrl-D and Ctrl-C leave the cursor behind what the terminal echoed.
    if (typed && (end == ending::key || end == ending::end_of_input || end == ending::signal))
        note("");

    if (port_open) {
        session.send("start_serial", json{{"action", "close"}});
        const auto close_deadline = steady_clock::now() + 5s;
        while (steady_clock::now() < close_deadline) {
            const auto response = session.next(100ms);
            if (!response) continue;
            const std::string status = status_of(*response);
            if (status == "data" && end != ending::output_closed) sink.show(data_of(*response));
            if (status == "close") break;
        }
    }

    if (!log.error().empty())
        note("corvane-cli: lines missing from --log " + log.shown() + ": " +
             escape_for_display(log.error()));
    switch (*end) {
        case ending::vanished:
            fail(port_text + " went away (the device was unplugged or the port removed)");
        case ending::closed:
            fail(port_text + " was closed by the service");
        case ending::output_closed:
            fail("standard output was closed; " + port_text + " closed");
        case ending::signal:
            if (!quiet) note("corvane-cli: " + port_text + " closed (interrupted)");
            throw CLI::RuntimeError(exit_status::interrupted(signal_catcher::caught()));
        case ending::key:
        case ending::end_of_input:
            break;
    }
    if (!log.error().empty()) throw CLI::RuntimeError(exit_status::failure);
    if (!quiet) note("corvane-cli: " + port_text + " closed");
}

}  // namespace

void add_console_commands(CLI::App& app) {
    auto* cmd = app.add_subcommand(
        "console",
        "Serial console of a device: print its lines, send the lines typed (Ctrl-] leaves)");
    auto options = std::make_shared<console_options>();
    auto* port = cmd->add_option("port", options->port,
                                 "the port: its description, device name or short name");
    cmd->add_flag("--list", options->list, "list the serial ports (description, device name)")
        ->excludes(port);
    cmd->add_option("--baud", options->baud,
                    "bit rate to open the port with (default: setting bron_uart_bitrate)")
        ->check(CLI::Range(1u, static_cast<unsigned>(largest_bit_rate)))  // what a bit-rate setting may hold
        ->default_str("");
    cmd->add_option("--log", options->log,
                    "append the received lines (without colours) to this file");
    cmd->add_flag("--timestamps", options->timestamps,
                  "prefix each received line with the local time");
    cmd->add_flag("--no-color", options->no_color, "no colours, even on a terminal");
    cmd->add_option("--linger", options->linger,
                    "seconds to go on showing lines after the end of piped input")
        ->check(CLI::Range(0.0, 3600.0));
    cmd->callback([options] { run_console(*options); });
}

}  // namespace corvane::cli
