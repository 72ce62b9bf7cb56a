#include "session.h"

namespace corvane::cli {

std::optional<json> session::next(std::chrono::milliseconds timeout) {
    if (kept_.empty()) return receive(timeout);
    json response = std::move(kept_.front());
    kept_.pop_front();
    return response;
}

std::optional<json> session::wait_for(const std::string& name, std::chrono::milliseconds timeout) {
    if (name == "slot_polling" && !kept_.empty()) return next(timeout);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto response = receive(left);
        if (!response) return std::nullopt;
        if ((*response)["response"] == name) return response;
        if ((*response)["response"] == "slot_polling") kept_.push_back(std::move(*response));
    }
}

}  // namespace corvane::cli
