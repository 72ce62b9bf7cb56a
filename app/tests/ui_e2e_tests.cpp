// The desktop program end to end: the main window on the real in-process
// burn service, with corvane-sim's USB and console devices under it.

#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>

#include "image/fingerprint.h"
#include "image/psm_dll.h"
#include "main_window.h"
#include "modal_support.h"
#include "support/sim_process.h"
#include "ui_develop/mass_item_widget.h"
#include "ui_test_support.h"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

// The combo box entry is matched by this whole text, so it must equal what the window lists for
// the first of the two simulated consoles.
constexpr const char* console1 = "Corvane Console Device 1 (console1)";

// Names come in row order, so comparing the lists checks the order of the rows as well as their
// presence.
QStringList volumes(const win_bron& page) {
    QStringList names;
    for (const mass_item_widget* row : page.masses()) names << row->volume();
    return names;
}

}  // namespace

// Qt Test runs the slots in the order they are declared, and they share one simulator, service,
// window and log. Devices left attached and lines logged by one test are still there for the next,
// so later tests count rows relative to what they find.
class ui_e2e_tests : public QObject {
    Q_OBJECT

    // The simulator must serve before the service loads its bridge.
    std::unique_ptr<testing::sim_process> sim;
    std::unique_ptr<in_process_client> service;
    std::unique_ptr<main_window> window;

private slots:
    void initTestCase() {
        // Comes before the window is made, so that its settings and temporary files already go to
        // this program's own folders.
        testing::private_settings();
        // One device is attached before the program starts.
        sim = std::make_unique<testing::sim_process>("--usb 1 --console 2");
        service = std::make_unique<in_process_client>();
        window = std::make_unique<main_window>(*service);
        window->show();
    }
    // Tears down in the reverse order of creation: the window holds a reference to the service,
    // and the service works on the simulator's devices.
    void cleanupTestCase() {
        window.reset();
        service.reset();
        sim.reset();
    }

    // Removing the middle of three devices moves the third from index 2 to index 1. Burning at
    // index 1 must then reach that device, which is checked in its flash and not only on the page.
    void burn_on_renumbered_rows() {
        // The device attached at start was not plugged by a call that returns its volume, so its
        // name is written out here.
        std::vector<std::string> plugged{"sim1"};
        for (int i = 0; i < 2; ++i) plugged.push_back(sim->plug("--chip tz4101 --flash-kb 1024"));
        win_bron& page = *window->bron_win;
        // Rows appear as the event loop runs, hence the wait. A failed check returns from the
        // test, so the indexing below is not reached with too few rows.
        QTRY_COMPARE_WITH_TIMEOUT(page.masses().size(), size_t(3), 30000);
        QCOMPARE(volumes(page), (QStringList{QString::fromStdString(plugged[0]), QString::fromStdString(plugged[1]),
                                             QString::fromStdString(plugged[2])}));

        sim->unplug(plugged[1]);
        QTRY_COMPARE_WITH_TIMEOUT(page.masses().size(), size_t(2), 30000);
        QCOMPARE(page.masses()[1]->volume(), QString::fromStdString(plugged[2]));

        const auto image = sim->make_image("demo.up", "--chip tz4101 --flash-kb 1024 --psm-text bt_name=Pod");
        window->ui_combox_bron_select->setEditText(QString::fromStdString(image.string()));
        QTRY_VERIFY_WITH_TIMEOUT(window->ui_text_serial->toPlainText().contains("Crc code:"), 10000);

        // Fetched after the unplug, once index 1 is known to be the remaining plugged device.
        mass_item_widget* row = page.masses()[1];
        QTest::mouseClick(row->burn_button(), Qt::LeftButton);
        // Checked without waiting: the click itself must disable the button, so a second click
        // cannot start another burn.
        QVERIFY(!row->burn_button()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(row->progress_bar()->value(), 100, 60000);
        QVERIFY(!row->error_style());
        // Reaching 100 and enabling the button again are separate steps, so each has its own wait.
        QTRY_VERIFY_WITH_TIMEOUT(row->burn_button()->isEnabled(), 10000);
        QCOMPARE(page.masses()[0]->progress_bar()->value(), 0);

        // The device that was third holds the image up to its PSM area (which carries its identity).
        const auto content = testing::read_file(image);
        // The first 256 bytes of the file are not part of the flash contents: file byte 256 is
        // compared with flash byte 0.
        const bytes expected(content.begin() + 256, content.end());
        const auto located = get_psm_from_flash(expected);
        QVERIFY(located);
        const auto flash = sim->flash_of(plugged[2]);
        // The comparison below does not check the length of its second range, so the flash must be
        // known to reach the PSM address first.
        QVERIFY(flash.size() >= located->address);
        QVERIFY(std::equal(expected.begin(), expected.begin() + located->address, flash.begin()));
        QVERIFY(window->ui_text_serial->toPlainText().contains("slot1 "));
        QVERIFY(window->ui_text_serial->toPlainText().contains("slot1 no address given: rf_check is off"));
    }

    // A tz4101 image on a tz4106 row: the desktop asks, naming both chips;
    // No leaves the device as it was, Yes burns it. An image longer than the
    // device's flash is refused with both sizes.
    void images_that_do_not_fit_are_asked_about() {
        win_bron& page = *window->bron_win;
        // Devices from the earlier test are still attached, so the expected count is this plus
        // one.
        const size_t before = page.masses().size();
        const std::string volume = sim->plug("--chip tz4106 --flash-kb 1024");
        QTRY_COMPARE_WITH_TIMEOUT(page.masses().size(), before + 1, 30000);
        mass_item_widget* row = page.masses().back();
        const auto flash_before = sim->flash_of(volume);

        const auto image = sim->make_image("other_chip.up", "--chip tz4101 --flash-kb 1024 --seed 5");
        window->ui_combox_bron_select->setEditText(QString::fromStdString(image.string()));
        QTRY_VERIFY_WITH_TIMEOUT(window->ui_text_serial->toPlainText().contains("Crc code:"), 10000);

        // Captured by reference: the same answerer says No to the first question and Yes once this
        // is set.
        bool yes = false;
        testing::modal_answerer answerer([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            // Some other modal is closed, so that it cannot block the test.
            if (!box) {
                modal->close();
                return;
            }
            box->done(yes ? QMessageBox::Yes : QMessageBox::No);
        });
        QTest::mouseClick(row->burn_button(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), size_t(1), 30000);
        const QString question = answerer.seen()[0].text;
        QVERIFY2(question.contains("made for tz4101") && question.contains(QString::fromStdString(volume) + " (tz4106)"),
                 qPrintable(question));
        // A refusal marks the row as failed but leaves the button usable; the second attempt below
        // clicks it again.
        QVERIFY(row->error_style());
        QVERIFY(row->burn_button()->isEnabled());
        QVERIFY(sim->flash_of(volume) == flash_before);
        QVERIFY2(window->ui_text_serial->toPlainText().contains(
                     QString("%1 failed: 1209").arg(QString::fromStdString(volume))),
                 qPrintable(window->ui_text_serial->toPlainText().right(400)));

        yes = true;
        QTest::mouseClick(row->burn_button(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), size_t(2), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(row->progress_bar()->value(), 100, 60000);
        // The burn that succeeds must also clear the error style left by the refusal.
        QTRY_VERIFY_WITH_TIMEOUT(!row->error_style() && row->burn_button()->isEnabled(), 10000);
        const auto content = testing::read_file(image);
        const auto flash = sim->flash_of(volume);
        // Only the start is compared: file bytes 256 up to 8192, so 7936 bytes from flash offset
        // 0.
        QVERIFY(std::equal(content.begin() + 256, content.begin() + 0x2000, flash.begin()));

        // The chip matches this time, so size is the only thing that does not fit.
        const auto large = sim->make_image("large.up", "--chip tz4106 --flash-kb 2048");
        window->ui_combox_bron_select->setEditText(QString::fromStdString(large.string()));
        // The log keeps earlier lines, so the third one is awaited: demo.up from the first test,
        // other_chip.up, then large.up. This relies on the first test having run.
        QTRY_VERIFY_WITH_TIMEOUT(window->ui_text_serial->toPlainText().count("Crc code:") >= 3, 10000);
        QTest::mouseClick(row->burn_button(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), size_t(3), 30000);
        QVERIFY2(answerer.seen()[2].text.contains("needs 2048 KB of flash") &&
                     answerer.seen()[2].text.contains("holds 1024 KB"),
                 qPrintable(answerer.seen()[2].text));
        // Restores the row count for the tests that follow.
        sim->unplug(volume);
        QTRY_COMPARE_WITH_TIMEOUT(page.masses().size(), before, 30000);
    }

    // A verification failure is said in red with its reason and the code's meaning.
    void verification_failure_is_said() {
        win_bron& page = *window->bron_win;
        const size_t before = page.masses().size();
        // The chip matches the image made below, so no question interrupts the burn; this test has
        // no answerer.
        const std::string volume = sim->plug("--chip tz4101 --flash-kb 1024 --bad-crc 1");
        QTRY_COMPARE_WITH_TIMEOUT(page.masses().size(), before + 1, 30000);
        mass_item_widget* row = page.masses().back();
        const auto image = sim->make_image("verify.up", "--chip tz4101 --flash-kb 1024");
        window->ui_combox_bron_select->setEditText(QString::fromStdString(image.string()));
        QTRY_VERIFY_WITH_TIMEOUT(window->ui_text_serial->toPlainText().contains("Up file selected: " +
                                                                                 QString::fromStdString(image.string())),
                                 10000);
        QTest::mouseClick(row->burn_button(), Qt::LeftButton);
        const QString failed = QString("%1 failed: 1008 (verification failed (CRC mismatch))").arg(QString::fromStdString(volume));
        QTRY_VERIFY_WITH_TIMEOUT(window->ui_text_serial->toPlainText().contains(failed), 60000);
        QVERIFY(window->ui_text_serial->toPlainText().contains("verification failed (CRC mismatch) at 0x"));
        QVERIFY(row->error_style());
        // The lines of the failure are red.
        bool red = false;
        // Colour is held by the text fragments and is lost in plain text, so the document is
        // walked. One red fragment in a line with the failure is enough.
        for (QTextBlock block = window->ui_text_serial->document()->begin(); block.isValid(); block = block.next())
            if (block.text().contains(failed))
                for (auto it = block.begin(); !it.atEnd(); ++it)
                    red = red || it.fragment().charFormat().foreground().color() == QColor("red");
        QVERIFY(red);
        sim->unplug(volume);
        QTRY_COMPARE_WITH_TIMEOUT(page.masses().size(), before, 30000);
    }

    // A "%" in the chosen file's name: the service checks and fingerprints
    // that very file, not the one its name would decode to.
    void file_names_with_percent_signs() {
        // "%41" decodes to "A", so a decoded name would lead to fwA.up, the decoy. Different seeds
        // give the two files different contents.
        const auto chosen = sim->make_image("fw%41.up", "--chip tz4101 --flash-kb 256 --seed 11");
        const auto decoy = sim->make_image("fwA.up", "--chip tz4101 --flash-kb 256 --seed 12");
        const QString expected = QString::fromStdString(acquire_up_file_md5(chosen.string()));
        // With equal fingerprints the check below could not tell which file was read.
        QVERIFY(expected != QString::fromStdString(acquire_up_file_md5(decoy.string())));
        window->ui_combox_bron_select->setEditText(QString::fromStdString(chosen.string()));
        // Looks for the exact fingerprint, which lines logged for other images do not satisfy.
        QTRY_VERIFY_WITH_TIMEOUT(window->ui_text_serial->toPlainText().contains("Crc code:" + expected), 10000);
    }

    void coloured_console_line() {
        QTRY_VERIFY_WITH_TIMEOUT(window->ui_combbox_serial->findText(console1) >= 0, 10000);
        window->ui_combbox_serial->setCurrentText(console1);
        QTest::mouseClick(window->ui_open_com, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window->serial_win->opened(), 10000);
        // The label now reads "close serial port"; the same button closes the console at the end.
        QCOMPARE(window->ui_open_com->text(), QString("关闭串口"));

        window->lineEdit_cmd->setText("reboot");
        QTest::keyClick(window->lineEdit_cmd, Qt::Key_Return);
        // "*** Corvane console device 1 ***" arrives in cyan after the reboot.
        auto cyan_banner = [&] {
            // The banner must be a fragment of its own, with nothing else in it. The first match
            // decides the colour, and false means it has not arrived yet or is not cyan.
            for (QTextBlock block = window->ui_text_serial->document()->begin(); block.isValid(); block = block.next())
                for (auto it = block.begin(); !it.atEnd(); ++it)
                    if (it.fragment().text() == "*** Corvane console device 1 ***")
                        return it.fragment().charFormat().foreground().color() == QColor("cyan");
            return false;
        };
        // The lambda is called again on each try, so it sees text that arrives during the wait.
        QTRY_VERIFY_WITH_TIMEOUT(cyan_banner(), 15000);

        QTest::mouseClick(window->ui_open_com, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window->serial_win->opened(), 10000);
    }
};

// Supplies main() with a widget application. The moc output is included below because the Q_OBJECT
// class is defined in this source file.
QTEST_MAIN(ui_e2e_tests)
#include "ui_e2e_tests.moc"
