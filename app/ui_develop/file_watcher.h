#pragma once
// Watches the firmware file named by the burn page's path field and reports
// each change of its modification time.

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>
#include <chrono>
#include <functional>

namespace corvane {

class FileWatcher : public QThread {
    Q_OBJECT

public:
    // `current_path` is called on the watcher thread (the page guards its copy).
    explicit FileWatcher(std::function<QString()> current_path,
                         std::chrono::milliseconds first_wait = std::chrono::seconds(5),
                         std::chrono::milliseconds period = std::chrono::seconds(1),
                         QObject* parent = nullptr);
    ~FileWatcher() override;
    // Ends the thread within one period and waits for it.
    void stop();

    // "%m-%d %H:%M file size:%d bytes" for a file's time and size.
    static QString notice_text(const QDateTime& modified, qint64 size);

signals:
    void changed(const QString& notice);

protected:
    void run() override;

private:
    bool wait_or_stop(std::chrono::milliseconds time);

    std::function<QString()> current_path_;
    std::chrono::milliseconds first_wait_;
    std::chrono::milliseconds period_;
    QMutex mutex_;
    QWaitCondition wake_;
    bool stopping_ = false;
};

}  // namespace corvane
