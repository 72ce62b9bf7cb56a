#pragma once
// The main window: the form Ui_MainWindow with its two pages, the menus, the
// language switch and the saved placement; it builds the page controllers and
// closes them in a fixed order.

#include <QMainWindow>
#include <QTranslator>
#include <memory>

#include "service_client.h"
#include "ui_develop/win_bron.h"
#include "ui_develop/win_extend.h"
#include "ui_develop/win_serial.h"
#include "ui_main_window.h"

namespace corvane {

class main_window : public QMainWindow, public Ui_MainWindow {
    Q_OBJECT

public:
    // Timings and limits of the pages (tests shorten them).
    struct options {
        win_bron::options bron;
        win_serial::options serial;
    };

    main_window(service_client& client, options opts, QWidget* parent = nullptr);
    explicit main_window(service_client& client = bc()) : main_window(client, options{}) {}
    ~main_window() override;

    void switch_english();
    void switch_chinese();
    void show_page(int index);

    win_bron* bron_win = nullptr;
    win_serial* serial_win = nullptr;
    win_extend* extend_win = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void apply_texts(const QString& title);
    void close_pages();

    void open_settings();
    void show_refusal(const QString& why);
    void fit_to_screen();

    service_client& client_;
    QTranslator trans;
    bool pages_closed_ = false;
    bool fitted_on_show_ = false;
    QString refusal_;  // why the burn service did not start, "" while it runs
};

}  // namespace corvane
