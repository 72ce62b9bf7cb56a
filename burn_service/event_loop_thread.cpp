#include "burn_service/event_loop_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace corvane {

event_loop_thread::event_loop_thread(std::function<void()> setup, std::function<void()> teardown)
    : setup_(std::move(setup)),
      teardown_(std::move(teardown)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void event_loop_thread::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

event_loop_thread::~event_loop_thread() {
    stop();
    join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void event_loop_thread::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

void event_loop_thread::run() {
    QEventLoop loop;
    // Posted work travels through work_ under mutex_ and a wake-up on an
    // eventfd, not through Qt's event queue: the hand-over is then visible to
    // the thread checkers, and no Qt object is made on one thread and freed on
    // another.
    QSocketNotifier notifier(wake_fd_, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [this, &loop] {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (work_.empty()) {
                    if (stopping_) loop.quit();
                    return;
                }
                work = std::move(work_.front());
                work_.pop_front();
            }
            work();
        }
    });
    {
        std::lock_guard lock(mutex_);
        running_ = true;
    }
    if (setup_) setup_();
    bool run_loop;
    {
        std::lock_guard lock(mutex_);
        run_loop = !stopping_;
    }
    // A stop() after this check has woken the loop: it quits first thing.
    if (run_loop) loop.exec();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        running_ = false;
        work_.clear();
    }
    if (teardown_) teardown_();
}

bool event_loop_thread::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (!running_ || stopping_) return false;
        work_.push_back(std::move(work));
    }
    wake();
    return true;
}

void event_loop_thread::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake();
}

void event_loop_thread::join() {
    if (thread_.joinable() && !on_loop_thread()) thread_.join();
}

bool event_loop_thread::on_loop_thread() const {
    return std::this_thread::get_id() == thread_.get_id();
}

}  // namespace corvane
