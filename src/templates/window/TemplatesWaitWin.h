#pragma once
// The window in which the main context waits for the template load: the modal progress window
// "Loading Templates..." without a cancel button, hidden when the load ends.

#include "templates/parser/Templates.h"

#include <QPointer>

class ProgressModalWin;

class TemplatesWaitWin : public Templates::WaitWindow {
public:
    TemplatesWaitWin();
    ~TemplatesWaitWin() override;

    void ShowUntilHidden() override;
    void DoHide() override;

    // Hands the template module this window for its waits; the program does it once at start.
    static void Install();

private:
    QPointer<ProgressModalWin> window;
};
