#pragma once
// A two-column property sheet ("Name", "Value"): rows hang under group rows,
// each row's value column holds an editor widget.

#include <QTreeWidget>
#include <functional>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace corvane {

class PropertyWidget : public QTreeWidget {
    Q_OBJECT

public:
    // `itemChanged`, when given, runs whenever the current row changes.
    explicit PropertyWidget(QWidget* parent = nullptr, std::function<void()> itemChanged = {});

    // A group row (light grey, 24 px high); top level when `root` is null.
    QTreeWidgetItem* addGroup(const QString& name, QTreeWidgetItem* root = nullptr);
    // A row with an editable line; a non-empty `reg_exp_str` restricts its input.
    QLineEdit* addEditLineItem(QTreeWidgetItem* root, const QString& name, const QString& value,
                               const QString& tool_tip = {}, const QString& reg_exp_str = {});
    QCheckBox* addCheckBoxItem(QTreeWidgetItem* root, const QString& name,
                               const QString& check_name = "yes or no", bool value = false);
    QComboBox* addComBoxItem(QTreeWidgetItem* root, const QString& name, const QStringList& values,
                             int index = 0);

    // Position of the current row among its group's children; -1 when no row,
    // or a group row, is current.
    int focus_at() const;
    // Removes the current row (the index is not consulted).
    void remove_item(int index);
    // Removes every row of the first top-level group.
    void remove_items();

private:
    QTreeWidgetItem* add_row(QTreeWidgetItem* root, const QString& name, QWidget* editor);
};

}  // namespace corvane
