#pragma once
// A command-line client's session with a burn service: requests out,
// responses in arrival order. The service runs in this process
// (service_session) or in a corvane-service reached over its WebSocket
// (ws_session); the commands speak only the protocol and work with either.

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "runtime/json.h"

namespace corvane::cli {

class session {
public:
    virtual ~session() = default;

    virtual void send(const json& request) = 0;
    void send(const std::string& name, json payload) {
        send(json{{"request", name}, {"payload", std::move(payload)}});
    }
    // The next response, or nullopt when none arrives within `timeout`.
    std::optional<json> next(std::chrono::milliseconds timeout);
    // Waits for the next response named `name`. Others are dropped, except
    // slot_polling responses: each reports one device arriving or leaving and
    // nothing repeats it later, so they are kept for next() in their order.
    std::optional<json> wait_for(const std::string& name, std::chrono::milliseconds timeout);
    // Why no more responses can come (the connection to the service ended);
    // nullopt while they can.
    virtual std::optional<std::string> broken() const { return std::nullopt; }

protected:
    // The next response from the service itself.
    virtual std::optional<json> receive(std::chrono::milliseconds timeout) = 0;

private:
    std::deque<json> kept_;  // slot_polling responses wait_for went past
};

}  // namespace corvane::cli
