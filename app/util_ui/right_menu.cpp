/*
 * Creates popup menus whose entries run functions given by the caller. RightMenu returns while the
 * menu is still open, since popup() does not block, and a picture entry's button goes through the
 * entry's own trigger.
 */
#include "util_ui/right_menu.h"

#include <QCursor>
#include <QToolButton>
#include <QWidgetAction>

namespace corvane {

QMenu* make_menu(const QStringList& labels, const std::vector<std::function<void()>>& actions,
                 QWidget* parent) {
    auto* menu = new QMenu(parent);
    // The returned pointer must not be used once the menu has closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (qsizetype i = 0; i < labels.size(); ++i) {
        QAction* entry = menu->addAction(labels[i]);
        // With three labels and two actions, the third entry is shown but does nothing; an empty
        // function is skipped likewise.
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

QAction* add_picture_entry(QMenu* menu, const QPixmap& picture, const QString& label,
                           const std::function<void()>& action) {
    auto* entry = new QWidgetAction(menu);
    entry->setText(label);
    auto* button = new QToolButton(menu);
    button->setAutoRaise(true);
    button->setToolButtonStyle(picture.isNull() ? Qt::ToolButtonTextOnly : Qt::ToolButtonTextBesideIcon);
    button->setIcon(QIcon(picture));
    button->setIconSize(picture.size());
    button->setText(label);
    entry->setDefaultWidget(button);
    // The menu closes first, as for its ordinary entries: the action may open a dialog.
    QObject::connect(button, &QToolButton::clicked, entry, [menu, entry] {
        // WA_DeleteOnClose deletes through the event loop, not inside close(), so entry still
        // exists for the trigger.
        menu->close();
        entry->trigger();
    });
    if (action) QObject::connect(entry, &QAction::triggered, menu, action);
    menu->addAction(entry);
    return entry;
}

}  // namespace corvane
