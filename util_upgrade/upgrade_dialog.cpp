#include "util_upgrade/upgrade_dialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <mutex>
#include <thread>

#include "runtime/utility.h"
#include "util_upgrade/download_folder.h"

namespace corvane {

// Shared by a dialog and its worker: the worker's notices reach the dialog
// only while it exists.
struct upgrade_relay {
    std::mutex mutex;
    UpgradeDialog* dialog = nullptr;
};

UpgradeDialog::UpgradeDialog(QWidget* parent, std::filesystem::path download_dir)
    : QProgressDialog(parent), download_dir_(std::move(download_dir)), relay_(std::make_shared<upgrade_relay>()) {
    relay_->dialog = this;
    setAutoClose(false);
    setAutoReset(false);
    setWindowTitle("Check for update...");
    setLabelText("=================================Checking...=================================");
    setCancelButtonText("Cancel");
    setMinimumDuration(0);
    setModal(true);
    setRange(0, 100);
    // Cancel only closes the dialog; the worker runs on and its notices go nowhere visible.
    connect(this, &QProgressDialog::canceled, this, &QWidget::close);
    connect(this, &UpgradeDialog::Signal_upgrade, this, &UpgradeDialog::upgrade_info, Qt::QueuedConnection);
    show();
    // Showing fits the dialog to its contents; 600 × 150 unless the label needs more.
    resize(QSize(600, 150).expandedTo(sizeHint()));
}

UpgradeDialog::~UpgradeDialog() {
    std::lock_guard lock(relay_->mutex);
    relay_->dialog = nullptr;
}

void UpgradeDialog::upgrade_emit(int value, const QString& text, bool restart) {
    emit Signal_upgrade(value, text, restart);
}

std::function<void(const upgrade_notice&)> UpgradeDialog::notice_sink() {
    return [relay = relay_](const upgrade_notice& notice) {
        std::lock_guard lock(relay->mutex);
        if (relay->dialog)
            relay->dialog->upgrade_emit(notice.value, QString::fromStdString(notice.text), notice.restart);
    };
}

void UpgradeDialog::upgrade_info(int value, const QString& text, bool restart) {
    setValue(value);
    setLabelText(text);
    if (!restart) return;
    const auto answer = QMessageBox::warning(this, text, "We need to exit current application, be sure?",
                                             QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes) start_installer();
}

void UpgradeDialog::start_installer() {
    const QString folder = QString::fromStdString(download_dir_.string());
    const QString installer = QString::fromStdString((download_dir_ / installer_file_name).string());
    QDir::setCurrent(folder);
    // Only a verified installer was made executable; anything else fails to start here.
    if (!QProcess::startDetached(installer, {}, folder)) {
        console_line("update: the installer cannot be started: " + installer.toStdString());
        setLabelText(notice_download_failed);
        return;
    }
    // The main window closes as usual (its pages stop, the placement is saved).
    if (QWidget* main = parentWidget() ? parentWidget()->window() : nullptr) main->close();
    QCoreApplication::exit(0);
}

UpgradeDialog* upgrade(QWidget* parent) { return upgrade(parent, installation_upgrade_job(upgrade_mode::download)); }

UpgradeDialog* upgrade(QWidget* parent, upgrade_job job) {
    static QPointer<UpgradeDialog> current;
    if (current) current->deleteLater();
    current = new UpgradeDialog(parent, job.download_dir);
    job.notify = current->notice_sink();
    job.console = [](const std::string& line) { console_line(line); };
    std::thread([job = std::move(job)] { run_upgrade(job); }).detach();
    return current;
}

}  // namespace corvane
