// The shared widgets and helpers: Colored, ComboxHistory, PropertyWidget,
// AutoCloseDialog, RightMenu and the single-instance lock.

#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include "single_instance.h"
#include "ui_develop/colored.h"
#include "ui_develop/combox_history.h"
#include "ui_test_support.h"
#include "util_ui/msg_box.h"
#include "util_ui/property_widget.h"
#include "util_ui/right_menu.h"

using namespace corvane;
using segments = std::vector<Colored::segment>;
// Needed for the expected column of colored_data, which stores whole segment lists.
Q_DECLARE_METATYPE(segments)

namespace corvane {
// Shown by QCOMPARE when segments differ (found through the vector's element type).
char* toString(const segments& list) {
    QString text;
    for (const auto& part : list)
        text += QString("[%1|%2|%3|%4]").arg(part.text, part.look.method, part.look.fore, part.look.back);
    // QtTest frees the returned text with delete[], so it has to be a heap copy and not a pointer
    // into the temporary byte array.
    return qstrdup(text.toUtf8().constData());
}
}  // namespace corvane

namespace {

// The defaults are the look of text without any colour code, so a row names only what its codes
// change. The arguments run fore, back, method, while the look is filled as method, fore, back.
Colored::segment seg(const QString& text, const QString& fore, const QString& back = "#E3EDCD",
                     const QString& method = "DEFAULT") {
    return {text, {method, fore, back}};
}

void write_file(const QString& path, const QByteArray& content) {
    QFile file(path);
    // On failure QVERIFY leaves this helper only; the test is marked as failed, but its caller
    // goes on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

}  // namespace

class widgets_tests : public QObject {
    Q_OBJECT

private slots:
    // Each row gives raw console text and the segments it must split into. A sequence is the
    // escape character, "[", codes separated by semicolons, and "m".
    void colored_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<segments>("expected");
        const QString esc = "\x1b";
        QTest::newRow("reset then plain") << esc + "[31mERR" + esc + "[0m ok"
                                          << segments{seg("ERR", "RED"), seg(" ok", "BLACK")};
        // One sequence may set all three parts: 1 the method, 32 the text colour and 44 the
        // background.
        QTest::newRow("method, fore and back") << esc + "[1;32;44mX"
                                               << segments{seg("X", "GREEN", "BLUE", "HIGH_LIGHT")};
        // Every sequence starts again from the defaults, so after the red A the code 1 gives a
        // highlighted B in black, not in red.
        QTest::newRow("no accumulation") << esc + "[31mA" + esc + "[1mB"
                                         << segments{seg("A", "RED"), seg("B", "BLACK", "#E3EDCD", "HIGH_LIGHT")};
        QTest::newRow("empty codes reset") << esc + "[33mY" + esc + "[mZ"
                                           << segments{seg("Y", "YELLOW"), seg("Z", "BLACK")};
        QTest::newRow("plain text") << "hello" << segments{seg("hello", "BLACK")};
        // 38, 2 and 99 change nothing, but they do not spoil the sequence either: the 47 behind
        // them still sets the white background.
        QTest::newRow("unknown codes ignored") << esc + "[38;2;99;47mW"
                                               << segments{seg("W", "BLACK", "WHITE")};
        // No text stands between the two sequences, so the red one leaves no segment behind.
        QTest::newRow("empty segments dropped") << esc + "[31m" + esc + "[32mG" << segments{seg("G", "GREEN")};
        // The text ends inside a sequence. Its remains are dropped and do not show up as
        // characters after the b.
        QTest::newRow("incomplete sequence cut") << "a" + esc + "[31mb" + esc + "[3"
                                                 << segments{seg("a", "BLACK"), seg("b", "RED")};
        QTest::newRow("every colour") << esc + "[35;46mF"
                                      << segments{seg("F", "FUCHSIA", "CYAN")};
    }
    void colored() {
        QFETCH(QString, text);
        QFETCH(segments, expected);
        QCOMPARE(Colored().split(text), expected);
    }

    // Follows a history file through load, add and save. The file named gone is created with the
    // others and deleted only after the history lists it, as happens when a user removes an old
    // image.
    void combox_history() {
        testing::temp_home home;
        const QString a = home.file("a.up"), b = home.file("b.up"), gone = home.file("gone.up");
        for (const QString& path : {a, b, gone}) write_file(path, "x");
        const QString history = home.file("histroy_burn.txt");
        write_file(history, (b + "\n  \n" + gone + "\n" + a + "  \n" + home.dir.path() + "\n").toLocal8Bit());
        QFile::remove(gone);

        ComboxHistory list(history);
        QCOMPARE(list.load(), (QStringList{b, a}));  // blank, deleted and folder lines gone
        // The path is already second in the list. Adding it moves it to the front without a
        // duplicate, so b, a becomes a, b.
        list.add(a);
        QCOMPARE(list.entries(), (QStringList{a, b}));
        list.save();
        QFile saved(history);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The new order is written with one path to a line, and the blanks that followed a in the
        // old file are gone.
        QCOMPARE(saved.readAll(), (a + "\n" + b + "\n").toLocal8Bit());

        // A history that does not exist yet loads as an empty list.
        QCOMPARE(ComboxHistory(home.file("missing.txt")).load(), QStringList());
    }

    void property_widget() {
        int changes = 0;
        // The callback counts changes of the current row. The check further down asks for at least
        // two, one for each setCurrentItem call, and leaves room for further signals.
        PropertyWidget sheet(nullptr, [&] { ++changes; });
        QTreeWidgetItem* group = sheet.addGroup("Identity");
        QLineEdit* address = sheet.addEditLineItem(group, "firmware_bt_addr", "AA", "tip", "[0-9A-F]{0,4}");
        QCheckBox* rf = sheet.addCheckBoxItem(group, "rf_check", "yes or no", true);
        QComboBox* flash = sheet.addComBoxItem(group, "flash_size", {"1024", "2048"}, 1);
        QCOMPARE(address->toolTip(), QString("tip"));
        // The line starts with "AA" and the expression allows four characters: 1 is taken, g is
        // refused, and 2 fills the last place.
        QTest::keyClicks(address, "1g2");
        QCOMPARE(address->text(), QString("AA12"));  // the expression refuses "g"
        QVERIFY(rf->isChecked());
        QCOMPARE(flash->currentText(), QString("2048"));

        // -1 stands both for no current row and for the group row itself; only the rows below a
        // group have an index, counted from 0.
        QCOMPARE(sheet.focus_at(), -1);
        sheet.setCurrentItem(group);
        QCOMPARE(sheet.focus_at(), -1);
        sheet.setCurrentItem(group->child(1));
        QCOMPARE(sheet.focus_at(), 1);
        QVERIFY(changes >= 2);
        sheet.remove_item(7);  // the current row goes, whatever the index
        QCOMPARE(group->childCount(), 2);
        // Clears the rows but keeps the group, so new rows can be added under it.
        sheet.remove_items();
        QCOMPARE(group->childCount(), 0);
        QCOMPARE(sheet.topLevelItemCount(), 1);
    }

    // Covers both ways the notice ends. The first closes after 50 ms, with a generous limit for
    // slow machines; the second has a full minute, so only the click can end it soon.
    void auto_close_dialog() {
        AutoCloseDialog notice("done", 50);
        QCOMPARE(notice.windowTitle(), QString("提示"));
        QCOMPARE(notice.size(), QSize(400, 200));
        QElapsedTimer timer;
        timer.start();
        notice.exec();  // returns once the timer closed it
        QVERIFY(timer.elapsed() < 5000);

        AutoCloseDialog clicked("done", 60000);
        // exec() blocks, so the click is queued beforehand and is delivered once the dialog's own
        // event loop runs.
        QTimer::singleShot(0, &clicked, [&] { QTest::mouseClick(&clicked, Qt::LeftButton); });
        QCOMPARE(clicked.exec(), int(QDialog::Accepted));
    }

    // Labels and functions are paired by position, and triggering the second entry must run the
    // second function alone.
    void right_menu() {
        QStringList ran;
        QMenu* menu = RightMenu({"one", "two"}, {[&] { ran << "one"; }, [&] { ran << "two"; }});
        QCOMPARE(menu->actions().size(), 2);
        QCOMPARE(menu->actions()[1]->text(), QString("two"));
        menu->actions()[1]->trigger();
        menu->close();
        QCOMPARE(ran, QStringList{"two"});
    }

    void single_instance_lock() {
        testing::temp_home home;
        const QString path = home.file("Corvane.lock");
        {
            // The inner block ends the life of both objects, and with it the lock. Until then a
            // second attempt must fail, even within the same process.
            single_instance first(path);
            QVERIFY(first.acquired());
            single_instance second(path);
            QVERIFY(!second.acquired());
        }
        // The temporary gives the lock up at the end of this statement, which leaves it free for
        // the child below.
        QVERIFY(single_instance(path).acquired());  // released with the first

        // A copy that died holding the lock leaves it behind; the next start takes it over.
        pid_t child = fork();
        if (child == 0) {
            QLockFile lock(path);
            // _exit skips destructors, so the lock file stays behind and the child does not delete
            // the temporary folder it shares with the parent. The exit code tells the parent
            // whether the lock was obtained.
            _exit(lock.tryLock(0) ? 0 : 1);  // no unlock: the process just ends
        }
        int status = 0;
        // The child must be reaped before the last attempt: until then its process id still exists
        // and the lock would seem to have a living owner.
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // If the file were gone, the last check would only show that a free lock can be taken.
        QVERIFY(QFile::exists(path));
        QVERIFY(single_instance(path).acquired());
    }
};

QTEST_MAIN(widgets_tests)
#include "widgets_tests.moc"
