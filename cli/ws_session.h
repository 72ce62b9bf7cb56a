#pragma once
// The session with a corvane-service over its WebSocket (ws://HOST:PORT): the
// client end of the same protocol the in-process session speaks.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "burn_service/event_loop_thread.h"
#include "runtime/blocking_queue.h"
#include "session.h"

class QCoreApplication;
class QWebSocket;

namespace corvane::cli {

class ws_session : public session {
public:
    // Connects to `address` and waits for the service's `connection` answer.
    // Fails (CLI::RuntimeError, after a message on standard error) when the
    // address is not ws://HOST:PORT (status 2), when nothing answers there,
    // or when the service refuses because it serves another client (1).
    explicit ws_session(const std::string& address);
    // Closes the connection after the requests sent so far.
    ~ws_session() override;

    using session::send;
    void send(const json& request) override;
    std::optional<std::string> broken() const override;

private:
    std::optional<json> receive(std::chrono::milliseconds timeout) override {
        return responses_.get_for(timeout);
    }
    enum class state { connecting, open, ended };
    void set_state(state now, const std::string& why = "");
    bool wait_state(state from, std::chrono::milliseconds limit);

    std::string address_;
    std::unique_ptr<QCoreApplication> app_;  // when the program has none
    blocking_queue<json> responses_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    state state_ = state::connecting;
    std::string why_;
    QWebSocket* socket_ = nullptr;  // loop thread only
    std::unique_ptr<event_loop_thread> loop_;
};

}  // namespace corvane::cli
