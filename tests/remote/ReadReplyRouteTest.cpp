// The choice between splicing a read reply, sending it from the image's mapping and copying it
// first, made on the pace of a simulated reader: each request comes when the reply it waited for
// has cost the reader its way's time per byte, the reply before it or, for a reader asking ahead,
// one sent that many requests before.
#include "remote/ReadReplyRoute.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace {

using Way = ReadReplyRoute::Way;

struct Reader {
    ReadReplyRoute route;
    int64_t now = 1000000;
    std::map<Way, double> microsecondsPerMiB;
    int64_t pauseEvery = 0; // a pause of a second after every so many requests (0: none)
    size_t ahead = 0;        // requests asked for ahead of the reply being received
    int64_t slowFrom = 0, slowUntil = 0; // requests whose replies cost the reader slowBy times more
    double slowBy = 1;
    int64_t served = 0;
    std::deque<Way> inFlight; // replies sent and not yet received

    // Serves count requests of 1 MiB; how many went each way.
    std::map<Way, int> Serve(int count)
    {
        std::map<Way, int> ways;
        for (int i = 0; i < count; ++i) {
            const Way way = route.Choose(now, 1 << 20);
            ++ways[way];
            inFlight.push_back(way);
            if (inFlight.size() > ahead) {
                now += int64_t(microsecondsPerMiB[inFlight.front()] * (served >= slowFrom && served < slowUntil ? slowBy : 1));
                inFlight.pop_front();
            }
            if (pauseEvery && (served + 1) % pauseEvery == 0)
                now += 1000000;
            ++served;
        }
        return ways;
    }
};

// Requests of 1 MiB in a run of one way.
constexpr int kRunRequests = int((ReadReplyRoute::kSettleBytes + ReadReplyRoute::kTimedBytes) >> 20);
// Requests of 1 MiB until every way has had its runs.
constexpr int kSampling = int(ReadReplyRoute::kWays) * ReadReplyRoute::kSamples * kRunRequests + 1;

} // namespace

TEST(ReadReplyRoute, TheFastestWayServesNearlyEveryReplyOnceEachWasTried)
{
    struct Case {
        double splice, mapping, copy;
        Way faster;
    };
    // A reader 8 MiB ahead still asks at the pace of the way before for a while after a change.
    for (size_t ahead : {size_t(0), size_t(8)})
        for (Case c : {Case{400, 250, 500, Way::Mapping}, Case{250, 400, 500, Way::Splice},
                       Case{300, 1200, 320, Way::Splice}, Case{400, 900, 300, Way::Copy}}) {
            Reader reader;
            reader.ahead = ahead;
            reader.microsecondsPerMiB = {{Way::Splice, c.splice}, {Way::Mapping, c.mapping}, {Way::Copy, c.copy}};
            const std::map<Way, int> warmUp = reader.Serve(kSampling);
            for (Way way : {Way::Splice, Way::Mapping, Way::Copy})
                EXPECT_GT(warmUp.count(way), 0u) << int(way);
            // Besides a run of another way every 128 runs, to notice a change.
            EXPECT_GE(reader.Serve(1000)[c.faster], 1000 - kRunRequests)
                << c.splice << " " << c.mapping << " " << c.copy << " ahead " << ahead;
        }
}

TEST(ReadReplyRoute, AWaySlowedByTheMachineForAFewRunsIsStillTheOneChosen)
{
    Reader reader;
    reader.ahead = 8;
    reader.microsecondsPerMiB = {{Way::Splice, 150}, {Way::Mapping, 650}, {Way::Copy, 330}};
    // The first four runs (two of them the splice's) come while the machine is busy elsewhere.
    reader.slowUntil = 4 * kRunRequests;
    reader.slowBy = 2.5;
    reader.Serve(kSampling);
    EXPECT_GE(reader.Serve(1000)[Way::Splice], 1000 - kRunRequests);
    // Later a burst of load slows three runs in a row, all of them the splice's.
    reader.slowFrom = reader.served + 100;
    reader.slowUntil = reader.slowFrom + 3 * kRunRequests;
    reader.slowBy = 3;
    EXPECT_GE(reader.Serve(1000)[Way::Splice], 1000 - kRunRequests);
}

TEST(ReadReplyRoute, AChangeOfPaceIsNoticedAndPausesOfTheReaderAreNoCost)
{
    Reader reader;
    reader.ahead = 8;
    reader.microsecondsPerMiB = {{Way::Splice, 250}, {Way::Mapping, 400}, {Way::Copy, 450}};
    // The reader pauses often: a pause must not be taken for the cost of the way that ran.
    reader.pauseEvery = kRunRequests + 7;
    reader.Serve(2 * kSampling);
    EXPECT_GE(reader.Serve(1000)[Way::Splice], 1000 - kRunRequests);
    reader.microsecondsPerMiB = {{Way::Splice, 500}, {Way::Mapping, 250}, {Way::Copy, 450}};
    reader.Serve(4 * 128 * kRunRequests);
    EXPECT_GE(reader.Serve(1000)[Way::Mapping], 1000 - kRunRequests);
}

TEST(ReadReplyRoute, AWayThisMachineCannotTakeIsNotChosenAgain)
{
    Reader reader;
    reader.microsecondsPerMiB = {{Way::Splice, 100}, {Way::Mapping, 400}, {Way::Copy, 300}};
    reader.route.Unavailable(Way::Splice);
    const std::map<Way, int> sampling = reader.Serve(kSampling);
    const std::map<Way, int> ways = reader.Serve(1000);
    EXPECT_EQ(sampling.count(Way::Splice) + ways.count(Way::Splice), 0u);
    EXPECT_GE(ways.at(Way::Copy), 1000 - kRunRequests);
}
