// corvane-cli console against corvane-sim's console devices, run as a user
// runs it: in a terminal (a pty whose settings are checked after every way
// out) and with standard input and output as pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/json.h"
#include "runtime/virtual_ports.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::program_path;
using corvane::testing::read_text;
using corvane::testing::run_command;
using corvane::testing::sim_process;

constexpr const char* console1 = "Corvane Console Device 1 (console1)";
constexpr const char* console2 = "Corvane Console Device 2 (console2)";

// Splits at LF only. A line end at the very end adds no empty line, so each entry can be matched
// against a pattern for whole lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// `corvane-cli ARGUMENTS` in a shell (standard input as `input` says),
// given up after 30 s (status 124) so that a hang fails the test.
corvane::testing::program_result run_cli(const std::string& arguments,
                                         const std::string& input = "</dev/null") {
    // `input` is shell text: a redirection, as in the default, or a command that ends in a pipe,
    // such as "printf 'go\n' |".
    return corvane::testing::run_program_apart("corvane-cli", arguments, 30,
                                               fs::temp_directory_path(), input);
}

// The pty device of a simulated console port, from the simulator's registry.
std::string device_of(const sim_process& sim, const std::string& name) {
    const json registry = json::parse(read_text(sim.dir() / "registry.json"));
    for (const auto& port : registry["console"]["ports"])
        if (port["name"] == name) return port["device"];
    // An unknown name gives an empty path rather than an error, so the caller's own comparison is
    // what fails.
    return "";
}

// corvane-cli running in a terminal of its own: a pty whose far end the test
// reads (standard output and error both) and types into.
class terminal_session {
public:
    // Opens the pty and saves its settings before the fork, so that `before_` holds them as they
    // were before the program could change anything.
    explicit terminal_session(const std::vector<std::string>& arguments) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 100;
        if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0)
            throw std::runtime_error("openpty failed");
        ::tcgetattr(slave_, &before_);
        const std::string program = program_path("corvane-cli").string();
        pid_ = ::fork();
        // The child needs a new session before it can take the pty as its controlling terminal. If
        // the program can't be started, the child ends with 127 through _exit, which skips the
        // exit handlers and stream buffers copied from the test.
        if (pid_ == 0) {
            ::setsid();
            ::ioctl(slave_, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; ++fd) ::dup2(slave_, fd);
            ::close(master_);
            ::close(slave_);
            ::setenv("TERM", "xterm", 1);
            ::unsetenv("NO_COLOR");
            // execv wants a null-terminated array of pointers. They point into strings that
            // outlive the call, so nothing is copied.
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const auto& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~terminal_session() {
        // Kills a program that is still running when a failed assertion leaves the test early.
        // Once exit_status() has reaped it, the number may belong to another process, so `exited_`
        // prevents the kill.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(master_);
        ::close(slave_);
    }
    // A copy would close the same descriptors and kill the same process a second time.
    terminal_session(const terminal_session&) = delete;
    terminal_session& operator=(const terminal_session&) = delete;

    // Reads what the terminal shows until `fragment` appears after `from`;
    // false after `limit`.
    bool wait_for(const std::string& fragment, std::chrono::milliseconds limit = 15s,
                  std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Searches what has already arrived before reading more, so text shown before the call
        // counts too. Pass the screen size noted earlier as `from` to accept only newer output.
        while (screen_.find(fragment, from) == std::string::npos) {
            // pump(50) also returns true when its 50 ms pass without output, so silence alone
            // doesn't end the wait: the deadline does, or a failed read.
            if (std::chrono::steady_clock::now() >= deadline || !pump(50)) return false;
        }
        return true;
    }
    void type(const std::string& keys) {
        // A fatal assertion leaves only this function, not the test that called it, and it
        // compiles only because the function returns void.
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
    }
    // Goes straight to the process, whereas a key such as Ctrl-C goes through the terminal.
    void signal(int number) { ::kill(pid_, number); }

    // The exit status once the program has ended (-1 after `limit`).
    int exit_status(std::chrono::milliseconds limit = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        // Polls instead of blocking, and keeps reading between polls: a program whose output
        // nobody takes could fill the pty's buffer and never reach its end. pump(20) also paces
        // the loop.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            // `exited_` stays false here, so the destructor still kills and reaps the program.
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            pump(20);
        }
        exited_ = true;
        // Collects the last output, such as the closing message, which may arrive after the final
        // poll. Tests therefore call exit_status() before they look for that message in screen().
        while (pump(0)) {
        }
        // Follows the shell's convention: death by SIGTERM (15) gives 143. A program that catches
        // the signal and exits with 143 gives the same number, so the status alone doesn't tell
        // the two apart.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& screen() const { return screen_; }
    // The terminal's settings now, and before the program started.
    termios settings() const {
        // Asked of the test's own slave descriptor, so it works after the program has ended.
        termios now{};
        ::tcgetattr(slave_, &now);
        return now;
    }
    const termios& settings_before() const { return before_; }

private:
    // Takes what the program wrote; false when nothing is there to read.
    bool pump(int wait_ms) {
        pollfd readable{master_, POLLIN, 0};
        // When nothing arrives, the result depends on the wait: pump(50) returns true, meaning try
        // again, and pump(0) returns false, meaning nothing is left. The drain in exit_status()
        // relies on the second.
        if (::poll(&readable, 1, wait_ms) <= 0) return wait_ms > 0;
        char chunk[4096];
        const ssize_t got = ::read(master_, chunk, sizeof chunk);
        if (got <= 0) return false;
        screen_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    int master_ = -1;
    // Kept open in the test as well: the settings stay readable, and reads from the master don't
    // fail merely because the program has closed its end.
    int slave_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    termios before_{};
    std::string screen_;
};

// Compares the mode flags and control characters one by one. A memcmp of the whole structure could
// also trip over padding bytes.
bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

TEST(console_command, PipedLinesAreAnsweredAndTheLinesLoggedAndStamped) {
    sim_process sim("--console 2");
    const fs::path log = sim.home() / "console.log";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the program starts. It shows later whether the log is appended to or overwritten.
    std::ofstream(log) << "an earlier session\n";

    const auto result =
        // The answers are shown for --linger seconds after the last line: a
        // margin for a loaded machine.
        run_cli("console console1 --timestamps --baud 115200 --linger 4 --log '" + log.string() + "'",
                "printf 'help\\nping 42' |");
    ASSERT_EQ(result.status, 0) << result.err;
    // The device's answers to both lines (the last one had no line end).
    EXPECT_NE(result.out.find("> help\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("reboot  restart the device\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("echo: ping 42\n"), std::string::npos) << result.out;
    // Standard output is no terminal: no colour codes, every line stamped.
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    const std::regex stamped(R"(\[\d\d:\d\d:\d\d\.\d{3}\]: .*)");
    const auto shown = lines_of(result.out);
    // regex_match has to cover the whole line, so a stamp somewhere in the middle doesn't pass. A
    // line such as "[12:34:56.789]: > help" does.
    for (const auto& line : shown) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    EXPECT_NE(result.err.find(std::string(console1) + " (" + device_of(sim, "console1") +
                              ") open at 115200 bit/s"),
              std::string::npos)
        << result.err;

    // The log gained exactly the lines shown, after what it held.
    auto logged = lines_of(read_text(log));
    // front() and erase() below are undefined on an empty vector, so this has to stop the test.
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front(), "an earlier session");
    logged.erase(logged.begin());
    // The shown lines carry stamps, so equality also proves that the log has the same stamps, not
    // just the same text.
    EXPECT_EQ(logged, shown);

    // --baud held for this console only: the stored setting is as it was.
    const auto rate = run_cli("config get bron_uart_bitrate --json");
    ASSERT_EQ(rate.status, 0) << rate.err;
    // The session above ran at 115200, so that number here would mean --baud had been stored.
    EXPECT_EQ(json::parse(rate.out)["current"], 1500000);
}

TEST(console_command, APortIsNamedByDescriptionDeviceOrShortNameAndAnUnknownOneIsRefused) {
    sim_process sim("--console 2");
    const std::string device = device_of(sim, "console2");

    const auto listed = run_cli("console --list");
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(std::string(console1) + "  " + device_of(sim, "console1") + "\n"),
              std::string::npos);
    EXPECT_NE(listed.out.find(std::string(console2) + "  " + device + "\n"), std::string::npos);

    // Four names for one port. The description is quoted for the shell because of its spaces and
    // parentheses, and substr(5) cuts "/dev/", so "/dev/pts/3" is tried as "pts/3".
    for (const std::string& name :
         {std::string("'") + console2 + "'", device, device.substr(5), std::string("console2")}) {
        SCOPED_TRACE(name);
        const auto result = run_cli("console " + name + " --linger 0");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find(std::string(console2) + " (" + device + ") open"),
                  std::string::npos)
            << result.err;
    }

    // A port that isn't there, a device that exists but isn't a known port, and a word that both
    // descriptions contain: part of a description is not enough.
    for (const std::string name : {"console9", "/dev/null", "Corvane"}) {
        SCOPED_TRACE(name);
        const auto start = std::chrono::steady_clock::now();
        const auto refused = run_cli("console " + name);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find("no serial port \"" + name + "\"; known ports:"),
                  std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find(std::string(console1) + " (" + device_of(sim, "console1") + ")"),
                  std::string::npos);
        // The refusal has to come promptly, not after a long wait for the port to appear.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
    const auto nothing = run_cli("console");
    EXPECT_EQ(nothing.status, 2);
}

TEST(console_command, ALogThatIsNoRegularFileIsRefusedBeforeThePortOpens) {
    sim_process sim("--console 1");
    const fs::path target = sim.home() / "kept.txt";
    std::ofstream(target) << "kept\n";
    const fs::path link = sim.home() / "link.log";
    fs::create_symlink(target, link);
    const fs::path folder = sim.home() / "logs";
    fs::create_directory(folder);
    // Opening a FIFO for writing normally blocks until a reader comes. A console that tried it
    // would hang and end with status 124 instead of 1.
    const fs::path fifo = sim.home() / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening this link for writing would create missing.txt, which the last check of the test
    // rules out.
    const fs::path dangling = sim.home() / "dangling.log";
    fs::create_symlink(sim.home() / "missing.txt", dangling);

    struct refusal {
        fs::path log;
        const char* reason;
    };
    // The last path lies in a folder that doesn't exist, so it is refused because the open fails,
    // not because of its file type.
    for (const auto& c :
         {refusal{link, "is a link"}, refusal{folder, "is a folder"}, refusal{fifo, "is a FIFO"},
          refusal{dangling, "is a link"}, refusal{sim.home() / "no" / "such.log", "cannot open"}}) {
        SCOPED_TRACE(c.log.string());
        const auto result = run_cli("console console1 --log '" + c.log.string() + "'");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        // The opening message contains " open at ", so its absence shows that the log was refused
        // first.
        EXPECT_EQ(result.err.find(" open at "), std::string::npos) << result.err;
    }
    EXPECT_EQ(read_text(target), "kept\n");
    EXPECT_FALSE(fs::exists(sim.home() / "missing.txt"));
}

TEST(console_command, InATerminalColoursPassTypedLinesGoAndEveryWayOutRestoresTheTerminal) {
    sim_process sim("--console 1");
    struct way_out {
        const char* what;
        std::function<void(terminal_session&)> leave;
        int status;
        bool colour;
    };
    // The statuses are 0 for leaving by key, 130 for Ctrl-C (128 + 2) and 143 for SIGTERM (128 +
    // 15). Ctrl-] is typed after an unfinished line, which must not be sent. One entry runs
    // without colour, to cover stripping as well.
    const way_out ways[] = {
        {"Ctrl-]", [](terminal_session& t) { t.type("half a line\x1d"); }, 0, true},
        {"Ctrl-D", [](terminal_session& t) { t.type("\x04"); }, 0, false},
        {"Ctrl-C", [](terminal_session& t) { t.type("\x03"); }, 130, true},
        {"SIGTERM", [](terminal_session& t) { t.signal(SIGTERM); }, 143, true},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        std::vector<std::string> arguments{"console", "console1"};
        if (!way.colour) arguments.push_back("--no-color");
        terminal_session terminal(arguments);
        ASSERT_TRUE(terminal.wait_for("Ctrl-] leaves")) << terminal.screen();
        // Later searches start here, so the console's own opening message can't pass for device
        // output.
        const std::size_t opened = terminal.screen().size();

        // The device's coloured log lines, colours kept (and reset at the line end) or stripped.
        ASSERT_TRUE(terminal.wait_for("] ", 15s, opened)) << terminal.screen();
        // Waits for a line end after the "] " just found, so that `seen` holds at least one
        // complete device line. The inner find can't fail, because the wait before it succeeded.
        ASSERT_TRUE(terminal.wait_for("\n", 15s, terminal.screen().find("] ", opened)))
            << terminal.screen();
        const std::string seen = terminal.screen().substr(opened);
        if (way.colour) {
            // Wants a colour code (31, 32, 33 or 36), text without further escapes, then the reset
            // directly before the line end.
            EXPECT_TRUE(std::regex_search(seen, std::regex("\x1b\\[3[1236]m[^\x1b]*\x1b\\[0m\r\n")))
                << seen;
        } else {
            EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;
        }

        // A line typed as in any terminal (Enter is CR) reaches the device.
        terminal.type("hello\r");
        EXPECT_TRUE(terminal.wait_for("echo: hello", 15s, opened)) << terminal.screen();

        way.leave(terminal);
        // Has to come before the checks below: it waits for the end and collects the closing
        // message, and only then are the terminal's settings final.
        EXPECT_EQ(terminal.exit_status(), way.status) << terminal.screen();
        EXPECT_NE(terminal.screen().find(std::string(console1) + " (" + device_of(sim, "console1") +
                                         ") closed"),
                  std::string::npos)
            << terminal.screen();
        EXPECT_TRUE(same_settings(terminal.settings(), terminal.settings_before()));
        // Matters for the Ctrl-] case: an echo would mean the unfinished line had reached the
        // device.
        EXPECT_EQ(terminal.screen().find("echo: half a line"), std::string::npos);
    }
}

TEST(console_command, APortThatVanishesEndsTheConsoleWithStatusOne) {
    sim_process sim("--console 1");
    const fs::path log = sim.home() / "console.log";
    terminal_session terminal({"console", "console1", "--log", log.string()});
    ASSERT_TRUE(terminal.wait_for("Ctrl-] leaves")) << terminal.screen();
    const std::size_t opened = terminal.screen().size();
    // Waits for a whole coloured line before unplugging, so that the log has something to hold and
    // there were colour codes to strip from it.
    ASSERT_TRUE(terminal.wait_for("\x1b[0m\r\n", 15s, opened)) << terminal.screen();

    // Looked up while the port is still plugged in, since the message checked below names its
    // device.
    const std::string device = device_of(sim, "console1");
    sim.run("unplug-port console1");
    EXPECT_EQ(terminal.exit_status(), 1) << terminal.screen();
    EXPECT_NE(terminal.screen().find(std::string(console1) + " (" + device +
                                     ") went away (the device was unplugged or the port removed)"),
              std::string::npos)
        << terminal.screen();
    EXPECT_TRUE(same_settings(terminal.settings(), terminal.settings_before()));
    // What came before is in the log, without colour codes.
    const std::string logged = read_text(log);
    EXPECT_FALSE(logged.empty());
    EXPECT_EQ(logged.find('\x1b'), std::string::npos);
}

// A device that no simulator plays: socat joins a pty to a small program
// that, once it hears "go", sends bytes that are not UTF-8 and lines ended by
// CR, LF and CR LF. Standard output shows every byte (\xNN), the log keeps them
// as they came, and each line end ends one line.
TEST(console_command, EveryByteADeviceSendsIsShownAndLoggedAtEveryLineEnd) {
    // No simulated console ports are wanted here, but the simulator still provides the home folder
    // and the registry that the socat port is added to.
    sim_process sim("--console 0");
    const fs::path script = sim.home() / "device.py";
    // Waiting for a line first keeps the device silent until the console is connected. The final
    // read keeps the script alive until its input closes, so the port doesn't vanish while the
    // console still lingers.
    std::ofstream(script) << "import sys\n"
                             "line = sys.stdin.buffer.readline()\n"
                             "out = sys.stdout.buffer\n"
                             "out.write(b'heard ' + line.strip() + b'\\n')\n"
                             "out.write(b'bytes \\xff\\x9b lone \\xc3 end\\r\\n')\n"
                             "out.write(b'bare CR\\rLF only\\nCR LF\\r\\nlast\\r')\n"
                             "out.flush()\n"
                             "sys.stdin.buffer.read()\n";
    const fs::path link = sim.home() / "device-pty";
    std::string pid_text;
    // Runs socat in the background and prints its process number with "echo $!". Its own output
    // goes to /dev/null, so it neither mixes with that number nor holds the pipe open.
    ASSERT_EQ(run_command("socat pty,rawer,link=" + corvane::testing::quoted(link) + " EXEC:" +
                              corvane::testing::quoted("python3 " + script.string()) +
                              " </dev/null >/dev/null 2>&1 & echo $!",
                          &pid_text),
              0);
    const pid_t socat = static_cast<pid_t>(std::stol(pid_text));
    struct stopper {
        pid_t pid;
        // Runs on every way out of the test, including a failed assertion. socat was started by
        // the shell and is not the test's child, so there is no waitpid.
        ~stopper() {
            ::kill(pid, SIGTERM);
        }
    } stop_socat{socat};
    // socat makes the link some time after the shell returns, so this waits up to 200 times 25 ms,
    // 5 s in all.
    for (int i = 0; i < 200 && !fs::exists(link); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(fs::exists(link)) << "socat made no pty";
    // Registers the pty itself, not the link to it: canonical() follows the link to the device
    // path. An empty result means success.
    ASSERT_EQ(register_virtual_port(sim.dir(), {"socat1", fs::canonical(link).string(), "Socat Device (socat1)",
                                                std::nullopt, std::nullopt, ""}),
              "");

    const fs::path log = sim.home() / "device.log";
    const auto result = run_cli("console socat1 --linger 3 --log " + corvane::testing::quoted(log), "printf 'go\\n' |");
    ASSERT_EQ(result.status, 0) << result.err;
    // "bare CR\rLF only\nCR LF\r\nlast\r" becomes four lines with no empty one between them, so CR
    // LF counts as one line end and a lone CR at the very end still counts.
    EXPECT_EQ(result.out, "heard go\n"
                          "bytes \\xFF\\x9B lone \\xC3 end\n"
                          "bare CR\n"
                          "LF only\n"
                          "CR LF\n"
                          "last\n");
    // The same lines with the raw bytes: 0xFF stays one byte here, where standard output has the
    // four characters \xFF. The line ends are LF in both.
    EXPECT_EQ(read_text(log), "heard go\n"
                              "bytes \xff\x9b lone \xc3 end\n"
                              "bare CR\n"
                              "LF only\n"
                              "CR LF\n"
                              "last\n");
}

}  // namespace
}  // namespace corvane
