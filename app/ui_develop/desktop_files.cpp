#include "ui_develop/desktop_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>

#include "runtime/files.h"
#include "runtime/layout.h"
#include "runtime/utility.h"

namespace corvane {

static QString in_data_dir(const char* name) {
    return QString::fromStdString((layout::data_dir() / name).string());
}

QString burn_history_path() { return in_data_dir("histroy_burn.txt"); }
QString command_list_path() { return in_data_dir("histroy_cmd.txt"); }
QString dev_access_marker_path() { return in_data_dir("_dev_access_.txt"); }
QString read_back_path(int index) {
    return QString::fromStdString((layout::data_dir() / ("upload" + std::to_string(index) + ".up")).string());
}

bool write_desktop_file(const QString& path, const QByteArray& data, QString* why) {
    std::string reason;
    const bool written = write_file_atomically(std::filesystem::path(QFile::encodeName(path).toStdString()),
                                               std::string_view(data.constData(), static_cast<size_t>(data.size())),
                                               &reason);
    if (!written && why) *why = QString::fromStdString(reason);
    return written;
}

std::unique_ptr<QFile> open_log_file(const QString& path, QString* why) {
    const QByteArray name = QFile::encodeName(path);
    // Not truncated at open: a FIFO or a device must not be touched at all.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (why) *why = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
        if (why) *why = QStringLiteral("not a regular file");
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto file = std::make_unique<QFile>();
    if (!file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        if (why) *why = file->errorString();
        ::close(fd);
        return nullptr;
    }
    return file;
}

std::string service_url_of(const QString& path) {
    return corvane::service_url_of(std::filesystem::path(QFile::encodeName(path).toStdString()));
}

QString path_of_service_url(const std::string& url) {
    return QFile::decodeName(QByteArray::fromStdString(percent_decode(url)));
}

}  // namespace corvane
