#pragma once
// Closes every window a window test left open, so that the next test starts without them.

#include "app/App.h"

#include <QApplication>
#include <QWidget>

namespace RemoteTest {

inline void CloseAllWindows()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isWindow())
            w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    App::SetQuitting(false);
}

} // namespace RemoteTest
