#include "util_ui/msg_box.h"

#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>

#include "util_ui/style.h"

namespace corvane {

void msg_box(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok);
    box.setWindowIcon(program_icon());
    box.setStyleSheet(standard_button_style());
    box.exec();
}

bool ask_box(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::No);
    box.setWindowIcon(program_icon());
    box.setStyleSheet(standard_button_style());
    return box.exec() == QMessageBox::Yes;
}

AutoCloseDialog::AutoCloseDialog(const QString& message, int timeout, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(tr("提示"));
    setModal(true);
    resize(400, 200);
    auto* label = new QLabel(message, this);
    label->setTextFormat(Qt::PlainText);  // messages quote file contents and names
    QFont font = label->font();
    font.setPointSize(16);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    QTimer::singleShot(timeout, this, &QDialog::accept);
}

void AutoCloseDialog::mousePressEvent(QMouseEvent*) { accept(); }

}  // namespace corvane
