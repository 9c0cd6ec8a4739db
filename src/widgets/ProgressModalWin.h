#pragma once
// The window shown while the templates load: modal, brought up by one forced report on the main
// context and hidden from the main event loop (DoHide) when loading has ended; its owner then
// closes it.

#include "widgets/ProgressWin.h"

class QTimer;

class ProgressModalWin : public ProgressWin {
    Q_OBJECT
public:
    // Not for use: raises the assertion "not supposed to be called".
    ProgressModalWin();
    ProgressModalWin(const std::string& title, QWidget* parent, bool cancelKey, bool cancelVisible);

    // As ProgressSheetWin::WaitForFinish.
    void WaitForFinish();
    // Has the window hidden by the main event loop at least 1 ms later; callable from any fiber.
    void DoHide();

protected:
    void showNow(bool mayWait) override;
    bool Event_CancelClose(bool spontaneous) override;
    void Event_Close() override;

private:
    void hideTimer_Action();
    void makeHideTimer();

    QPointer<QWidget> parentWin;
    QTimer* hideTimer = nullptr;
};
