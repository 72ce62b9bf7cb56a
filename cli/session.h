#pragma once
// A command-line client's session with a burn service: requests out,
// responses in arrival order. The service runs in this process
// (service_session) or in a corvane-service reached over its WebSocket
// (ws_session); the commands speak only the protocol and work with either.

#include <chrono>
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
    virtual std::optional<json> next(std::chrono::milliseconds timeout) = 0;
    // Waits for the next response named `name` (others are dropped).
    std::optional<json> wait_for(const std::string& name, std::chrono::milliseconds timeout);
    // Why no more responses can come (the connection to the service ended);
    // nullopt while they can.
    virtual std::optional<std::string> broken() const { return std::nullopt; }
};

}  // namespace corvane::cli
