#include "main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <QKeyEvent>
#include <QLabel>
#include <QSettings>
#include <QTimer>

#include "runtime/layout.h"
#include "ui_develop/window_setting.h"
#include "util_upgrade/upgrade_dialog.h"
#include "util_ui/msg_box.h"
#include "util_ui/style.h"

namespace corvane {
namespace {
const char* const geometry_key = "mainWindowGeometry";
const char* const state_key = "mainWindowState";
}  // namespace

main_window::main_window(service_client& client, options opts, QWidget* parent)
    : QMainWindow(parent), client_(client) {
    setupUi(this);
    setStyleSheet(standard_button_style());
    QSettings settings("Morlend", "Corvix");
    if (settings.contains(geometry_key)) restoreGeometry(settings.value(geometry_key).toByteArray());
    if (settings.contains(state_key)) restoreState(settings.value(state_key).toByteArray());
    fit_to_screen();
    switch_chinese();
    setWindowIcon(program_icon());
    statusbar->showMessage("Ready.");

    connect(actionBurn, &QAction::triggered, this, [this] { show_page(0); });
    connect(actionModify, &QAction::triggered, this, [this] { show_page(1); });
    connect(actionEnglish, &QAction::triggered, this, &main_window::switch_english);
    connect(actionChinese, &QAction::triggered, this, &main_window::switch_chinese);
    connect(actionSetting, &QAction::triggered, this, &main_window::open_settings);
    connect(actionCheck_update, &QAction::triggered, this, [this] { upgrade(this); });

    bron_win = new win_bron(this, this, client, opts.bron);
    serial_win = new win_serial(this, this, client, opts.serial);
    extend_win = new win_extend(this, this, client);
    if (const auto why = client.refusal()) show_refusal(QString::fromStdString(*why));
}

// Without its burn service the window would show empty lists and buttons that
// do nothing: it says why, keeps the reason in the status bar and disables
// what needs the service (the modifier works on files alone).
void main_window::show_refusal(const QString& why) {
    refusal_ = tr("The burn service did not start: %1.").arg(why);
    auto* label = new QLabel(refusal_, statusbar);
    label->setStyleSheet("color: red;");
    statusbar->addPermanentWidget(label, 1);
    statusbar->clearMessage();
    page->setEnabled(false);
    actionSetting->setEnabled(false);
    QTimer::singleShot(0, this, [this] { msg_box(tr("Burn service"), refusal_); });
}

// Covers a window destroyed without a close event; after a normal close the flag makes this call
// do nothing.
main_window::~main_window() { close_pages(); }

// The form's size (or the saved one) where it fits the screen's free area,
// else that area: nothing of the window (the status bar, the rows, the port
// controls) may start off screen.
void main_window::fit_to_screen() {
    const QScreen* shown_on = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!shown_on) return;
    const QRect room = shown_on->availableGeometry();
    const QSize frame = frameGeometry().size() - geometry().size();
    const QSize fitting = size().boundedTo(room.size() - frame);
    if (fitting != size()) resize(fitting);
    QRect placed = frameGeometry();
    placed.moveLeft(std::clamp(placed.left(), room.left(), std::max(room.left(), room.right() - placed.width() + 1)));
    placed.moveTop(std::clamp(placed.top(), room.top(), std::max(room.top(), room.bottom() - placed.height() + 1)));
    if (placed.topLeft() != frameGeometry().topLeft()) move(placed.topLeft());
}

void main_window::show_page(int index) {
    stackedWidget->setCurrentIndex(index);
    // Both marks are set from the index, because triggering the checked action of the shown page
    // would otherwise uncheck it.
    actionBurn->setChecked(index == 0);
    actionModify->setChecked(index == 1);
}

void main_window::open_settings() {
    window_setting dialog(client_, this);
    dialog.exec();
}

void main_window::switch_english() {
    actionEnglish->setChecked(true);
    actionChinese->setChecked(false);
    const QString folder = QString::fromStdString(layout::files_dir().string());
    // A missing translation leaves the texts in Chinese; no message.
    QCoreApplication::removeTranslator(&trans);
    if (trans.load("ui_develop/ui_main", folder)) QCoreApplication::installTranslator(&trans);
    apply_texts("Firmware tool ");
}

void main_window::switch_chinese() {
    actionEnglish->setChecked(false);
    actionChinese->setChecked(true);
    // The translator has to go first, since retranslateUi looks the texts up through the installed
    // translators.
    QCoreApplication::removeTranslator(&trans);
    apply_texts("固件工具 ");
}

void main_window::apply_texts(const QString& title) {
    retranslateUi(this);
    setWindowTitle(title + program_version);
    // The form's texts include the open button's, which the serial page owns
    // while a port is open.
    if (serial_win) serial_win->show_port_state();
    if (bron_win) bron_win->retranslate();
    if (extend_win) extend_win->retranslate();
}

void main_window::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Return and Enter end here even while the send button is disabled, so neither reaches the
        // base class.
        if (ui_pushbtn_send->isEnabled() && serial_win) serial_win->UI_Send();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void main_window::close_pages() {
    if (pages_closed_) return;
    pages_closed_ = true;
    if (bron_win) bron_win->close_page();
    if (serial_win) serial_win->close_page();
    if (extend_win) extend_win->close_page();
    QSettings settings("Morlend", "Corvix");
    settings.setValue(geometry_key, saveGeometry());
    settings.setValue(state_key, saveState());
}

void main_window::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Only a shown window knows its frame, which must fit as well.
    if (!fitted_on_show_) {
        fitted_on_show_ = true;
        fit_to_screen();
    }
}

void main_window::closeEvent(QCloseEvent* event) {
    close_pages();
    QMainWindow::closeEvent(event);
}

}  // namespace corvane
