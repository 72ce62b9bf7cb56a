/*
 * Runs one blocking HTTPS request per call through libcurl and reports its outcome in an
 * https_reply. The public request functions set up a sink, for memory or a descriptor, and pass it
 * to perform, which configures a new curl handle and runs it. During the transfer curl calls
 * on_header, which keeps the status in the sink, and on_body, which enforces the size cap and
 * consults that status before writing to a file. query_escape stands apart and prepares text for a
 * URL.
 */
#include "util_upgrade/https_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace corvane {

namespace {

void global_init() {
    // Several threads may arrive here at once; one runs the set-up and the others wait until it is
    // done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the body goes: memory or a file, both capped.
struct sink {
    // When this is set, fd is not used.
    std::string* memory = nullptr;
    int fd = -1;
    std::size_t max_bytes = 0;
    std::size_t received = 0;
    long status = 0;
    std::string failure;
};

// Returning less than length makes curl end the transfer with an error, which is how the cap and a
// failed write stop a download.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* target = static_cast<sink*>(user);
    const std::size_t length = size * count;
    // Tested before storing, so a block is taken whole or not at all: with a cap of 1048576 and
    // 1048000 received, 576 more bytes fit but 577 are refused. Bytes discarded below count too.
    if (target->received + length > target->max_bytes) {
        target->failure = "the reply is larger than " + std::to_string(target->max_bytes) + " bytes";
        return 0;
    }
    target->received += length;
    if (target->memory) {
        target->memory->append(data, length);
        return length;
    }
    // A body that is not a success is not kept in the file.
    if (target->status != 200) return length;
    // write may take only part of a block; if 10000 of 16384 bytes went out, the next round offers
    // the remaining 6384.
    for (std::size_t done = 0; done < length;) {
        const ssize_t n = ::write(target->fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            target->failure = std::string("writing the download failed: ") + std::strerror(errno);
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    return length;
}

// The status is known before the first byte of the body arrives.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* target = static_cast<sink*>(user);
    const std::size_t length = size * count;
    if (length > 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        // "HTTP/1.1 200 OK" or "HTTP/2 200": the number after the first blank.
        const char* blank = static_cast<const char*>(std::memchr(data, ' ', length));
        // Every response in a redirect chain has its own status line, so the number starts again
        // and the last one counts, as in 302 followed by 200.
        target->status = 0;
        // The digits of "200" build up as 2, 20, 200. Without a blank, p starts at the end and the
        // status stays 0.
        for (const char* p = blank ? blank + 1 : data + length; p < data + length && *p >= '0' && *p <= '9'; ++p)
            target->status = target->status * 10 + (*p - '0');
    }
    return length;
}

https_reply perform(const std::string& url, const std::string* post_body, sink& target,
                    const https_options& options) {
    global_init();
    https_reply reply;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        reply.error = "the HTTP client cannot start";
        return reply;
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for name look-ups
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_seconds);
    if (options.total_timeout_seconds > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, options.total_timeout_seconds);
    // Lets curl refuse a reply whose announced size is over the cap; when no size is announced,
    // the count in on_body still applies.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &target);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "corvane-update");
    // curl does not copy the list, so it has to outlive curl_easy_perform.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    if (post_body) {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        // curl keeps only this pointer, so the body must stay unchanged until the transfer ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
    }
    const CURLcode code = curl_easy_perform(c);
    // Read after a failure as well, so a reply can hold status 200 together with an error, for
    // instance when the cap cut the body short.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    if (code != CURLE_OK) {
        // The error buffer names hosts and reasons, never the query.
        reply.error = !target.failure.empty() ? target.failure
                      : error_buffer[0]       ? std::string(error_buffer)
                                              : std::string(curl_easy_strerror(code));
    }
    return reply;
}

}  // namespace

https_reply https_post_json(const std::string& url, const std::string& body, const https_options& options) {
    std::string received;
    sink target{&received, -1, options.max_bytes};
    https_reply reply = perform(url, &body, target, options);
    // Filled on failure too, so the body may be incomplete unless ok() is true.
    reply.body = std::move(received);
    return reply;
}

https_reply https_get(const std::string& url, const https_options& options) {
    std::string received;
    sink target{&received, -1, options.max_bytes};
    https_reply reply = perform(url, nullptr, target, options);
    reply.body = std::move(received);
    return reply;
}

https_reply https_get_to_fd(const std::string& url, int fd, const https_options& options) {
    // The descriptor stays open for the caller, and bytes written before a failure remain in the
    // file.
    sink target{nullptr, fd, options.max_bytes};
    return perform(url, nullptr, target, options);
}

std::string query_escape(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so bytes above 127 give a valid index into hex: 0xC3 has the halves 12 and 3 and
    // becomes "%C3".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace corvane
