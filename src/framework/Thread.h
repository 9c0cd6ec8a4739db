#pragma once
// Cooperative threads: fibers on the GUI thread. A fiber runs until it yields (YieldNow, Sleep, a
// wait); the scheduler resumes runnable fibers round robin, and only from the main context (the Qt
// event loop or an event loop nested on the main stack). No exception ever crosses a fiber switch.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

class RuntimeException;

class Thread {
public:
    enum class State { Running = 0, Waiting = 1, Suspended = 2, Sleeping = 3, NotRunning = 4 };

    Thread();
    explicit Thread(std::function<void()> body);
    // Destroying a running thread stops it first: it is resumed with a stop request until its body
    // has unwound. Must not be called from the thread itself.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the body on a fresh fiber; it first runs at the scheduler's next round.
    void Run();
    // Asks the thread to end: its next yield raises ThreadEndException inside it, which unwinds the
    // body quietly.
    void Kill();
    void Suspend();
    void Resume();
    // Ends the thread's Sleep early: it is runnable at the scheduler's next round.
    void Wake();

    State GetState() const;
    bool IsRunning() const { return GetState() != State::NotRunning; }
    bool StopRequested() const { return stopRequested_; }
    size_t StackSize() const { return stackSize_; }
    void SetStackSize(size_t bytes);

    // The thread whose fiber is running now, or none on the main context.
    static Thread* Current();
    static bool OnMainContext() { return Current() == nullptr; }

    // On a fiber: give the other fibers and the main context a turn. On the main context: run one
    // round of the runnable fibers and process pending events except user input.
    static void YieldNow();
    // For hot loops: yields once the current slice of work (about a millisecond) is used up. It
    // reads the clock only every few calls, so a loop may call it at every step for almost nothing.
    static void YieldWhenDue();
    // Yield for at least the given milliseconds.
    static void Sleep(int milliseconds);
    // Like Sleep, but a wait on the main context serves user input too (clicks, keys, menus,
    // window moves), so that the windows answer while the main context waits for a fiber. Whatever
    // the user starts meanwhile runs inside the waiting frame: its owner must refuse or give up
    // work that conflicts with the wait, and check that its objects still exist afterwards.
    static void SleepServingUser(int milliseconds);
    // Run the given function on the main context and wait (yielding) for it. On the main context
    // it is simply called. An exception it raises is raised again in the caller.
    static void RunOnMain(const std::function<void()>& fn);

    // Scheduler, main context only: resume each runnable fiber once; returns how many ran.
    static int RunRound();
    static int LiveCount();
    // Runs rounds (and events) until no fiber is alive or the time is up; returns true when idle.
    static bool RunUntilIdle(int timeoutMilliseconds);

    // Where exceptions that escape a fiber body go (the application's unhandled-exception report).
    // The handler runs outside any catch block, on the fiber that raised it.
    using ExceptionHandler = std::function<void(const RuntimeException&)>;
    static void SetUnhandledExceptionHandler(ExceptionHandler handler);
    static void ReportUnhandled(const std::exception_ptr& error);

protected:
    virtual void Body();

private:
    struct Fiber;
    friend struct Scheduler;
    void Entry();
    void SwitchIn();
    void SwitchOut();

    std::function<void()> body_;
    std::unique_ptr<Fiber> fiber_;
    size_t stackSize_ = 512 * 1024;
    bool stopRequested_ = false;
    bool suspended_ = false;
    bool finished_ = true;
    int64_t wakeAtMs_ = 0;
};

// A critical section that cooperative threads can hold across yields. Re-entrant for its owner;
// another owner waits by yielding, so the main context keeps serving events meanwhile.
class CriticalSection {
public:
    void Enter();
    // Enters as Enter does, unless giveUp, asked while another owner holds the section, says to
    // give the wait up: false then, and the section is not entered.
    bool EnterUnless(const std::function<bool()>& giveUp);
    bool TryEnter();
    void Leave();
    bool IsHeld() const { return depth_ > 0; }

private:
    bool OwnedByCaller() const;
    const void* owner_ = nullptr;
    int depth_ = 0;
};

class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
    // Holds the section unless giveUp ends the wait for it (see EnterUnless): Held says which.
    CriticalSectionLock(CriticalSection& cs, const std::function<bool()>& giveUp) : cs_(cs), held_(cs_.EnterUnless(giveUp)) {}
    ~CriticalSectionLock()
    {
        if (held_)
            cs_.Leave();
    }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;
    bool Held() const { return held_; }

private:
    CriticalSection& cs_;
    bool held_ = true;
};
