#pragma once
// Driving a command whose file lies on a medium whose answers about it hang (the FUSE file system
// of the tests started with --slow-stat and made slow): the windows answer while the command waits
// behind its window with Abort, and Abort ends the wait while the medium still hangs.

#include "../BadSectorDevice.h"
#include "TestSupport.h"
#include "UserInput.h"
#include "widgets/ProgressContainer.h"
#include "widgets/ProgressPlainWin.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace HungFileAbort {

// What the window's line says it waits for, whole: the line shows it as far as the window is wide,
// keeping its start and its end (the file's name), and its tooltip holds it whole.
inline std::string WaitingFor(ProgressContainer& content)
{
    QLabel* line = content.DetailText();
    const QString shown = line->text();
    const QString whole = line->toolTip();
    EXPECT_LE(line->fontMetrics().horizontalAdvance(shown), line->contentsRect().width())
        << "the line runs past the window's edge: " << shown.toStdString();
    const qsizetype ends = std::min<qsizetype>(12, whole.size() / 3);
    EXPECT_TRUE(shown.startsWith(whole.left(ends)) && shown.endsWith(whole.right(ends)))
        << "the line does not keep both ends of " << whole.toStdString() << ": " << shown.toStdString();
    return whole.toStdString();
}

// The shown progress window of that title, or none.
inline ProgressPlainWin* WindowTitled(const std::string& title)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* win = qobject_cast<ProgressPlainWin*>(w);
            win && win->isVisible() && win->windowTitle().toStdString() == title)
            return win;
    return nullptr;
}

// Once the command has started: it asks the medium about its file, the event loop answers while
// the question hangs, the window titled title says body (what it waits for) and offers Abort, and
// Abort closes it before the question has returned.
inline void AbortWhileItHangs(BadSectorDevice& medium, const std::string& title, const std::string& body)
{
    const auto bound = std::chrono::seconds(30);
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.SlowStatsStarted() > 0; }, bound))
        << "the file was not asked about";
    bool served = false;
    QTimer::singleShot(0, [&served] { served = true; });
    ASSERT_TRUE(TestSupport::ServeUntil([&served] { return served; }, bound));
    EXPECT_EQ(medium.SlowStatsEnded(), 0u) << "the windows waited for the medium";
    // The window shows once the wait has lasted a moment.
    ASSERT_TRUE(TestSupport::ServeUntil([&title] { return WindowTitled(title) != nullptr; }, bound))
        << "no window with Abort while the file system hangs";
    EXPECT_EQ(WaitingFor(*WindowTitled(title)->Content()), body);
    TestSupport::QueueUserClick(WindowTitled(title)->Content()->CancelButton());
    // The hung question's own end is the clock.
    while (WindowTitled(title) && medium.SlowStatsEnded() == 0)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(medium.SlowStatsEnded(), 0u) << "Abort waited for the medium";
    EXPECT_TRUE(TestSupport::ServeUntil([&title] { return WindowTitled(title) == nullptr; }, bound));
}

} // namespace HungFileAbort
