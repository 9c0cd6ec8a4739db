#include "widgets/ProgressPlainWin.h"

#include "app/App.h"
#include "app/UITools.h"
#include "framework/QuestionsAsked.h"
#include "widgets/ProgressContainer.h"

#include <QTimer>

ProgressPlainWin::ProgressPlainWin(const std::string& title, bool mayBeClosed, std::chrono::milliseconds showAfter)
    : ProgressWin(title, nullptr)
    , mayBeClosed(mayBeClosed)
    , waitingToShow(!mayBeClosed && showAfter.count() > 0)
{
    setWindowFlags((windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
    Content()->Setup(mayBeClosed, true);
    if (waitingToShow) {
        // A window that closed before its time is gone, and the timer with it.
        QTimer::singleShot(showAfter, this, [this] {
            waitingToShow = false;
            showSelf(false);
        });
    } else if (!mayBeClosed) {
        show();
    }
}

bool ProgressPlainWin::WaitWindowDue(std::chrono::steady_clock::time_point& since, const Thread* waiter)
{
    const auto now = std::chrono::steady_clock::now();
    if (QuestionsAsked::WaitsForAnswer(waiter)) {
        since = now;
        return false;
    }
    return now - since >= kWaitWindowAfter;
}

void ProgressPlainWin::showNow(bool)
{
    // A report before the window's time leaves the showing to the timer.
    if (waitingToShow) {
        showPending = true;
        return;
    }
    show();
}

bool ProgressPlainWin::Event_CancelClose(bool)
{
    // A close from the application quitting is refused like the user's.
    ProgressContainer* content = Content();
    if (!content || content->IsClosing() || content->WasStopped())
        return false;
    if (mayBeClosed) {
        content->StopByClose();
        return false;
    }
    UITools::ShowMsg(this, "Progress must finish or be aborted first", "");
    return true;
}

void ProgressPlainWin::Event_Close()
{
    App::CheckToQuit();
}
