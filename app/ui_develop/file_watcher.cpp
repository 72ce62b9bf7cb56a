/*
 * Polls a file's modification time on its own thread and emits a notice when it differs from the
 * last one seen. run sleeps in wait_or_stop between polls; stop sets the flag under the same
 * mutex, wakes the sleeper and joins the thread.
 */
#include "ui_develop/file_watcher.h"

#include <QDateTime>
#include <QFileInfo>

namespace corvane {
namespace {

// The modification time of an existing regular file, or an invalid time.
QDateTime modified_time(const QString& path) {
    QFileInfo info(path);
    return info.isFile() ? info.lastModified() : QDateTime();
}

}  // namespace

FileWatcher::FileWatcher(std::function<QString()> current_path, std::chrono::milliseconds first_wait,
                         std::chrono::milliseconds period, QObject* parent)
    : QThread(parent), current_path_(std::move(current_path)), first_wait_(first_wait), period_(period) {}

// The thread uses the members, so it must have ended before they are destroyed.
FileWatcher::~FileWatcher() { stop(); }

void FileWatcher::stop() {
    {
        QMutexLocker lock(&mutex_);
        stopping_ = true;
    }
    wake_.wakeAll();
    wait();
}

bool FileWatcher::wait_or_stop(std::chrono::milliseconds time) {
    QMutexLocker lock(&mutex_);
    // Testing the flag under the lock matters: a stop that came before this wait has already sent
    // its wake-up, and the thread would sleep the full time.
    if (!stopping_) wake_.wait(&mutex_, QDeadlineTimer(time));
    return !stopping_;
}

QString FileWatcher::notice_text(const QDateTime& modified, qint64 size) {
    return modified.toLocalTime().toString("MM-dd hh:mm") + " file size:" + QString::number(size) +
           " bytes";
}

void FileWatcher::run() {
    if (!wait_or_stop(first_wait_)) return;
    // The first time is only a baseline and is not reported. If the file is missing now, the
    // baseline is invalid and its later appearance counts as a change.
    QDateTime remembered = modified_time(current_path_());
    while (wait_or_stop(period_)) {
        const QString path = current_path_();
        QDateTime now = modified_time(path);
        // A missing file keeps the remembered time, so one that vanishes and returns with the same
        // time is not reported.
        if (!now.isValid() || now == remembered) continue;
        remembered = now;
        QFileInfo info(path);
        emit changed(notice_text(now, info.isFile() ? info.size() : 0));
    }
}

}  // namespace corvane
