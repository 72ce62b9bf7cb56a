// The developer settings dialog against a recording service client: the sheet
// built from get_config, the address mask and check, and set_config with all
// eight keys; and the main window's menu entry that opens it.

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "main_window.h"
#include "modal_support.h"
#include "ui_develop/window_setting.h"
#include "ui_test_support.h"
#include "util_ui/property_widget.h"

using namespace corvane;
using edit_fn = std::function<void(window_setting&)>;
// QtTest stores the values of a data row by metatype, so the function type is declared here for a
// column to hold a lambda and for QFETCH to hand it back to the test.
Q_DECLARE_METATYPE(edit_fn)

namespace {

// The answer the tests feed to the dialog. Every setting differs in how it is wrapped: the
// switches and the flash size carry a current value with its choices, the address and the
// increment are bare strings. The increment is text here but a number in expected_set, so a save
// has to convert it.
json developer_config() {
    auto choice = [](json current) { return json{{"current", current}, {"selects", {true, false}}}; };
    return {{"error_code", 0},
            {"error_message", ""},
            {"cfg_version", "1.2.0"},
            {"bron_up_file_url", ""},
            {"rf_check", choice(false)},
            {"firmware_bt_addr", "AA:BB:CC:DD:EE:0F"},
            {"firmware_bt_incr", "12"},  // as the address allocator stores it
            {"auto_download", choice(true)},
            {"erase_only", choice(false)},
            {"restart_after_burn", choice(true)},
            {"flash_size", {{"current", 2048}, {"selects", {1024, 2048, 4096}}}},
            {"restore_factory", choice(false)}};
}

// The payload a save sends for developer_config when the user touched nothing. The changes replace
// keys of the same name and leave the rest, so {"flash_size", 4096} still yields eight keys with
// 2048 replaced.
json expected_set(json changes = json::object()) {
    json payload{{"auto_download", true},   {"restart_after_burn", true}, {"restore_factory", false},
                 {"erase_only", false},     {"rf_check", false},          {"firmware_bt_incr", 12},
                 {"firmware_bt_addr", "AA:BB:CC:DD:EE:0F"}, {"flash_size", 2048}};
    payload.update(changes);
    return payload;
}

// Types into a line as a user does (the address line's mask applies).
void retype(QLineEdit* line, const QString& text) {
    // Selecting everything and deleting empties the digit places. The cursor then goes back to the
    // start, so that the first key lands in the first place; with the mask supplying the colons,
    // "a1b2c3d4e5f6" reads back as "a1:b2:c3:d4:e5:f6".
    line->selectAll();
    QTest::keyClick(line, Qt::Key_Delete);
    line->home(false);
    QTest::keyClicks(line, text);
}

}  // namespace

// Each test gives a dialog or main window its own recording client, so no real service is
// involved. Requests pile up in client.sent, and answer() plays the service's part. It processes
// the queued events before it returns, so the widgets can be checked on the next line.
class settings_dialog_tests : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { testing::private_settings(); }

    // The sheet exists only after the first answer. The dialog asks for the configuration and
    // registers for the answer while it is being constructed, before anything shows it, and a
    // later answer must leave the sheet alone.
    void sheet_from_get_config() {
        testing::recording_client client;
        window_setting dialog(client);
        QCOMPARE(dialog.windowTitle(), QString("配置信息"));
        QCOMPARE(client.sent.size(), size_t(1));
        COMPARE_JSON(client.sent[0]["request"], "get_config");
        QCOMPARE(client.registrations.size(), size_t(1));
        QVERIFY(!dialog.sheet());

        client.answer("get_config", developer_config());
        PropertyWidget* sheet = dialog.sheet();
        QVERIFY(sheet);
        QTreeWidgetItem* group = sheet->topLevelItem(0);
        QCOMPARE(group->text(0), QString("Burn"));
        QStringList labels;
        // The labels are collected in row order, so the comparison fixes the order of the rows as
        // well as their wording.
        for (int i = 0; i < group->childCount(); ++i) labels << group->child(i)->text(0);
        QCOMPARE(labels, (QStringList{"自动下载:", "烧录完后自动重启:", "烧录完重启后恢复出厂设置:", "仅擦除:",
                                      "Flash size(KB):", "频偏校准（清除PSM变量）:", "蓝牙地址递增基数:",
                                      "蓝牙地址基值:"}));
        QVERIFY(group->isExpanded());
        const auto& rows = dialog.rows();
        QVERIFY(rows.auto_download->isChecked() && rows.restart_after_burn->isChecked());
        QVERIFY(!rows.restore_factory->isChecked() && !rows.erase_only->isChecked() && !rows.rf_check->isChecked());
        // The caption stands in the tree's first column, so the box itself has to stay without
        // text.
        QCOMPARE(rows.auto_download->text(), QString());
        QCOMPARE(rows.flash_size->count(), 3);
        QCOMPARE(rows.flash_size->currentText(), QString("2048"));
        QCOMPARE(rows.firmware_bt_incr->text(), QString("12"));
        QCOMPARE(rows.firmware_bt_addr->text(), QString("AA:BB:CC:DD:EE:0F"));

        // An answer to another page's request does not undo the user's edits.
        rows.erase_only->setChecked(true);
        // This answer disagrees with the sheet in two places: the increment is 40 instead of 12,
        // and erase_only is false while the user has just ticked it. Applying it would change at
        // least one of the values checked below.
        json other = developer_config();
        other["firmware_bt_incr"] = 40;
        client.answer("get_config", other);
        // The same pointer shows that the sheet was not rebuilt, which would have replaced the
        // widgets the user was editing.
        QCOMPARE(dialog.sheet(), sheet);
        QVERIFY(dialog.rows().erase_only->isChecked());
        QCOMPARE(dialog.rows().firmware_bt_incr->text(), QString("12"));
    }

    // Each row pairs an edit on the filled sheet with the payload that Save must then send. The
    // payload travels as JSON text, and save() parses it again before comparing.
    void save_data() {
        QTest::addColumn<edit_fn>("edit");
        QTest::addColumn<QString>("expected");  // the set_config payload, or empty when nothing is sent
        QTest::newRow("all eight keys though nothing changed") << edit_fn([](window_setting&) {})
                                                               << QString::fromStdString(expected_set().dump());
        QTest::newRow("one box changed, still all eight")
            << edit_fn([](window_setting& d) { d.rows().erase_only->click(); })
            << QString::fromStdString(expected_set({{"erase_only", true}}).dump());
        // Index 2 is the third of 1024, 2048 and 4096. The box shows text, but the payload must
        // hold the number 4096, not the string.
        QTest::newRow("4096 sent as a number")
            << edit_fn([](window_setting& d) { d.rows().flash_size->setCurrentIndex(2); })
            << QString::fromStdString(expected_set({{"flash_size", 4096}}).dump());
        QTest::newRow("address typed in lower case sent unchanged")
            << edit_fn([](window_setting& d) { retype(d.rows().firmware_bt_addr, "a1b2c3d4e5f6"); })
            << QString::fromStdString(expected_set({{"firmware_bt_addr", "a1:b2:c3:d4:e5:f6"}}).dump());
        // Eleven digits leave the last pair half filled, and an incomplete address holds back all
        // eight keys, not just its own.
        QTest::newRow("a missing address digit sends nothing")
            << edit_fn([](window_setting& d) { retype(d.rows().firmware_bt_addr, "AABBCCDDEE0"); }) << QString();
        // setText skips the checks made on typed keys, so this row and the next three reach the
        // check made on saving. Blanks are trimmed and " 7 " becomes the number 7.
        QTest::newRow("increment with blanks around it")
            << edit_fn([](window_setting& d) { d.rows().firmware_bt_incr->setText(" 7 "); })
            << QString::fromStdString(expected_set({{"firmware_bt_incr", 7}}).dump());
        // The text has to be a number as a whole; the leading 7 is not taken on its own.
        QTest::newRow("increment not a number sends nothing")
            << edit_fn([](window_setting& d) { d.rows().firmware_bt_incr->setText("7a"); }) << QString();
        // -1 does parse as an integer, so this row covers the lower bound and not the parsing.
        QTest::newRow("negative increment sends nothing")
            << edit_fn([](window_setting& d) { d.rows().firmware_bt_incr->setText("-1"); }) << QString();
        // An empty line is refused rather than read as 0.
        QTest::newRow("empty increment sends nothing")
            << edit_fn([](window_setting& d) { d.rows().firmware_bt_incr->clear(); }) << QString();
    }
    // Runs once for each row of save_data. The answer has to come before the edit, because the
    // edits work on the sheet's widgets and those are created by the answer.
    void save() {
        QFETCH(edit_fn, edit);
        QFETCH(QString, expected);
        testing::recording_client client;
        window_setting dialog(client);
        // Without this the later check that the dialog is hidden would pass even if Save did not
        // close it.
        dialog.show();
        client.answer("get_config", developer_config());
        edit(dialog);
        QTest::mouseClick(dialog.buttonBox->button(QDialogButtonBox::Save), Qt::LeftButton);
        QVERIFY(!dialog.isVisible());  // Save always closes
        // The dialog object is still alive here, so closing it must have unregistered it, not its
        // destructor.
        QVERIFY(client.registrations.empty());
        const auto stored = client.requests("set_config");
        if (expected.isEmpty()) {
            QVERIFY(stored.empty());
        } else {
            QCOMPARE(stored.size(), size_t(1));
            COMPARE_JSON(stored[0]["payload"], json::parse(expected.toStdString()));
        }
    }

    // With no answer there is no sheet to read values from. Save must still close the dialog, and
    // must not send a payload made of defaults.
    void save_before_the_answer_sends_nothing() {
        testing::recording_client client;
        window_setting dialog(client);
        dialog.show();
        QTest::mouseClick(dialog.buttonBox->button(QDialogButtonBox::Save), Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        QVERIFY(client.requests("set_config").empty());
    }

    void closing_unregisters_and_sends_nothing() {
        testing::recording_client client;
        window_setting dialog(client);
        dialog.show();
        client.answer("get_config", developer_config());
        dialog.close();
        QVERIFY(client.registrations.empty());
        // The one request is the get_config sent by the constructor, so closing the window is not
        // treated as saving.
        QCOMPARE(client.sent.size(), size_t(1));
    }

    void menu_entry_opens_the_dialog() {
        testing::temp_home home;
        testing::recording_client client;
        main_window window(client);
        QVERIFY(window.actionSetting->isEnabled());
        // The main window may have asked for the configuration itself, so the test counts from
        // here and expects exactly one more request.
        const size_t before = client.requests("get_config").size();
        bool was_settings = false;
        // The answerer has to be in place before the action is triggered, as its lambda fills and
        // rejects the dialog while that is open. The type check goes into a flag because a QVERIFY
        // inside the lambda would return from the lambda only.
        testing::modal_answerer answer([&](QWidget* modal) {
            was_settings = qobject_cast<window_setting*>(modal) != nullptr;
            client.answer("get_config", developer_config());
            static_cast<QDialog*>(modal)->reject();
        });
        window.actionSetting->trigger();
        QVERIFY(was_settings);
        QCOMPARE(answer.seen().size(), size_t(1));
        QCOMPARE(answer.seen()[0].title, QString("配置信息"));
        QCOMPARE(client.requests("get_config").size(), before + 1);
        QVERIFY(client.requests("set_config").empty());
        QCOMPARE(client.registrations.size(), size_t(2));  // the two pages, not the closed dialog
    }
};

QTEST_MAIN(settings_dialog_tests)
#include "settings_dialog_tests.moc"
