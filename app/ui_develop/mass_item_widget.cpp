/*
 * Builds a slot row and turns job reports into bar value, bar colour and button state. Clicks
 * leave as signals that carry the row; the row itself neither starts a job nor disables its
 * buttons on a click, so the receiver calls set_buttons_enabled. Row and list entry belong
 * together: the constructor adds both and remove_from_list drops both.
 */
#include "ui_develop/mass_item_widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <string>

#include "runtime/protocol.h"

namespace corvane {
namespace {

QString progress_style(const char* chunk_colour) {
    return QString(
               "QProgressBar { border: 2px solid grey; border-radius: 5px; text-align: center; }"
               "QProgressBar::chunk { background-color: %1; width: 20px; }")
        .arg(chunk_colour);
}

}  // namespace

mass_item_widget::mass_item_widget(QListWidget* list, const QString& volume, bool with_read)
    : list_(list), entry_(new QListWidgetItem), volume_(volume) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);

    name_ = new QLabel(volume, this);
    QFont font = name_->font();
    font.setBold(true);
    font.setPointSize(20);
    name_->setFont(font);
    name_->setStyleSheet("color: blue;");
    // A drive letter fits 24 px; Linux volume names ("sim1", "sdb") are longer,
    // so the label grows with its name from that width.
    name_->setMinimumSize(24, 30);
    name_->setFixedHeight(30);
    row->addWidget(name_);

    burn_ = new QPushButton("Burn", this);
    row->addWidget(burn_);

    progress_ = new QProgressBar(this);
    progress_->setMinimumSize(60, 24);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    // Needs progress_ to exist, since it sets the bar's style sheet; the row starts out green.
    set_error_style(false);
    row->addWidget(progress_, 1);

    if (with_read) {
        read_ = new QPushButton("Read", this);
        row->addWidget(read_);
        connect(read_, &QPushButton::clicked, this, [this] { emit read_clicked(this); });
    }
    connect(burn_, &QPushButton::clicked, this, [this] { emit burn_clicked(this); });

    // The list sizes the row from the entry's hint, not from the widget set on it.
    entry_->setSizeHint(QSize(300, 30));
    list_->addItem(entry_);
    list_->setItemWidget(entry_, this);
}

// takeItem hands the entry over to the caller, hence the delete. The row must not be used after
// this call.
void mass_item_widget::remove_from_list() {
    // Deleting the entry also deletes the widget set on it.
    delete list_->takeItem(list_->row(entry_));
}

void mass_item_widget::set_error_style(bool error) {
    error_style_ = error;
    progress_->setStyleSheet(progress_style(error ? "#FF0000" : "#00FF00"));
}

void mass_item_widget::set_buttons_enabled(bool enabled) {
    burn_->setEnabled(enabled);
    if (read_) read_->setEnabled(enabled);
}

void mass_item_widget::show_result(const QString& address, const QString& device_id,
                                   int error_code) {
    // Empty values show as "-", and code 0 reads "success" without asking error_meaning. An empty
    // address, the id "A1" and code 0 give "address: -", "device id: A1" and "code: 0 (success)".
    const QString text =
        QString("address: %1\ndevice id: %2\ncode: %3 (%4)")
            .arg(address.isEmpty() ? "-" : address, device_id.isEmpty() ? "-" : device_id)
            .arg(error_code)
            .arg(error_code == 0 ? QString("success")
                                 : QString::fromUtf8(std::string(error_meaning(error_code)).c_str()));
    setToolTip(text);
    entry_->setToolTip(text);
}

// An error counts as the end of the job at whatever percent it comes: (40, 5) turns the bar red
// and enables the buttons, while (40, 0) keeps it green and disables them. A report of (0, 0)
// leaves the buttons as they are, so a row disabled on the click stays disabled until the job
// moves on.
void mass_item_widget::show_progress(int percent, int error_code) {
    progress_->setValue(percent);
    if (error_code != 0) {
        set_error_style(true);
        set_buttons_enabled(true);
        return;
    }
    // Clears the red left by an earlier failed run.
    set_error_style(false);
    if (percent >= 100)
        set_buttons_enabled(true);
    else if (percent > 0)
        set_buttons_enabled(false);
}

}  // namespace corvane
