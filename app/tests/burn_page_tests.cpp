// The burn page against a recording service client: slot rows follow the
// slot_polling answers, progress answers drive the rows, the path field
// stores its files and the watcher notices changes.

#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include "main_window.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"
#include "ui_develop/desktop_files.h"
#include "ui_develop/file_watcher.h"
#include "ui_develop/mass_item_widget.h"
#include "ui_develop/win_bron.h"
#include "ui_test_support.h"

using namespace corvane;
using corvane::testing::console_lines;

namespace {

// The answer for a mounted volume. The page prints the message after the volume name, as in
// "volume sim2 chip name: tz4101".
json attached(const std::string& volume) {
    return {{"error_code", 0}, {"error_message", "chip name: tz4101"}, {"slot", volume}, {"slot_on", true}};
}
// Carries neither error code nor message, so slot_on alone tells the page that the volume is gone.
json detached(const std::string& volume) { return {{"slot", volume}, {"slot_on", false}}; }
// A start_bron answer for the row at `index`. A test that needs a final report adds is_finish to
// the item afterwards.
json progress(int index, int percent, int error_code = 0, const std::string& message = "") {
    json item = make_item(index);
    item["percent"] = percent;
    item["error_code"] = error_code;
    item["error_message"] = message;
    return {{"error_code", 0}, {"error_message", ""}, {"total_finish", false}, {"item", item}};
}

// Volume names in row order, so a comparison checks order and duplicates as well as presence.
QStringList volumes(const win_bron& page) {
    QStringList names;
    for (const mass_item_widget* row : page.masses()) names << row->volume();
    return names;
}

// The default content is 2 bytes long, which the watcher test counts on in its "file size:2 bytes"
// lines. QVERIFY returns from this helper only: a failed open is recorded, but the calling test
// goes on.
void touch(const QString& path, const QByteArray& content = "up") {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

}  // namespace

class burn_page_tests : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::temp_home> home;
    // Has to outlive `window`, which holds a reference to it and uses it once more when its pages
    // close.
    std::unique_ptr<testing::recording_client> client;
    std::unique_ptr<main_window> window;

    win_bron& page() { return *window->bron_win; }

    // An earlier window must be reset before this call: assigning the new client destroys the old
    // one, which that window would still refer to.
    void open_window() {
        client = std::make_unique<testing::recording_client>();
        window = std::make_unique<main_window>(*client);
    }

private slots:
    void initTestCase() { testing::private_settings(); }
    void init() {
        home = std::make_unique<testing::temp_home>();
        open_window();
    }
    // The window goes first, since its destructor closes the pages and they still talk to the
    // client.
    void cleanup() {
        window.reset();
        client.reset();
        home.reset();
    }

    void first_requests() {
        // Both requests go out while the window is being built, before any answer, and the list
        // stays hidden as long as it has no row.
        COMPARE_JSON(client->sent[0]["request"], "get_config");
        COMPARE_JSON(client->sent[1]["request"], "slot_polling");
        QVERIFY(window->ui_listWidget_mass->isHidden());
    }

    // Rows are appended as volumes arrive and are matched by volume name. Slot numbers are
    // positions in the list, so removing sim2 from the middle turns sim3 from slot 2 into slot 1.
    void rows_follow_mounted_volumes() {
        for (const char* volume : {"sim1", "sim2", "sim3"}) client->answer("slot_polling", attached(volume));
        client->answer("slot_polling", attached("sim3"));  // the answer to the page's own request repeats it
        QCOMPARE(volumes(page()), (QStringList{"sim1", "sim2", "sim3"}));
        QVERIFY(!window->ui_listWidget_mass->isHidden());
        QVERIFY(console_lines(window->ui_text_serial).contains("volume sim2 chip name: tz4101"));

        client->answer("slot_polling", detached("sim2"));
        QCOMPARE(volumes(page()), (QStringList{"sim1", "sim3"}));
        QVERIFY(console_lines(window->ui_text_serial).contains("volume sim2 is removed."));
        QCOMPARE(window->ui_listWidget_mass->count(), 2);

        // The former third row is row 1 now: Burn asks for slot 1, and slot 1's progress moves it.
        QTest::mouseClick(page().masses()[1]->burn_button(), Qt::LeftButton);
        COMPARE_JSON(client->requests("start_bron").back()["payload"],
                 (json{{"slot_list", json::array({1})}, {"is_upload", false}}));
        client->answer("start_bron", progress(1, 40));
        QCOMPARE(page().masses()[1]->progress_bar()->value(), 40);
        QCOMPARE(page().masses()[0]->progress_bar()->value(), 0);
        // The answer's message is empty, so the console line ends after the slot name and its
        // space.
        QVERIFY(console_lines(window->ui_text_serial).contains("slot1 "));

        // The block count stands for the number of console lines, so an equal count shows that
        // neither answer printed anything. Index 2 is the first one past the two remaining rows.
        const int lines = window->ui_text_serial->document()->blockCount();
        client->answer("start_bron", progress(2, 50));  // beyond the list: ignored
        client->answer("slot_polling", detached("sim9"));  // not listed: no message
        QCOMPARE(window->ui_text_serial->document()->blockCount(), lines);

        // Taking away the last row has to hide the list again.
        for (const char* volume : {"sim1", "sim3"}) client->answer("slot_polling", detached(volume));
        QVERIFY(window->ui_listWidget_mass->isHidden());
    }

    // Each data row is one progress answer sent after a click has disabled both buttons. Two
    // things enable them again: 100 percent, or a non-zero error code, here at 30 percent.
    void progress_styles_and_buttons_data() {
        QTest::addColumn<int>("percent");
        QTest::addColumn<int>("error_code");
        QTest::addColumn<bool>("red");
        QTest::addColumn<bool>("buttons_enabled");
        QTest::newRow("0 leaves them as the click left them") << 0 << 0 << false << false;
        QTest::newRow("50 keeps them disabled") << 50 << 0 << false << false;
        QTest::newRow("100 enables them") << 100 << 0 << false << true;
        QTest::newRow("failure at 30 enables them") << 30 << 1008 << true << true;
    }
    void progress_styles_and_buttons() {
        QFETCH(int, percent);
        QFETCH(int, error_code);
        QFETCH(bool, red);
        QFETCH(bool, buttons_enabled);
        // The marker has to be there before the slot answer, because a row decides on its Read
        // button when it is created.
        touch(dev_access_marker_path());  // rows get "Read"
        client->answer("slot_polling", attached("sim1"));
        mass_item_widget* row = page().masses()[0];
        QVERIFY(row->read_button());
        QTest::mouseClick(row->read_button(), Qt::LeftButton);
        COMPARE_JSON(client->requests("start_bron").back()["payload"], (json{{"slot_list", json::array({0})}, {"is_upload", true}}));
        // The click alone disables both buttons, before any answer, so the row offers no second
        // operation while the first is pending.
        QVERIFY(!row->burn_button()->isEnabled() && !row->read_button()->isEnabled());

        client->answer("start_bron", progress(0, percent, error_code));
        // A failure keeps its percentage and changes only the colour: error 1008 at 30 leaves the
        // bar at 30, in red.
        QCOMPARE(row->progress_bar()->value(), percent);
        QCOMPARE(row->error_style(), red);
        QVERIFY(row->progress_bar()->styleSheet().contains(red ? "#FF0000" : "#00FF00"));
        QCOMPARE(row->burn_button()->isEnabled(), buttons_enabled);
        QCOMPARE(row->read_button()->isEnabled(), buttons_enabled);
    }

    // A finished operation leaves its result as the row's tool tip until the next one ends.
    void final_report_is_the_rows_tool_tip() {
        client->answer("slot_polling", attached("sim1"));
        mass_item_widget* row = page().masses()[0];
        QVERIFY(row->toolTip().isEmpty());
        // Starts as an ordinary failed progress answer; is_finish then makes it a final report,
        // and the tip quotes the address, the device id and the error code.
        json failed = progress(0, 40, 1007);
        failed["item"]["is_finish"] = true;
        failed["item"]["bt_addr_with_colon"] = "AA:AA:AA:AA:A1:23";
        failed["item"]["device_id"] = "DEBUG-AAAAAAAAA123";
        client->answer("start_bron", failed);
        const QString tip = row->toolTip();
        QVERIFY2(tip.contains("AA:AA:AA:AA:A1:23") && tip.contains("DEBUG-AAAAAAAAA123") &&
                     tip.contains("1007"),
                 qPrintable(tip));
        // The first progress of the next operation must neither clear nor replace the earlier
        // result.
        client->answer("start_bron", progress(0, 10));
        QCOMPARE(row->toolTip(), tip);
        json done = progress(0, 100, 0);
        done["item"]["is_finish"] = true;
        done["item"]["bt_addr_with_colon"] = "AA:AA:AA:AA:A1:24";
        client->answer("start_bron", done);
        QVERIFY2(row->toolTip().contains("AA:AA:AA:AA:A1:24") && row->toolTip().contains("code: 0"),
                 qPrintable(row->toolTip()));
    }

    // A read-back file is named by the slot: the console says which device it holds.
    void read_back_names_its_device_and_file() {
        touch(dev_access_marker_path());
        client->answer("slot_polling", attached("sim4"));
        client->answer("slot_polling", attached("sim5"));
        QTest::mouseClick(page().masses()[1]->read_button(), Qt::LeftButton);
        json done = progress(1, 100, 0, "Done.");
        done["item"]["is_finish"] = true;
        done["item"]["is_success"] = true;
        client->answer("start_bron", done);
        const QString line = "sim5 was read back into " + home->file("upload1.up");
        QVERIFY2(console_lines(window->ui_text_serial).contains(line),
                 qPrintable(window->ui_text_serial->toPlainText()));
        QVERIFY(page().masses()[1]->toolTip().contains(home->file("upload1.up")));
        // A burn afterwards names no file.
        QTest::mouseClick(page().masses()[1]->burn_button(), Qt::LeftButton);
        client->answer("start_bron", done);
        QCOMPARE(console_lines(window->ui_text_serial).count(line), 1);
    }

    // The marker is looked up once per row. The sim1 row, made without it, stays without Read even
    // after the file appears, while the later sim2 row gets the button.
    void read_button_only_with_marker() {
        client->answer("slot_polling", attached("sim1"));
        QVERIFY(!page().masses()[0]->read_button());
        touch(dev_access_marker_path());
        client->answer("slot_polling", attached("sim2"));
        QVERIFY(!page().masses()[0]->read_button());
        QVERIFY(page().masses()[1]->read_button());
    }

    void path_field_stores_existing_files() {
        const QString first = home->file("first.up"), second = home->file("second.up");
        touch(first);
        touch(second);
        QComboBox* field = window->ui_combox_bron_select;
        field->setEditText(home->file("missing.up"));
        QVERIFY(client->requests("set_config").empty());

        field->setEditText(first);
        field->setEditText(second);
        field->setEditText(first);
        const auto stored = client->requests("set_config");
        QCOMPARE(stored.size(), size_t(3));
        COMPARE_JSON(stored.back()["payload"], (json{{"bron_up_file_url", service_url_of(first)}}));
        QCOMPARE(field->count(), 2);
        QCOMPARE(field->itemText(0), first);  // most recent first, no duplicates
        QCOMPARE(field->currentText(), first);
        QCOMPARE(field->toolTip(), first);
        QVERIFY(console_lines(window->ui_text_serial).contains("Up file selected: " + first));

        client->answer("set_config", {{"error_code", 0}, {"error_message", ""}, {"up_file_md5", "0A1B2C3D-4E5F6A7B"}});
        QVERIFY(console_lines(window->ui_text_serial).contains("Crc code:0A1B2C3D-4E5F6A7B"));
        const int lines = window->ui_text_serial->document()->blockCount();
        client->answer("set_config", {{"error_code", 1016}, {"error_message", "Invalid up file format!"}});
        QCOMPARE(window->ui_text_serial->document()->blockCount(), lines);

        // The history survives a restart; get_config sets the field.
        window.reset();
        open_window();
        QCOMPARE(window->ui_combox_bron_select->count(), 2);
        client->answer("get_config", {{"bron_up_file_url", second.toStdString()}});
        QCOMPARE(window->ui_combox_bron_select->currentText(), second);
        COMPARE_JSON(client->requests("set_config").back()["payload"]["bron_up_file_url"], service_url_of(second));
    }

    // The service decodes the path it is sent: a "%" in a file name goes to
    // it encoded, and a stored path is shown decoded.
    void paths_with_percent_signs() {
        const QString chosen = home->file("fw%41.up"), other = home->file("fwA.up");
        touch(chosen);
        touch(other);
        window->ui_combox_bron_select->setEditText(chosen);
        const std::string sent = client->requests("set_config").back()["payload"]["bron_up_file_url"];
        QCOMPARE(QString::fromStdString(sent), home->file("fw%2541.up"));
        QCOMPARE(QString::fromStdString(percent_decode(sent)), chosen);

        const QString spaced = home->file("v2%20final.up");
        touch(spaced);
        client->answer("get_config", {{"bron_up_file_url", service_url_of(spaced)}});
        QCOMPARE(window->ui_combox_bron_select->currentText(), spaced);
        COMPARE_JSON(client->requests("set_config").back()["payload"]["bron_up_file_url"],
                     home->file("v2%2520final.up").toStdString());
    }

    // The events go straight to the combo box's line edit, the widget that takes the drop. The
    // enter event must be accepted too, because Qt delivers no drop to a widget that refused it.
    void dropping_files_takes_the_first() {
        const QString first = home->file("drop1.up"), second = home->file("drop2.up");
        touch(first);
        touch(second);
        QLineEdit* line = window->ui_combox_bron_select->lineEdit();
        // The events keep only a pointer to this object, so it has to outlive both of them.
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(first), QUrl::fromLocalFile(second)});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(line, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(line, &drop);
        QVERIFY(drop.isAccepted());
        QCOMPARE(window->ui_combox_bron_select->currentText(), first);
    }

    void watcher_reports_a_modified_file() {
        // Only the window is rebuilt, with short timings. It uses the same client, whose record
        // still holds the first window's requests.
        window.reset();
        main_window::options quick;
        quick.bron = {std::chrono::milliseconds(0), std::chrono::milliseconds(20)};
        window = std::make_unique<main_window>(*client, quick);
        // Matches the start and the end of a line and leaves out the path and time between them,
        // so it counts notices whatever their time stamp.
        auto modified_lines = [&] {
            const QStringList lines = console_lines(window->ui_text_serial);
            return std::count_if(lines.begin(), lines.end(), [](const QString& line) {
                return line.startsWith("Up file modified: ") && line.endsWith(" file size:2 bytes");
            });
        };
        const QString path = home->file("watched.up");
        touch(path);
        // The watcher started without a file: the first file it sees counts as a change.
        window->ui_combox_bron_select->setEditText(path);
        QTRY_COMPARE(modified_lines(), 1);
        // A baseline taken after the first notice, so that the check below sees only what the
        // second change causes.
        const size_t stores = client->requests("set_config").size();

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Moves the time 60 seconds ahead and leaves the content alone: the modification time by
        // itself must count as a change, and the step is large enough for a file system with
        // coarse time stamps.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
        file.close();
        QTRY_COMPARE(modified_lines(), 2);
        // Compared without waiting, so the page must have sent the request by the time the test
        // sees the notice.
        QCOMPARE(client->requests("set_config").size(), stores + 1);  // a fresh Crc code follows
        QVERIFY(console_lines(window->ui_text_serial).contains("Up file modified: " + path + ": " +
                                                               FileWatcher::notice_text(QFileInfo(path).lastModified(), 2)));
    }
};

QTEST_MAIN(burn_page_tests)
#include "burn_page_tests.moc"
