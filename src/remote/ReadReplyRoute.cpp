#include "remote/ReadReplyRoute.h"

#include <algorithm>

double ReadReplyRoute::Samples::Median() const
{
    static_assert(kSamples == 3, "the median of three");
    const auto [a, b, c] = perByte;
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

void ReadReplyRoute::Unavailable(Way way)
{
    of(way).unavailable = true;
    if (runWay == way)
        runCount = kRun;
}

ReadReplyRoute::Way ReadReplyRoute::Choose(int64_t now, int64_t length)
{
    const int64_t gap = now - lastAt;
    if (gap < 0 || gap > kLongestGapMicroseconds)
        runValid = false;
    if (runCount >= kRun) {
        if (runValid && runBytes > 0)
            of(runWay).Add(double(now - runMark) / double(runBytes));
        runWay = nextRun();
        runCount = 0;
        runValid = true;
        runBytes = 0;
    }
    if (++runCount == 2)
        runMark = now;
    if (runCount >= 2)
        runBytes += length;
    lastAt = now;
    return runWay;
}

ReadReplyRoute::Way ReadReplyRoute::nextRun()
{
    // First every way that can be taken gets its samples, the least sampled first.
    size_t fewest = kWays, fastest = kWays;
    for (size_t w = 0; w < kWays; ++w) {
        if (ways[w].unavailable)
            continue;
        if (ways[w].count < kSamples && (fewest == kWays || ways[w].count < ways[fewest].count))
            fewest = w;
        if (fastest == kWays || ways[w].Median() < ways[fastest].Median())
            fastest = w;
    }
    if (fewest < kWays)
        return Way(fewest);
    if (fastest == kWays)
        return Way::Copy; // no way but the plain read is left
    if (++runsSinceRecheck < kRecheckEvery)
        return Way(fastest);
    // Now and then one of the others runs again, each in its turn.
    runsSinceRecheck = 0;
    for (size_t step = 1; step <= kWays; ++step) {
        const size_t w = (lastRechecked + step) % kWays;
        if (w != fastest && !ways[w].unavailable) {
            lastRechecked = w;
            return Way(w);
        }
    }
    return Way(fastest);
}
