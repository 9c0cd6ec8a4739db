#include "widgets/ProgressSheetWin.h"

#include "framework/Thread.h"
#include "widgets/ProgressContainer.h"

ProgressSheetWin::ProgressSheetWin(const std::string& title, QWidget* parent, bool cancelKey)
    : ProgressWin(title, parent ? parent->window() : nullptr)
    , parentWin(parent ? parent->window() : nullptr)
{
    Content()->Setup(cancelKey, true);
}

void ProgressSheetWin::WaitForFinish()
{
    showSelf(Thread::OnMainContext());
}

void ProgressSheetWin::showNow(bool mayWait)
{
    showModally(parentWin, mayWait);
}

bool ProgressSheetWin::Event_CancelClose(bool spontaneous)
{
    // No close button: only the control's CloseSelf or the program closes a sheet.
    return spontaneous;
}
