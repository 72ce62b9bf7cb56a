/*
 * Builds the sheet row by row. Each add function creates its editor without a parent and hands it
 * to add_row, which puts it in the value column, where the tree takes ownership; the returned
 * pointer lets the caller read the value later. Group rows carry a flag in their item data, which
 * focus_at and remove_item test before acting on the current row.
 */
#include "util_ui/property_widget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRegularExpressionValidator>

namespace corvane {
namespace {
// Editors sit flush in the value column.
const char* const borderless = "border-width: 0px; border-style: outset;";
// Marks group rows (groups may hang under groups, so the parent alone does not tell).
constexpr int group_role = Qt::UserRole + 1;
// Ordinary rows do not set this role, so data() gives an invalid QVariant and toBool() is false.
bool is_group(const QTreeWidgetItem* item) { return item->data(0, group_role).toBool(); }
}  // namespace

PropertyWidget::PropertyWidget(QWidget* parent, std::function<void()> itemChanged)
    : QTreeWidget(parent) {
    setColumnCount(2);
    setHeaderLabels({"Name", "Value"});
    setColumnWidth(0, 480);
    if (itemChanged) connect(this, &QTreeWidget::currentItemChanged, this, [itemChanged] { itemChanged(); });
}

QTreeWidgetItem* PropertyWidget::addGroup(const QString& name, QTreeWidgetItem* root) {
    auto* group = root ? new QTreeWidgetItem(root) : new QTreeWidgetItem(this);
    group->setText(0, name);
    group->setData(0, group_role, true);
    for (int column : {0, 1}) {
        group->setBackground(column, QColor(Qt::lightGray));
        group->setSizeHint(column, QSize(0, 24));
    }
    group->setExpanded(true);
    return group;
}

QTreeWidgetItem* PropertyWidget::add_row(QTreeWidgetItem* root, const QString& name, QWidget* editor) {
    auto* row = root ? new QTreeWidgetItem(root) : new QTreeWidgetItem(this);
    row->setText(0, name);
    editor->setStyleSheet(borderless);
    setItemWidget(row, 1, editor);
    if (root) root->setExpanded(true);
    return row;
}

QLineEdit* PropertyWidget::addEditLineItem(QTreeWidgetItem* root, const QString& name,
                                           const QString& value, const QString& tool_tip,
                                           const QString& reg_exp_str) {
    auto* line = new QLineEdit(value);
    line->setToolTip(tool_tip);
    // An empty pattern installs no validator. The starting value is set earlier and is not checked
    // against the pattern.
    if (!reg_exp_str.isEmpty())
        line->setValidator(new QRegularExpressionValidator(QRegularExpression(reg_exp_str), line));
    add_row(root, name, line);
    return line;
}

QCheckBox* PropertyWidget::addCheckBoxItem(QTreeWidgetItem* root, const QString& name,
                                           const QString& check_name, bool value) {
    auto* box = new QCheckBox(check_name);
    box->setChecked(value);
    add_row(root, name, box);
    return box;
}

QComboBox* PropertyWidget::addComBoxItem(QTreeWidgetItem* root, const QString& name,
                                         const QStringList& values, int index) {
    auto* box = new QComboBox;
    box->addItems(values);
    // An index outside the list leaves the box with no selection.
    box->setCurrentIndex(index);
    add_row(root, name, box);
    return box;
}

int PropertyWidget::focus_at() const {
    QTreeWidgetItem* row = currentItem();
    if (!row || is_group(row)) return -1;
    // Without a parent the position counts all top-level items, groups included.
    if (!row->parent()) return indexOfTopLevelItem(row);
    return row->parent()->indexOfChild(row);
}

void PropertyWidget::remove_item(int) {
    QTreeWidgetItem* row = currentItem();
    // The item's destructor takes the row out of the tree, so no separate removal is needed.
    if (row && !is_group(row)) delete row;
}

void PropertyWidget::remove_items() {
    QTreeWidgetItem* group = topLevelItem(0);
    if (!group) return;
    // takeChildren hands ownership to this function, hence the delete. The group row itself stays
    // and can be filled again.
    qDeleteAll(group->takeChildren());
}

}  // namespace corvane
