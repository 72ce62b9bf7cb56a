#pragma once
// The PSM editor's add dialog: a variable name (typed, or one of the known
// names) and a value typed as text or as hex bytes.

#include <QDialog>

#include "ui_psm_add_item_dialog.h"

namespace corvane {

class class_psm_add_item_dialog : public QDialog, public Ui_DialogAddPsm {
    Q_OBJECT

public:
    explicit class_psm_add_item_dialog(QWidget* parent = nullptr);

    // True while the value is typed as text (the box is checked).
    bool text_mode() const { return checkBox_edit_mode->isChecked(); }

private:
    void apply_mode();
};

}  // namespace corvane
