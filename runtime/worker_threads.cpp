#include "runtime/worker_threads.h"

#include <atomic>
#include <utility>

namespace corvane {

worker_threads::~worker_threads() { join_all(); }

void worker_threads::start(std::function<void()> work, std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    // Finished workers are joined here so the list does not grow without bound.
    std::erase_if(workers_, [](worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), done] {
        work();
        done->store(true);
    });
    workers_.push_back({std::move(thread), std::move(done), std::move(stop)});
}

void worker_threads::stop_running() {
    std::lock_guard lock(mutex_);
    for (auto& w : workers_)
        if (w.stop && !w.done->load()) w.stop();
}

void worker_threads::join_all() {
    std::vector<worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers)
        if (w.stop && !w.done->load()) w.stop();
    for (auto& w : workers) w.thread.join();
}

std::size_t worker_threads::size() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

std::size_t worker_threads::running() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& w : workers_)
        if (!w.done->load()) ++count;
    return count;
}

}  // namespace corvane
