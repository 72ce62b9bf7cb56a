#pragma once
// Answers the modal dialogs a page opens while a test drives it: every modal
// widget that becomes active is recorded (title and, for message boxes, text)
// and handed to the test's answer, which fills it in and closes it.

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <functional>
#include <utility>

namespace corvane::testing {

class modal_answerer {
public:
    struct seen_dialog {
        QString title;
        QString text;  // of a message box, else of the dialog's first label
    };

    // `answer` must close the dialog; the default rejects it.
    explicit modal_answerer(std::function<void(QWidget*)> answer = {}) : answer_(std::move(answer)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(5);
    }

    const std::vector<seen_dialog>& seen() const { return seen_; }

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        // Marked, not remembered by address: the next dialog may reuse the address.
        if (!modal || modal->property("answered_by_test").toBool()) return;
        modal->setProperty("answered_by_test", true);
        QString text;
        if (auto* box = qobject_cast<QMessageBox*>(modal))
            text = box->text();
        else if (auto* label = modal->findChild<QLabel*>())
            text = label->text();
        seen_.push_back({modal->windowTitle(), text});
        if (answer_) {
            answer_(modal);
        } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
    }

    std::function<void(QWidget*)> answer_;
    std::vector<seen_dialog> seen_;
    QTimer timer_;
};

}  // namespace corvane::testing
