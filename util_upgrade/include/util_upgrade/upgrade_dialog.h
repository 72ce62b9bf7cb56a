#pragma once
// The update check of the desktop program: a modal progress dialog fed by the
// update worker on its own thread.

#include <QProgressDialog>
#include <QString>
#include <filesystem>
#include <memory>

#include "util_upgrade/upgrade_worker.h"

namespace corvane {

struct upgrade_relay;

class UpgradeDialog : public QProgressDialog {
    Q_OBJECT
public:
    // Shown at once; `download_dir` is where the worker leaves the installer.
    UpgradeDialog(QWidget* parent, std::filesystem::path download_dir);
    ~UpgradeDialog() override;

    // Thread-safe: hands a notice to the user-interface thread.
    void upgrade_emit(int value, const QString& text, bool restart);
    // On the user-interface thread: shows the notice; a restart notice asks
    // whether to leave and start the installer.
    void upgrade_info(int value, const QString& text, bool restart);

    // A notice sink for a worker: it reaches this dialog while it exists and
    // goes nowhere afterwards.
    std::function<void(const upgrade_notice&)> notice_sink();

signals:
    void Signal_upgrade(int value, QString text, bool restart);

private:
    void start_installer();

    std::filesystem::path download_dir_;
    std::shared_ptr<upgrade_relay> relay_;
};

// Creates the dialog (owned by `parent`, the single current one) and starts the
// worker as a detached thread, which never delays the program's exit.
// `job` defaults to this installation's.
UpgradeDialog* upgrade(QWidget* parent);
UpgradeDialog* upgrade(QWidget* parent, upgrade_job job);

}  // namespace corvane
