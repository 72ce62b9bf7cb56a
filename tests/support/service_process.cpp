/*
 * Starts corvane-service with its standard output on a pipe, keeps the first line it prints and
 * later collects its exit status. The constructor blocks until that line is complete, the output
 * ends or 30 seconds pass, and port then reads the number out of the line. Once wait has stored a
 * status, the process id is spent, and signal and the destructor leave it alone.
 */
#include "support/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/sim_process.h"

extern char** environ;

namespace corvane::testing {

service_process::service_process(const std::vector<std::string>& arguments,
                                 const std::filesystem::path& log) {
    int out[2];
    // Close-on-exec leaves the child only the copy made on its standard output. A spare write end
    // in the child would outlive that copy and hold back the end of file.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string program = program_path("corvane-service").string();
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int failed =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns the error number itself, and no child is left to collect in that case.
    if (failed != 0) {
        ::close(out[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char c;
        // The end of output, a read error and the newline all end the line, and the newline is not
        // stored. Reading single bytes lets the loop check each one for the line's end.
        if (::read(out[0], &c, 1) != 1 || c == '\n') break;
        first_line_.push_back(c);
    }
    // Later output is not read; the line is all it prints.
    ::close(out[0]);
}

service_process::~service_process() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::uint16_t service_process::port() const {
    const std::string marker = "listening on ws://127.0.0.1:";
    const auto at = first_line_.find(marker);
    if (at == std::string::npos) return 0;
    // The conversion stops at the first character that is not a digit, so text after the port does
    // no harm: "8123 ready" gives 8123.
    return static_cast<std::uint16_t>(std::stoi(first_line_.substr(at + marker.size())));
}

void service_process::signal(int number) {
    if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::optional<int> service_process::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A child can be collected only once, so a stored status is returned at once on later calls.
    // The process is looked at before the deadline, so a limit of zero still makes one check.
    while (!status_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Death by a signal is reported the way a shell does it: SIGKILL, number 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status_;
}

}  // namespace corvane::testing
