#include "framework/Thread.h"

#include "framework/RuntimeException.h"
#include "framework/Seams.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#ifdef DRAVIK_ASAN
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace ctx = boost::context;

namespace {

int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t NowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The end of the current slice of work for YieldWhenDue; every switch starts a new slice.
int64_t sliceEndUs = 0;
constexpr int64_t kWorkSliceUs = 1000;

#ifdef DRAVIK_ASAN
const void* mainStackBottom = nullptr;
size_t mainStackSize = 0;
#endif

} // namespace

struct Thread::Fiber {
    ctx::fiber resumeTarget; // the fiber, while it is switched out
    ctx::fiber backToMain;   // the main context, while the fiber runs
    void* stackBottom = nullptr;
    size_t stackSize = 0;
};

namespace {

// Stacks of finished fibers kept for the next ones: mapping a stack and giving it back costs a
// flush of every processor's address cache on this process's threads, more than a short fiber's
// work (a peer's read request is served on a fiber of its own when none is running).
struct KeptStack {
    size_t requested;
    ctx::stack_context context;
};
constexpr size_t kKeptStacks = 8;

// Never destroyed: a fiber may end while other statics are destroyed at exit (a module's loader
// task), after a static list would already be gone.
std::mutex& KeptStacksLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::vector<KeptStack>& KeptStacks()
{
    static std::vector<KeptStack>* stacks = new std::vector<KeptStack>;
    return *stacks;
}

// Records where the fiber's stack lies so that the sanitizer can be told about switches.
class RecordingStack {
public:
    RecordingStack(size_t size, void** bottom, size_t* bytes)
        : inner_(size), requested_(size), bottom_(bottom), bytes_(bytes) {}
    ctx::stack_context allocate()
    {
        ctx::stack_context sc = take();
        *bottom_ = static_cast<char*>(sc.sp) - sc.size;
        *bytes_ = sc.size;
#ifdef DRAVIK_ASAN
        // A fiber still suspended as the program ends (a task given up at quit, one that has yet
        // to take its last turn) is kept with its stack, as a thread is: what its frames hold is
        // in use, and the leak check at the end scans its stack as it scans a thread's.
        __lsan_register_root_region(*bottom_, sc.size);
#endif
        return sc;
    }
    void deallocate(ctx::stack_context& sc) noexcept
    {
#ifdef DRAVIK_ASAN
        __lsan_unregister_root_region(static_cast<char*>(sc.sp) - sc.size, sc.size);
#endif
        {
            std::lock_guard<std::mutex> hold(KeptStacksLock());
            if (KeptStacks().size() < kKeptStacks) {
                KeptStacks().push_back({requested_, sc});
                return;
            }
        }
        inner_.deallocate(sc);
    }

private:
    ctx::stack_context take()
    {
        {
            std::lock_guard<std::mutex> hold(KeptStacksLock());
            auto& kept = KeptStacks();
            auto it = std::find_if(kept.begin(), kept.end(), [this](const KeptStack& k) { return k.requested == requested_; });
            if (it != kept.end()) {
                const ctx::stack_context sc = it->context;
                kept.erase(it);
                return sc;
            }
        }
        return inner_.allocate();
    }

    ctx::protected_fixedsize_stack inner_;
    size_t requested_;
    void** bottom_;
    size_t* bytes_;
};

} // namespace

// The lists outlive every static object: a task still running when the program exits is stopped
// by its owner's destructor, which may run after the lists' own would have.
struct Scheduler {
    static std::vector<Thread*>& Live()
    {
        static auto* live = new std::vector<Thread*>;
        return *live;
    }
    static std::deque<std::function<void()>>& MainCalls()
    {
        static auto* calls = new std::deque<std::function<void()>>;
        return *calls;
    }
    static inline Thread* current = nullptr;
    static inline bool inRound = false;
    static inline Thread::ExceptionHandler handler;
    static constexpr int64_t kSliceMs = 8;

    static bool Runnable(const Thread* t, int64_t now)
    {
        return !t->finished_ && !t->suspended_ && t->wakeAtMs_ <= now;
    }

    // Runs queued main-context calls, then one round of fibers.
    static int ServiceOnce()
    {
        RunMainCalls();
        return Thread::RunRound();
    }

    static void RunMainCalls()
    {
        while (!MainCalls().empty()) {
            auto call = std::move(MainCalls().front());
            MainCalls().pop_front();
            // A call may run a modal dialog's event loop: keep the scheduler coming back meanwhile.
            Kick();
            call();
        }
    }

    static bool AnyRunnable()
    {
        int64_t now = NowMs();
        for (Thread* t : Live())
            if (Runnable(t, now))
                return true;
        return false;
    }

    // Runs rounds for up to one time slice before the event loop gets its turn: a fiber that yields
    // after every small step then costs a context switch per step, not an event-loop pass.
    static void Drive()
    {
        int64_t until = NowMs() + kSliceMs;
        do
            ServiceOnce();
        while (MainCalls().empty() && AnyRunnable() && NowMs() < until);
        Kick();
    }

    static QTimer* DriveTimer()
    {
        static QPointer<QTimer> timer;
        if (!timer) {
            timer = new QTimer(QCoreApplication::instance());
            timer->setSingleShot(true);
            QObject::connect(timer, &QTimer::timeout, timer, &Scheduler::Drive);
        }
        return timer;
    }

    // Serves the events except user input until dueMs or an event comes, whichever is first; the
    // scheduler's timer runs the fibers meanwhile.
    static void ServeEventsUntil(int64_t dueMs)
    {
        const int64_t left = dueMs - NowMs();
        if (left <= 0)
            return;
        if (!QCoreApplication::instance()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 1)));
            return;
        }
        Kick();
        QTimer due;
        due.setSingleShot(true);
        due.start(int(left));
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
    }

    // Makes sure the Qt event loop comes back to the scheduler while fibers live.
    static void Kick()
    {
        if (!QCoreApplication::instance())
            return;
        if (Live().empty() && MainCalls().empty())
            return;
        int64_t now = NowMs();
        int64_t delay = -1;
        if (!MainCalls().empty())
            delay = 0;
        for (Thread* t : Live()) {
            if (t->finished_ || t->suspended_)
                continue;
            int64_t d = std::max<int64_t>(0, t->wakeAtMs_ - now);
            delay = delay < 0 ? d : std::min(delay, d);
        }
        if (delay < 0)
            return;
        // One timer, started again when the next round is due sooner: kicks never pile up timers.
        QTimer* timer = DriveTimer();
        delay = std::min<int64_t>(delay, 1000);
        if (timer->isActive() && timer->remainingTime() <= delay)
            return;
        timer->start(int(delay));
    }
};

Thread::Thread() = default;

Thread::Thread(std::function<void()> body)
    : body_(std::move(body))
{
}

Thread::~Thread()
{
    if (!finished_) {
        stopRequested_ = true;
        suspended_ = false;
        wakeAtMs_ = 0;
        while (!finished_) {
            // A fiber that waits for a call on the main context (a dialog, a report to a window)
            // would otherwise wait forever: nothing but this loop runs while it unwinds.
            if (OnMainContext()) {
                Scheduler::RunMainCalls();
                // A fiber that must wait on before it unwinds (a write of its own is waited for,
                // whatever ends it) sleeps between its looks: resumed at once each time, it would
                // take the processor until the medium answers, and no event would be served. The
                // events but the user's are served meanwhile, as any wait on the main context does.
                if (!finished_ && wakeAtMs_ > NowMs()) {
                    Scheduler::ServeEventsUntil(wakeAtMs_);
                    continue;
                }
            }
            if (!finished_)
                SwitchIn();
        }
    }
    auto& live = Scheduler::Live();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

void Thread::Body()
{
    if (body_)
        body_();
}

void Thread::SetStackSize(size_t bytes)
{
    stackSize_ = std::max<size_t>(bytes, 64 * 1024);
}

void Thread::Run()
{
    if (!finished_)
        return;
    finished_ = false;
    stopRequested_ = false;
    suspended_ = false;
    wakeAtMs_ = 0;
    fiber_ = std::make_unique<Fiber>();
    size_t stack = stackSize_;
#ifdef DRAVIK_ASAN
    stack *= 4;
#endif
    Fiber* f = fiber_.get();
    f->resumeTarget = ctx::fiber(std::allocator_arg, RecordingStack(stack, &f->stackBottom, &f->stackSize),
                                 [this](ctx::fiber&& main) {
                                     fiber_->backToMain = std::move(main);
#ifdef DRAVIK_ASAN
                                     __sanitizer_finish_switch_fiber(nullptr, &mainStackBottom, &mainStackSize);
#endif
                                     Entry();
#ifdef DRAVIK_ASAN
                                     __sanitizer_start_switch_fiber(nullptr, mainStackBottom, mainStackSize);
#endif
                                     return std::move(fiber_->backToMain);
                                 });
    auto& live = Scheduler::Live();
    if (std::find(live.begin(), live.end(), this) == live.end())
        live.push_back(this);
    Scheduler::Kick();
}

void Thread::Entry()
{
    std::exception_ptr error;
    try {
        if (!stopRequested_)
            Body();
    } catch (const ThreadEndException&) {
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        ReportUnhandled(error);
    finished_ = true;
}

void Thread::SwitchIn()
{
    Thread* previous = Scheduler::current;
    Scheduler::current = this;
    sliceEndUs = NowUs() + kWorkSliceUs;
#ifdef DRAVIK_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, fiber_->stackBottom, fiber_->stackSize);
#endif
    fiber_->resumeTarget = std::move(fiber_->resumeTarget).resume();
#ifdef DRAVIK_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    Scheduler::current = previous;
    if (finished_) {
        fiber_.reset();
        auto& live = Scheduler::Live();
        live.erase(std::remove(live.begin(), live.end(), this), live.end());
    }
}

void Thread::SwitchOut()
{
#ifdef DRAVIK_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, mainStackBottom, mainStackSize);
#endif
    fiber_->backToMain = std::move(fiber_->backToMain).resume();
#ifdef DRAVIK_ASAN
    __sanitizer_finish_switch_fiber(fake, &mainStackBottom, &mainStackSize);
#endif
}

void Thread::Kill()
{
    if (finished_)
        return;
    stopRequested_ = true;
    suspended_ = false;
    wakeAtMs_ = 0;
    if (Current() == this)
        throw ThreadEndException("thread stopped");
    Scheduler::Kick();
}

void Thread::Suspend()
{
    if (finished_)
        return;
    suspended_ = true;
    if (Current() == this)
        YieldNow();
}

void Thread::Resume()
{
    suspended_ = false;
    Scheduler::Kick();
}

void Thread::Wake()
{
    if (finished_)
        return;
    wakeAtMs_ = 0;
    Scheduler::Kick();
}

Thread::State Thread::GetState() const
{
    if (finished_)
        return State::NotRunning;
    if (suspended_)
        return State::Suspended;
    if (Current() != this && wakeAtMs_ > NowMs())
        return State::Sleeping;
    return State::Running;
}

Thread* Thread::Current()
{
    return Scheduler::current;
}

void Thread::YieldNow()
{
    Thread* self = Current();
    if (!self) {
        if (!Scheduler::inRound)
            Scheduler::ServiceOnce();
        // A loop that yields after every small step would otherwise spend its time polling for
        // events; a pass every few milliseconds keeps windows redrawn and sockets served.
        static int64_t lastEventPass = 0;
        int64_t now = NowMs();
        if (QCoreApplication::instance() && now - lastEventPass >= Scheduler::kSliceMs / 2) {
            lastEventPass = now;
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        }
        return;
    }
    self->SwitchOut();
    if (self->stopRequested_)
        throw ThreadEndException("thread stopped");
}

void Thread::YieldWhenDue()
{
    static unsigned calls = 0;
    if (++calls % 16 != 0)
        return;
    if (NowUs() < sliceEndUs)
        return;
    YieldNow();
    sliceEndUs = NowUs() + kWorkSliceUs;
}

void Thread::Sleep(int milliseconds)
{
    Thread* self = Current();
    int64_t until = NowMs() + std::max(0, milliseconds);
    if (self) {
        // Awake again also when the yield raises the stop request: the fiber's destruction waits
        // for the wake time of a fiber that sleeps on, not of one that unwinds.
        struct Awake {
            Thread* self;
            ~Awake() { self->wakeAtMs_ = 0; }
        } awake{self};
        self->wakeAtMs_ = until;
        YieldNow();
        return;
    }
    while (NowMs() < until) {
        YieldNow();
        if (NowMs() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Thread::SleepServingUser(int milliseconds)
{
    if (!OnMainContext() || !QCoreApplication::instance()) {
        Sleep(milliseconds);
        return;
    }
    const int64_t until = NowMs() + std::max(0, milliseconds);
    for (;;) {
        if (!Scheduler::inRound)
            Scheduler::ServiceOnce();
        const int64_t left = until - NowMs();
        if (left <= 0)
            return;
        // Sleeps in the event loop until an event comes or the time is up; the scheduler's timer
        // runs the fibers meanwhile.
        QTimer wake;
        wake.setSingleShot(true);
        wake.start(int(left));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

void Thread::RunOnMain(const std::function<void()>& fn)
{
    Thread* self = Current();
    if (!self) {
        fn();
        return;
    }
    struct Call {
        bool done = false;
        std::exception_ptr error;
    };
    auto call = std::make_shared<Call>();
    // The caller waits for the call below, so it is still there when the call is done: it is made
    // runnable then, and goes on in the same pass of the scheduler instead of sleeping on.
    Scheduler::MainCalls().push_back([call, &fn, self] {
        try {
            fn();
        } catch (...) {
            call->error = std::current_exception();
        }
        call->done = true;
        self->wakeAtMs_ = 0;
    });
    Scheduler::Kick();
    // The call refers to the caller's frame, so the wait must outlast a stop request.
    while (!call->done) {
        self->wakeAtMs_ = NowMs() + 2;
        self->SwitchOut();
    }
    self->wakeAtMs_ = 0;
    if (call->error)
        std::rethrow_exception(call->error);
}

int Thread::RunRound()
{
    if (Scheduler::inRound || Current())
        return 0;
    Scheduler::inRound = true;
    int ran = 0;
    int64_t now = NowMs();
    // A round allocates nothing: the snapshot keeps its room from round to round. A fiber may end
    // or make others during the round, so the round walks a copy of the live list.
    static std::vector<Thread*> snapshot;
    snapshot.assign(Scheduler::Live().begin(), Scheduler::Live().end());
    for (size_t i = 0; i < snapshot.size(); ++i) {
        Thread* t = snapshot[i];
        auto& live = Scheduler::Live();
        if (std::find(live.begin(), live.end(), t) == live.end())
            continue; // ended or destroyed by an earlier fiber of this round
        if (!Scheduler::Runnable(t, now))
            continue;
        t->SwitchIn();
        ++ran;
    }
    Scheduler::inRound = false;
    return ran;
}

int Thread::LiveCount()
{
    return int(Scheduler::Live().size());
}

bool Thread::RunUntilIdle(int timeoutMilliseconds)
{
    int64_t until = NowMs() + timeoutMilliseconds;
    for (;;) {
        while (!Scheduler::Live().empty() || !Scheduler::MainCalls().empty()) {
            if (NowMs() >= until)
                return false;
            int ran = Scheduler::ServiceOnce();
            if (QCoreApplication::instance())
                QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (ran == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A fiber may end by handing the next step to the event loop (a zero timer, a queued
        // call) just after the events were served: idle only once a pass of them starts nothing.
        if (!QCoreApplication::instance())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (Scheduler::Live().empty() && Scheduler::MainCalls().empty())
            return true;
    }
}

void Thread::SetUnhandledExceptionHandler(ExceptionHandler handler)
{
    Scheduler::handler = std::move(handler);
}

void Thread::ReportUnhandled(const std::exception_ptr& error)
{
    std::unique_ptr<RuntimeException> copy;
    try {
        std::rethrow_exception(error);
    } catch (const RuntimeException& e) {
        copy = e.Clone();
    } catch (const std::exception& e) {
        copy = std::make_unique<RuntimeException>(e.what());
    } catch (...) {
        copy = std::make_unique<RuntimeException>("unknown exception");
    }
    // Out of the catch block: the handler may yield.
    if (!Scheduler::handler) {
        std::fprintf(stderr, "unhandled exception: %s\n", copy->Message().c_str());
        return;
    }
    try {
        Scheduler::handler(*copy);
    } catch (...) {
        std::fprintf(stderr, "unhandled exception while reporting one\n");
    }
}

bool CriticalSection::OwnedByCaller() const
{
    const void* me = Thread::Current();
    return depth_ > 0 && owner_ == me;
}

bool CriticalSection::TryEnter()
{
    if (depth_ > 0 && !OwnedByCaller())
        return false;
    owner_ = Thread::Current();
    ++depth_;
    return true;
}

void CriticalSection::Enter()
{
    EnterUnless({});
}

bool CriticalSection::EnterUnless(const std::function<bool()>& giveUp)
{
    for (bool told = false; !TryEnter(); told = true) {
        if (giveUp && giveUp())
            return false;
        // The owner is a fiber, which may hold the section across a wait on a medium.
        if (!told && Thread::OnMainContext())
            Seams::MainThreadWaits("CriticalSection::Enter");
        Thread::Sleep(1);
    }
    return true;
}

void CriticalSection::Leave()
{
    if (depth_ > 0 && --depth_ == 0)
        owner_ = nullptr;
}
