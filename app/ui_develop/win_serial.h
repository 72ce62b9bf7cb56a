#pragma once
// The serial console page (lower row and command list of page 0): opens a
// port through the burn service, sends lines (command field, command rows,
// automatic sending) and shows received lines with their colours.

#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "ui_develop/service_page.h"

class QMainWindow;
class Ui_MainWindow;

namespace corvane {

class CmdItemWidget;

inline constexpr int MAX_HISTROY_NUM = 50;
inline constexpr int MAX_LINES = 500000;
// Typed as a command, it enables reading devices back.
inline constexpr const char* access_code = "630419";

class win_serial : public service_page {
    Q_OBJECT

public:
    struct options {
        int max_lines = MAX_LINES;  // console clearing threshold
    };

    win_serial(QMainWindow* parent, Ui_MainWindow* form, service_client& client, options opts);
    win_serial(QMainWindow* parent, Ui_MainWindow* form, service_client& client)
        : win_serial(parent, form, client, options{}) {}
    ~win_serial() override;

    // Sends the command field (no text) or `text`; the access code is kept here.
    void UI_Send(const QString& text = {});
    // What a command row sends: its own text, nothing when it is empty.
    void send_row(const QString& text);
    // Unregisters, closes the port, saves the command list, closes the log.
    void close_page();
    // Re-applies the open or closed look (after the form's texts were re-applied).
    void show_port_state();

    // Console menu actions.
    void clear_console();
    void save_console(const QString& path) const;
    // Starts the automatic log into `path`; false when one is already running
    // or the file cannot be created.
    bool start_auto_log(const QString& path);

    bool opened() const { return opened_; }
    int serial_txt_lines() const { return serial_txt_lines_; }
    const std::vector<CmdItemWidget*>& cmditems() const { return cmditems_; }

protected:
    void update_data(const json& response) override;

private:
    void send_text(const QString& command);
    void open_clicked();
    void set_opened(bool open);
    // One received line, its bytes as the device sent them.
    void show_data(const std::string& received);
    void auto_send_toggled(bool on);
    void auto_send_step();
    bool schedule_auto_send();
    void load_commands();
    void save_commands() const;
    void console_menu();

    QMainWindow* parent_;
    Ui_MainWindow* ui_;
    int max_lines_;
    QString com_desc;
    std::vector<CmdItemWidget*> cmditems_;
    bool opened_ = false;
    std::unique_ptr<QFile> auto_save_log;
    int serial_txt_lines_ = 0;
    QTimer auto_send_timer_;
    bool closed_ = false;
};

}  // namespace corvane
