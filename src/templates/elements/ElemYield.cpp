#include "templates/elements/ElemYield.h"

#include "framework/Thread.h"

#include <chrono>

namespace Templates {

namespace {
constexpr int kStepsPerClockCheck = 64;
constexpr auto kSlice = std::chrono::milliseconds(2);
} // namespace

void YieldStep()
{
    static int steps = 0;
    static auto sliceStart = std::chrono::steady_clock::now();
    if (++steps < kStepsPerClockCheck)
        return;
    steps = 0;
    if (Thread::OnMainContext())
        return;
    auto now = std::chrono::steady_clock::now();
    if (now - sliceStart < kSlice)
        return;
    Thread::YieldNow();
    sliceStart = std::chrono::steady_clock::now();
}

} // namespace Templates
