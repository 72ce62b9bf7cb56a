// The PSM editor against a recording service client: rows and tool tips from
// psm_get, adding, deleting and generating, psm_set with the whole list; and
// the add dialog's two input modes.

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "modal_support.h"
#include "runtime/utility.h"
#include "ui_develop/psm_add_item_dialog.h"
#include "ui_develop/psm_hex_text.h"
#include "ui_develop/psm_known_names.h"
#include "ui_develop/win_param.h"
#include "ui_test_support.h"
#include "util_ui/property_widget.h"

using namespace corvane;
using step_fn = std::function<void(win_param&)>;
// Registers the function type with Qt's meta-type system, so the "step" column of the generating
// test can hold one lambda per row in a QVariant and QFETCH can take it back out by type.
Q_DECLARE_METATYPE(step_fn)

namespace {

// The blank and the percent sign are there on purpose: both have to arrive escaped, so this path
// is expected in requests as "/images/demo%20100%25.up".
const QString image_path = "/images/demo 100%.up";

// The stored answer to psm_get gives each value as hex digits without blanks: "6f6c64" is "old"
// and "4142" is "AB". "8001" is the case that has no readable text.
json variables() {
    return {{"error_code", 0},
            {"error_message", ""},
            {"keys", {{"bt_name", "6f6c64"}, {"flag", "8001"}, {"sn_info", "4142"}}}};
}

// Gives each row as "name=shown text" in the editor's own order, so a comparison also catches a
// row that moved, doubled or vanished.
QStringList row_texts(const win_param& editor) {
    QStringList texts;
    for (const class_psm_item& item : editor.psms()) texts << QString::fromUtf8(item.name) + "=" + item.line->text();
    return texts;
}

// Makes the row of `name` current, as a click on it does.
void select_row(win_param& editor, const QString& name) {
    // The variable rows are children of the first top-level item. A name that isn't found leaves
    // the current row as it was.
    QTreeWidgetItem* group = editor.sheet()->topLevelItem(0);
    for (int i = 0; i < group->childCount(); ++i)
        if (group->child(i)->text(0) == name) editor.sheet()->setCurrentItem(group->child(i));
}

// Finds the edit field by the variable's UTF-8 name. The result is null when there is no such row,
// and the callers use it unchecked, so they may pass only names that are present at that moment.
QLineEdit* line_of(win_param& editor, const QString& name) {
    for (const class_psm_item& item : editor.psms())
        if (QString::fromUtf8(item.name) == name) return item.line;
    return nullptr;
}

}  // namespace

// Drives the editor without a service: the recording client keeps what the editor sends, and each
// test hands back an answer with client->answer when it wants the next state. This makes the time
// between a request and its answer testable. Tests that only need a filled editor start with
// open_editor; those that look at the state before the answer, or at a failed one, build the
// editor by hand.
class psm_editor_tests : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::recording_client> client;
    // Declared after the client because members are destroyed in reverse order: the editor is
    // built on a reference to the client and unregisters from it, so it must go first.
    std::unique_ptr<win_param> editor;

    // Leaves a visible editor with the three variables loaded. The answer has to come last, since
    // the editor must exist to receive it and Add and Generate stay disabled until it does.
    void open_editor() {
        editor.reset();  // it unregisters from its client
        client = std::make_unique<testing::recording_client>();
        editor = std::make_unique<win_param>(image_path, *client);
        editor->show();
        client->answer("psm_get", variables());
    }

private slots:
    void initTestCase() { testing::private_settings(); }
    // Qt Test runs this after every test function and every data row, also after a failure, so no
    // editor or client carries over into the next case.
    void cleanup() {
        editor.reset();
        client.reset();
    }

    // Blanks may stand around pairs but not inside one: "41 42" reads as the bytes of "AB", while
    // in "4 1" the 4 has no partner before the blank. The bytes column means nothing on rows that
    // are not readable.
    void hex_text_reading_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("pairs with blanks") << "41 42" << true << QByteArray("AB");
        QTest::newRow("pairs without blanks") << "4142" << true << QByteArray("AB");
        QTest::newRow("either case, extra blanks") << " 6f  6C " << true << QByteArray("ol");
        // No digits is a successful reading of zero bytes, not a failure. The editor relies on
        // this difference: an emptied row can be sent, a half pair cannot.
        QTest::newRow("empty is no bytes") << "" << true << QByteArray();
        QTest::newRow("odd digit count") << "4" << false << QByteArray();
        QTest::newRow("blank inside a pair") << "4 1" << false << QByteArray();
        QTest::newRow("not a digit") << "4g" << false << QByteArray();
    }
    void hex_text_reading() {
        QFETCH(QString, text);
        QFETCH(bool, readable);
        QFETCH(QByteArray, bytes);
        const auto value = read_hex_text(text);
        QCOMPARE(value.has_value(), readable);
        // An unreadable text gives an empty optional, which must not be dereferenced.
        if (readable) QCOMPARE(*value, bytes);
    }

    // Builds the editor by hand instead of through open_editor, so the request and the disabled
    // buttons can be checked before any answer arrives.
    void rows_and_tool_tips() {
        editor.reset();
        client = std::make_unique<testing::recording_client>();
        editor = std::make_unique<win_param>(image_path, *client);
        QCOMPARE(editor->windowTitle(), QString("PSMP修改"));
        QCOMPARE(editor->size(), QSize(640, 480));
        COMPARE_JSON(client->sent.at(0), (json{{"request", "psm_get"},
                                               {"payload", {{"up_file_url", "/images/demo%20100%25.up"}}}}));
        QVERIFY(!editor->pushButton_addpsm->isEnabled() && !editor->pushButton_generate->isEnabled());
        QVERIFY(!editor->pushButton_delitem->isEnabled());

        client->answer("psm_get", variables());
        QVERIFY(editor->pushButton_addpsm->isEnabled() && editor->pushButton_generate->isEnabled());
        // The answer's lower-case digits are shown as upper-case pairs with blanks between them,
        // so "6f6c64" becomes "6F 6C 64".
        QCOMPARE(row_texts(*editor), (QStringList{"bt_name=6F 6C 64", "flag=80 01", "sn_info=41 42"}));
        QCOMPARE(line_of(*editor, "sn_info")->toolTip(), QString("AB"));
        // Bytes that don't make readable text keep their hex form in the tool tip, unlike 41 42
        // above, which shows as "AB".
        QCOMPARE(line_of(*editor, "flag")->toolTip(), QString("80 01"));
        QCOMPARE(editor->sheet()->topLevelItem(0)->text(0), QString("PSM info"));

        // The tool tip follows every edit; the row takes only hex digits and blanks.
        QLineEdit* flag = line_of(*editor, "flag");
        flag->clear();
        // Real key presses are needed here, because they pass through the field's input filter.
        // The x is dropped, which leaves "43 44", the bytes of "CD".
        QTest::keyClicks(flag, "4x3 44");
        QCOMPARE(flag->text(), QString("43 44"));
        QCOMPARE(flag->toolTip(), QString("CD"));
        // Removing the last digit leaves half a pair. It can't be read as bytes, so the tool tip
        // falls back to the row's own text, "43 4".
        QTest::keyClick(flag, Qt::Key_Backspace);
        QCOMPARE(flag->toolTip(), QString("43 4"));

        // Delete is enabled on a variable row only.
        editor->sheet()->setCurrentItem(editor->sheet()->topLevelItem(0));
        QVERIFY(!editor->pushButton_delitem->isEnabled());
        select_row(*editor, "flag");
        QVERIFY(editor->pushButton_delitem->isEnabled());
    }

    // Every row starts from the same three variables, applies one step and then presses Generate.
    // A refused add still ends in a psm_set with the unchanged list; only a row that can't be read
    // stops the sending, which is marked by empty sent_keys.
    void edits_then_generate_data() {
        QTest::addColumn<step_fn>("step");
        QTest::addColumn<QStringList>("rows");     // after the step
        QTest::addColumn<QString>("refusal");      // the information box's text, if any
        QTest::addColumn<QString>("sent_keys");    // psm_set keys after generating, empty when refused
        QTest::newRow("unchanged")
            << step_fn([](win_param&) {}) << QStringList{"bt_name=6F 6C 64", "flag=80 01", "sn_info=41 42"}
            << QString() << R"({"bt_name":"6F6C64","flag":"8001","sn_info":"4142"})";
        // The name decides whether a row is changed or added. "Demo" becomes 44 65 6D 6F in the
        // existing row, which keeps its place.
        QTest::newRow("text-mode add over an existing name changes its row")
            << step_fn([](win_param& e) { e.add_item("bt_name", "Demo", true); })
            << QStringList{"bt_name=44 65 6D 6F", "flag=80 01", "sn_info=41 42"} << QString()
            << R"({"bt_name":"44656D6F","flag":"8001","sn_info":"4142"})";
        QTest::newRow("hex-mode add appends a row")
            << step_fn([](win_param& e) { e.add_item("ear_type", "4c", false); })
            << QStringList{"bt_name=6F 6C 64", "flag=80 01", "sn_info=41 42", "ear_type=4C"} << QString()
            << R"({"bt_name":"6F6C64","flag":"8001","sn_info":"4142","ear_type":"4C"})";
        // The longest name accepted. The value "1" is taken as text here, so it is stored as the
        // character's byte, 31.
        QTest::newRow("256-byte name is taken")
            << step_fn([](win_param& e) { e.add_item(QString(256, 'n'), "1", true); })
            << QStringList{"bt_name=6F 6C 64", "flag=80 01", "sn_info=41 42", QString(256, 'n') + "=31"} << QString()
            << QString(R"({"bt_name":"6F6C64","flag":"8001","sn_info":"4142","%1":"31"})").arg(QString(256, 'n'));
        // The limit counts UTF-8 bytes, not characters: 255 times n plus é is 256 characters, but
        // é takes two bytes, which makes 257.
        QTest::newRow("257-byte name is refused")
            << step_fn([](win_param& e) { e.add_item(QString(255, 'n') + "é", "1", true); })
            << QStringList{"bt_name=6F 6C 64", "flag=80 01", "sn_info=41 42"} << "Invalid format!"
            << R"({"bt_name":"6F6C64","flag":"8001","sn_info":"4142"})";
        QTest::newRow("unreadable hex value is refused")
            << step_fn([](win_param& e) { e.add_item("x", "414", false); })
            << QStringList{"bt_name=6F 6C 64", "flag=80 01", "sn_info=41 42"} << "Invalid format!"
            << R"({"bt_name":"6F6C64","flag":"8001","sn_info":"4142"})";
        // These three calls do nothing and show no box, unlike the refused ones above. A single
        // blank in hex mode reads as no bytes, so it counts as an empty value.
        QTest::newRow("empty name or value adds nothing")
            << step_fn([](win_param& e) {
                   e.add_item("", "1", true);
                   e.add_item("x", "", true);
                   e.add_item("x", " ", false);
               })
            << QStringList{"bt_name=6F 6C 64", "flag=80 01", "sn_info=41 42"} << QString()
            << R"({"bt_name":"6F6C64","flag":"8001","sn_info":"4142"})";
        QTest::newRow("deleted variable is not sent")
            << step_fn([](win_param& e) {
                   select_row(e, "flag");
                   QTest::mouseClick(e.pushButton_delitem, Qt::LeftButton);
               })
            << QStringList{"bt_name=6F 6C 64", "sn_info=41 42"} << QString()
            << R"({"bt_name":"6F6C64","sn_info":"4142"})";
        // Emptying an existing row is not the same as deleting it: the variable stays in the list
        // with an empty value.
        QTest::newRow("empty row is sent as an empty value")
            << step_fn([](win_param& e) { line_of(e, "flag")->clear(); })
            << QStringList{"bt_name=6F 6C 64", "flag=", "sn_info=41 42"} << QString()
            << R"({"bt_name":"6F6C64","flag":"","sn_info":"4142"})";
        // setText gets a half pair into the row, which is accepted there and refused only when
        // generating. One such row holds back the whole list, including the two good values.
        QTest::newRow("odd digit count in a row blocks generating")
            << step_fn([](win_param& e) { line_of(e, "flag")->setText("4"); })
            << QStringList{"bt_name=6F 6C 64", "flag=4", "sn_info=41 42"} << "Invalid format!" << QString();
    }
    void edits_then_generate() {
        QFETCH(step_fn, step);
        QFETCH(QStringList, rows);
        QFETCH(QString, refusal);
        QFETCH(QString, sent_keys);
        open_editor();
        // Has to exist before the step runs, because a modal box would otherwise hold up the test
        // until somebody closed it.
        testing::modal_answerer answer;  // closes the information boxes
        step(*editor);
        QCOMPARE(row_texts(*editor), rows);
        QTest::mouseClick(editor->pushButton_generate, Qt::LeftButton);
        // Checked ahead of the branches, since the cursor must be back to normal after a refusal
        // as well as after a sent request.
        QVERIFY(!QApplication::overrideCursor());

        if (!refusal.isEmpty()) {
            QCOMPARE(answer.seen().size(), size_t(1));
            QCOMPARE(answer.seen()[0].title, QString("Tips"));
            QCOMPARE(answer.seen()[0].text, refusal);
        } else {
            QVERIFY(answer.seen().empty());
        }
        const auto sets = client->requests("psm_set");
        if (sent_keys.isEmpty()) {
            QVERIFY(sets.empty());
            QCOMPARE(row_texts(*editor), rows);  // the rows stay
            QVERIFY(editor->isVisible());
            return;
        }
        QCOMPARE(sets.size(), size_t(1));
        COMPARE_JSON(sets[0]["payload"]["up_file_url"], "/images/demo%20100%25.up");
        COMPARE_JSON(sets[0]["payload"]["keys"], json::parse(sent_keys.toStdString()));
        // The rows are emptied as soon as the request is sent, before any answer.
        QVERIFY(editor->psms().empty());
        QCOMPARE(editor->sheet()->topLevelItem(0)->childCount(), 0);
        // While the answer is awaited a second set (of no variables) cannot be sent.
        QVERIFY(!editor->pushButton_generate->isEnabled() && !editor->pushButton_addpsm->isEnabled());
        // Sending alone does not mark the image as changed; the answer does.
        QVERIFY(!editor->modified());

        client->answer("psm_set", {{"error_code", 0}, {"error_message", ""}, {"keys", json::object()}});
        QVERIFY(editor->modified());
        QVERIFY(!editor->isVisible());
        // Closing already unregisters the editor from the client, although the object itself lives
        // on until cleanup.
        QVERIFY(client->registrations.empty());
    }

    void error_answers() {
        editor.reset();
        client = std::make_unique<testing::recording_client>();
        editor = std::make_unique<win_param>(image_path, *client);
        editor->show();
        client->answer("psm_get", {{"error_code", 1015}, {"error_message", "url error!"}, {"keys", json::object()}});
        QVERIFY(editor->psms().empty());
        // The image's variables are unknown: a set now would drop them all.
        QVERIFY(!editor->pushButton_generate->isEnabled() && !editor->pushButton_addpsm->isEnabled());
        // The service's message takes the second column of the group row, where there are no
        // variables to show.
        QCOMPARE(editor->sheet()->topLevelItem(0)->text(1), QString("url error!"));

        // A set that fails still closes the dialog as modified (the page re-reads the image).
        open_editor();
        QTest::mouseClick(editor->pushButton_generate, Qt::LeftButton);
        // This answer has no "keys" member, so the editor must cope with its absence when a set
        // fails.
        client->answer("psm_set", {{"error_code", 1022}, {"error_message", "the image has no PSM area"}});
        QVERIFY(editor->modified() && !editor->isVisible());
    }

    // An added variable lives only in the editor until Generate is pressed, so closing drops it
    // without a request.
    void closing_without_generating() {
        open_editor();
        editor->add_item("bt_name", "New", true);
        editor->close();
        QVERIFY(!editor->modified());
        QVERIFY(client->requests("psm_set").empty());
        QVERIFY(client->registrations.empty());
    }

    void add_dialog_modes() {
        class_psm_add_item_dialog dialog;
        QCOMPARE(dialog.windowTitle(), QString("添加PSM新变量"));
        QCOMPARE(dialog.size(), QSize(800, 240));
        QVERIFY(dialog.text_mode());
        QCOMPARE(dialog.lineEdit_newname->count(), static_cast<int>(UP_CFG().size()));
        QCOMPARE(dialog.lineEdit_newname->itemText(0), QString("customer_name"));
        QCOMPARE(dialog.lineEdit_newname->itemText(14), QString("customer_ver_info"));
        // Text mode keeps letters, digits, colon, hyphen and underscore from this input; the
        // blank, the plus and the exclamation mark are dropped.
        QTest::keyClicks(dialog.lineEdit_newvalue, "AA:bb-1_2 +!");
        QCOMPARE(dialog.lineEdit_newvalue->text(), QString("AA:bb-1_2"));
        dialog.checkBox_edit_mode->setChecked(false);  // switching empties the value
        QCOMPARE(dialog.lineEdit_newvalue->text(), QString());
        // Hex mode drops the g and the colon and groups what is left: 4, 1, 4, 2 becomes "41 42".
        QTest::keyClicks(dialog.lineEdit_newvalue, "4g1 :42");
        QCOMPARE(dialog.lineEdit_newvalue->text(), QString("41 42"));
        dialog.checkBox_edit_mode->setChecked(true);
        QCOMPARE(dialog.lineEdit_newvalue->text(), QString());
    }

    void add_through_the_dialog() {
        open_editor();
        // The click on Add below does not return while the dialog is open, so the input has to be
        // given from this callback. A failed QVERIFY in it leaves only the callback, not the test.
        testing::modal_answerer answer([](QWidget* modal) {
            auto* dialog = qobject_cast<class_psm_add_item_dialog*>(modal);
            QVERIFY(dialog);
            // The name is already in the list, so accepting must change that row rather than
            // append a fourth.
            dialog->lineEdit_newname->setCurrentText("bt_name");
            QTest::keyClicks(dialog->lineEdit_newvalue, "Demo");
            dialog->accept();
        });
        QTest::mouseClick(editor->pushButton_addpsm, Qt::LeftButton);
        QCOMPARE(answer.seen().size(), size_t(1));
        QCOMPARE(row_texts(*editor), (QStringList{"bt_name=44 65 6D 6F", "flag=80 01", "sn_info=41 42"}));
        QCOMPARE(line_of(*editor, "bt_name")->toolTip(), QString("Demo"));
    }
};

QTEST_MAIN(psm_editor_tests)
#include "psm_editor_tests.moc"
