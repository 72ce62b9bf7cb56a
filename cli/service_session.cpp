#include "service_session.h"

namespace corvane::cli {

static const std::vector<std::string> every_response = {
    "get_config", "set_config", "com_polling", "slot_polling", "start_bron", "finish_bron",
    "get_version", "start_serial", "psm_get", "psm_set", "select_file", "connection"};

service_session::service_session() { client_.do_register(this, every_response); }

service_session::~service_session() { client_.do_unregister(this); }

std::optional<json> service_session::wait_for(const std::string& name,
                                              std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto response = next(left);
        if (!response) return std::nullopt;
        if ((*response)["response"] == name) return response;
    }
}

}  // namespace corvane::cli
