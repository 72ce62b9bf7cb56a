// The update dialog against a release service on 127.0.0.1 (offscreen platform).

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "release_service.h"
#include "runtime/json.h"
#include "util_upgrade/upgrade_dialog.h"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing::release_service;
using corvane::testing::signing_key;

// Drives the real dialog and worker against the local service. Qt Test calls init() before and
// cleanup() after every test function, so the folder, settings and service are new each time,
// while the signing key lasts as long as this object. Tests pass a job to upgrade() and then let
// the event loop run until the expected label, box or file appears.
class UpgradeDialogTests : public QObject {
    Q_OBJECT

private:
    fs::path root_;
    std::unique_ptr<release_service> service_;
    signing_key key_;
    // Writes a marker beside itself, in the folder it was started in.
    const std::string installer_ = "#!/bin/sh\ncat setup.ini > started\n";

    fs::path download_dir() const { return root_ / "cache" / "corvane_upgrade"; }

    // Sets up a complete, correctly signed release: the version answer with its link, the
    // installer, and the signature beside it. A test that wants a fault replaces one reply
    // afterwards.
    void publish(const std::string& version) {
        service_->answer("/api/v1/release/last",
                         {200, json{{"firmware_version", version},
                                    {"link", service_->base_url() + "/files/setup.run"}}
                                   .dump()});
        service_->answer("/files/setup.run", {200, installer_});
        service_->answer("/files/setup.run.sig", {200, key_.sign_base64(installer_)});
    }

    // What the installer wrote: the setup.ini it found in its working folder.
    QString started_text() const {
        std::ifstream in(download_dir() / "started");
        return QString::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
    }

    // With 6.9.5 as its own version the key is 600090005. A published 6.10.0 gives 600100000 and
    // counts as newer; a published 6.9.5 is equal and does not.
    upgrade_job job() const {
        upgrade_job j;
        j.own_version = "6.9.5";
        j.settings_file = root_ / "update.json";
        j.download_dir = download_dir();
        j.program_dir = "/opt/corvane/bin";
        return j;
    }

    // Answers the next message box with `button`; its title and text go to the pointers.
    static void answer_next_box(QMessageBox::StandardButton button, QString* title, QString* text) {
        // A message box runs its own event loop and holds up the code that opened it, so the
        // answer has to come from a timer that fires inside that loop. It must be set before
        // upgrade() is called, and the two strings must outlive it.
        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [poll, button, title, text] {
            // The progress dialog is modal too; the cast gives null for it, and the timer keeps
            // waiting for a real message box.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            *title = box->windowTitle();
            *text = box->text();
            // The title and text are read before this click, because it closes the box.
            box->button(button)->click();
            poll->deleteLater();
        });
        poll->start(10);
    }

private slots:
    void init() {
        root_ = fs::temp_directory_path() / ("corvane-upgrade-dialog-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        fs::permissions(root_, fs::perms::owner_all);
        service_ = std::make_unique<release_service>(root_);
        // The settings pin this test's signing key and trust the service's certificate, so the
        // worker accepts both the connection and the installer.
        const json settings{{"base_url", service_->base_url()},
                            {"firmware_id", "FW0123456789ABCDEFGH"},
                            {"app_id", "1234567890123456789"},
                            {"app_secret", "DIALOGSECRET0123456789ABCD"},
                            {"public_key", key_.public_key_base64()},
                            {"ca_file", service_->certificate_file().string()}};
        std::ofstream(root_ / "update.json") << settings.dump();
        ::chmod((root_ / "update.json").c_str(), 0600);
    }

    void cleanup() {
        // The service goes first: its destructor joins the serving thread before the folder is
        // deleted.
        service_.reset();
        fs::remove_all(root_);
    }

    void theDialogLooksAsItShouldAndEndsWithTheNewestVersion() {
        publish("6.9.5");
        QWidget parent;
        UpgradeDialog* dialog = upgrade(&parent, job());
        QCOMPARE(dialog->windowTitle(), QString("Check for update..."));
        QVERIFY(dialog->width() >= 600);
        QCOMPARE(dialog->height(), 150);
        // By default a progress dialog resets and hides itself on reaching its maximum. The final
        // notices arrive at 100, so both behaviours must be off for the label to stay readable.
        QVERIFY(!dialog->autoClose());
        QVERIFY(!dialog->autoReset());
        QVERIFY(dialog->isModal());
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->maximum(), 100);
        // This check runs the event loop while it retries, which lets notices from the worker's
        // thread reach the dialog.
        QTRY_COMPARE(dialog->labelText(), QString("It is newest version!"));
        QCOMPARE(dialog->value(), 100);
    }

    void aFailedDownloadEndsAsAnErrorLabel() {
        publish("6.10.0");
        // The published signature covers the installer without the added text, so the download
        // succeeds but verification does not.
        service_->answer("/files/setup.run", {200, installer_ + "tampered"});
        QWidget parent;
        UpgradeDialog* dialog = upgrade(&parent, job());
        QTRY_COMPARE(dialog->labelText(), QString("Error while in download.."));
        QCOMPARE(dialog->value(), 100);
        // The rejected file must not be left under the installer's name.
        QVERIFY(!fs::exists(download_dir() / "setup.run"));
    }

    void noKeepsTheDialogOpenAndStartsNothing() {
        publish("6.10.0");
        QWidget parent;
        QString title, text;
        answer_next_box(QMessageBox::No, &title, &text);
        UpgradeDialog* dialog = upgrade(&parent, job());
        // The title is filled in by the timer, so a match also shows that the question was asked
        // and answered.
        QTRY_COMPARE(title, QString("Download success finished: 6.10.0"));
        QCOMPARE(text, QString("We need to exit current application, be sure?"));
        QCOMPARE(dialog->value(), 100);
        QVERIFY(dialog->isVisible());
        // A wrongly started installer would need a moment to write its marker, so its absence is
        // checked after a wait.
        QTest::qWait(200);
        QVERIFY(!fs::exists(download_dir() / "started"));
    }

    void yesStartsTheVerifiedInstallerInItsFolder() {
        publish("6.10.0");
        QWidget parent;
        // The window has to be visible first, or the later check that it was closed would prove
        // nothing.
        parent.show();
        QString title, text;
        answer_next_box(QMessageBox::Yes, &title, &text);
        // The working folder belongs to the whole process, so it is saved here and put back at the
        // end.
        const QString cwd = QDir::currentPath();
        upgrade(&parent, job());
        QTRY_VERIFY(fs::exists(download_dir() / "started"));
        // The shell creates the marker before cat fills it, so the content is retried separately.
        // The installer reads setup.ini by a relative path, so the right text also proves it ran
        // in the download folder.
        QTRY_COMPARE(started_text(), QString("/opt/corvane/bin"));
        QVERIFY(!parent.isVisible());
        QDir::setCurrent(cwd);
    }

    void aClosedDialogIgnoresLateNotices() {
        publish("6.9.5");
        QWidget parent;
        QPointer<UpgradeDialog> dialog = upgrade(&parent, job());
        // No event loop has run since upgrade() returned, so notices queued for this thread are
        // still undelivered when the dialog goes.
        delete dialog.data();
        // The worker finishes against a dialog that is gone.
        QTRY_VERIFY(service_->requests().size() == 1);
        // An equal version ends after its one request; the extra time lets the worker send its
        // last notice with no dialog left.
        QTest::qWait(100);
    }
};

QTEST_MAIN(UpgradeDialogTests)
#include "upgrade_dialog_tests.moc"
