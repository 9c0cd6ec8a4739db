/*
 * Turns a widget and a point or key into events on Qt's window system queue, posted for the
 * widget's top-level window. A press goes in first, then its release, and the call returns before
 * either is handled, so the caller must run events to see an effect. The window handle has to
 * exist already.
 */
#include "UserInput.h"

#include <QWidget>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

namespace TestSupport {

using Delivery = QWindowSystemInterface::AsynchronousDelivery;

void QueueUserClick(QWidget* widget, QPoint at)
{
    if (at == QPoint(-1, -1))
        at = widget->rect().center();
    QWidget* top = widget->window();
    QWindow* window = top->windowHandle();
    // Relative to the top-level window, the one the event names; Qt finds the child under the
    // point.
    const QPointF local = widget->mapTo(top, at);
    const QPointF global = widget->mapToGlobal(at);
    QWindowSystemInterface::handleMouseEvent<Delivery>(window, local, global, Qt::LeftButton, Qt::LeftButton,
                                                       QEvent::MouseButtonPress);
    QWindowSystemInterface::handleMouseEvent<Delivery>(window, local, global, Qt::NoButton, Qt::LeftButton,
                                                       QEvent::MouseButtonRelease);
}

void QueueUserDoubleClick(QWidget* widget, QPoint at)
{
    // The second press comes within the double-click interval of the first as both are queued now.
    QueueUserClick(widget, at);
    QueueUserClick(widget, at);
}

void QueueUserKey(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QWindow* window = widget->window()->windowHandle();
    QWindowSystemInterface::handleKeyEvent<Delivery>(window, QEvent::KeyPress, key, modifiers);
    QWindowSystemInterface::handleKeyEvent<Delivery>(window, QEvent::KeyRelease, key, modifiers);
}

} // namespace TestSupport
