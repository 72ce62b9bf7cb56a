#pragma once
// A context menu built from parallel lists of labels and actions.

#include <QMenu>
#include <QStringList>
#include <functional>
#include <vector>

namespace corvane {

// One entry per label, in order, each running the action at the same
// position; pops up at the mouse position and returns the menu, which deletes
// itself once closed.
QMenu* RightMenu(const QStringList& labels, const std::vector<std::function<void()>>& actions,
                 QWidget* parent = nullptr);

}  // namespace corvane
