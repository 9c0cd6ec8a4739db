/*
 * Times runs of read requests to pick how replies are sent. Choose takes each request, files the
 * cost of a finished valid run and starts the next on the way nextRun names. Marking a run invalid
 * keeps its time out of the samples nextRun compares.
 */
#include "remote/ReadReplyRoute.h"

#include "remote/RemoteDisk.h"

#include <algorithm>
#include <limits>

static_assert(ReadReplyRoute::kSettleBytes > RemoteDisk::kReadAheadBytes,
              "a run is timed once the requests its reader made ahead before it have been answered");

double ReadReplyRoute::Samples::Least() const
{
    if (count == 0)
        return std::numeric_limits<double>::infinity();
    // Until kKept samples are in, the rest of the array is still zeros, which would win as the
    // least.
    return *std::min_element(perByte.begin(), perByte.begin() + std::min(count, kKept));
}

void ReadReplyRoute::Unavailable(Way way)
{
    of(way).unavailable = true;
    if (runWay == way) {
        runValid = false;
        // A full count makes the next Choose pick a way afresh.
        runBytes = kTimedBytes;
    }
}

void ReadReplyRoute::startRun(Way way)
{
    runWay = way;
    runValid = true;
    settledBytes = 0;
    runBytes = 0;
}

ReadReplyRoute::Way ReadReplyRoute::Choose(int64_t now, int64_t length)
{
    const int64_t gap = now - lastAt;
    lastAt = now;
    // With 1 MiB requests the 17th timed arrival closes the run: the time since the first, over
    // the 16 MiB asked for before it.
    if (runBytes >= kTimedBytes) {
        if (runValid && gap >= 0 && gap <= kLongestGapMicroseconds)
            of(runWay).Add(double(now - runMark) / double(runBytes));
        startRun(nextRun());
    } else if (gap < 0 || gap > kLongestGapMicroseconds) {
        startRun(runWay);
    }
    if (settledBytes < kSettleBytes) {
        settledBytes += length;
        return runWay;
    }
    if (runBytes == 0)
        runMark = now;
    runBytes += length;
    return runWay;
}

ReadReplyRoute::Way ReadReplyRoute::nextRun()
{
    // First every way that can be taken gets its samples, the least sampled first.
    size_t fewest = kWays, fastest = kWays;
    for (size_t w = 0; w < kWays; ++w) {
        if (ways[w].unavailable)
            continue;
        // Ties keep the lower index, so equal counts start with Splice.
        if (ways[w].count < kSamples && (fewest == kWays || ways[w].count < ways[fewest].count))
            fewest = w;
        if (fastest == kWays || ways[w].Least() < ways[fastest].Least())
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
    // With way 0 fastest and 1 rechecked last, this picks 2; the next recheck passes over 0 and
    // picks 1.
    for (size_t step = 1; step <= kWays; ++step) {
        const size_t w = (lastRechecked + step) % kWays;
        if (w != fastest && !ways[w].unavailable) {
            lastRechecked = w;
            return Way(w);
        }
    }
    return Way(fastest);
}
