#include "util_ui/right_menu.h"

#include <QCursor>

namespace corvane {

QMenu* make_menu(const QStringList& labels, const std::vector<std::function<void()>>& actions,
                 QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (qsizetype i = 0; i < labels.size(); ++i) {
        QAction* entry = menu->addAction(labels[i]);
        if (static_cast<size_t>(i) < actions.size() && actions[static_cast<size_t>(i)])
            QObject::connect(entry, &QAction::triggered, menu, actions[static_cast<size_t>(i)]);
    }
    return menu;
}

QMenu* RightMenu(const QStringList& labels, const std::vector<std::function<void()>>& actions,
                 QWidget* parent) {
    QMenu* menu = make_menu(labels, actions, parent);
    menu->popup(QCursor::pos());
    return menu;
}

}  // namespace corvane
