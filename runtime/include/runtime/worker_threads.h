#pragma once
// Threads that each run one piece of work to its end (a device operation, the
// erase of a rejected device), kept in one list: a new one reaps those that
// have finished, and the list joins every one of them at the end.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

class worker_threads {
public:
    worker_threads() = default;
    // join_all().
    ~worker_threads();
    worker_threads(const worker_threads&) = delete;
    worker_threads& operator=(const worker_threads&) = delete;

    // Joins the workers that have finished, then runs `work` on a thread of
    // its own. `stop` (may be empty) asks that work to end early; it is
    // called by stop_running and join_all while the work still runs.
    void start(std::function<void()> work, std::function<void()> stop = {});

    // Asks every worker still running to stop (those started with a stop).
    void stop_running();

    // Takes every worker off the list, asks those still running to stop, and
    // waits for them all. Workers started meanwhile are joined by the next call.
    void join_all();

    // Workers on the list: running, or finished and not yet joined.
    std::size_t size() const;
    // Workers whose work has not ended yet.
    std::size_t running() const;

private:
    struct worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        std::function<void()> stop;
    };
    mutable std::mutex mutex_;
    std::vector<worker> workers_;
};

}  // namespace corvane
