/*
 * Sizes the window from what the reader itself sees: the shortest round trip and the best rate
 * among the last stretches, recomputed as a stretch closes.
 */
#include "remote/ReadAheadWindow.h"

#include <algorithm>

void ReadAheadWindow::Answered(int64_t sent, int64_t answered)
{
    // Under a microsecond is no round trip this clock measures: one counts as one.
    const int64_t took = std::max<int64_t>(1, answered - sent);
    roundTrip = roundTrip == 0 ? took : std::min(roundTrip, took);
}

void ReadAheadWindow::RunStarted(int64_t now)
{
    stretchStart = now;
    stretchBytes = 0;
}

void ReadAheadWindow::Took(int64_t now, int64_t taken)
{
    stretchBytes += taken;
    const int64_t elapsed = now - stretchStart;
    // Returning leaves the stretch open with its bytes still counted, so the division below never
    // has a zero under it.
    if (roundTrip == 0 || elapsed < std::max(roundTrip, kLeastStretchMicroseconds))
        return;
    rates[stretches++ % kRateStretches] = double(stretchBytes) / double(elapsed);
    const double most = *std::max_element(rates.begin(), rates.end());
    // At 800 bytes per microsecond and a round trip of 10000, this gives 32,000,000 bytes.
    bytes = int64_t(std::clamp(kGain * most * double(roundTrip), double(kLeastBytes), double(kMostBytes)));
    RunStarted(now);
}
