/*
 * Builds the Window menu and, once tied to a menu bar, brings it up to date at each of the bar's
 * updates. The first pass also moves items that others have added; every pass drops the entries of
 * deleted windows, adds entries for new document windows, and then sets enabling, captions and
 * marks, so that these meet the final list. The set of own actions tells the menu's commands and
 * separators from foreign items. The commands look up the front window when they are triggered.
 */
#include "widgets/WindowsMenu.h"

#include "app/MenuBar1.h"
#include "framework/ui/WindowList.h"
#include "widgets/WindowMenuItem.h"
#include "widgets/WindowMenuWindow.h"

#include <QPainter>
#include <QPixmap>

#include <vector>

namespace {

// Kept on the entry beside its icon, so that HasDiamond can ask for the mark.
const char* const kDiamond = "diamond";

QIcon DiamondIcon()
{
    QPixmap pixmap(12, 12);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::black);
    painter.setPen(Qt::NoPen);
    painter.drawPolygon(QPolygonF({{6, 1}, {11, 6}, {6, 11}, {1, 6}}));
    return QIcon(pixmap);
}

// Qt says nothing about a window's zoom or collapse box unless its hints were customised.
bool HasHint(const QWidget* window, Qt::WindowType hint)
{
    Qt::WindowFlags flags = window->windowFlags();
    if (!(flags & Qt::CustomizeWindowHint))
        return window->windowType() == Qt::Window;
    return flags & hint;
}

bool CanMinimize(const QWidget* window)
{
    return HasHint(window, Qt::WindowMinimizeButtonHint);
}

bool CanZoom(const QWidget* window)
{
    // Equal minimum and maximum sizes mean a fixed size, which has nothing to zoom to.
    return HasHint(window, Qt::WindowMaximizeButtonHint) && window->minimumSize() != window->maximumSize();
}

} // namespace

WindowsMenu::WindowsMenu()
{
    minimize_ = new QAction("Minimize", this);
    minimize_->setShortcut(MenuBar1::KeySequenceFromText("Cmd+M"));
    zoom_ = new QAction("Maximize", this);
    bringAllToFront_ = new QAction("Bring All to Front", this);
    for (QAction* command : {minimize_, zoom_, bringAllToFront_}) {
        // Off until the first menu update has looked for a front window.
        command->setEnabled(false);
        own_.insert(command);
    }
    addAction(minimize_);
    addAction(zoom_);
    addAction(NewSeparator());
    addAction(bringAllToFront_);
    addAction(NewSeparator());

    connect(minimize_, &QAction::triggered, this, [] {
        if (QWidget* front = WindowList::FrontNonFloatingWindow())
            front->showMinimized();
    });
    connect(zoom_, &QAction::triggered, this, [] {
        QWidget* front = WindowList::FrontNonFloatingWindow();
        if (!front)
            return;
        // Qt keeps the unzoomed bounds itself, so un-zooming returns to them.
        if (front->isMaximized())
            front->showNormal();
        else
            front->showMaximized();
    });
    connect(bringAllToFront_, &QAction::triggered, this, [] {
        std::vector<QWidget*> windows = WindowList::Windows();
        QWidget* front = WindowList::FrontNonFloatingWindow();
        // From back to front: raising C, B, A leaves windows that stood A, B, C in the same order.
        for (auto it = windows.rbegin(); it != windows.rend(); ++it)
            if ((*it)->isVisible() && !(*it)->isMinimized())
                (*it)->raise();
        if (front) {
            front->raise();
            front->activateWindow();
        }
    });
}

QMenu* WindowsMenu::MakeFor(MenuBar1& bar)
{
    // Made without a parent: whoever takes the menu owns it.
    auto* menu = new WindowsMenu;
    connect(&bar, &MenuBar1::MenusUpdated, menu, &WindowsMenu::Event_EnableMenu);
    return menu;
}

QAction* WindowsMenu::NewSeparator()
{
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    own_.insert(separator);
    return separator;
}

void WindowsMenu::InsertAt(int position, QAction* action)
{
    const QList<QAction*> items = actions();
    // With null as the action to insert before, Qt appends.
    insertAction(position < items.size() ? items[position] : nullptr, action);
}

void WindowsMenu::Event_EnableMenu()
{
    // This desktop has no standard Window menu whose title could replace "&Window".
    RelocateApplicationSpecificMenuItems();
    RemoveDeadWindowMenuItems();
    AddNewWindows();
    EnableCommands();
    for (QAction* item : actions())
        if (auto* entry = qobject_cast<WindowMenuItem*>(item))
            entry->EnableMenu();
    MarkEntries();
}

void WindowsMenu::RelocateApplicationSpecificMenuItems()
{
    if (relocationPerformed_)
        return;
    // Set even if nothing is found: items added after the first update stay where they are.
    relocationPerformed_ = true;
    std::vector<QAction*> collected;
    for (QAction* item : actions())
        if (!own_.count(item) && !qobject_cast<WindowMenuItem*>(item))
            collected.push_back(item);
    if (collected.empty())
        return;
    // The separator goes in first and the items then push it down: X and Y end up as Minimize,
    // Maximize, separator, X, Y, separator, Bring All to Front.
    InsertAt(3, NewSeparator());
    for (size_t i = 0; i < collected.size(); ++i) {
        removeAction(collected[i]);
        InsertAt(3 + int(i), collected[i]);
    }
}

void WindowsMenu::RemoveDeadWindowMenuItems()
{
    const QList<QAction*> items = actions();
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        auto* entry = qobject_cast<WindowMenuItem*>(*it);
        if (entry && !entry->Window()) {
            removeAction(entry);
            entry->deleteLater();
        }
    }
}

void WindowsMenu::AddNewWindows()
{
    std::set<QWidget*> seen;
    // Counts the items that are not entries, so that new entries go in right behind them. Each
    // goes in at the same place: for new windows A and B, in that order, B ends up above A.
    int at = 0;
    for (QAction* item : actions()) {
        if (auto* entry = qobject_cast<WindowMenuItem*>(item))
            seen.insert(entry->Window());
        else
            ++at;
    }
    for (QWidget* window : WindowList::Windows()) {
        // A window without this interface is listed like any other document window.
        auto* chooser = dynamic_cast<WindowMenuWindow*>(window);
        if (chooser && !chooser->IncludeInWindowMenu())
            continue;
        if (WindowList::KindOf(window) != WindowList::FrameKind::Document || seen.count(window))
            continue;
        auto* entry = new WindowMenuItem(window, this);
        entry->EnableMenu();
        InsertAt(at, entry);
        seen.insert(window);
    }
}

void WindowsMenu::EnableCommands()
{
    QWidget* front = WindowList::FrontNonFloatingWindow();
    minimize_->setEnabled(front && CanMinimize(front));
    zoom_->setEnabled(front && CanZoom(front));
    bringAllToFront_->setEnabled(front != nullptr);
}

void WindowsMenu::MarkEntries()
{
    QWidget* front = WindowList::FrontNonFloatingWindow();
    // Made at the first call, when the application that a QPixmap needs exists.
    static const QIcon diamond = DiamondIcon();
    for (QAction* item : actions()) {
        auto* entry = qobject_cast<WindowMenuItem*>(item);
        if (!entry || !entry->Window())
            continue;
        bool isFront = entry->Window() == front;
        bool minimized = !isFront && entry->Window()->isMinimized();
        // Checkable first, since a check mark counts only on a checkable action. Choosing the
        // entry toggles the mark, and the next update sets it again.
        entry->setCheckable(isFront);
        entry->setChecked(isFront);
        entry->setIcon(minimized ? diamond : QIcon());
        entry->setProperty(kDiamond, minimized);
    }
}

bool WindowsMenu::HasDiamond(const QAction* entry)
{
    return entry->property(kDiamond).toBool();
}
