#pragma once
// What every corvane-cli command uses to end, print and ask: a failure with
// its exit status, a result as one JSON line, one request and its answer.

#include <chrono>
#include <string>

#include "app_exit.h"
#include "runtime/json.h"

namespace corvane::cli {

class session;

// Ends the command: "corvane-cli: MESSAGE" on standard error, then `status`
// (through CLI::RuntimeError).
[[noreturn]] void fail(const std::string& message, int status = exit_status::failure);

// A result on standard output as one line of JSON.
void print_line(const json& value);

// Sends request `name` and returns the payload of its answer; no answer within
// `limit` is a failure (with the reason when the connection ended).
json ask(session& session, const std::string& name, json payload,
         std::chrono::milliseconds limit = std::chrono::seconds(10));

// The service's settings (its get_config answer).
json service_settings(session& session);

// Seconds as a user wrote them, as a duration ("0.5" is 500 ms) and as text
// ("2", "0.5").
std::chrono::milliseconds to_ms(double seconds);
std::string format_seconds(double seconds);

}  // namespace corvane::cli
