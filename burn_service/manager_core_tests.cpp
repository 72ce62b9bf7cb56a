// The shared core of the burn managers: which bus events reach the event
// thread, what it passes on and keeps, and how the event thread ends.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "burn_service/manager_core.h"
#include "runtime/json.h"

namespace corvane {
namespace {

// A manager that only forwards, recording each response and the thread that
// sent it; requests name the polling answer to give.
class forwarding_manager : public manager_core {
public:
    explicit forwarding_manager(json initial_slots = json::object())
        : manager_core([this](const std::string& text) { record(text); },
                       {event_type::com_polling, event_type::slot_polling, event_type::start_bron},
                       std::move(initial_slots)) {
        start_events();
    }
    ~forwarding_manager() override { stop_events(); }

    using manager_base::request;
    void request(const std::string& text, std::stop_token) override {
        if (text == "com_polling") answer_com_polling();
        if (text == "slot_polling") answer_slot_polling();
    }
    data_notifyer& bus() { return notifier_; }
    void queue(notify_event event) { queue_event(std::move(event)); }
    void stop() { stop_events(); }

    struct sent {
        json message;
        std::thread::id thread;
    };
    // Waits until `count` responses have been sent; all sent so far.
    std::vector<sent> wait_for(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return sent_.size() >= count; });
        return sent_;
    }

private:
    void handle_event(notify_event& event) override { forward(event); }
    void record(const std::string& text) {
        {
            std::lock_guard lock(mutex_);
            sent_.push_back({json::parse(text), std::this_thread::get_id()});
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<sent> sent_;
};

TEST(manager_core, ForwardsRegisteredEventsInOrderFromTheEventThread) {
    forwarding_manager manager;
    manager.bus().write(event_type::com_polling, json{{"controls", json::array({"A"})}});
    // Not registered: dropped on the bus.
    manager.bus().write(event_type::start_serial, json{{"com_status", "open"}});
    manager.bus().write(event_type::slot_polling, json{{"slot", "S1"}, {"slot_on", true}});
    manager.bus().write(event_type::start_bron, json{{"total_finish", true}});
    auto sent = manager.wait_for(3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].message["response"], "com_polling");
    EXPECT_EQ(sent[0].message["payload"]["controls"], json::array({"A"}));
    EXPECT_EQ(sent[1].message["response"], "slot_polling");
    EXPECT_EQ(sent[1].message["payload"]["slot"], "S1");
    EXPECT_EQ(sent[2].message["response"], "start_bron");
    EXPECT_EQ(sent[2].message["payload"]["total_finish"], true);
    for (const auto& response : sent) EXPECT_NE(response.thread, std::this_thread::get_id());
}

TEST(manager_core, PollingRequestsAnswerTheLastKeptPayload) {
    forwarding_manager manager(json{{"slots", json::array()}});
    manager.request("com_polling");
    manager.request("slot_polling");
    auto sent = manager.wait_for(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].message["payload"]["controls"], json::array());
    EXPECT_EQ(sent[1].message["payload"]["slots"], json::array());
    EXPECT_EQ(sent[0].thread, std::this_thread::get_id());

    manager.bus().write(event_type::com_polling, json{{"controls", json::array({"B"})}});
    manager.bus().write(event_type::slot_polling, json{{"slots", json::array({0, 2})}});
    manager.wait_for(4);
    manager.request("com_polling");
    manager.request("slot_polling");
    sent = manager.wait_for(6);
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[4].message["payload"]["controls"], json::array({"B"}));
    EXPECT_EQ(sent[5].message["payload"]["slots"], json::array({0, 2}));
}

TEST(manager_core, StoppingHandlesWhatWasQueuedAndDropsWhatComesLater) {
    forwarding_manager manager;
    for (int i = 0; i < 50; ++i) manager.queue({event_type::start_bron, json{{"n", i}}});
    manager.stop();
    auto sent = manager.wait_for(0);
    ASSERT_EQ(sent.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(sent[static_cast<size_t>(i)].message["payload"]["n"], i);

    manager.queue({event_type::start_bron, json{{"n", 50}}});
    manager.bus().write(event_type::com_polling, json{{"controls", json::array()}});
    manager.stop();
    EXPECT_EQ(manager.wait_for(0).size(), 50u);
}

}  // namespace
}  // namespace corvane
