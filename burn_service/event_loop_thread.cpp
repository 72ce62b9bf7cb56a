#include "burn_service/event_loop_thread.h"

#include <QEventLoop>
#include <QObject>
#include <QThread>

namespace corvane {

event_loop_thread::event_loop_thread(std::function<void()> setup, std::function<void()> teardown)
    : setup_(std::move(setup)), teardown_(std::move(teardown)) {}

void event_loop_thread::start() {
    if (thread_) return;
    thread_.reset(QThread::create([this] { run(); }));
    thread_->start();
}

event_loop_thread::~event_loop_thread() {
    stop();
    join();
}

void event_loop_thread::run() {
    QObject context;
    QEventLoop loop;
    {
        std::lock_guard lock(mutex_);
        context_ = &context;
        loop_ = &loop;
    }
    if (setup_) setup_();
    bool run_loop;
    {
        std::lock_guard lock(mutex_);
        run_loop = !stopping_;
    }
    // A stop() that came during setup has posted its quit already; the loop
    // handles it first thing.
    if (run_loop) loop.exec();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        context_ = nullptr;
        loop_ = nullptr;
    }
    // Work posted meanwhile is still queued for `context`: it is dropped with it.
    if (teardown_) teardown_();
}

bool event_loop_thread::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (!context_ || stopping_) return false;
    QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
    return true;
}

void event_loop_thread::stop() {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    if (context_) {
        QEventLoop* loop = loop_;
        QMetaObject::invokeMethod(
            context_, [loop] { loop->quit(); }, Qt::QueuedConnection);
    }
}

void event_loop_thread::join() {
    if (thread_ && !on_loop_thread()) thread_->wait();
}

bool event_loop_thread::on_loop_thread() const {
    return QThread::currentThread() == thread_.get();
}

}  // namespace corvane
