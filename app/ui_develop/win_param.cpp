#include "ui_develop/win_param.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>

#include "runtime/utility.h"
#include "ui_develop/psm_add_item_dialog.h"
#include "ui_develop/psm_hex_text.h"
#include "ui_develop/service_link.h"
#include "util_ui/property_widget.h"
#include "ui_develop/desktop_files.h"
#include "util_ui/style.h"

namespace corvane {
namespace {
// Limits which characters a row takes, not how they group: "A B C" matches too. The text is
// therefore parsed again with read_hex_text wherever its bytes are needed.
const char* const hex_input = "^[0-9a-fA-F ]+$";
constexpr qsizetype max_name_bytes = 256;  // the name field of the PSM wrap buffer

}  // namespace

win_param::win_param(const QString& path, service_client& client, QWidget* parent)
    : QDialog(parent),
      up_file_name(path),
      link_(new service_link(client, this, [this](const json& r) { update_data(r); })) {
    setupUi(this);
    setStyleSheet(standard_button_style());
    sheet_ = new PropertyWidget(this, [this] { pushButton_delitem->setEnabled(sheet_->focus_at() >= 0); });
    horizontalLayout_10->addWidget(sheet_);
    group_ = sheet_->addGroup("PSM info");
    for (QPushButton* button : {pushButton_delitem, pushButton_addpsm, pushButton_generate}) button->setEnabled(false);
    connect(pushButton_delitem, &QPushButton::clicked, this, &win_param::delete_item);
    connect(pushButton_addpsm, &QPushButton::clicked, this, &win_param::run_add_dialog);
    connect(pushButton_generate, &QPushButton::clicked, this, &win_param::generate);

    link_->start_listening({"psm_get", "psm_set"});
    link_->send("psm_get", json{{"up_file_url", service_url_of(up_file_name)}});
}

win_param::~win_param() { link_->stop_listening(); }

// Accepting and rejecting both end here, so a closed dialog gets no more responses even if the
// object lives on. The destructor covers a dialog that is destroyed without being closed.
void win_param::done(int result) {
    link_->stop_listening();
    QDialog::done(result);
}

void win_param::update_data(const json& response) {
    const json name = dict_read(response, {"response"});
    const json payload = dict_read(response, {"payload"});
    // The state check drops answers this dialog is not waiting for, such as a second psm_get
    // answer that would overwrite rows already edited.
    if (name == "psm_get" && state_ == state::waiting_get) {
        state_ = state::editing;
        show_variables(payload);
    } else if (name == "psm_set" && state_ == state::waiting_set) {
        modified_ = true;
        accept();
    }
}

void win_param::show_variables(const json& payload) {
    sheet_->remove_items();
    psms_.clear();
    // Only a non-zero number counts as failure; an answer with no numeric error_code is read as a
    // success.
    const json code = dict_read(payload, {"error_code"});
    if (code.is_number() && code != 0) {
        // The image's variables are unknown: a set written now would drop them.
        const json why = dict_read(payload, {"error_message"});
        group_->setText(1, why.is_string() ? QString::fromStdString(why.get<std::string>()) : QString());
        return;
    }
    pushButton_addpsm->setEnabled(true);
    pushButton_generate->setEnabled(true);
    const json keys = dict_read(payload, {"keys"});
    if (!keys.is_object()) return;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        // A value that is not a string or not readable as hex still gets a row, with empty bytes,
        // so its name stays visible.
        const auto value = it.value().is_string() ? read_hex_text(QString::fromStdString(it.value().get<std::string>()))
                                                  : std::nullopt;
        append_row(QByteArray::fromStdString(it.key()), value.value_or(QByteArray()));
    }
}

void win_param::append_row(const QByteArray& name, const QByteArray& value) {
    QLineEdit* line =
        sheet_->addEditLineItem(group_, QString::fromUtf8(name), hex_text(value), value_tool_tip(value), hex_input);
    // The handler holds the line pointer, not an index, because deleting an earlier row shifts the
    // indexes. It is connected after the row has its first text, so filling the row does not count
    // as an edit.
    connect(line, &QLineEdit::textChanged, this, [this, line](const QString& text) { row_edited(line, text); });
    psms_.push_back({name, value, line});
}

void win_param::row_edited(QLineEdit* line, const QString& text) {
    auto item = std::find_if(psms_.begin(), psms_.end(), [&](const class_psm_item& p) { return p.line == line; });
    if (item == psms_.end()) return;
    if (const auto value = read_hex_text(text)) {
        item->value = *value;
        line->setToolTip(value_tool_tip(*value));
    } else {
        // Half-typed text leaves item->value at the last readable bytes; the tool tip shows the
        // raw text meanwhile.
        line->setToolTip(text);
    }
}

void win_param::delete_item() {
    const int index = sheet_->focus_at();
    if (index < 0 || index >= static_cast<int>(psms_.size())) return;
    // Both removals use the same index, which keeps psms_ and the sheet aligned for the next
    // deletion.
    psms_.erase(psms_.begin() + index);
    sheet_->remove_item(index);
    pushButton_delitem->setEnabled(sheet_->focus_at() >= 0);
}

void win_param::refuse() { QMessageBox::information(this, "Tips", "Invalid format!"); }

void win_param::run_add_dialog() {
    class_psm_add_item_dialog dialog(this);
    if (dialog.exec() != QDialog::Accepted) return;
    add_item(dialog.lineEdit_newname->currentText(), dialog.lineEdit_newvalue->text(), dialog.text_mode());
}

void win_param::add_item(const QString& name_text, const QString& value_text, bool text_mode) {
    const QByteArray name = name_text.toUtf8();
    if (name.isEmpty()) return;
    // The limit counts UTF-8 bytes, not characters: 85 three-byte characters make 255 bytes and
    // pass, 86 make 258 and are refused.
    if (name.size() > max_name_bytes) return refuse();
    QByteArray value;
    if (text_mode) {
        value = value_text.toUtf8();
    } else {
        const auto bytes = read_hex_text(value_text);
        if (!bytes) return refuse();
        value = *bytes;
    }
    if (value.isEmpty()) return;
    // A name already listed has its value replaced. Two rows with one name would collapse into one
    // key in generate(), and the later row would win.
    auto listed = std::find_if(psms_.begin(), psms_.end(), [&](const class_psm_item& p) { return p.name == name; });
    if (listed != psms_.end())
        listed->line->setText(hex_text(value));  // the row's edit handler takes the value
    else
        append_row(name, value);
}

void win_param::generate() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    json keys = json::object();
    for (const class_psm_item& item : psms_) {
        const auto value = read_hex_text(item.line->text());
        if (!value) {
            QApplication::restoreOverrideCursor();
            return refuse();
        }
        keys[item.name.toStdString()] = value->toHex().toUpper().toStdString();
    }
    link_->send("psm_set", json{{"up_file_url", service_url_of(up_file_name)}, {"keys", keys}});
    state_ = state::waiting_set;
    sheet_->remove_items();
    psms_.clear();
    // Waiting for the answer: a second set now would hold no variables at all.
    for (QPushButton* button : {pushButton_delitem, pushButton_addpsm, pushButton_generate}) button->setEnabled(false);
    QApplication::restoreOverrideCursor();
}

}  // namespace corvane
