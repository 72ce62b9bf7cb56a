#pragma once
// The desktop's writable files, all in the data directory.

#include <QString>

namespace corvane {

// Firmware paths chosen on the burn page, most recent first.
QString burn_history_path();     // "histroy_burn.txt"
// The serial console's command rows.
QString command_list_path();     // "histroy_cmd.txt"
// Its existence enables reading devices back ("Read" buttons).
QString dev_access_marker_path();  // "_dev_access_.txt"

}  // namespace corvane
