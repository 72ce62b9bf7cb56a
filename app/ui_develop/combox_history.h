#pragma once
// The list of firmware paths chosen earlier, most recent first, kept in a
// text file (one path per line, in the system's code page).

#include <QString>
#include <QStringList>

namespace corvane {

class ComboxHistory {
public:
    explicit ComboxHistory(QString path) : path_(std::move(path)) {}

    // Reads the file: every line that is not blank and names an existing file,
    // trimmed, in file order. A missing or unreadable file gives an empty list.
    const QStringList& load();
    // Moves `path` to the front (adding it when new).
    void add(const QString& path);
    // Replaces the file with the list; a failure leaves the old file and is ignored.
    void save() const;

    const QStringList& entries() const { return entries_; }

private:
    QString path_;
    QStringList entries_;
};

}  // namespace corvane
