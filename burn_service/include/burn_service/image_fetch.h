#pragma once
// Fetching the factory image from a network address with libcurl: a GET with
// the browser User-Agent the production servers expect. Only http and https
// addresses are fetched (redirects too), redirects are followed a few times,
// certificates are checked, and the connect time, stalls and body size are
// bounded, so an address given by a line client can neither reach local
// files or other protocols nor hang the service or fill its memory.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace corvane {

inline constexpr const char* image_fetch_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/106.0.0.0 Safari/537.36";

struct image_fetch_limits {
    std::chrono::seconds connect_timeout{10};
    // A transfer slower than 1 byte/s for this long has stalled.
    std::chrono::seconds stall_timeout{30};
    // The whole fetch, connect to last byte. A trickling server (10 bytes a
    // second never stalls) would otherwise hold the request thread, and every
    // later request, for hours; an honest line brings even the largest
    // image taken (256 MB) within this at 4 Mbit/s, a real image of a few
    // MB at a fraction of that.
    std::chrono::seconds total_timeout{600};
    long max_redirects = 5;
    std::uint64_t max_bytes = 256ull * 1024 * 1024;
};

struct image_fetch_result {
    std::optional<std::vector<unsigned char>> body;  // null on failure
    std::string error;                               // why, on failure
};

// True for an address with the scheme http or https (either case).
bool is_fetchable_address(const std::string& url);

// The whole body of a successful (2xx) answer. A stop of `cancel` (the
// client that asked has gone) ends the fetch within about a second, as a failure.
image_fetch_result fetch_image(const std::string& url, const image_fetch_limits& limits = {},
                               std::stop_token cancel = {});

}  // namespace corvane
