#include "ui_develop/win_bron.h"

#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>

#include "ui_develop/console_text.h"
#include "ui_develop/desktop_files.h"
#include "ui_develop/file_watcher.h"
#include "ui_develop/mass_item_widget.h"
#include "runtime/protocol.h"
#include "runtime/utility.h"
#include "ui_main_window.h"
#include "util_ui/msg_box.h"

namespace corvane {
namespace {

const char* const open_folder_tip = QT_TRANSLATE_NOOP("corvane::win_bron", "右击打开文件位置");

// A missing or wrongly typed value becomes an empty string, so a malformed answer does not throw
// here.
QString text_of(const json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

int int_of(const json& value, int fallback = 0) {
    return value.is_number_integer() ? value.get<int>() : fallback;
}

bool names_file(const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

}  // namespace

win_bron::win_bron(QMainWindow* parent, Ui_MainWindow* form, service_client& client, options opts)
    : service_page(client, parent), parent_(parent), ui_(form), burn_hsitory(burn_history_path()) {
    field_ = ui_->ui_combox_bron_select->lineEdit();
    QLineEdit* field = field_;
    retranslate();
    connect(ui_->ui_combox_bron_select, &QComboBox::editTextChanged, this, &win_bron::path_changed);
    burn_hsitory.load();
    refill_path_list();
    connect(ui_->ui_pushButton_bron_select, &QPushButton::clicked, this, &win_bron::choose_file);
    connect(this, &win_bron::SignalFile, this, &win_bron::file_modified, Qt::QueuedConnection);

    start_listening({"slot_polling", "start_bron", "set_config", "get_config"});
    send("get_config");
    send("slot_polling");
    ui_->ui_listWidget_mass->hide();

    // Dropping a file and right-clicking are handled on the field's line editor.
    field->setAcceptDrops(true);
    field->installEventFilter(this);
    field->setContextMenuPolicy(Qt::NoContextMenu);

    file_watcher = std::make_unique<FileWatcher>([this] { return current_path(); },
                                                 opts.watcher_first_wait, opts.watcher_period);
    connect(file_watcher.get(), &FileWatcher::changed, this, &win_bron::SignalFile);
    file_watcher->start();
}

win_bron::~win_bron() { close_page(); }

void win_bron::retranslate() {
    // The tool tip names the file once one is chosen.
    if (!names_file(current_path())) ui_->ui_combox_bron_select->setToolTip(tr(open_folder_tip));
}

// May run twice, by a direct call and from the destructor. Stopping here, not only in the base
// destructor, ends delivery while update_data is still overridden.
void win_bron::close_page() {
    if (field_) field_->removeEventFilter(this);
    field_ = nullptr;
    if (file_watcher) file_watcher->stop();
    stop_listening();
}

QString win_bron::current_path() {
    QMutexLocker lock(&path_mutex_);
    return path_copy_;
}

void win_bron::refill_path_list() {
    QComboBox* box = ui_->ui_combox_bron_select;
    const QString text = box->currentText();
    // clear() empties the edit text and would otherwise start path_changed with an empty path; the
    // text saved above is put back under the same block.
    QSignalBlocker quiet(box);
    box->clear();
    box->addItems(burn_hsitory.entries());
    box->setEditText(text);
}

void win_bron::path_changed(const QString& text) {
    {
        QMutexLocker lock(&path_mutex_);
        path_copy_ = text;
    }
    if (!names_file(text)) return;
    ui_->ui_combox_bron_select->setToolTip(text);
    burn_hsitory.add(text);
    burn_hsitory.save();
    refill_path_list();
    send("set_config", json{{"bron_up_file_url", service_url_of(text)}});
    append_plain(ui_->ui_text_serial, "Up file selected: " + text);
}

void win_bron::choose_file() {
    const QString folder = QFileInfo(current_path()).absolutePath();
    QString chosen = QFileDialog::getOpenFileName(parent_, "open file dialog", folder, "up files(*.up)");
    if (!chosen.isEmpty()) ui_->ui_combox_bron_select->setEditText(chosen);
}

void win_bron::open_folder() {
    const QString path = current_path();
    if (path.isEmpty()) return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

// The path is the same as before, so the field emits nothing; path_changed is called directly to
// send it to the service again. If the file is gone by now, that call stops at its file check.
void win_bron::file_modified(const QString& notice) {
    const QString path = current_path();
    append_plain(ui_->ui_text_serial, QString("Up file modified: %1: %2").arg(path, notice));
    path_changed(path);
}

bool win_bron::eventFilter(QObject* watched, QEvent* event) {
    // Compared by the pointer kept at construction: the filter also sees the
    // line editor's last events while the form is being destroyed.
    if (watched != field_) return false;
    switch (event->type()) {
        case QEvent::DragEnter:
            static_cast<QDragEnterEvent*>(event)->acceptProposedAction();
            return true;
        case QEvent::DragMove:
            static_cast<QDragMoveEvent*>(event)->acceptProposedAction();
            return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            const QList<QUrl> urls = drop->mimeData()->urls();
            // A drop that is not a local file is left to the line editor; of several files only
            // the first is taken.
            if (urls.isEmpty() || !urls.first().isLocalFile()) return false;
            ui_->ui_combox_bron_select->setEditText(urls.first().toLocalFile());
            drop->acceptProposedAction();
            return true;
        }
        case QEvent::ContextMenu:
            open_folder();
            return true;
        default:
            return false;
    }
}

void win_bron::update_data(const json& response) {
    const json name = dict_read(response, {"response"});
    const json payload = dict_read(response, {"payload"});
    if (!payload.is_object()) return;
    if (name == "get_config") {
        const json url = payload.value("bron_up_file_url", json());
        ui_->ui_combox_bron_select->setEditText(
            url.is_string() ? path_of_service_url(url.get<std::string>()) : QString());
    } else if (name == "set_config") {
        if (payload.contains("up_file_md5"))
            append_plain(ui_->ui_text_serial, "Crc code:" + text_of(payload["up_file_md5"]));
    } else if (name == "slot_polling") {
        slot_polling(payload);
    } else if (name == "start_bron") {
        start_bron(payload);
    }
}

void win_bron::slot_polling(const json& payload) {
    const QString volume = text_of(payload.value("slot", json()));
    if (volume.isEmpty()) return;  // the answer before any device came or went
    auto listed = std::find_if(masses_.begin(), masses_.end(),
                               [&](const mass_item_widget* row) { return row->volume() == volume; });
    // Only a JSON true counts as an attach; false, a number or a missing slot_on leads to the
    // removal branch, which does nothing for a volume without a row.
    if (payload.value("slot_on", json()) == true) {
        // The answer to the page's own slot_polling request repeats the last
        // attach, which the page has already seen when that device was
        // attached before the program started: one row per volume.
        if (listed != masses_.end()) return;
        auto* row = new mass_item_widget(ui_->ui_listWidget_mass, volume,
                                         QFileInfo::exists(dev_access_marker_path()));
        connect(row, &mass_item_widget::burn_clicked, this, [this](mass_item_widget* r) { start_job(r, false); });
        connect(row, &mass_item_widget::read_clicked, this, [this](mass_item_widget* r) { start_job(r, true); });
        masses_.push_back(row);
        append_colored(ui_->ui_text_serial, "green",
                       QString("volume %1 %2").arg(volume, text_of(payload.value("error_message", json()))));
    } else {
        if (listed != masses_.end()) {
            (*listed)->remove_from_list();
            masses_.erase(listed);
            append_colored(ui_->ui_text_serial, "red", QString("volume %1 is removed.").arg(volume));
        }
    }
    ui_->ui_listWidget_mass->setVisible(!masses_.empty());
}

void win_bron::start_bron(const json& payload) {
    const json item = payload.value("item", json());
    if (!item.is_object()) return;
    const int index = int_of(item.value("index", json()), -1);
    if (index < 0 || index >= static_cast<int>(masses_.size())) return;
    mass_item_widget* row = masses_[static_cast<size_t>(index)];
    const int code = int_of(item.value("error_code", json()));
    const QString message = text_of(item.value("error_message", json()));
    const bool finished = item.value("is_finish", json()) == json(true);
    if (code != 0 && !message.isEmpty()) row->set_last_problem(message);
    // A failure is said in the failure colour with its reason; the final
    // report carries the code alone, so it names the code and its meaning.
    if (code == 0) {
        append_colored(ui_->ui_text_serial, "green", QString("slot%1 %2").arg(index).arg(message));
    } else if (finished && message.isEmpty()) {
        append_colored(ui_->ui_text_serial, "red",
                       QString("slot%1 %2 failed: %3 (%4)")
                           .arg(index)
                           .arg(row->volume())
                           .arg(code)
                           .arg(QString::fromStdString(std::string(error_meaning(code)))));
    } else {
        append_colored(ui_->ui_text_serial, "red", QString("slot%1 %2").arg(index).arg(message));
    }
    row->show_progress(int_of(item.value("percent", json())), code);
    if (!finished) return;
    row->show_result(text_of(item.value("bt_addr_with_colon", json())),
                     text_of(item.value("device_id", json())), code);
    // The file is named by the slot the device had, not by the device: say whose it is.
    if (const QString file = row->read_back_file(); !file.isEmpty()) {
        row->set_read_back_file({});
        if (code == 0) {
            append_plain(ui_->ui_text_serial, tr("%1 was read back into %2").arg(row->volume(), file));
            row->setToolTip(row->toolTip() + "\n" + tr("read back into %1").arg(file));
        }
    }
    if (code == error_code::image_misfit || code == error_code::image_too_long)
        // Asked once this answer has been handled, not inside it.
        QTimer::singleShot(0, this, [this, row = QPointer<mass_item_widget>(row), code] {
            if (row) ask_about_image(row, code);
        });
}

void win_bron::ask_about_image(mass_item_widget* row, int code) {
    const QString reason = row->last_problem();
    row->set_last_problem({});
    if (code == error_code::image_too_long) {
        msg_box(tr("Not burned"), reason);
        return;
    }
    if (!ask_box(tr("Burn this image?"), tr("%1.\n\nBurn it all the same?").arg(reason))) return;
    const int index = row_index(row);  // the rows may have moved meanwhile
    if (index < 0) return;
    row->set_buttons_enabled(false);
    send("start_bron",
         json{{"slot_list", json::array({index})}, {"is_upload", false}, {"force", true}});
}

// Looked up at each click, as a removal shifts the later rows: after the first of three rows goes,
// the former second one has index 0. A row no longer listed gives -1, and start_job then sends
// nothing.
int win_bron::row_index(const mass_item_widget* row) const {
    auto it = std::find(masses_.begin(), masses_.end(), row);
    return it == masses_.end() ? -1 : static_cast<int>(it - masses_.begin());
}

void win_bron::start_job(mass_item_widget* row, bool read_back) {
    const int index = row_index(row);
    if (index < 0) return;
    row->set_buttons_enabled(false);
    row->set_last_problem({});
    row->set_read_back_file(read_back ? read_back_path(index) : QString());
    send("start_bron", json{{"slot_list", json::array({index})}, {"is_upload", read_back}});
}

}  // namespace corvane
