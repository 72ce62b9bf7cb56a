#pragma once
// One slot row of the burn page: the volume name, "Burn", a progress bar and,
// when reading back is enabled, "Read".

#include <QWidget>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;

namespace corvane {

class mass_item_widget : public QWidget {
    Q_OBJECT

public:
    // Appends itself (with its list entry) to `list`. `with_read` adds the "Read" button.
    mass_item_widget(QListWidget* list, const QString& volume, bool with_read);
    // Takes its entry out of the list; the list deletes this widget with it.
    void remove_from_list();

    const QString& volume() const { return volume_; }
    // Progress of a burn or read-back: 0..100 with the error code (0 = fine).
    void show_progress(int percent, int error_code);
    // The row's tool tip: the last result of its device (address, device id, code).
    void show_result(const QString& address, const QString& device_id, int error_code);
    // Both buttons at once (a click disables them until the job reports back).
    void set_buttons_enabled(bool enabled);
    // The last reason its device's job gave for a failure ("" when none since
    // the last click): the final report carries only the code.
    const QString& last_problem() const { return last_problem_; }
    void set_last_problem(const QString& problem) { last_problem_ = problem; }
    // The file the running read-back goes to ("" while no read-back runs):
    // the service names it by the slot index of the request.
    const QString& read_back_file() const { return read_back_file_; }
    void set_read_back_file(const QString& path) { read_back_file_ = path; }

    QPushButton* burn_button() const { return burn_; }
    QPushButton* read_button() const { return read_; }  // null without "Read"
    QProgressBar* progress_bar() const { return progress_; }
    bool error_style() const { return error_style_; }

signals:
    void burn_clicked(mass_item_widget* row);
    void read_clicked(mass_item_widget* row);

private:
    void set_error_style(bool error);

    QListWidget* list_;
    QListWidgetItem* entry_;
    QString volume_;
    QLabel* name_;
    QPushButton* burn_;
    QProgressBar* progress_;
    QPushButton* read_ = nullptr;
    bool error_style_ = false;
    QString last_problem_;
    QString read_back_file_;
};

}  // namespace corvane
