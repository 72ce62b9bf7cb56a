#include "ui_develop/desktop_files.h"

#include <QFile>

#include "runtime/layout.h"
#include "runtime/utility.h"

namespace corvane {

static QString in_data_dir(const char* name) {
    return QString::fromStdString((layout::data_dir() / name).string());
}

QString burn_history_path() { return in_data_dir("histroy_burn.txt"); }
QString command_list_path() { return in_data_dir("histroy_cmd.txt"); }
QString dev_access_marker_path() { return in_data_dir("_dev_access_.txt"); }

std::string service_url_of(const QString& path) {
    return corvane::service_url_of(std::filesystem::path(QFile::encodeName(path).toStdString()));
}

QString path_of_service_url(const std::string& url) {
    return QFile::decodeName(QByteArray::fromStdString(percent_decode(url)));
}

}  // namespace corvane
