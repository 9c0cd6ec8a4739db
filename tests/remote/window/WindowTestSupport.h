#pragma once
// Closes every window a window test left open, so that the next test starts without them; cancels
// the modal waits of a test that wants none to last.

#include "TestSupport.h"
#include "app/App.h"
#include "widgets/ProgressContainer.h"
#include "widgets/ProgressModalWin.h"
#include "widgets/ProgressWin.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <string>
#include <vector>

namespace RemoteTest {

inline void CloseAllWindows()
{
    TestSupport::CloseTopLevelWindows();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    App::SetQuitting(false);
}

// The window of a request's wait that shows (modal to the window it was asked from at most), if any;
// the plain progress windows that wait beside the others are not such waits.
inline ProgressWin* ShownWait()
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* wait = dynamic_cast<ProgressModalWin*>(window); wait && wait->isVisible())
            return wait;
    return nullptr;
}

// From now on, while the timer runs, every window of a request's wait is cancelled with a click on
// its Cancel as soon as it shows, its title noted.
inline void CancelModalWaits(QTimer& timer, std::vector<std::string>& titles)
{
    QObject::connect(&timer, &QTimer::timeout, [&titles] {
        ProgressWin* wait = ShownWait();
        if (!wait)
            return;
        titles.push_back(wait->windowTitle().toStdString());
        QTest::mouseClick(wait->Content()->CancelButton(), Qt::LeftButton);
    });
    timer.start(20);
}

} // namespace RemoteTest
