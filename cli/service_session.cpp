#include "service_session.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

namespace corvane::cli {

// A write-only stream buffer over a file descriptor.
class stdout_for_results::fd_buffer : public std::streambuf {
public:
    explicit fd_buffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
    ~fd_buffer() override { sync(); }

protected:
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
        while (data < pptr()) {
            ssize_t n = ::write(fd_, data, static_cast<size_t>(pptr() - data));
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

stdout_for_results::stdout_for_results() {
    std::cout.flush();
    std::fflush(stdout);
    results_fd_ = ::dup(STDOUT_FILENO);
    if (results_fd_ < 0) return;
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    buffer_ = std::make_unique<fd_buffer>(results_fd_);
    saved_ = std::cout.rdbuf(buffer_.get());
}

stdout_for_results::~stdout_for_results() {
    if (results_fd_ < 0) return;
    std::cout.flush();
    std::cout.rdbuf(saved_);
    buffer_.reset();
    std::fflush(stdout);
    ::dup2(results_fd_, STDOUT_FILENO);
    ::close(results_fd_);
}

static const std::vector<std::string> every_response = {
    "get_config", "set_config", "com_polling", "slot_polling", "start_bron", "finish_bron",
    "get_version", "start_serial", "psm_get", "psm_set", "select_file", "connection"};

service_session::service_session(const std::string& mode) : client_({}, {{this, every_response}}, mode) {
    if (const auto& refusal = client_.refusal()) {
        std::cerr << "corvane-cli: " << *refusal << std::endl;
        throw CLI::RuntimeError(1);
    }
}

service_session::~service_session() { client_.do_unregister(this); }

}  // namespace corvane::cli
