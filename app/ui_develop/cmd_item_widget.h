#pragma once
// The serial console's command lines: CustomLineEdit (right-click and Enter
// send) and CmdItemWidget (one row of the command list: a line and "Send").

#include <QLineEdit>
#include <QWidget>

class QListWidget;
class QPushButton;

namespace corvane {

class CustomLineEdit : public QLineEdit {
    Q_OBJECT

public:
    using QLineEdit::QLineEdit;

signals:
    void right_clicked();
    // Return or Enter; the key is consumed so the main window does not also
    // send its own command field.
    void enter_pressed();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
};

class CmdItemWidget : public QWidget {
    Q_OBJECT

public:
    // Appends itself (with its list entry) to `list`.
    CmdItemWidget(QListWidget* list, const QString& command);

    QString text() const;
    // Sets its tool tip again after a language switch.
    void retranslate();
    CustomLineEdit* line() const { return line_; }
    QPushButton* send_button() const { return send_; }

signals:
    // The row's text, when its "Send" button is enabled (port open).
    void send_requested(const QString& command);

private:
    void request_send();

    CustomLineEdit* line_;
    QPushButton* send_;
};

}  // namespace corvane
