#include "single_instance.h"

#include <QDir>
#include <QStandardPaths>

namespace corvane {

single_instance::single_instance(const QString& lock_path) : lock_(lock_path) {
    // Only a dead owner makes the lock stale, however long the first copy runs.
    lock_.setStaleLockTime(0);
    acquired_ = lock_.tryLock(0);
}

QString single_instance::default_lock_path() {
    // The runtime folder is the user's own (mode 0700); Qt makes one when the
    // session has none; the cache folder in the home is the per-user fallback.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    QDir().mkpath(folder);
    return QDir(folder).filePath("Corvane.lock");
}

}  // namespace corvane
