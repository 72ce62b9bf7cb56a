#pragma once
// The desktop's writable files, all in the data directory.

#include <QFile>
#include <QString>
#include <memory>
#include <string>

namespace corvane {

// Firmware paths chosen on the burn page, most recent first.
QString burn_history_path();     // "histroy_burn.txt"
// The serial console's command rows.
QString command_list_path();     // "histroy_cmd.txt"
// Where the service writes the read-back of the device in slot `index`.
QString read_back_path(int index);  // "upload<index>.up"
// Its existence enables reading devices back ("Read" buttons).
QString dev_access_marker_path();  // "_dev_access_.txt"

// Replaces the file at `path` with `data` the project's way (a new file beside
// it, renamed over it): never written through a link, and only a missing or
// regular file is replaced. False, with the reason in `why`, on failure.
bool write_desktop_file(const QString& path, const QByteArray& data, QString* why = nullptr);

// A log file created (or emptied) for writing from its start: never opened
// through a link, and only a missing or regular file is taken. Null, with the
// reason in `why`, when it cannot be.
std::unique_ptr<QFile> open_log_file(const QString& path, QString* why = nullptr);

// A file's path as the page hands it to the burn service (absolute and
// percent-encoded, as every client does), and a stored one as the user reads it.
std::string service_url_of(const QString& path);
QString path_of_service_url(const std::string& url);

}  // namespace corvane
