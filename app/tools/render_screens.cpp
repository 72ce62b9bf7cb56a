// Renders the desktop program's pictures for docs/images/: the main window on
// simulated devices while they burn, with a console device's coloured log,
// and again once the burns ended (one device failing its verification).
// corvane-screens OUTPUT_DIR; scripts/screenshots.sh builds and runs it.

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "main_window.h"
#include "support/sim_process.h"
#include "ui_develop/mass_item_widget.h"
#include "util_ui/style.h"

using namespace corvane;

namespace {

// Runs the event loop until `done` holds; false after `seconds`.
bool wait_until(const std::function<bool()>& done, int seconds) {
    QDeadlineTimer deadline(seconds * 1000);
    QTimer tick;
    tick.start(20);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

bool save(QWidget& window, const QString& path) {
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "corvane-screens: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

int fail(const char* what) {
    std::fprintf(stderr, "corvane-screens: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) return fail("usage: corvane-screens OUTPUT_DIR");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    install_font_fallbacks();
    QStandardPaths::setTestModeEnabled(true);  // the user's saved placement stays untouched
    const QDir out(QString::fromLocal8Bit(argv[1]));

    // Real device timings, so a burn takes seconds and can be caught halfway.
    testing::sim_process sim("--console 2 --timing real");
    in_process_client service;
    main_window window(service);
    window.resize(1600, 900);
    window.show();

    std::vector<std::string> volumes;
    for (const char* chip : {"tz4101", "tz4106", "tz4101", "tz4106"})
        volumes.push_back(sim.plug(std::string("--chip ") + chip));
    volumes.push_back(sim.plug("--chip tz4101 --bad-crc 3"));
    const auto& rows = window.bron_win->masses();
    if (!wait_until([&] { return rows.size() == volumes.size(); }, 30)) return fail("devices did not come");

    const auto image = sim.make_image("demo.up", "--chip tz4101 --flash-kb 1024 --psm-text bt_name=Corvane-Demo");
    window.ui_combox_bron_select->setEditText(QString::fromStdString(image.string()));
    if (!wait_until([&] { return window.ui_text_serial->toPlainText().contains("Crc code:"); }, 10))
        return fail("the image was not accepted");

    const QString console = "Corvane Console Device 1 (console1)";
    if (!wait_until([&] { return window.ui_combbox_serial->findText(console) >= 0; }, 10))
        return fail("no console device");
    window.ui_combbox_serial->setCurrentText(console);
    window.ui_open_com->click();
    if (!wait_until([&] { return window.serial_win->opened(); }, 10)) return fail("the console did not open");
    window.lineEdit_cmd->setText("reboot");
    window.ui_pushbtn_send->click();
    if (!wait_until([&] { return window.ui_text_serial->toPlainText().contains("heartbeat"); }, 20))
        return fail("no device log");

    for (mass_item_widget* row : rows) row->burn_button()->click();
    auto all_between = [&](int low, int high) {
        return std::all_of(rows.begin(), rows.end(), [&](const mass_item_widget* row) {
            int value = row->progress_bar()->value();
            return row->error_style() || (value >= low && value <= high);
        });
    };
    if (!wait_until([&] { return all_between(25, 85); }, 120)) return fail("no burn reached the middle");
    if (!save(window, out.filePath("desktop_burning.png"))) return 1;

    auto all_ended = [&] {
        return std::all_of(rows.begin(), rows.end(), [](const mass_item_widget* row) {
            return row->burn_button()->isEnabled();
        });
    };
    if (!wait_until(all_ended, 180)) return fail("the burns did not end");
    window.lineEdit_cmd->setText("help");
    window.ui_pushbtn_send->click();
    if (!wait_until([&] { return window.ui_text_serial->toPlainText().contains("reboot  restart"); }, 10))
        return fail("no answer to help");
    if (!save(window, out.filePath("desktop_finished.png"))) return 1;
    window.close();
    return 0;
}
