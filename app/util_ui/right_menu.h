#pragma once
// A context menu built from parallel lists of labels and actions.

#include <QMenu>
#include <QPixmap>
#include <QStringList>
#include <functional>
#include <vector>

namespace corvane {

// One entry per label, in order, each running the action at the same
// position; not shown yet. The menu deletes itself once closed.
QMenu* make_menu(const QStringList& labels, const std::vector<std::function<void()>>& actions,
                 QWidget* parent = nullptr);

// make_menu, popped up at the mouse position.
QMenu* RightMenu(const QStringList& labels, const std::vector<std::function<void()>>& actions,
                 QWidget* parent = nullptr);

// Adds an entry that shows `picture` with `label` beside it (a menu's own
// icons are too small for a preview); choosing it closes the menu and runs
// `action` (which may be empty). The entry's text is `label`.
QAction* add_picture_entry(QMenu* menu, const QPixmap& picture, const QString& label,
                           const std::function<void()>& action = {});

}  // namespace corvane
