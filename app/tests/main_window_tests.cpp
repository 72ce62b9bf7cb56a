// The main window: language switch, page switch, saved placement and the
// closing order, with a recording service client.

#include <QAbstractButton>
#include <QComboBox>
#include <QGuiApplication>
#include <QMenu>
#include <QTreeView>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QLabel>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <unistd.h>

#include "main_window.h"
#include "runtime/config_json_file.h"
#include "ui_develop/cmd_item_widget.h"
#include "ui_develop/psm_add_item_dialog.h"
#include "ui_develop/win_param.h"
#include "ui_develop/window_setting.h"
#include "util_ui/msg_box.h"
#include "modal_support.h"
#include "runtime/layout.h"
#include "runtime/service_lock.h"
#include "util_upgrade/upgrade_dialog.h"
#include "ui_test_support.h"

using namespace corvane;

namespace {

bool has_chinese(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; });
}

// Every text of `root` and its children a user can see (labels, buttons,
// tool tips, titles, menu entries, list, tree and combo box entries) that
// holds Chinese characters.
QStringList chinese_texts(QWidget* root) {
    QStringList found;
    auto take = [&](const QString& where, const QString& text) {
        if (has_chinese(text) && text != "中文") found << where + ": " + text;
    };
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* widget : widgets) {
        const QString name = widget->objectName();
        take(name + " title", widget->windowTitle());
        take(name + " tip", widget->toolTip());
        if (auto* label = qobject_cast<QLabel*>(widget)) take(name, label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) take(name, button->text());
        if (auto* box = qobject_cast<QComboBox*>(widget))
            for (int i = 0; i < box->count(); ++i)
                take(name + " entry", box->itemText(i) + " " + box->itemData(i, Qt::ToolTipRole).toString());
        if (auto* tree = qobject_cast<QTreeWidget*>(widget))
            for (QTreeWidgetItemIterator it(tree); *it; ++it)
                for (int c = 0; c < tree->columnCount(); ++c) take(name + " row", (*it)->text(c));
        if (auto* view = qobject_cast<QTreeView*>(widget); view && view->model())
            for (int r = 0; r < view->model()->rowCount(); ++r)
                for (int c = 0; c < view->model()->columnCount(); ++c)
                    take(name + " row", view->model()->index(r, c).data().toString());
        for (QAction* action : widget->actions()) take(name + " action", action->text());
        if (auto* menu = qobject_cast<QMenu*>(widget)) take(name + " menu", menu->title());
    }
    return found;
}

}  // namespace

class main_window_tests : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::temp_home> home;
    testing::recording_client client;

private slots:
    void initTestCase() {
        testing::private_settings();
        // A placement left by an earlier run would be restored and spoil the size check in
        // start_state.
        QSettings("Morlend", "Corvix").clear();
        home = std::make_unique<testing::temp_home>();
    }
    void cleanupTestCase() { home.reset(); }

    void start_state() {
        main_window window(client);
        QCOMPARE(window.windowTitle(), QString("固件工具 6.9.5"));
        QCOMPARE(window.statusbar->currentMessage(), QString("Ready."));
        QCOMPARE(window.stackedWidget->currentIndex(), 0);
        QVERIFY(window.actionChinese->isChecked() && window.actionBurn->isChecked());
        QVERIFY(!window.windowIcon().isNull());  // Corvix-DEV.ico beside the program
        // The form's own size shows only while no placement is stored. Qt Test runs the slots in
        // declaration order, so this test has to stay ahead of the others that build a window.
        QCOMPARE(window.size(), QSize(1928, 1098));
    }

    // Another burn service holds the data directory: the window says who and
    // where, in a box and in the status bar, and disables the burn page.
    void a_refused_service_is_said() {
        std::string why;
        auto held = service_lock::take(layout::data_dir(), &why);
        QVERIFY2(held.has_value(), why.c_str());
        in_process_client refused;
        QVERIFY(refused.refusal().has_value());
        testing::modal_answerer answerer;
        main_window window(refused);
        QTRY_COMPARE(answerer.seen().size(), size_t(1));
        const QString text = answerer.seen()[0].text;
        QVERIFY2(text.contains("another burn service") &&
                     text.contains(QString::fromStdString(layout::data_dir().string())) &&
                     text.contains(QString::number(::getpid())),
                 qPrintable(text));
        QVERIFY(!window.page->isEnabled());
        QVERIFY(!window.actionSetting->isEnabled());
        QVERIFY(window.page_2->isEnabled());
        const auto labels = window.statusbar->findChildren<QLabel*>();
        QVERIFY(std::any_of(labels.begin(), labels.end(),
                            [&](const QLabel* label) { return label->text() == text; }));
    }

    // The form's size where it fits the screen's free area, else that area;
    // a saved placement larger than the screen is brought onto it too.
    void fits_the_screen() {
        const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
        const QSize form(1928, 1098);
        {
            main_window window(client);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            const QSize frame = window.frameGeometry().size() - window.size();
            QCOMPARE(window.size(), form.boundedTo(room.size() - frame));
            QVERIFY2(room.contains(window.frameGeometry()),
                     qPrintable(QString("%1x%2").arg(window.frameGeometry().width()).arg(window.frameGeometry().height())));
            // Everything at the bottom and the right stays on the screen.
            for (QWidget* widget : std::initializer_list<QWidget*>{window.statusbar, window.ui_pushbtn_send,
                                                                   window.ui_listWidget_mass, window.ui_open_com})
                QVERIFY2(room.contains(QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size())),
                         qPrintable(widget->objectName()));
            window.setGeometry(room.x() + 300, room.y() + 200, room.width() + 400, room.height() + 300);
            window.close();
        }
        main_window again(client);
        QVERIFY(again.width() <= room.width() && again.height() <= room.height());
        QVERIFY(room.contains(again.frameGeometry()));
        QSettings("Morlend", "Corvix").clear();
    }

    // With English chosen no text the user sees is Chinese: the window, its
    // pages, menus and tips, the settings dialog, the PSM editor and its add
    // dialog. Only the language's own name, 中文, stays.
    void english_is_english() {
        main_window window(client);
        window.switch_english();
        client.answer("slot_polling", {{"error_code", 0}, {"error_message", "chip name: tz4101"},
                                       {"slot", "sim1"}, {"slot_on", true}});
        QStringList chinese = chinese_texts(&window);
        window.switch_chinese();
        window.switch_english();  // the texts set by the pages follow each switch
        chinese += chinese_texts(&window);

        window_setting settings(client, &window);
        client.answer("get_config", dev_config_defaults());
        chinese += chinese_texts(&settings);
        win_param editor(home->file("none.up"), client, &window);
        client.answer("psm_get", {{"error_code", 0}, {"error_message", ""}, {"keys", {{"bt_name", "4142"}}}});
        chinese += chinese_texts(&editor);
        class_psm_add_item_dialog add(&window);
        chinese += chinese_texts(&add);
        AutoCloseDialog notice("done", 2000, &window);
        chinese += chinese_texts(&notice);
        QVERIFY2(chinese.isEmpty(), qPrintable(chinese.join(" | ")));

        // Chinese again: the texts are the program's own, exactly.
        window.switch_chinese();
        QCOMPARE(window.ui_open_com->text(), QString("打开串口"));
        QCOMPARE(window.serial_win->cmditems()[0]->line()->toolTip(), QString("右击发送..."));
        QCOMPARE(window.ui_combox_bron_select->toolTip(), QString("右击打开文件位置"));
    }

    void language_switch_leaves_no_translator() {
        main_window window(client);
        window.switch_english();
        QCOMPARE(window.ui_pushbtn_send->text(), QString("Send"));
        QCOMPARE(window.menu_page->title(), QString("Pages"));
        QCOMPARE(window.windowTitle(), QString("Firmware tool 6.9.5"));
        QVERIFY(window.actionEnglish->isChecked() && !window.actionChinese->isChecked());
        // Switching to English twice must not leave a second installation behind, so one switch
        // back has to be enough.
        window.switch_english();
        window.switch_chinese();
        QCOMPARE(window.ui_pushbtn_send->text(), QString("发送"));
        QCOMPARE(window.windowTitle(), QString("固件工具 6.9.5"));
        QVERIFY(!window.actionEnglish->isChecked() && window.actionChinese->isChecked());
        // Without a translator the lookup returns its source text; one left installed could answer
        // with its own.
        QCOMPARE(QCoreApplication::translate("MainWindow", "发送"), QString("发送"));
    }

    void page_switch() {
        main_window window(client);
        window.actionModify->trigger();
        QCOMPARE(window.stackedWidget->currentIndex(), 1);
        QVERIFY(!window.actionBurn->isChecked() && window.actionModify->isChecked());
        window.actionModify->trigger();  // choosing the shown page again keeps it checked
        QVERIFY(window.actionModify->isChecked());
        window.actionBurn->trigger();
        QCOMPARE(window.stackedWidget->currentIndex(), 0);
        QVERIFY(window.actionBurn->isChecked() && !window.actionModify->isChecked());
    }

    void placement_is_restored() {
        {
            main_window window(client);
            window.show();
            // Differs from the form's default size, so the second window can get it only from the
            // settings.
            window.setGeometry(40, 60, 1300, 800);
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            window.close();
        }
        main_window again(client);
        QCOMPARE(again.size(), QSize(1300, 800));
    }

    void closing_unregisters_both_pages() {
        // A separate client, so that the counts start at zero; declared before the window, it also
        // outlives it.
        testing::recording_client own;
        main_window window(own);
        QCOMPARE(own.registrations.size(), size_t(2));
        window.close();
        QVERIFY(own.registrations.empty());
        // The close request must be the last one, so no page may send anything after it.
        COMPARE_JSON(own.sent.back()["payload"], (json{{"action", "close"}}));
    }

    // Without update settings in the data folder the check cannot ask anyone:
    // the dialog says so and why, not that the program is up to date.
    void check_update_opens_the_update_dialog() {
        main_window window(client);
        QVERIFY(window.actionCheck_update->isEnabled());
        window.actionCheck_update->trigger();
        auto* dialog = window.findChild<UpgradeDialog*>();
        QVERIFY(dialog && dialog->isVisible());
        QTRY_VERIFY(dialog->labelText().startsWith("The update check could not run: "));
        QVERIFY2(dialog->labelText().contains("update.json"), qPrintable(dialog->labelText()));
    }
};

QTEST_MAIN(main_window_tests)
#include "main_window_tests.moc"
