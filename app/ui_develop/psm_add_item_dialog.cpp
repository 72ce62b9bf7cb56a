#include "ui_develop/psm_add_item_dialog.h"

#include <QCoreApplication>

#include <QRegularExpressionValidator>

#include "ui_develop/psm_known_names.h"
#include "util_ui/style.h"

namespace corvane {
namespace {
const char* const text_input = R"(^[a-zA-Z0-9\-:_]+$)";
// Checks characters only, not pairing: "4 1" passes here, though read_hex_text refuses it.
const char* const hex_input = "^[0-9a-fA-F ]+$";
}  // namespace

class_psm_add_item_dialog::class_psm_add_item_dialog(QWidget* parent) : QDialog(parent) {
    setupUi(this);
    setWindowIcon(program_icon());
    setStyleSheet(standard_button_style());
    for (const psm_known_name& known : UP_CFG()) {
        const QString name = QString::fromUtf8(known.name.data(), static_cast<qsizetype>(known.name.size()));
        lineEdit_newname->addItem(name);
        lineEdit_newname->setItemData(lineEdit_newname->count() - 1,
                                      QCoreApplication::translate("corvane::psm_known_names",
                                                                  std::string(known.label).c_str()),
                                      Qt::ToolTipRole);
    }
    connect(checkBox_edit_mode, &QCheckBox::toggled, this, &class_psm_add_item_dialog::apply_mode);
    apply_mode();
}

void class_psm_add_item_dialog::apply_mode() {
    // A value typed in one mode means something else in the other.
    lineEdit_newvalue->clear();
    const QRegularExpression input(text_mode() ? text_input : hex_input);
    // setValidator does not free the previous validator, which would otherwise stay as a child of
    // the field after each toggle. On the first call there may be none, and deleting null does
    // nothing.
    delete lineEdit_newvalue->validator();
    lineEdit_newvalue->setValidator(new QRegularExpressionValidator(input, lineEdit_newvalue));
}

}  // namespace corvane
