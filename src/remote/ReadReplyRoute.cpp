#include "remote/ReadReplyRoute.h"

#include <algorithm>

double ReadReplyRoute::Samples::Median() const
{
    static_assert(kSamples == 3, "the median of three");
    const auto [a, b, c] = perByte;
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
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
    const Way other = runWay == Way::Splice ? Way::Mapping : Way::Splice;
    if (spliceUnavailable || mappingUnavailable)
        return spliceUnavailable ? Way::Mapping : Way::Splice;
    if (splice.count < kSamples || mapping.count < kSamples)
        return of(other).count <= of(runWay).count ? other : runWay;
    const Way faster = mapping.Median() <= splice.Median() ? Way::Mapping : Way::Splice;
    if (++runsSinceRecheck >= kRecheckEvery) {
        runsSinceRecheck = 0;
        return faster == Way::Splice ? Way::Mapping : Way::Splice;
    }
    return faster;
}
