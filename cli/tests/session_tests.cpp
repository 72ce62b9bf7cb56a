// A session hands its responses over in arrival order; waiting for one answer
// drops the others, but never a device arriving or leaving.

#include <gtest/gtest.h>

#include <deque>

#include "session.h"

namespace corvane::cli {
namespace {

// A session whose service answers from a script.
class scripted_session : public session {
public:
    explicit scripted_session(std::deque<json> script) : script_(std::move(script)) {}
    void send(const json&) override {}

private:
    std::optional<json> receive(std::chrono::milliseconds) override {
        if (script_.empty()) return std::nullopt;
        json response = std::move(script_.front());
        script_.pop_front();
        return response;
    }
    std::deque<json> script_;
};

json response(const std::string& name, json payload = json::object()) {
    return json{{"response", name}, {"payload", std::move(payload)}};
}

json device(const std::string& volume, bool on) {
    return response("slot_polling", json{{"slot", volume}, {"slot_on", on}});
}

TEST(session, WaitingForAnAnswerKeepsTheDeviceEventsBeforeIt) {
    // Devices plugged together are reported before the answer to a request
    // sent at start; the answer to slot_polling would repeat only the last.
    scripted_session s({device("sim1", true), response("start_bron"), device("sim2", true),
                        device("sim1", false), response("get_config", json{{"k", 1}}),
                        device("sim3", true)});
    auto answer = s.wait_for("get_config", std::chrono::seconds(1));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["payload"]["k"], 1);
    const std::vector<json> expected = {device("sim1", true), device("sim2", true),
                                        device("sim1", false), device("sim3", true)};
    for (const auto& e : expected) {
        auto next = s.next(std::chrono::seconds(1));
        ASSERT_TRUE(next);
        EXPECT_EQ(*next, e);
    }
    EXPECT_FALSE(s.next(std::chrono::seconds(1)));
}

TEST(session, WaitingForSlotPollingTakesTheKeptEventsFirst) {
    scripted_session s({device("sim1", true), response("set_config"), device("sim2", true)});
    ASSERT_TRUE(s.wait_for("set_config", std::chrono::seconds(1)));
    EXPECT_EQ(s.wait_for("slot_polling", std::chrono::seconds(1)), device("sim1", true));
    EXPECT_EQ(s.wait_for("slot_polling", std::chrono::seconds(1)), device("sim2", true));
    EXPECT_FALSE(s.wait_for("slot_polling", std::chrono::seconds(1)));
}

}  // namespace
}  // namespace corvane::cli
