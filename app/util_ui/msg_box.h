#pragma once
// Small dialogs the pages share: the warning box and the self-closing notice.

#include <QDialog>
#include <QString>

class QTimer;

namespace corvane {

// A modal warning box with the program icon, `title`, `text` and one OK button.
void msg_box(const QString& title, const QString& text);

// A modal question box with the program icon and the buttons Yes and No;
// true when Yes was chosen. No is the default.
bool ask_box(const QString& title, const QString& text);

// A modal notice titled "提示" that closes itself after `timeout` milliseconds,
// or at once on a mouse press inside it. Callers run it with exec().
class AutoCloseDialog : public QDialog {
    Q_OBJECT

public:
    explicit AutoCloseDialog(const QString& message, int timeout = 2000, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace corvane
