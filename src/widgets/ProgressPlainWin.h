#pragma once
// The progress window of the block operations: an ordinary window that leaves the rest of the
// program usable. Unless it was made closable it is visible at once and refuses to close while the
// work runs.

#include "widgets/ProgressWin.h"

class ProgressPlainWin : public ProgressWin {
    Q_OBJECT
public:
    // A closable window stays hidden until the first redraw, the Abort button answers the cancel
    // key, and closing it stops the work.
    ProgressPlainWin(const std::string& title, bool mayBeClosed);

protected:
    void showNow(bool mayWait) override;
    bool Event_CancelClose(bool spontaneous) override;
    void Event_Close() override;

private:
    bool mayBeClosed;
};
