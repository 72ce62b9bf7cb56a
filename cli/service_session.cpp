#include "service_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "console_output.h"
#include "runtime/console_sink.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"

namespace corvane::cli {

namespace {

// A write-only stream buffer over a file descriptor.
class fd_buffer : public std::streambuf {
public:
    explicit fd_buffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }

protected:
    // Called when the buffer is full: sync empties it first, so the character that did not fit
    // becomes the first of the next block.
    int_type overflow(int_type c) override {
        if (sync() != 0) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        const char* data = pbase();
        // write may accept only part of the data: if it takes 3000 of 4096 bytes, the next pass
        // sends the remaining 1096.
        while (data < pptr()) {
            ssize_t n = ::write(fd_, data, static_cast<size_t>(pptr() - data));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            data += n;
        }
        setp(buffer_, buffer_ + sizeof buffer_);
        return 0;
    }

private:
    int fd_;
    char buffer_[4096];
};

// Hands every line written into `fd` to service_line, until the process ends.
void read_lines(int fd) {
    std::string pending;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(chunk, static_cast<size_t>(got));
        // A read can end mid-line: "ab\ncd" passes on "ab" and keeps "cd" until its line break
        // arrives.
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            std::string_view line(pending.data(), end);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            service_line(line);
        }
    }
}

}  // namespace

void take_service_console() {
    static std::once_flag taken;
    std::call_once(taken, [] {
        set_console_sink([](std::string_view line) { service_line(line); });
        // Text still buffered here would otherwise be flushed after the switch, and stdout's share
        // would end up in the pipe.
        std::cout.flush();
        std::fflush(stdout);
        int pipe_fds[2];
        // Returning normally completes the call_once, so a failed setup is not retried; the sink
        // set above stays in place.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        // The duplicate must exist before dup2 replaces descriptor 1, or the original output would
        // be lost.
        const int results_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (results_fd < 0 || ::dup2(pipe_fds[1], STDOUT_FILENO) < 0) {
            // Without a pipe the library lines simply stay on standard output.
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
            if (results_fd >= 0) ::close(results_fd);
            return;
        }
        ::close(pipe_fds[1]);
        // Library lines should arrive as they are printed, not when a buffer fills.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        // Both live as long as the process: std::cout is flushed at its very end.
        std::cout.rdbuf(new fd_buffer(results_fd));
        std::thread(read_lines, pipe_fds[0]).detach();
    });
}

// A command burns only what it is asked to: the service never burns an
// arriving device on its own here, whatever auto_download says.
service_session::service_session(const std::string& mode)
    : client_({}, {{this, response_names()}}, mode, /*auto_burn=*/false) {
    if (const auto& refusal = client_.refusal()) {
        note("corvane-cli: " + *refusal);
        throw CLI::RuntimeError(1);
    }
}

// Unregisters while responses_ still exists, because SignalWin puts into it.
service_session::~service_session() { client_.do_unregister(this); }

}  // namespace corvane::cli
