#include "ui_develop/win_serial.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QIntValidator>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QTextCursor>

#include "runtime/protocol.h"
#include "runtime/utility.h"
#include "ui_develop/cmd_item_widget.h"
#include "ui_develop/colored.h"
#include "ui_develop/console_text.h"
#include "ui_develop/desktop_files.h"
#include "ui_main_window.h"
#include "util_ui/right_menu.h"
#include "util_ui/style.h"

namespace corvane {
namespace {

const char* const open_port_background = "rgb(212, 55, 132)";

// Anything but a JSON string gives an empty text, because get<std::string>() throws on other
// types.
QString text_of(const json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// Numbers (the baud rates) arrive as JSON numbers; shown as decimal text.
QString decimal_of(const json& value) {
    if (value.is_number_integer()) return QString::number(value.get<long long>());
    return text_of(value);
}

QString release_notes() {
    return QString("Corvane %1\n%2").arg(program_version, program_version_description);
}

// "[HH:MM:SS.mmm]" in local time.
QString time_stamp() { return "[" + QTime::currentTime().toString("hh:mm:ss.zzz") + "]"; }

}  // namespace

win_serial::win_serial(QMainWindow* parent, Ui_MainWindow* form, service_client& client, options opts)
    : service_page(client, parent), parent_(parent), ui_(form), max_lines_(opts.max_lines) {
    ui_->lineEdit_auto_sec->setValidator(new QIntValidator(1, 100000, ui_->lineEdit_auto_sec));
    ui_->lineEdit_cmd->setStyleSheet(command_line_style());
    connect(ui_->ui_open_com, &QPushButton::clicked, this, &win_serial::open_clicked);
    connect(ui_->ui_pushbtn_send, &QPushButton::clicked, this, [this] { UI_Send(); });
    connect(ui_->checkBox_auto_send, &QCheckBox::toggled, this, &win_serial::auto_send_toggled);
    // Each step starts the timer anew through schedule_auto_send, so a changed interval applies
    // from the next cycle on.
    auto_send_timer_.setSingleShot(true);
    connect(&auto_send_timer_, &QTimer::timeout, this, &win_serial::auto_send_step);
    // The rows must exist before set_opened(false), which also disables their send buttons.
    load_commands();
    set_opened(false);

    // Listening starts before the two requests so that neither answer is missed.
    start_listening({"com_polling", "get_config", "start_serial"});
    send("com_polling");
    send("get_config");

    ui_->ui_combox_bitrate->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9]{0,9}"), ui_->ui_combox_bitrate));
    // Every change of the text is sent at once: typing 115200 into an empty field sends 1, 11,
    // 115, 1152, 11520 and 115200. An empty text is held back, so clearing the field changes no
    // setting.
    connect(ui_->ui_combox_bitrate, &QComboBox::editTextChanged, this, [this](const QString& text) {
        if (!text.isEmpty()) send("set_config", json{{"bron_uart_bitrate", text.toStdString()}});
    });
    ui_->ui_text_serial->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui_->ui_text_serial, &QWidget::customContextMenuRequested, this, &win_serial::console_menu);

    ui_->ui_text_serial->setPlainText(release_notes());
    ui_->ui_text_serial->moveCursor(QTextCursor::End);
    ui_->splitter_serial->setStretchFactor(0, 7);
    ui_->splitter_serial->setStretchFactor(1, 3);
}

win_serial::~win_serial() { close_page(); }

void win_serial::close_page() {
    // The destructor calls this again after an explicit close; the flag keeps the close request
    // and the saving from happening twice.
    if (closed_) return;
    closed_ = true;
    // The timer stops first, so no automatic command can follow the close request.
    auto_send_timer_.stop();
    stop_listening();
    // Sent whatever opened_ says, because an open request may still be waiting for its answer.
    // Listening has already ended, so the reply no longer touches the controls.
    send("start_serial", json{{"action", "close"}});
    save_commands();
    // Destroying the QFile closes the log.
    auto_save_log.reset();
}

// ---- port state ----------------------------------------------------------------

void win_serial::open_clicked() {
    // The state changes only when the service answers.
    if (opened_) {
        send("start_serial", json{{"action", "close"}});
        return;
    }
    // Kept at the time of the request, so that the status bar can name this port when the answer
    // comes, even if the box has been refilled since.
    com_desc = ui_->ui_combbox_serial->currentText();
    send("start_serial", json{{"com_description", com_desc.toStdString()}, {"action", "open"}});
}

void win_serial::show_port_state() {
    ui_->ui_open_com->setText(opened_ ? tr("关闭串口") : tr("打开串口"));
    for (CmdItemWidget* row : cmditems_) row->retranslate();
    ui_->ui_open_com->setStyleSheet(opened_ ? standard_button_style(open_port_background) : QString());
}

// Sending is possible only with an open port, choosing the port and baud rate only with a closed
// one.
void win_serial::set_opened(bool open) {
    opened_ = open;
    ui_->ui_pushbtn_send->setEnabled(open);
    // Disabling the box leaves its tick in place. auto_send_step reads the enabled state to tell
    // whether the port is open.
    ui_->checkBox_auto_send->setEnabled(open);
    ui_->lineEdit_auto_sec->setEnabled(open);
    for (CmdItemWidget* row : cmditems_) row->send_button()->setEnabled(open);
    ui_->ui_combbox_serial->setEnabled(!open);
    ui_->ui_combox_bitrate->setEnabled(!open);
    show_port_state();
    // com_desc is empty until the first open request, so the constructor's call shows no message.
    if (!com_desc.isEmpty())
        ui_->statusbar->showMessage(QString(open ? "%1 opened." : "%1 closed.").arg(com_desc));
}

// ---- responses -----------------------------------------------------------------

void win_serial::update_data(const json& response) {
    const json name = dict_read(response, {"response"});
    const json payload = dict_read(response, {"payload"});
    if (!payload.is_object()) return;
    if (name == "com_polling") {
        const json controls = payload.value("controls", json());
        ui_->ui_combbox_serial->clear();
        if (controls.is_object()) {
            for (auto it = controls.begin(); it != controls.end(); ++it)
                ui_->ui_combbox_serial->addItem(QString::fromStdString(it.key()));
        } else if (controls.is_array()) {
            for (const json& port : controls) ui_->ui_combbox_serial->addItem(text_of(port));
        }
    } else if (name == "get_config") {
        const json rate = payload.value("bron_uart_bitrate", json());
        if (!rate.is_object()) return;
        QComboBox* box = ui_->ui_combox_bitrate;
        QSignalBlocker quiet(box);  // a refill is not the user's change
        box->clear();
        for (const json& select : rate.value("selects", json::array())) box->addItem(decimal_of(select));
        box->setEditText(decimal_of(rate.value("current", json())));
    } else if (name == "start_serial") {
        const json status = payload.value("com_status", json());
        if (status == "open") {
            set_opened(true);
        } else if (status == "close" || status == "pull") {
            set_opened(false);
        } else if (status == "data") {
            show_data(console_line_bytes(payload));
        }
    }
}

void win_serial::show_data(const std::string& received) {
    // Bytes that are not UTF-8 are shown as "\xNN", never dropped.
    const QString data = QString::fromStdString(escape_invalid_utf8(received));
    if (data.isEmpty() || data == "\n" || data == " ") return;
    const QString stamp = time_stamp();
    // Device text is escaped: a device that prints "<b>" shows "<b>".
    QString html = QString("<font color=BLUE size='4'>%1</font>").arg(stamp);
    for (const Colored::segment& part : Colored().split(data)) {
        html += QString("<font color=%1 style='background-color:%2' size='4'>%3</font>")
                    .arg(part.look.fore, part.look.back, part.text.toHtmlEscaped());
    }
    ui_->ui_text_serial->append("<span style='white-space:pre-wrap'>" + html + "</span>");
    if (++serial_txt_lines_ > max_lines_) clear_console();
    if (auto_save_log) {
        // The log keeps the line's bytes as the device sent them.
        QByteArray line = stamp.toLocal8Bit();
        line.append(received.data(), static_cast<qsizetype>(received.size()));
        line.append('\n');
        auto_save_log->write(line);
        auto_save_log->flush();
    }
}

// ---- sending -------------------------------------------------------------------

void win_serial::UI_Send(const QString& text) { send_text(text.isEmpty() ? ui_->lineEdit_cmd->text() : text); }

// A row sends its own text only: an empty row sends nothing (not the command field).
void win_serial::send_row(const QString& text) {
    if (!text.isEmpty()) send_text(text);
}

void win_serial::send_text(const QString& command) {
    if (command == access_code) {
        QString why;
        if (write_desktop_file(dev_access_marker_path(), "Reading devices back is enabled.\n", &why))
            append_plain(ui_->ui_text_serial, tr("已开启固件读取能力, 重启该软件或重新挂载设备后生效!"));
        else
            append_colored(ui_->ui_text_serial, "red",
                           tr("Cannot write %1: %2").arg(dev_access_marker_path(), why));
        return;
    }
    send("start_serial", json{{"action", "send"}, {"com_data", command.toStdString()}});
}

void win_serial::auto_send_toggled(bool on) {
    if (!on) {
        auto_send_timer_.stop();
        return;
    }
    // Ticking the box sends the first command at once; the interval counts from there.
    auto_send_step();
}

void win_serial::auto_send_step() {
    if (!ui_->checkBox_auto_send->isChecked()) return;
    // A closed port sends nothing but keeps the cycle, so sending resumes on re-open.
    if (ui_->checkBox_auto_send->isEnabled()) UI_Send();
    schedule_auto_send();
}

bool win_serial::schedule_auto_send() {
    bool ok = false;
    // toInt reports failure for an empty text. The range is tested again because a validator lets
    // unfinished input stand in the field.
    const int seconds = ui_->lineEdit_auto_sec->text().toInt(&ok);
    if (!ok || seconds < 1 || seconds > 100000) {
        // The field allows an empty text while it is edited; the cycle then ends.
        ui_->checkBox_auto_send->setChecked(false);
        ui_->statusbar->showMessage("Automatic sending needs 1 to 100000 seconds.");
        return false;
    }
    auto_send_timer_.start(std::chrono::seconds(seconds));
    return true;
}

// ---- command list --------------------------------------------------------------

void win_serial::load_commands() {
    QStringList commands;
    QFile file(command_list_path());
    if (QFileInfo(file.fileName()).isFile() && file.open(QIODevice::ReadOnly)) {
        QByteArray content = file.readAll();
        if (content.endsWith('\n')) content.chop(1);
        if (!content.isEmpty()) {
            for (QByteArray line : content.split('\n')) {
                if (line.endsWith('\r')) line.chop(1);
                commands.append(QString::fromLocal8Bit(line));
            }
        }
    }
    while (commands.size() < MAX_HISTROY_NUM) commands.append(QString());
    for (const QString& command : commands) {
        auto* row = new CmdItemWidget(ui_->listWidget_cmds, command);
        connect(row, &CmdItemWidget::send_requested, this, &win_serial::send_row);
        cmditems_.push_back(row);
    }
}

void win_serial::save_commands() const {
    QByteArray text;
    for (const CmdItemWidget* row : cmditems_) text += row->text().toLocal8Bit() + '\n';
    write_desktop_file(command_list_path(), text);  // a failure is ignored
}

// ---- console menu --------------------------------------------------------------

void win_serial::clear_console() {
    ui_->ui_text_serial->clear();
    // Without this reset the counter would stay above the limit and each further line would clear
    // the console again.
    serial_txt_lines_ = 0;
}

void win_serial::save_console(const QString& path) const {
    write_desktop_file(path, ui_->ui_text_serial->toPlainText().toUtf8());  // a failure is ignored
}

bool win_serial::start_auto_log(const QString& path) {
    if (auto_save_log) return false;
    auto log = open_log_file(path);
    if (!log) return false;
    auto_save_log = std::move(log);
    return true;
}

void win_serial::console_menu() {
    RightMenu({tr("清空"), tr("保存"), tr("自动保存文件...")},
              {[this] { clear_console(); },
               [this] {
                   QString path = QFileDialog::getSaveFileName(parent_, "open file dialog", {}, "log files(*.log)");
                   if (!path.isEmpty()) save_console(path);
               },
               [this] {
                   if (auto_save_log) {
                       QMessageBox::information(parent_, "Tips", "Already enabled auto save log!");
                       return;
                   }
                   QString path = QFileDialog::getSaveFileName(parent_, "open file dialog", {}, "log files(*.log)");
                   if (!path.isEmpty()) start_auto_log(path);
               }},
              ui_->ui_text_serial);
}

}  // namespace corvane
