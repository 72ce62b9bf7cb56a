#pragma once
// A command-line session with the in-process burn service: sends requests and
// collects every response in arrival order (session.h).

#include <chrono>
#include <memory>
#include <streambuf>
#include <optional>
#include <string>

#include "burn_service/burns2q.h"
#include "runtime/blocking_queue.h"
#include "session.h"

namespace corvane::cli {

// While a session lives, everything the engine and its libraries print goes to
// standard error, and std::cout alone keeps the real standard output, so a
// command's results (and --json output) stay clean.
class stdout_for_results {
public:
    stdout_for_results();
    ~stdout_for_results();
    stdout_for_results(const stdout_for_results&) = delete;
    stdout_for_results& operator=(const stdout_for_results&) = delete;

private:
    class fd_buffer;
    int results_fd_ = -1;
    std::unique_ptr<std::streambuf> buffer_;
    std::streambuf* saved_ = nullptr;
};

// The session with a burn service in this process.
class service_session : public session, public response_listener {
public:
    // `mode` "fac" serves a production line (the factory manager).
    explicit service_session(const std::string& mode = "dev");
    ~service_session() override;

    using session::send;
    void send(const json& request) override { client_.do_send(request); }
    std::optional<json> next(std::chrono::milliseconds timeout) override {
        return responses_.get_for(timeout);
    }

    void SignalWin(const json& response) override { responses_.put(response); }

private:
    stdout_for_results results_;
    blocking_queue<json> responses_;
    burn_client2q client_;
};

}  // namespace corvane::cli
