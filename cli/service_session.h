#pragma once
// A command-line session with the in-process burn service: sends requests and
// collects every response in arrival order (session.h).

#include <chrono>
#include <optional>
#include <string>

#include "burn_service/burns2q.h"
#include "runtime/blocking_queue.h"
#include "session.h"

namespace corvane::cli {

// From the first session on, std::cout alone keeps the real standard output,
// so a command's results (and --json output) stay clean: the burn service's
// console lines, and whatever the engine's libraries print on standard output,
// are taken line by line and shown on standard error with --verbose only. It
// lasts as long as the process, as the engine's threads do.
void take_service_console();

// The session with a burn service in this process.
class service_session : public session, public response_listener {
public:
    // `mode` "fac" serves a production line (the factory manager).
    explicit service_session(const std::string& mode = "dev");
    ~service_session() override;

    using session::send;
    void send(const json& request) override { client_.do_send(request); }
    void SignalWin(const json& response) override { responses_.put(response); }

private:
    std::optional<json> receive(std::chrono::milliseconds timeout) override {
        return responses_.get_for(timeout);
    }
    // Before the service starts, so that its first lines are taken too.
    struct console_taken {
        console_taken() { take_service_console(); }
    } console_;
    blocking_queue<json> responses_;
    burn_client2q client_;
};

}  // namespace corvane::cli
