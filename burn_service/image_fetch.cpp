#include "burn_service/image_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace corvane {
namespace {

struct body_sink {
    std::vector<unsigned char> data;
    std::uint64_t limit = 0;
    bool too_large = false;
};

size_t take_body(char* chunk, size_t size, size_t count, void* user) {
    auto& sink = *static_cast<body_sink*>(user);
    const size_t bytes = size * count;
    // Checked before appending, so memory stays within the limit: with a limit of 100 and 90 bytes
    // held, a chunk of 10 fits and one of 11 ends the transfer.
    if (sink.data.size() + bytes > sink.limit) {
        sink.too_large = true;
        return 0;  // ends the transfer with a write error
    }
    sink.data.insert(sink.data.end(), chunk, chunk + bytes);
    return bytes;
}

// Called by libcurl at least once a second, also while nothing arrives.
int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

void init_curl_once() {
    static std::once_flag once;
    // Global setup must not race between threads making their first fetch.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower_prefix(const std::string& text, std::size_t length) {
    std::string prefix = text.substr(0, std::min(length, text.size()));
    std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return prefix;
}

}  // namespace

bool is_fetchable_address(const std::string& url) {
    return lower_prefix(url, 7) == "http://" || lower_prefix(url, 8) == "https://";
}

image_fetch_result fetch_image(const std::string& url, const image_fetch_limits& limits, std::stop_token cancel) {
    image_fetch_result result;
    if (!is_fetchable_address(url)) {
        result.error = "only http and https addresses are fetched";
        return result;
    }
    init_curl_once();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        result.error = "libcurl cannot start a transfer";
        return result;
    }
    body_sink sink;
    sink.limit = limits.max_bytes;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, image_fetch_user_agent);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.max_redirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limits.total_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancel);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (cancel.stop_requested()) {
        result.error = "the client that asked for it has gone";
    } else if (code == CURLE_OPERATION_TIMEDOUT && !sink.too_large) {
        result.error = (error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code))) +
                       " (a fetch may take at most " + std::to_string(limits.connect_timeout.count()) +
                       " s to connect, " + std::to_string(limits.stall_timeout.count()) + " s without data and " +
                       std::to_string(limits.total_timeout.count()) + " s in all)";
    } else if (sink.too_large) {
        result.error = "the answer is larger than " + std::to_string(limits.max_bytes) + " bytes";
    } else if (code != CURLE_OK) {
        result.error = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    } else {
        result.body = std::move(sink.data);
    }
    return result;
}

}  // namespace corvane
