// The serial console page against a recording service client: port states
// from the service's answers, sends (field, rows, Enter, automatic), the
// access code, received lines and the console's line counter.

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTextBlock>

#include "main_window.h"
#include "runtime/protocol.h"
#include "ui_develop/cmd_item_widget.h"
#include "ui_develop/desktop_files.h"
#include "ui_develop/win_serial.h"
#include "ui_test_support.h"

using namespace corvane;
using corvane::testing::console_lines;

namespace {

// Builds a start_serial answer. The same kind of answer reports the port's state and delivers
// received text; com_data matters for "data", and the other states leave it empty.
json status(const std::string& com_status, const std::string& data = "") {
    return {{"error_code", 0}, {"error_message", ""}, {"com_status", com_status}, {"com_data", data}};
}

}  // namespace

class serial_page_tests : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::temp_home> home;
    // The order of these three members matters: the window is destroyed first, then the client it
    // refers to, and the home directory last.
    std::unique_ptr<testing::recording_client> client;
    std::unique_ptr<main_window> window;

    // The page belongs to the window, so a reference from here must not be kept across
    // open_window.
    win_serial& page() { return *window->serial_win; }
    void open_window(main_window::options opts = {}) {
        // The old window refers to the old client, so it has to go before the client is replaced.
        window.reset();
        client = std::make_unique<testing::recording_client>();
        window = std::make_unique<main_window>(*client, opts);
    }
    // The texts sent to the port, in order.
    QStringList sent_texts() const {
        QStringList texts;
        // Opening and closing the port use the same request name, so the action has to be checked;
        // the open and close payloads have no com_data to read.
        for (const json& request : client->requests("start_serial"))
            if (request["payload"]["action"] == "send")
                texts << QString::fromStdString(request["payload"]["com_data"].get<std::string>());
        return texts;
    }
    // Needs a filled port list, which init provides through the com_polling answer. Without the
    // final answer the page would still count as closed.
    void open_port() {
        window->ui_combbox_serial->setCurrentIndex(0);
        QTest::mouseClick(window->ui_open_com, Qt::LeftButton);
        client->answer("start_serial", status("open"));
    }

private slots:
    void initTestCase() { testing::private_settings(); }
    // The home comes first, so it is in place when the window is built and looks for its files.
    void init() {
        home = std::make_unique<testing::temp_home>();
        open_window();
        client->answer("com_polling", {{"error_code", 0}, {"error_message", ""},
                                       {"controls", {{"Console A", "/dev/pts/7"}, {"Console B", "/dev/pts/8"}}}});
    }
    // The window goes before the home because it saves its command list when it closes.
    void cleanup() {
        window.reset();
        client.reset();
        home.reset();
    }

    void ports_rates_and_states() {
        QCOMPARE(window->ui_combbox_serial->count(), 2);
        QCOMPARE(window->ui_combbox_serial->itemText(1), QString("Console B"));
        client->answer("get_config", {{"bron_uart_bitrate", {{"current", 921600}, {"selects", {115200, 921600}}}}});
        QCOMPARE(window->ui_combox_bitrate->count(), 2);
        QCOMPARE(window->ui_combox_bitrate->currentText(), QString("921600"));
        QVERIFY(client->requests("set_config").empty());  // a refill is not a change
        window->ui_combox_bitrate->setEditText("230400");
        COMPARE_JSON(client->requests("set_config").back()["payload"], (json{{"bron_uart_bitrate", "230400"}}));

        QVERIFY(!window->ui_pushbtn_send->isEnabled());
        window->ui_combbox_serial->setCurrentIndex(1);
        QTest::mouseClick(window->ui_open_com, Qt::LeftButton);
        COMPARE_JSON(client->requests("start_serial").back()["payload"],
                 (json{{"com_description", "Console B"}, {"action", "open"}}));
        QVERIFY(!page().opened());  // only the answer opens
        client->answer("start_serial", status("open"));
        QVERIFY(page().opened());
        QCOMPARE(window->ui_open_com->text(), QString("关闭串口"));
        QVERIFY(window->ui_pushbtn_send->isEnabled() && window->checkBox_auto_send->isEnabled());
        QVERIFY(page().cmditems()[0]->send_button()->isEnabled());
        QVERIFY(!window->ui_combbox_serial->isEnabled() && !window->ui_combox_bitrate->isEnabled());
        QCOMPARE(window->statusbar->currentMessage(), QString("Console B opened."));

        // The language switch re-applies the form's texts; the open port keeps its
        // button, in the chosen language.
        window->switch_english();
        QCOMPARE(window->ui_open_com->text(), QString("Close port"));
        window->switch_chinese();
        QCOMPARE(window->ui_open_com->text(), QString("关闭串口"));

        QTest::mouseClick(window->ui_open_com, Qt::LeftButton);
        COMPARE_JSON(client->requests("start_serial").back()["payload"], (json{{"action", "close"}}));
        client->answer("start_serial", status("pull"));
        QVERIFY(!page().opened());
        QCOMPARE(window->ui_open_com->text(), QString("打开串口"));
        QVERIFY(!page().cmditems()[0]->send_button()->isEnabled());
        QCOMPARE(window->statusbar->currentMessage(), QString("Console B closed."));
    }

    void enter_sends_only_with_the_port_open() {
        window->lineEdit_cmd->setText("help");
        QTest::keyClick(window->lineEdit_cmd, Qt::Key_Return);
        QVERIFY(sent_texts().isEmpty());
        open_port();
        QTest::keyClick(window->lineEdit_cmd, Qt::Key_Return);
        QCOMPARE(sent_texts(), QStringList{"help"});
        QCOMPARE(window->lineEdit_cmd->text(), QString("help"));  // kept after sending

        // A command row sends its own text once; the main field is not sent with it.
        CmdItemWidget* row = page().cmditems()[3];
        row->line()->setText("reboot");
        // Enter and the right mouse button each send the row once, which accounts for the two
        // "reboot" entries.
        QTest::keyClick(row->line(), Qt::Key_Enter);
        QTest::mouseClick(row->line(), Qt::RightButton);
        QCOMPARE(sent_texts(), (QStringList{"help", "reboot", "reboot"}));
    }

    // An empty row sends nothing, by its button, Enter or a right-click; it
    // never sends the command field in its place.
    void empty_rows_send_nothing() {
        open_port();
        window->lineEdit_cmd->setText("help");
        CmdItemWidget* row = page().cmditems()[5];
        QVERIFY(row->text().isEmpty());
        QTest::mouseClick(row->send_button(), Qt::LeftButton);
        QTest::keyClick(row->line(), Qt::Key_Return);
        QTest::mouseClick(row->line(), Qt::RightButton);
        QCOMPARE(sent_texts(), QStringList{});
    }

    // Every file the desktop writes is replaced beside itself, never written
    // through a link planted at its name.
    void files_are_never_written_through_links_data() {
        QTest::addColumn<QString>("what");
        QTest::newRow("command list") << "commands";
        QTest::newRow("read-back marker") << "marker";
        QTest::newRow("burn history") << "history";
        QTest::newRow("saved console") << "console";
        QTest::newRow("console log") << "log";
    }
    void files_are_never_written_through_links() {
        QFETCH(QString, what);
        const QString victim = home->file("victim.txt");
        {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("keep me\n");
        }
        const QString console_file = home->file("console.log");
        const QString planted = what == "commands" ? command_list_path()
                                : what == "marker"  ? dev_access_marker_path()
                                : what == "history" ? burn_history_path()
                                                    : console_file;
        QVERIFY(QFile::link(victim, planted));
        if (what == "commands") {
            page().cmditems()[0]->line()->setText("edited");
            window->close();
        } else if (what == "marker") {
            open_port();
            window->lineEdit_cmd->setText(access_code);
            QTest::keyClick(window->lineEdit_cmd, Qt::Key_Return);
            QVERIFY(console_lines(window->ui_text_serial).join('\n').contains("Cannot write"));
        } else if (what == "history") {
            const QString image = home->file("chosen.up");
            QFile file(image);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            window->ui_combox_bron_select->setEditText(image);
        } else if (what == "console") {
            page().save_console(console_file);
        } else {
            QVERIFY(!page().start_auto_log(console_file));
        }
        QFile file(victim);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep me\n"));
        QVERIFY(QFileInfo(planted).isSymLink());
    }

    // The access code is caught before sending: even with the port open nothing goes out. Instead
    // a marker file is created and the console says that reading back takes effect after a restart
    // or after attaching the device again.
    void access_code_enables_reading_back() {
        open_port();
        window->lineEdit_cmd->setText(access_code);
        QTest::keyClick(window->lineEdit_cmd, Qt::Key_Return);
        QVERIFY(sent_texts().isEmpty());
        QVERIFY(QFile::exists(dev_access_marker_path()));
        QVERIFY(console_lines(window->ui_text_serial).contains("已开启固件读取能力, 重启该软件或重新挂载设备后生效!"));
    }

    void received_lines() {
        open_port();
        // An empty text document still has one block, so the test compares with the count before
        // the answers rather than with zero.
        const int before = window->ui_text_serial->document()->blockCount();
        // Text that is empty or only white space adds neither a line nor a count.
        for (const char* ignored : {"", "\n", " "}) client->answer("start_serial", status("data", ignored));
        QCOMPARE(page().serial_txt_lines(), 0);
        QCOMPARE(window->ui_text_serial->document()->blockCount(), before);

        // The escape sequences switch to red and back and must not show up as text. The "<b>" must
        // come out literally, not be taken as markup by the rich text console.
        client->answer("start_serial", status("data", "\x1b[31mERR <b>\x1b[0m ok"));
        QCOMPARE(page().serial_txt_lines(), 1);
        const QTextBlock last = window->ui_text_serial->document()->lastBlock();
        QVERIFY(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\.\d{3}\]ERR <b> ok$)").match(last.text()).hasMatch());
        // The time stamp in blue, ERR in red, the rest in black on the console green.
        QMap<QString, QColor> colours;
        for (auto it = last.begin(); !it.atEnd(); ++it)
            colours[it.fragment().text()] = it.fragment().charFormat().foreground().color();
        // One entry for each differently coloured piece of the line. QMap sorts its keys, and the
        // blank of " ok" comes before E, which comes before the bracket, so the time stamp is the
        // last key.
        QCOMPARE(colours.size(), 3);
        QCOMPARE(colours.lastKey().front(), QChar('['));
        QCOMPARE(colours.last(), QColor("blue"));
        QCOMPARE(colours["ERR <b>"], QColor("red"));
        QCOMPARE(colours[" ok"], QColor("black"));
    }

    // A device's bytes that are not UTF-8 are shown as \xNN and logged as they came.
    void received_bytes_that_are_not_utf8() {
        open_port();
        const QString log = home->file("device.log");
        QVERIFY(page().start_auto_log(log));
        const std::string sent = "ok \xff\x9b lone \xc3 end \xe4\xb8\xad";
        json data = status("data", "ok  lone  end \xe4\xb8\xad");
        data["com_raw"] = console_raw_field(std::span(reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size()));
        client->answer("start_serial", data);
        QCOMPARE(page().serial_txt_lines(), 1);
        const QString shown = window->ui_text_serial->document()->lastBlock().text();
        QVERIFY2(shown.endsWith(QString::fromUtf8("]ok \\xFF\\x9B lone \\xC3 end \xe4\xb8\xad")), qPrintable(shown));
        page().close_page();
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray logged = file.readAll();
        QVERIFY2(logged.endsWith(QByteArray::fromStdString(sent + "\n")), logged.toHex().constData());
    }

    // Uses a limit of 3 to reach the edge quickly. Three lines are kept; the fourth makes the
    // count exceed the limit, and both the text and the counter start again from nothing. The port
    // is never opened here, yet the received lines are still shown.
    void console_clears_past_the_line_limit() {
        main_window::options small;
        small.serial.max_lines = 3;
        open_window(small);
        for (int i = 1; i <= 3; ++i) client->answer("start_serial", status("data", "line " + std::to_string(i)));
        QCOMPARE(page().serial_txt_lines(), 3);
        QVERIFY(console_lines(window->ui_text_serial).indexOf(QRegularExpression(".*\\]line 3")) >= 0);
        client->answer("start_serial", status("data", "line 4"));  // the fourth is added, then all go
        QCOMPARE(page().serial_txt_lines(), 0);
        QVERIFY(window->ui_text_serial->toPlainText().isEmpty());
    }

    void automatic_sending_survives_a_close() {
        open_port();
        window->lineEdit_cmd->setText("ping");
        window->lineEdit_auto_sec->setText("1");
        window->checkBox_auto_send->setChecked(true);
        QCOMPARE(sent_texts().size(), 1);  // at once
        QTRY_COMPARE(sent_texts().size(), 2);
        client->answer("start_serial", status("close"));
        QVERIFY(window->checkBox_auto_send->isChecked());
        const qsizetype while_closed = sent_texts().size();
        QTest::qWait(1500);  // at least one step passes with the port closed
        QCOMPARE(sent_texts().size(), while_closed);
        client->answer("start_serial", status("open"));
        QTRY_COMPARE(sent_texts().size(), while_closed + 1);
        window->checkBox_auto_send->setChecked(false);
        QTest::qWait(1500);
        QCOMPARE(sent_texts().size(), while_closed + 1);
        const QStringList sent = sent_texts();  // one list: begin and end of two temporaries never meet
        QVERIFY(std::all_of(sent.begin(), sent.end(), [](const QString& t) { return t == "ping"; }));
    }

    // The list has at least 50 rows and grows with a longer file: 3 lines still give 50 rows, 60
    // lines give 60. A line count of -1 means that no file is written.
    void command_list_file_data() {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("rows");
        QTest::newRow("missing file") << -1 << 50;
        QTest::newRow("3 lines") << 3 << 50;
        QTest::newRow("60 lines") << 60 << 60;
    }
    void command_list_file() {
        QFETCH(int, lines);
        QFETCH(int, rows);
        window.reset();  // it saves its own list when it closes
        if (lines >= 0) {
            QFile file(command_list_path());
            QVERIFY(file.open(QIODevice::WriteOnly));
            for (int i = 0; i < lines; ++i) file.write(QString("cmd %1\n").arg(i).toUtf8());
        }
        open_window();
        QCOMPARE(int(page().cmditems().size()), rows);
        // The last line of the file must land in the row with the same index, for example "cmd 59"
        // in row 59 of the 60-line case.
        if (lines > 0) QCOMPARE(page().cmditems()[size_t(lines - 1)]->text(), QString("cmd %1").arg(lines - 1));
        // Rows beyond the end of the file are empty.
        if (lines < rows) QVERIFY(page().cmditems().back()->text().isEmpty());

        page().cmditems()[0]->line()->setText("edited");
        window->close();  // saves the list
        // Closing the window sends a close request even though no port was opened in this test.
        COMPARE_JSON(client->requests("start_serial").back()["payload"], (json{{"action", "close"}}));
        QFile saved(command_list_path());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QList<QByteArray> saved_lines = saved.readAll().split('\n');
        // Splitting at line breaks leaves an empty piece after the final one, so 50 rows give 51
        // pieces.
        QCOMPARE(saved_lines.size(), rows + 1);  // every row ends with a line break
        QCOMPARE(saved_lines[0], QByteArray("edited"));
    }
};

QTEST_MAIN(serial_page_tests)
#include "serial_page_tests.moc"
