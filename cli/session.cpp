/*
 * Picks one named response out of the stream from next(), under a single deadline that dropped
 * responses do not extend.
 */
#include "session.h"

namespace corvane::cli {

std::optional<json> session::wait_for(const std::string& name, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A zero timeout ends here without calling next().
        if (left.count() <= 0) return std::nullopt;
        auto response = next(left);
        if (!response) return std::nullopt;
        if ((*response)["response"] == name) return response;
    }
}

}  // namespace corvane::cli
