#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/worker_threads.h"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

// A gate the test opens: work waits at it until then.
class gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Waits (at most a few seconds) until `condition` holds.
template <typename F>
bool eventually(F condition) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(WorkerThreads, StartReapsOnlyTheFinishedOnes) {
    worker_threads workers;
    gate held;
    std::atomic<int> ended{0};
    workers.start([&] {
        held.wait();
        ++ended;
    });
    workers.start([&] { ++ended; });
    ASSERT_TRUE(eventually([&] { return workers.running() == 1; }));
    // The quick one is reaped, the held one stays beside the new one.
    workers.start([] {});
    EXPECT_EQ(workers.size(), 2u);
    EXPECT_EQ(ended.load(), 1);
    held.open();
    ASSERT_TRUE(eventually([&] { return workers.running() == 0; }));
    workers.start([] {});
    EXPECT_EQ(workers.size(), 1u);
    EXPECT_EQ(ended.load(), 2);
}

TEST(WorkerThreads, StartWhileOthersRunFromManyThreads) {
    worker_threads workers;
    gate held;
    std::atomic<int> ran{0};
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i)
        starters.emplace_back([&] {
            for (int j = 0; j < 25; ++j) workers.start([&] {
                held.wait();
                ++ran;
            });
        });
    for (auto& t : starters) t.join();
    EXPECT_EQ(workers.size(), 100u);
    held.open();
    workers.join_all();
    EXPECT_EQ(ran.load(), 100);
    EXPECT_EQ(workers.size(), 0u);
}

TEST(WorkerThreads, DestructionJoinsAndStopsOnlyTheRunningOnes) {
    std::atomic<bool> stop_flag{false};
    std::atomic<int> finished_stops{0};
    std::atomic<bool> long_one_ended{false};
    std::atomic<bool> quick_one_ended{false};
    {
        worker_threads workers;
        workers.start([&] { quick_one_ended = true; }, [&] { ++finished_stops; });
        ASSERT_TRUE(eventually([&] { return workers.running() == 0; }));
        // Runs until asked to stop.
        workers.start(
            [&] {
                while (!stop_flag.load()) std::this_thread::sleep_for(1ms);
                long_one_ended = true;
            },
            [&] { stop_flag = true; });
        ASSERT_TRUE(eventually([&] { return workers.running() == 1; }));
    }
    EXPECT_TRUE(long_one_ended.load());
    EXPECT_EQ(finished_stops.load(), 0);
}

TEST(WorkerThreads, StopRunningAsksWithoutJoining) {
    worker_threads workers;
    std::atomic<bool> stop_flag{false};
    std::atomic<bool> ended{false};
    workers.start(
        [&] {
            while (!stop_flag.load()) std::this_thread::sleep_for(1ms);
            ended = true;
        },
        [&] { stop_flag = true; });
    workers.start([] {});  // no stop: nothing to ask
    workers.stop_running();
    EXPECT_TRUE(stop_flag.load());
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    workers.join_all();
    EXPECT_EQ(workers.size(), 0u);
}
