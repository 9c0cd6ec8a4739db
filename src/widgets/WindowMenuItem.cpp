/*
 * Triggering the action restores, raises and activates its window; a deleted window makes both
 * methods do nothing.
 */
#include "widgets/WindowMenuItem.h"

#include <QWidget>

WindowMenuItem::WindowMenuItem(QWidget* window, QObject* parent)
    : QAction(parent), window_(window)
{
    connect(this, &QAction::triggered, this, [this] { Action(); });
}

void WindowMenuItem::EnableMenu()
{
    if (window_) {
        QString title = window_->windowTitle();
        // A single & would mark a mnemonic: "R&D" becomes "R&&D".
        setText(title.replace('&', "&&"));
    }
}

void WindowMenuItem::Action()
{
    QWidget* window = window_;
    if (!window)
        return;
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
}
