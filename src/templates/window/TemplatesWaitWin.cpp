/*
 * Puts a modal progress window, created and closed with its wrapper object, behind the template
 * module's wait interface.
 */
#include "templates/window/TemplatesWaitWin.h"

#include "widgets/ProgressContainer.h"
#include "widgets/ProgressModalWin.h"

TemplatesWaitWin::TemplatesWaitWin()
    : window(new ProgressModalWin("Loading Templates...", nullptr, false, false))
{
}

TemplatesWaitWin::~TemplatesWaitWin()
{
    if (window) {
        window->close();
        // Deletion is left to the event loop, so window code still on the stack can return first.
        window->deleteLater();
    }
}

void TemplatesWaitWin::ShowUntilHidden()
{
    // The first forced report shows the window modally and returns once it is hidden.
    if (window && window->Content())
        window->Content()->SetProgress(0, 0, 0, 0, false, "", true);
}

void TemplatesWaitWin::DoHide()
{
    if (window)
        window->DoHide();
}

void TemplatesWaitWin::Install()
{
    // Each call makes a new window, owned by the caller.
    Templates::SetWaitWindowFactory([] { return std::make_unique<TemplatesWaitWin>(); });
}
