#pragma once
// Closes every window a window test left open, so that the next test starts without them; cancels
// the modal waits of a test that wants none to last.

#include "TestSupport.h"
#include "app/App.h"
#include "widgets/ProgressContainer.h"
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

// From now on, while the timer runs, every modal progress window (a wait) is cancelled with a click
// on its Cancel as soon as it shows, its title noted.
inline void CancelModalWaits(QTimer& timer, std::vector<std::string>& titles)
{
    QObject::connect(&timer, &QTimer::timeout, [&titles] {
        auto* wait = qobject_cast<ProgressWin*>(QApplication::activeModalWidget());
        if (!wait || !wait->isVisible())
            return;
        titles.push_back(wait->windowTitle().toStdString());
        QTest::mouseClick(wait->Content()->CancelButton(), Qt::LeftButton);
    });
    timer.start(20);
}

} // namespace RemoteTest
