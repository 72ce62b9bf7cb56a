#pragma once
// The burn page (upper half of page 0): the firmware path field with its
// history and file watcher, and one slot row per mounted device volume.

#include <QMutex>
#include <QObject>
#include <chrono>
#include <memory>
#include <vector>

#include "ui_develop/combox_history.h"
#include "ui_develop/service_page.h"

class QLineEdit;
class QMainWindow;
class Ui_MainWindow;

namespace corvane {

class FileWatcher;
class mass_item_widget;

class win_bron : public service_page {
    Q_OBJECT

public:
    struct options {
        std::chrono::milliseconds watcher_first_wait = std::chrono::seconds(5);
        std::chrono::milliseconds watcher_period = std::chrono::seconds(1);
    };

    win_bron(QMainWindow* parent, Ui_MainWindow* form, service_client& client, options opts);
    win_bron(QMainWindow* parent, Ui_MainWindow* form, service_client& client)
        : win_bron(parent, form, client, options{}) {}
    ~win_bron() override;

    // Stops the file watcher and unregisters from the service.
    void close_page();
    // Sets the page's own texts again after a language switch.
    void retranslate();

    // The slot rows; a row's position is its slot index.
    const std::vector<mass_item_widget*>& masses() const { return masses_; }

signals:
    void SignalFile(const QString& notice);

protected:
    void update_data(const json& response) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void path_changed(const QString& text);
    void refill_path_list();
    void choose_file();
    void open_folder();
    void file_modified(const QString& notice);
    void slot_polling(const json& payload);
    void start_bron(const json& payload);
    void start_job(mass_item_widget* row, bool read_back);
    // After a refused burn: asks whether to burn an image of another chip (or
    // a cut one) all the same, or says why an image cannot be burned at all.
    void ask_about_image(mass_item_widget* row, int code);
    int row_index(const mass_item_widget* row) const;
    QString current_path();

    QMainWindow* parent_;
    Ui_MainWindow* ui_;
    QLineEdit* field_ = nullptr;  // the path field's line editor
    ComboxHistory burn_hsitory;
    std::vector<mass_item_widget*> masses_;
    // The path field's text for the watcher thread.
    QMutex path_mutex_;
    QString path_copy_;
    std::unique_ptr<FileWatcher> file_watcher;
};

}  // namespace corvane
