#pragma once
// A thread that runs a Qt event loop for objects that must live on one thread
// (a WebSocket server and its sockets, a WebSocket client), with a way for
// other threads to hand it work and to stop it.
//
// Qt event loops need a QCoreApplication in the process, created on the main
// thread before the first event_loop_thread starts.

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane {

class event_loop_thread {
public:
    // The thread, once started, runs `setup`, then its event loop until
    // stop(), then `teardown`, all on the new thread (objects made in `setup`
    // are deleted in `teardown`, on the thread they belong to).
    event_loop_thread(std::function<void()> setup, std::function<void()> teardown);
    // Starts the thread (once).
    void start();
    // Stops and joins.
    ~event_loop_thread();
    event_loop_thread(const event_loop_thread&) = delete;
    event_loop_thread& operator=(const event_loop_thread&) = delete;

    // Runs `work` on the loop thread, after the work posted before it. Work
    // posted once the loop has stopped is dropped; returns false then.
    bool post(std::function<void()> work);
    // Ends the event loop (from any thread, also from the loop thread itself);
    // the thread then runs `teardown` and ends.
    void stop();
    // Waits until the thread has ended. Not from the loop thread.
    void join();
    // True on the loop thread.
    bool on_loop_thread() const;

private:
    void run();
    void wake();

    std::function<void()> setup_;
    std::function<void()> teardown_;
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    bool running_ = false;  // setup has begun; posts are taken
    bool stopping_ = false;
    int wake_fd_ = -1;
    // A plain thread (Qt adopts it and gives it an event dispatcher): its
    // join orders everything the loop thread did before whoever joined it.
    std::thread thread_;
};

}  // namespace corvane
