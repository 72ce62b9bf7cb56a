// The main window: language switch, page switch, saved placement and the
// closing order, with a recording service client.

#include <QLabel>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <unistd.h>

#include "main_window.h"
#include "modal_support.h"
#include "runtime/layout.h"
#include "runtime/service_lock.h"
#include "util_upgrade/upgrade_dialog.h"
#include "ui_test_support.h"

using namespace corvane;

class main_window_tests : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::temp_home> home;
    testing::recording_client client;

private slots:
    void initTestCase() {
        testing::private_settings();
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

    void language_switch_leaves_no_translator() {
        main_window window(client);
        window.switch_english();
        QCOMPARE(window.ui_pushbtn_send->text(), QString("Send"));
        QCOMPARE(window.menu_page->title(), QString("Pages"));
        QCOMPARE(window.windowTitle(), QString("Firmware tool 6.9.5"));
        QVERIFY(window.actionEnglish->isChecked() && !window.actionChinese->isChecked());
        window.switch_english();
        window.switch_chinese();
        QCOMPARE(window.ui_pushbtn_send->text(), QString("发送"));
        QCOMPARE(window.windowTitle(), QString("固件工具 6.9.5"));
        QVERIFY(!window.actionEnglish->isChecked() && window.actionChinese->isChecked());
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
            window.setGeometry(40, 60, 1300, 800);
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            window.close();
        }
        main_window again(client);
        QCOMPARE(again.size(), QSize(1300, 800));
    }

    void closing_unregisters_both_pages() {
        testing::recording_client own;
        main_window window(own);
        QCOMPARE(own.registrations.size(), size_t(2));
        window.close();
        QVERIFY(own.registrations.empty());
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
