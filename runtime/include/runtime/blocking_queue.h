#pragma once
// A blocking queue between threads (requests, responses, manager events).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane {

template <typename T>
class blocking_queue {
public:
    void put(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            items_.push_back(std::move(value));
        }
        ready_.notify_one();
    }

    // Waits for an item; nullopt once the queue is closed and drained.
    std::optional<T> get() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return take(lock);
    }

    // Waits at most `timeout`; nullopt when nothing arrived (or closed and drained).
    template <typename Rep, typename Period>
    std::optional<T> get_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
        return take(lock);
    }

    // Wakes every waiter; later puts are dropped.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    // Takes every item waiting, in order.
    std::deque<T> take_all() {
        std::lock_guard lock(mutex_);
        return std::exchange(items_, {});
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace corvane
