/*
 * Runs a corvane-sim server for the length of a test program and gives the tests shell, file and
 * image helpers around it. The constructor makes the folders, exports them through the
 * environment, forks the server and returns once it has printed its ready line. Later subcommands
 * are separate processes pointed at the same folder, while flash contents and command logs are
 * read directly from files there. The destructor stops the server before it removes the folders.
 */
#include "sim_process.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/paths.h"

namespace corvane::testing {
namespace fs = std::filesystem;

fs::path program_path(const std::string& name) { return platform::program_dir() / name; }

std::string quoted(const fs::path& path) {
    std::string word = "'";
    // A single quote cannot appear inside single quotes, so the word is closed, an escaped quote
    // added and the word opened again: a'b becomes 'a'\''b'.
    for (char c : path.string()) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

int run_command(const std::string& command, std::string* output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
    // The output has been read to its end by now, so the command cannot be stuck on a full pipe
    // while pclose waits for it.
    int status = ::pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

program_result run_program(const std::string& name, const std::string& arguments) {
    program_result result;
    result.status =
        run_command(quoted(program_path(name)) + " " + arguments + " 2>/dev/null", &result.out);
    return result;
}

program_result run_program_apart(const std::string& name, const std::string& arguments,
                                 int limit_seconds, const fs::path& scratch,
                                 const std::string& input) {
    static std::atomic<int> runs{0};
    // The process id separates test programs that share the scratch folder, and the atomic counter
    // separates runs within one program, including those on different threads.
    const fs::path err =
        scratch / ("stderr_" + std::to_string(::getpid()) + "_" + std::to_string(runs++) + ".txt");
    program_result result;
    // The shell accepts a redirection ahead of the command word, which is why input can come
    // first. With "</dev/null" and a limit of 5 the line starts "</dev/null timeout 5".
    result.status =
        run_command(input + " timeout " + std::to_string(limit_seconds) + " " +
                        quoted(program_path(name)) + " " + arguments + " 2>" + quoted(err),
                    &result.out);
    result.err = read_text(err);
    std::error_code ignored;
    fs::remove(err, ignored);
    return result;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty result, the same as an empty file.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const fs::path& path) {
    const auto content = read_file(path);
    return {content.begin(), content.end()};
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

static std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// Below the temporary folder (TMPDIR when set) unless its path is so long that
// the simulator's sockets inside would not fit a socket address.
static fs::path scratch_base() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    // A Linux socket address holds 108 bytes. A base of 60 plus 19 for the folder made below and 4
    // for "/sim" comes to 83, which leaves room for the socket names.
    return !ec && base.string().size() <= 60 ? base : fs::path("/tmp");
}

sim_process::sim_process(const std::string& serve_args) {
    std::string pattern = (scratch_base() / "corvane-e2e-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no folder for the simulator: " + pattern);
    fs::path root = pattern;
    // Both folders share one root, which the destructor finds again as the parent of dir_. The
    // environment is set before the fork so that the simulator inherits it too.
    dir_ = root / "sim";
    home_ = root / "home";
    fs::create_directories(dir_);
    fs::create_directories(home_);
    ::setenv("CORVANE_SIM", dir_.c_str(), 1);
    ::setenv("CORVANE_HOME", home_.c_str(), 1);

    int ready_pipe[2];
    if (::pipe(ready_pipe) != 0) throw std::runtime_error("pipe failed");
    std::string command = program_path("corvane-sim").string() + " serve --dir " + dir_.string() +
                          " " + serve_args;
    // The shell replaces itself through exec, so pid_ is the simulator's own id and the
    // destructor's SIGTERM and wait reach it directly. The parent-death signal set in the child
    // survives that exec.
    pid_ = ::fork();
    if (pid_ == 0) {
        // The simulator ends with the test, even when the test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(ready_pipe[1], STDOUT_FILENO);
        ::close(ready_pipe[0]);
        ::close(ready_pipe[1]);
        ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready_pipe[1]);
    FILE* out = ::fdopen(ready_pipe[0], "r");
    char line[512] = {};
    bool ready = false;
    // Lines before the ready line are skipped. If the simulator ends first, its side of the pipe
    // closes and the loop finishes with ready still false; this needs the parent's write end
    // closed beforehand.
    while (std::fgets(line, sizeof line, out)) {
        if (std::string(line).rfind("ready ", 0) == 0) {
            ready = true;
            break;
        }
    }
    // Keep draining the simulator's output so it never blocks on a full pipe.
    std::thread([out] {
        char sink[512];
        while (std::fgets(sink, sizeof sink, out)) {
        }
        // The detached thread owns the stream and closes it when the output ends.
        std::fclose(out);
    }).detach();
    if (!ready) throw std::runtime_error("corvane-sim did not become ready: " + command);
}

sim_process::~sim_process() {
    // Waiting after the signal makes sure the simulator has ended before its folder is removed, so
    // it cannot write there during the removal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_.parent_path(), ec);
}

std::string sim_process::run(const std::string& args) const {
    std::string output;
    std::string command =
        program_path("corvane-sim").string() + " " + args + " --dir " + dir_.string();
    if (run_command(command, &output) != 0) throw std::runtime_error(command + " failed:\n" + output);
    // The trailing newline has to go because plug hands this text out as a volume name, which then
    // becomes part of file names.
    return trimmed(output);
}

std::string sim_process::plug(const std::string& args) const { return run("plug " + args); }

void sim_process::unplug(const std::string& volume) const { run("unplug " + volume); }

std::vector<std::uint8_t> sim_process::flash_of(const std::string& volume) const {
    // A volume "X" has its bytes in usb/X.flash and its commands in usb/X.log below the served
    // folder.
    return read_file(dir_ / "usb" / (volume + ".flash"));
}

std::vector<std::string> sim_process::command_log(const std::string& volume) const {
    return read_lines(dir_ / "usb" / (volume + ".log"));
}

fs::path sim_process::make_image(const std::string& name, const std::string& args) const {
    fs::path out = home_ / name;
    std::string output;
    std::string command =
        program_path("corvane-sim").string() + " make-image " + out.string() + " " + args;
    // The image goes to the home folder and the command gets no served folder, so making one does
    // not involve the devices.
    if (run_command(command, &output) != 0) throw std::runtime_error(command + " failed:\n" + output);
    return out;
}

}  // namespace corvane::testing
