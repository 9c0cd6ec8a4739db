#pragma once
// The progress window of the block operations: an ordinary window that leaves the rest of the
// program usable. Unless it was made closable it is visible at once (or once its wait has lasted,
// see below) and refuses to close while the work runs.

#include "widgets/ProgressWin.h"

#include <chrono>

class Thread;

class ProgressPlainWin : public ProgressWin {
    Q_OBJECT
public:
    // A closable window stays hidden until the first redraw, the Abort button answers the cancel
    // key, and closing it stops the work. One that is not closable and given showAfter shows only
    // after that long, unless it closed before.
    ProgressPlainWin(const std::string& title, bool mayBeClosed, std::chrono::milliseconds showAfter = {});

    // A window that says what a command waits for (a file, a journal) shows once the wait has lasted
    // this long: a wait that ends sooner shows none, instead of one that flashes up at every start
    // of the program or every save of its settings.
    static constexpr std::chrono::milliseconds kWaitWindowAfter{250};
    // Whether the window that says what the waiter (a cooperative thread; none: the main context)
    // waits for is to show now: its wait has lasted kWaitWindowAfter since it began, at since, or
    // since the waiter's latest question to the user was answered. While a question of the waiter
    // is shown, the wait is the user's answer, which the question itself asks for: since moves on.
    static bool WaitWindowDue(std::chrono::steady_clock::time_point& since, const Thread* waiter);

protected:
    void showNow(bool mayWait) override;
    bool Event_CancelClose(bool spontaneous) override;
    void Event_Close() override;

private:
    bool mayBeClosed;
    bool waitingToShow;
};
