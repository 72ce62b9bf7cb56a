#include "serial_ports.h"

#include <filesystem>

#include "runtime/utility.h"

namespace corvane::cli {
namespace {

using std::chrono::steady_clock;
namespace fs = std::filesystem;

// The file a path leads to, links followed; "" when there is none.
std::string resolved(const std::string& path) {
    std::error_code error;
    const fs::path target = fs::canonical(path, error);
    return error ? std::string() : target.string();
}

}  // namespace

json wait_for_port_list(session& session, std::chrono::milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    session.send("com_polling", json::object());
    while (steady_clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        auto answer = session.wait_for("com_polling", left);
        if (!answer) break;
        const json listed = dict_read(*answer, {"payload", "controls"});
        // The answer to the request may come before the first scan's report.
        if (listed.is_object()) return listed;
    }
    return json::object();
}

port_match find_port(const json& controls, const std::string& given) {
    port_match match;
    if (!controls.is_object() || given.empty()) return match;
    for (auto it = controls.begin(); it != controls.end(); ++it) {
        if (it.key() == given || (it.value().is_string() && it.value() == given)) {
            match.description = it.key();
            return match;
        }
    }
    const std::string target = resolved(given);
    const std::string bracketed = "(" + given + ")";
    std::vector<std::string> fits;
    for (auto it = controls.begin(); it != controls.end(); ++it) {
        const std::string device = it.value().is_string() ? it.value().get<std::string>() : "";
        const std::string& description = it.key();
        const bool same_file = !target.empty() && !device.empty() && resolved(device) == target;
        const bool short_device = !device.empty() && device == "/dev/" + given;
        const bool bracket_name = description.size() > bracketed.size() &&
                                  description.compare(description.size() - bracketed.size(),
                                                      bracketed.size(), bracketed) == 0;
        if (same_file || short_device || bracket_name) fits.push_back(description);
    }
    if (fits.size() == 1) {
        match.description = fits.front();
    } else if (fits.size() > 1) {
        match.ambiguous = std::move(fits);
    }
    return match;
}

std::string port_list_text(const json& controls) {
    std::string listed;
    if (controls.is_object())
        for (auto it = controls.begin(); it != controls.end(); ++it)
            listed +=
                "\n  " + escape_for_display(it.key()) + " (" +
                escape_for_display(it.value().is_string() ? it.value().get<std::string>() : "") +
                ")";
    return listed.empty() ? "\n  none" : listed;
}

}  // namespace corvane::cli
