#include "framework/QuestionsAsked.h"

#include "framework/Thread.h"

#include <map>

namespace QuestionsAsked {

namespace {

// The questions open, counted by the thread that asked them.
std::map<const Thread*, int>& Open()
{
    static std::map<const Thread*, int> open;
    return open;
}

} // namespace

Asking::Asking() : thread_(Thread::Current())
{
    ++Open()[thread_];
}

Asking::~Asking()
{
    if (--Open()[thread_] == 0)
        Open().erase(thread_);
}

bool WaitsForAnswer(const Thread* thread)
{
    return Open().count(thread) > 0;
}

} // namespace QuestionsAsked
