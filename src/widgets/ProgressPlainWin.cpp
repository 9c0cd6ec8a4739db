#include "widgets/ProgressPlainWin.h"

#include "app/App.h"
#include "app/UITools.h"
#include "widgets/ProgressContainer.h"

ProgressPlainWin::ProgressPlainWin(const std::string& title, bool mayBeClosed)
    : ProgressWin(title, nullptr)
    , mayBeClosed(mayBeClosed)
{
    setWindowFlags((windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
    Content()->Setup(mayBeClosed, true);
    if (!mayBeClosed)
        show();
}

void ProgressPlainWin::showNow(bool)
{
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
