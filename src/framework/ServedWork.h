#pragma once
// Work on a cooperative thread of its own, its transfers on blocking-call workers, while the main
// context waits for it serving the user; then what follows the work, on the main context, as soon
// as the work has ended. The waiting frame runs it when it resumes first. But a note or a question
// opened meanwhile (a connection that ended says so, the user asked for one) nests its event loop
// above that frame, which cannot resume before the note closes, and a window must not go on
// saying that it waits for work that has ended: the event loop that runs then, the note's own,
// runs it at once, and the frame finds it done.

#include <cstddef>
#include <functional>

namespace ServedWork {

struct Options {
    // The thread's stack, as a multiple of the default (the template rules nest deep).
    size_t stackScale = 1;
    // Runs once when the work did not end in its thread's first turn, before the wait.
    std::function<void()> beforeWaiting;
};

// Runs work; abandon, asked on every pass of the wait and before then, gives it up (its thread is
// stopped, its transfer under way given up, and then does not run). then runs once, on the main
// context, once the work has ended: before Run returns, or earlier from an event loop nested above
// the waiting frame; whatever then uses of the caller's frame is there in both cases. True when
// then ran. Off the main context, work and then simply run here.
bool Run(const std::function<void()>& work, const std::function<bool()>& abandon, const std::function<void()>& then,
         const Options& options = {});

// How many Run frames wait on the main stack now: the event loop below them cannot end (the
// program cannot quit) before they return.
int FramesWaiting();

} // namespace ServedWork
