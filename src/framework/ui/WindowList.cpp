/*
 * Keeps the program's windows in order of last use. An event filter on the application moves a
 * window to the front of one shared list when it is shown, activated or clicked in. Windows()
 * merges that list with Qt's own top-level widgets, and the other lookups build on the result.
 * Tracking starts with the first call, so windows used before it are known only from Qt's list.
 */
#include "framework/ui/WindowList.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>

#include <algorithm>

namespace {

bool IsProgramWindow(const QWidget* widget)
{
    switch (widget->windowType()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Drawer:
    case Qt::Tool:
        return true;
    default:
        return false;
    }
}

// Remembers the activation order; installed on the application at the first use.
class ActivationTracker : public QObject {
public:
    std::vector<QPointer<QWidget>> order; // front-most first

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The window type is not tested here, so a popup may enter the order; Windows() leaves it
        // out when it reads the list.
        if (event->type() == QEvent::WindowActivate || event->type() == QEvent::Show) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget && widget->isWindow())
                MoveToFront(widget);
        } else if (event->type() == QEvent::MouseButtonPress) {
            // A press in a window (on its menu bar, say) addresses it before the window system has
            // activated it, which may come late or, without a window manager, not at all.
            auto* widget = qobject_cast<QWidget*>(watched);
            QWidget* window = widget ? widget->window() : nullptr;
            if (window && IsProgramWindow(window))
                MoveToFront(window);
        }
        // False lets the event go on to its receiver; the filter only watches.
        return false;
    }

    void MoveToFront(QWidget* window)
    {
        Prune();
        auto at = std::find(order.begin(), order.end(), window);
        if (at != order.end())
            order.erase(at);
        order.insert(order.begin(), window);
    }

    void Prune()
    {
        order.erase(std::remove_if(order.begin(), order.end(), [](const QPointer<QWidget>& w) { return w.isNull(); }),
                    order.end());
    }
};

ActivationTracker* Tracker()
{
    // The application owns the tracker and deletes it; the guarded pointer then reads null instead
    // of dangling.
    static QPointer<ActivationTracker> tracker;
    if (!tracker && qApp) {
        tracker = new ActivationTracker;
        tracker->setParent(qApp);
        qApp->installEventFilter(tracker);
    }
    return tracker;
}

} // namespace

namespace WindowList {

std::vector<QWidget*> Windows()
{
    std::vector<QWidget*> windows;
    ActivationTracker* tracker = Tracker();
    if (!tracker)
        return windows;
    tracker->Prune();
    const QWidgetList all = QApplication::topLevelWidgets();
    for (const QPointer<QWidget>& w : tracker->order)
        if (all.contains(w.data()) && IsProgramWindow(w))
            windows.push_back(w);
    // Windows the tracker has not seen follow the known ones: with order B, A and Qt's list A, B,
    // C the result is B, A, C.
    for (QWidget* w : all)
        if (IsProgramWindow(w) && std::find(windows.begin(), windows.end(), w) == windows.end())
            windows.push_back(w);
    return windows;
}

std::vector<QPointer<QWidget>> HeldWindows()
{
    const std::vector<QWidget*> windows = Windows();
    return {windows.begin(), windows.end()};
}

QWidget* FrontNonFloatingWindow()
{
    for (QWidget* w : Windows())
        if (w->isVisible() && KindOf(w) != FrameKind::Floating)
            return w;
    return nullptr;
}

FrameKind KindOf(const QWidget* window)
{
    switch (window->windowType()) {
    case Qt::Window:
        // A plain window shown modally counts as a dialog, so the type alone does not decide.
        return window->isModal() ? FrameKind::Dialog : FrameKind::Document;
    case Qt::Tool:
        return FrameKind::Floating;
    default:
        return FrameKind::Dialog;
    }
}

} // namespace WindowList
