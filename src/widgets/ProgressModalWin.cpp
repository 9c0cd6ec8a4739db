/*
 * Shows a modal progress window and takes it down in two steps. WaitForFinish and the control's
 * redraws both lead to showNow, which may wait in a nested event loop; DoHide arms a one-shot
 * timer whose hide ends that wait.
 */
#include "widgets/ProgressModalWin.h"

#include "app/App.h"
#include "core/Exceptions.h"
#include "framework/Thread.h"
#include "widgets/ProgressContainer.h"

#include <QTimer>

ProgressModalWin::ProgressModalWin()
    : ProgressWin("Progress", nullptr)
{
    makeHideTimer();
    Exceptions::Assert(false, "not supposed to be called");
}

ProgressModalWin::ProgressModalWin(const std::string& title, QWidget* parent, bool cancelKey, bool cancelVisible)
    : ProgressWin(title, parent ? parent->window() : nullptr)
    , parentWin(parent ? parent->window() : nullptr)
{
    makeHideTimer();
    Content()->Setup(cancelKey, cancelVisible);
}

void ProgressModalWin::makeHideTimer()
{
    hideTimer = new QTimer(this);
    hideTimer->setObjectName("hideTimer");
    hideTimer->setInterval(1);
    hideTimer->setSingleShot(true);
    connect(hideTimer, &QTimer::timeout, this, &ProgressModalWin::hideTimer_Action);
}

void ProgressModalWin::WaitForFinish()
{
    // Only the main context waits here; on any other the call returns once the window is shown.
    showSelf(Thread::OnMainContext());
}

void ProgressModalWin::DoHide()
{
    hideTimer->start();
}

void ProgressModalWin::hideTimer_Action()
{
    // This ends the nested loop without a close, so WA_DeleteOnClose does not delete the window
    // yet.
    hide();
}

void ProgressModalWin::showNow(bool mayWait)
{
    showModally(parentWin, mayWait);
}

bool ProgressModalWin::Event_CancelClose(bool spontaneous)
{
    // No close button: the owner closes it after the hide.
    return spontaneous;
}

void ProgressModalWin::Event_Close()
{
    App::CheckToQuit();
}
