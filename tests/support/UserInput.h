#pragma once
// Input made as the user makes it: queued by the window system and delivered by the next event
// pass that serves user input, not sent to the widget at once. A wait that excludes user input
// leaves it queued; a test sees by it whether a window answered the user during a wait.

#include <QPoint>

class QWidget;

namespace TestSupport {

// Queues a left-button press and release at the given point of the widget (its centre when none
// is given). The widget's window must be shown.
void QueueUserClick(QWidget* widget, QPoint at = QPoint(-1, -1));

} // namespace TestSupport
