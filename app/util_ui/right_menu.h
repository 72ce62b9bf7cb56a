#pragma once
// A context menu built from parallel lists of labels and actions.

#include <QMenu>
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

}  // namespace corvane
