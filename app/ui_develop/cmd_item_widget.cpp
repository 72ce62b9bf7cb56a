#include "ui_develop/cmd_item_widget.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>

#include "util_ui/style.h"

namespace corvane {

void CustomLineEdit::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        emit right_clicked();
        event->accept();
        return;
    }
    QLineEdit::mousePressEvent(event);
}

// The right press has already sent the line, so the event is swallowed here and QLineEdit's edit
// menu does not open on top.
void CustomLineEdit::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }

void CustomLineEdit::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        emit enter_pressed();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

CmdItemWidget::CmdItemWidget(QListWidget* list, const QString& command) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    line_ = new CustomLineEdit(command, this);
    line_->setToolTip(tr("右击发送..."));
    line_->setStyleSheet(command_line_style());
    send_ = new QPushButton("Send", this);
    row->addWidget(line_, 1);
    row->addWidget(send_);
    connect(send_, &QPushButton::clicked, this, &CmdItemWidget::request_send);
    connect(line_, &CustomLineEdit::right_clicked, this, &CmdItemWidget::request_send);
    connect(line_, &CustomLineEdit::enter_pressed, this, &CmdItemWidget::request_send);

    auto* entry = new QListWidgetItem;
    entry->setSizeHint(QSize(300, 30));
    list->addItem(entry);
    list->setItemWidget(entry, this);
}

QString CmdItemWidget::text() const { return line_->text(); }

void CmdItemWidget::retranslate() { line_->setToolTip(tr("右击发送...")); }

void CmdItemWidget::request_send() {
    // The button's state gates all three triggers: while it is disabled, Enter and a right click
    // emit nothing either.
    if (send_->isEnabled()) emit send_requested(line_->text());
}

}  // namespace corvane
