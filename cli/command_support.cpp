/*
 * Gives commands one way to fail, by exception, and builds request-and-answer on it, so callers of
 * ask handle only a payload.
 */
#include "command_support.h"

#include <iostream>
#include <sstream>

#include "console_output.h"
#include "runtime/protocol.h"
#include "session.h"

namespace corvane::cli {

void fail(const std::string& message, int status) {
    note("corvane-cli: " + message);
    throw CLI::RuntimeError(status);
}

void print_line(const json& value) { std::cout << serialize_message(value) << std::endl; }

json ask(session& session, const std::string& name, json payload, std::chrono::milliseconds limit) {
    session.send(name, std::move(payload));
    auto answer = session.wait_for(name, limit);
    // fail throws, so the answer holds a value from here on.
    if (!answer) fail("no answer to " + name + (session.broken() ? ": " + *session.broken() : ""));
    return (*answer)["payload"];
}

json service_settings(session& session) { return ask(session, "get_config", json::object()); }

std::chrono::milliseconds to_ms(double seconds) {
    // The cast drops fractions of a millisecond: 1.2345 becomes 1234 ms.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

std::string format_seconds(double seconds) {
    std::ostringstream text;
    // Default stream formatting drops trailing zeros and keeps six significant digits.
    text << seconds;
    return text.str();
}

}  // namespace corvane::cli
