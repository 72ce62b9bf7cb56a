#include "ui_develop/combox_history.h"

#include <QFile>
#include <QFileInfo>

#include "ui_develop/desktop_files.h"

namespace corvane {

const QStringList& ComboxHistory::load() {
    entries_.clear();
    QFile file(path_);
    // Only a regular file is read (never a FIFO that would block the window).
    if (!QFileInfo(path_).isFile() || !file.open(QIODevice::ReadOnly)) return entries_;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        QString entry = QString::fromLocal8Bit(line).trimmed();
        // Paths whose file is gone are left out here, so the next save drops them from the history
        // file too.
        if (!entry.isEmpty() && QFileInfo(entry).isFile()) entries_.append(entry);
    }
    return entries_;
}

void ComboxHistory::add(const QString& path) {
    // Removing first keeps the path from appearing twice: adding b to [a, b] gives [b, a].
    entries_.removeAll(path);
    entries_.prepend(path);
}

void ComboxHistory::save() const {
    QByteArray text;
    for (const QString& entry : entries_) text += entry.toLocal8Bit() + '\n';
    write_desktop_file(path_, text);  // a failure is ignored
}

}  // namespace corvane
