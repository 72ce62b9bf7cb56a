/*
 * Joins fixed file names to the data directory, which is asked for on each call; no file is opened
 * or checked here.
 */
#include "ui_develop/desktop_files.h"

#include "runtime/layout.h"

namespace corvane {

static QString in_data_dir(const char* name) {
    return QString::fromStdString((layout::data_dir() / name).string());
}

QString burn_history_path() { return in_data_dir("histroy_burn.txt"); }
QString command_list_path() { return in_data_dir("histroy_cmd.txt"); }
QString dev_access_marker_path() { return in_data_dir("_dev_access_.txt"); }

}  // namespace corvane
