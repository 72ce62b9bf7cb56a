// Renders the desktop program's pictures for docs/images/: the main window on
// simulated devices while they burn, with a console device's coloured log,
// and again once the burns ended (one device failing its verification); the
// firmware modifier page with a package open, the PSM editor and the
// developer settings dialog.
// corvane-screens OUTPUT_DIR; scripts/screenshots.sh builds and runs it.
// corvane-screens --fit NAME OUTPUT_DIR: the whole screen with the main window
// as it starts there, in Chinese and in English (desktop_NAME_zh.png and
// desktop_NAME_en.png); the script runs it on screens of 1920×1080 and 1366×768.

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFileSystemModel>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QStatusBar>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "main_window.h"
#include "support/sim_process.h"
#include "ui_develop/mass_item_widget.h"
#include "ui_develop/up_tree_view.h"
#include "ui_develop/upex_tree_view.h"
#include "ui_develop/win_param.h"
#include "ui_develop/window_setting.h"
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

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The page's notices are modal and close themselves after two seconds; here
// they are closed at once.
void close_notices() {
    static QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [] {
        if (auto* notice = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            if (notice->windowTitle() == "提示") notice->accept();
    });
    timer.start(20);
}

// The modifier page with a package open (three preset dials imported), the PSM
// editor on its image and the settings dialog.
int render_modifier(main_window& window, in_process_client& service, const testing::sim_process& sim,
                    const QDir& out) {
    namespace fs = std::filesystem;
    const fs::path home = sim.home();
    QStringList dials;
    for (const char* id : {"classic", "sport", "night"}) {
        const fs::path dial = home / (std::string(id) + ".dial");
        if (testing::run_program("corvane-sim", "make-dial " + quoted(dial) + " --id " + id).status != 0)
            return fail("make-dial failed");
        dials << QString::fromStdString(dial.string());
    }
    const fs::path package = home / "watch.upex";
    sim.make_image("watch.up", "--chip tz4106 --flash-kb 1024 --device-type watch --software-version 2.1.0"
                               " --psm-text bt_name=Corvane-Watch --psm-text sn_info=2026121600017"
                               " --psm-text ear_type=L --package " + quoted(package));

    window.show_page(1);
    win_extend& page = *window.extend_win;
    close_notices();
    page.open_file(QString::fromStdString(package.string()));
    if (!page.up_tree()->image()) return fail("the package did not open");
    page.import_dial_files(dials);
    const QString dial_dir = QString::fromStdString((*page.working_directory() / "dial").string());
    QFileSystemModel* files = page.upex_tree()->files();
    // The view lists a folder once it is expanded.
    if (!wait_until([&] { return files->index(dial_dir).isValid(); }, 10)) return fail("no dial folder");
    page.upex_tree()->expand(files->index(dial_dir));
    if (!wait_until([&] { return files->rowCount(files->index(dial_dir)) == 4; }, 10))
        return fail("the dials did not show");
    page.splitter()->setSizes({900, 700});
    window.statusBar()->showMessage("Ready.");
    QCoreApplication::processEvents();

    // The boot picture menu, open beside its row: a menu is a window of its
    // own, so it is painted into the picture where it popped up.
    QModelIndex welc;
    for (int row = 0; row < page.up_tree()->model()->rowCount(); ++row)
        if (page.up_tree()->model()->index(row, 0).data().toString() == "WELC")
            welc = page.up_tree()->model()->index(row, 0);
    QMenu* menu = page.partition_menu(welc);
    if (!menu) return fail("no boot picture menu");
    const QRect cell = page.up_tree()->visualRect(welc.siblingAtColumn(4));
    menu->popup(page.up_tree()->viewport()->mapToGlobal(cell.center()));
    QCoreApplication::processEvents();
    QPixmap shot = window.grab();
    {
        QPainter painter(&shot);
        painter.drawPixmap(window.mapFromGlobal(menu->pos()), menu->grab());
    }
    menu->close();
    if (!shot.save(out.filePath("desktop_modifier.png"))) return fail("cannot write desktop_modifier.png");
    std::printf("%s\n", qPrintable(out.filePath("desktop_modifier.png")));

    win_param editor(page.up_tree()->file(), service, &window);
    editor.resize(960, 480);  // wide enough for the whole values
    editor.show();
    if (!wait_until([&] { return !editor.psms().empty(); }, 10)) return fail("no PSM variables");
    QCoreApplication::processEvents();
    if (!save(editor, out.filePath("desktop_psm_editor.png"))) return 1;
    editor.reject();

    window_setting settings(service, &window);
    settings.show();
    if (!wait_until([&] { return settings.sheet() != nullptr; }, 10)) return fail("no configuration");
    QCoreApplication::processEvents();
    if (!save(settings, out.filePath("desktop_settings.png"))) return 1;
    settings.reject();
    window.show_page(0);
    return 0;
}

// The screen as the user sees it: whatever of the window lies off it is not there.
bool save_screen(const QString& path) {
    if (!QGuiApplication::primaryScreen()->grabWindow(0).save(path)) {
        std::fprintf(stderr, "corvane-screens: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

int render_fit(const QString& name, const QDir& out) {
    testing::sim_process sim("--console 2");
    in_process_client service;
    main_window window(service);
    window.show();
    std::vector<std::string> volumes;
    for (int i = 0; i < 3; ++i) volumes.push_back(sim.plug("--chip tz4101"));
    const auto& rows = window.bron_win->masses();
    if (!wait_until([&] { return rows.size() == volumes.size(); }, 30)) return fail("devices did not come");
    const auto image = sim.make_image("demo.up", "--chip tz4101 --flash-kb 1024");
    window.ui_combox_bron_select->setEditText(QString::fromStdString(image.string()));
    if (!wait_until([&] { return window.ui_text_serial->toPlainText().contains("Crc code:"); }, 10))
        return fail("the image was not accepted");
    for (mass_item_widget* row : rows) row->burn_button()->click();
    if (!wait_until([&] { return std::all_of(rows.begin(), rows.end(), [](const mass_item_widget* row) {
                             return row->progress_bar()->value() == 100;
                         }); }, 60))
        return fail("the burns did not end");
    QCoreApplication::processEvents();
    if (!save_screen(out.filePath("desktop_" + name + "_zh.png"))) return 1;
    window.switch_english();
    window.statusBar()->showMessage("Ready.");
    QCoreApplication::processEvents();
    if (!save_screen(out.filePath("desktop_" + name + "_en.png"))) return 1;
    window.close();
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    const bool fit = argc == 4 && std::string(argv[1]) == "--fit";
    if (argc != 2 && !fit) return fail("usage: corvane-screens [--fit NAME] OUTPUT_DIR");
    // The script may name an offscreen screen of a given size.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    install_font_fallbacks();
    QStandardPaths::setTestModeEnabled(true);  // the user's saved placement stays untouched
    const QDir out(QString::fromLocal8Bit(argv[argc - 1]));
    if (fit) return render_fit(QString::fromLocal8Bit(argv[2]), out);

    // Real device timings, so a burn takes seconds and can be caught halfway.
    testing::sim_process sim("--console 2 --timing real");
    in_process_client service;
    main_window window(service);
    window.resize(1600, 900);
    window.show();

    std::vector<std::string> volumes;
    // All of the image's chip: another chip's would be refused (and asked about).
    for (int i = 0; i < 4; ++i) volumes.push_back(sim.plug("--chip tz4101"));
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
    if (const int status = render_modifier(window, service, sim, out); status != 0) return status;
    window.close();
    return 0;
}
