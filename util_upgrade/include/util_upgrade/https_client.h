#pragma once
// Blocking HTTPS requests for the update worker (libcurl): https only, also
// after a redirect; certificates and host names verified; time-outs and size
// caps so a slow or hostile service can neither hang the worker nor fill the
// disk.

#include <cstddef>
#include <filesystem>
#include <string>

namespace corvane {

struct https_options {
    std::filesystem::path ca_file;  // empty: the system's certificate store
    long connect_timeout_seconds = 20;
    long stall_seconds = 60;         // fails when less than 1 byte/s arrives for this long
    long total_timeout_seconds = 0;  // 0: no limit beyond the stall rule
    std::size_t max_bytes = 1 << 20;
};

struct https_reply {
    long status = 0;     // 0: no answer at all
    std::string body;    // only for the in-memory calls
    std::string error;   // the transport's reason when it failed; never holds the URL
    bool ok() const { return error.empty() && status == 200; }
};

// POST with `body` and "Content-Type: application/json"; the reply in memory.
https_reply https_post_json(const std::string& url, const std::string& body, const https_options& options);
// GET; the reply in memory.
https_reply https_get(const std::string& url, const https_options& options);
// GET; the reply body written to `fd` (only when the status is 200).
https_reply https_get_to_fd(const std::string& url, int fd, const https_options& options);

// `text` percent-encoded for a query value (everything but unreserved characters).
std::string query_escape(const std::string& text);

}  // namespace corvane
