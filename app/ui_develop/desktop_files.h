#pragma once
// The desktop's writable files, all in the data directory.

#include <QString>
#include <string>

namespace corvane {

// Firmware paths chosen on the burn page, most recent first.
QString burn_history_path();     // "histroy_burn.txt"
// The serial console's command rows.
QString command_list_path();     // "histroy_cmd.txt"
// Its existence enables reading devices back ("Read" buttons).
QString dev_access_marker_path();  // "_dev_access_.txt"

// A file's path as the page hands it to the burn service (absolute and
// percent-encoded, as every client does), and a stored one as the user reads it.
std::string service_url_of(const QString& path);
QString path_of_service_url(const std::string& url);

}  // namespace corvane
