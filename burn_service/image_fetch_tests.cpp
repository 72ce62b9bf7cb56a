// The image fetch against a local server that takes its time: the overall
// limit ends a trickle that never stalls, and a requester that has gone ends
// the fetch at once.

#include "burn_service/image_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/slow_http_server.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const std::vector<std::uint8_t> body(4000, 0x5A);

TEST(fetch_image, LimitsAndCancelEndASlowFetch) {
    struct case_t {
        const char* what;
        image_fetch_limits limits;
        std::chrono::milliseconds cancel_after;  // 0: never
        bool fetched;
        const char* error_part;
    };
    image_fetch_limits short_overall;
    short_overall.total_timeout = 1s;
    const case_t cases[] = {
        // 40 bytes every 100 ms: 400 bytes a second never stalls, and takes 10 s in all.
        {"a trickle past the overall limit", short_overall, 0ms, false, "1 s in all"},
        {"the requester has gone", image_fetch_limits{}, 300ms, false, "has gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::slow_http_server server(body, 0ms, 40, 100ms);
        std::stop_source requester;
        std::thread canceller;
        if (c.cancel_after > 0ms)
            canceller = std::thread([&] {
                std::this_thread::sleep_for(c.cancel_after);
                requester.request_stop();
            });
        const auto started = clock_type::now();
        const auto result = fetch_image(server.url("firmware.up"), c.limits, requester.get_token());
        const auto took = clock_type::now() - started;
        if (canceller.joinable()) canceller.join();
        EXPECT_EQ(result.body.has_value(), c.fetched);
        EXPECT_NE(result.error.find(c.error_part), std::string::npos) << result.error;
        // Well before the trickle's end.
        EXPECT_LT(took, 5s);
    }
}

TEST(fetch_image, ASlowButSteadyAnswerArrivesWhole) {
    testing::slow_http_server server(body, 200ms, 1000, 100ms);
    const auto result = fetch_image(server.url("firmware.up"));
    ASSERT_TRUE(result.body) << result.error;
    EXPECT_EQ(*result.body, body);
    EXPECT_EQ(server.abandoned(), 0);
}

}  // namespace
}  // namespace corvane
