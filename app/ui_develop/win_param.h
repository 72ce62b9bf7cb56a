#pragma once
// The PSM editor: the PSM variables of one image, read with psm_get and shown
// as hex byte strings, edited, added and deleted, and sent back whole with
// psm_set. It never reads or writes the image file itself.

#include <QByteArray>
#include <QDialog>
#include <QString>
#include <vector>

#include "service_client.h"
#include "ui_win_param.h"

class QLineEdit;
class QTreeWidgetItem;

namespace corvane {

class PropertyWidget;
class service_link;

// One variable and its editor row.
struct class_psm_item {
    QByteArray name;   // UTF-8
    QByteArray value;  // follows every readable edit of the row
    QLineEdit* line = nullptr;
};

class win_param : public QDialog, public Ui_Dialog_psmp {
    Q_OBJECT

public:
    // Registers for psm_get and psm_set and asks for the variables of `up_file_name`.
    win_param(const QString& up_file_name, service_client& client, QWidget* parent = nullptr);
    ~win_param() override;

    // True once the service answered psm_set.
    bool modified() const { return modified_; }
    const std::vector<class_psm_item>& psms() const { return psms_; }
    PropertyWidget* sheet() const { return sheet_; }

    // What the add dialog's OK does with its name, value and mode.
    void add_item(const QString& name, const QString& value, bool text_mode);
    // The buttons.
    void delete_item();
    void run_add_dialog();
    void generate();

protected:
    void done(int result) override;

private:
    void update_data(const json& response);
    void show_variables(const json& keys);
    void append_row(const QByteArray& name, const QByteArray& value);
    void row_edited(QLineEdit* line, const QString& text);
    void refuse();

    QString up_file_name;
    service_link* link_;
    PropertyWidget* sheet_;
    QTreeWidgetItem* group_;
    std::vector<class_psm_item> psms_;
    bool modified_ = false;
    enum class state { waiting_get, editing, waiting_set } state_ = state::waiting_get;
};

}  // namespace corvane
