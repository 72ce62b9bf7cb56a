/*
 * Exercises the notifier bus and the blocking queue. The bus tests cover replaced listeners,
 * dropped types, delivery by reference, calls made from inside a listener and writes that race
 * with registrations. The queue test covers order, timeout and closing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/blocking_queue.h"
#include "runtime/notifier.h"

using namespace corvane;

TEST(Bus, LastRegistrationWinsAndUnknownTypesAreDropped) {
    data_notifyer bus;
    int first = 0, second = 0, other = 0;
    bus.register_writer("slot_polling", [&](notify_event&) { ++first; });
    bus.register_writer({"slot_polling", "com_polling"}, [&](notify_event&) { ++second; });
    bus.register_writer("start_serial", nullptr);  // ignored
    bus.write("slot_polling", json{{"slot", "sdb"}});
    bus.write("com_polling", json::object());
    bus.write("bron_com_polling", json::object());
    bus.write("start_serial", json::object());
    EXPECT_EQ(first, 0);
    // One call for each of the two types the second registration covers; the replaced first
    // listener stays at 0.
    EXPECT_EQ(second, 2);
    EXPECT_EQ(other, 0);
}

TEST(Bus, ListenerGetsTheWholeEventByReference) {
    data_notifyer bus;
    notify_event seen;
    bus.register_writer("start_bron_update", [&](notify_event& e) {
        seen = e;
        e.second["touched"] = true;
    });
    notify_event event{"start_bron_update", json{{"index", 3}}};
    bus.write(event);
    EXPECT_EQ(seen.first, "start_bron_update");
    EXPECT_EQ(seen.second["index"], 3);
    // The listener set this member after copying the event to `seen`, so it appears here only if
    // the listener worked on the caller's own event.
    EXPECT_TRUE(event.second["touched"]);
}

// The listener takes the bus mutex again on the same thread, for the registration and for the
// inner write, so this works only because write releases it before the call.
TEST(Bus, ListenerMayRegisterAndWriteFromInsideItsCall) {
    data_notifyer bus;
    int inner = 0;
    bus.register_writer("outer", [&](notify_event&) {
        bus.register_writer("inner", [&](notify_event&) { ++inner; });
        bus.write("inner", json::object());
    });
    bus.write("outer", json::object());
    EXPECT_EQ(inner, 1);
}

TEST(Bus, ConcurrentWritersAndRegistrationsDeliverEveryEvent) {
    data_notifyer bus;
    std::atomic<int> delivered{0};
    bus.register_writer("e", [&](notify_event&) { ++delivered; });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) bus.write("e", json::object());
        });
    std::thread registrar([&] {
        for (int i = 0; i < 500; ++i)
            bus.register_writer("other", [](notify_event&) {});
        // Replaces the listener while writers may still be running. Erasing and adding happen
        // under one lock, so no write finds the type absent, and both listeners add to the same
        // counter.
        bus.register_writer("e", [&](notify_event&) { ++delivered; });
    });
    for (auto& w : writers) w.join();
    registrar.join();
    // 4 threads with 2000 writes each.
    EXPECT_EQ(delivered.load(), 8000);
}

TEST(BlockingQueue, DeliversInOrderAndWakesOnClose) {
    blocking_queue<int> q;
    std::thread producer([&] {
        for (int i = 0; i < 100; ++i) q.put(i);
    });
    for (int i = 0; i < 100; ++i) EXPECT_EQ(q.get(), i);
    producer.join();
    // The queue is empty but still open, so the timed call ends without a value.
    EXPECT_FALSE(q.get_for(std::chrono::milliseconds(10)).has_value());
    // Whether this thread blocks before or after the close below, it must end without a value.
    std::thread waiter([&] { EXPECT_FALSE(q.get().has_value()); });
    q.close();
    waiter.join();
    q.put(5);
    // A value put after closing is not kept.
    EXPECT_TRUE(q.empty());
}
