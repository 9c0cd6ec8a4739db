#pragma once
// Input made as the user makes it: queued by the window system and delivered by the next event
// pass that serves user input, not sent to the widget at once. A wait that excludes user input
// leaves it queued; a test sees by it whether a window answered the user during a wait.

#include <QPoint>
#include <Qt>

class QWidget;

namespace TestSupport {

// Queues a left-button press and release at the given point of the widget (its centre when none
// is given). The widget's window must be shown.
void QueueUserClick(QWidget* widget, QPoint at = QPoint(-1, -1));
// Queues two clicks there in quick succession, which the application takes as a double-click.
void QueueUserDoubleClick(QWidget* widget, QPoint at = QPoint(-1, -1));
// Queues a press and release of the key with the modifiers to the widget's window, which delivers
// it to its focus widget through the shortcut map, as a key typed by the user.
void QueueUserKey(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

} // namespace TestSupport
