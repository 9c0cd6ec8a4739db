#include "framework/ServedWork.h"

#include "framework/BlockingCall.h"
#include "framework/Thread.h"

#include <QCoreApplication>

#include <memory>

namespace {

constexpr int kPollMs = 10;
int framesWaiting = 0;

} // namespace

namespace ServedWork {

bool Run(const std::function<void()>& work, const std::function<bool()>& abandon, const std::function<void()>& then,
         const Options& options)
{
    if (!Thread::OnMainContext()) {
        work();
        if (then)
            then();
        return true;
    }
    struct State {
        bool done = false;
        bool settled = false; // then ran, or was not to run
        bool ran = false;
    };
    auto state = std::make_shared<State>();
    // Shared with the call the thread posts, which may run once this frame has returned: it then
    // finds the state settled and touches nothing of the frame.
    const auto settle = [state, abandon, then] {
        if (state->settled)
            return;
        state->settled = true;
        if (abandon && abandon())
            return;
        state->ran = true;
        if (then)
            then();
    };
    Thread worker([work, abandon, state, settle] {
        BlockingCall::Scope offMainThread(abandon);
        work();
        state->done = true;
        if (QCoreApplication* application = QCoreApplication::instance())
            QMetaObject::invokeMethod(application, settle, Qt::QueuedConnection);
    });
    if (options.stackScale > 1)
        worker.SetStackSize(worker.StackSize() * options.stackScale);
    worker.Run();
    Thread::YieldNow();
    if (options.beforeWaiting && !state->done && !(abandon && abandon()))
        options.beforeWaiting();
    {
        struct Waiting {
            Waiting() { ++framesWaiting; }
            ~Waiting() { --framesWaiting; }
        } waiting;
        while (worker.IsRunning() && !state->done && !(abandon && abandon()))
            Thread::SleepServingUser(kPollMs);
    }
    // Given up (the thread is stopped as it goes, and its transfer with it), or the work failed.
    if (!state->done)
        return false;
    settle();
    return state->ran;
}

int FramesWaiting()
{
    return framesWaiting;
}

} // namespace ServedWork
