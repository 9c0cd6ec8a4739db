// The choice between splicing a read reply, sending it from the image's mapping and copying it
// first, made on the pace of a simulated reader: each request comes when the reply before it has
// cost the reader its way's time per byte.
#include "remote/ReadReplyRoute.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using Way = ReadReplyRoute::Way;

struct Reader {
    ReadReplyRoute route;
    int64_t now = 1000000;
    std::map<Way, double> microsecondsPerMiB;
    int64_t pauseEvery = 0; // a pause of a second after every so many requests (0: none)
    int64_t served = 0;

    // Serves count requests of 1 MiB; how many went each way.
    std::map<Way, int> Serve(int count)
    {
        std::map<Way, int> ways;
        for (int i = 0; i < count; ++i) {
            const Way way = route.Choose(now, 1 << 20);
            ++ways[way];
            now += int64_t(microsecondsPerMiB[way]);
            if (pauseEvery && ++served % pauseEvery == 0)
                now += 1000000;
        }
        return ways;
    }
};

} // namespace

TEST(ReadReplyRoute, TheFastestWayServesNearlyEveryReplyOnceEachWasTried)
{
    struct Case {
        double splice, mapping, copy;
        Way faster;
    };
    for (Case c : {Case{400, 250, 500, Way::Mapping}, Case{250, 400, 500, Way::Splice}, Case{300, 1200, 320, Way::Splice},
                   Case{400, 900, 300, Way::Copy}}) {
        Reader reader;
        reader.microsecondsPerMiB = {{Way::Splice, c.splice}, {Way::Mapping, c.mapping}, {Way::Copy, c.copy}};
        const std::map<Way, int> warmUp = reader.Serve(80);
        for (Way way : {Way::Splice, Way::Mapping, Way::Copy})
            EXPECT_GT(warmUp.count(way), 0u) << int(way);
        // Besides a run of another way every 128 runs, to notice a change.
        EXPECT_GE(reader.Serve(1000)[c.faster], 990) << c.splice << " " << c.mapping << " " << c.copy;
    }
}

TEST(ReadReplyRoute, AChangeOfPaceIsNoticedAndPausesOfTheReaderAreNoCost)
{
    Reader reader;
    reader.microsecondsPerMiB = {{Way::Splice, 250}, {Way::Mapping, 400}, {Way::Copy, 450}};
    // The reader pauses often: a pause must not be taken for the cost of the way that ran.
    reader.pauseEvery = 7;
    reader.Serve(200);
    EXPECT_GE(reader.Serve(1000)[Way::Splice], 980);
    reader.microsecondsPerMiB = {{Way::Splice, 500}, {Way::Mapping, 250}, {Way::Copy, 450}};
    reader.Serve(4000);
    EXPECT_GE(reader.Serve(1000)[Way::Mapping], 980);
}

TEST(ReadReplyRoute, AWayThisMachineCannotTakeIsNotChosenAgain)
{
    Reader reader;
    reader.microsecondsPerMiB = {{Way::Splice, 100}, {Way::Mapping, 400}, {Way::Copy, 300}};
    reader.route.Unavailable(Way::Splice);
    const std::map<Way, int> ways = reader.Serve(1000);
    EXPECT_EQ(ways.count(Way::Splice), 0u);
    EXPECT_GE(ways.at(Way::Copy), 950);
}
