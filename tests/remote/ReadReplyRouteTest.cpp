// The choice between splicing a read reply and sending it from the image's mapping, made on the
// pace of a simulated reader: each request comes when the reply before it has cost the reader its
// way's time per byte.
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

TEST(ReadReplyRoute, TheFasterWayServesNearlyEveryReplyOnceBothWereTried)
{
    struct Case {
        double splice, mapping;
        Way faster;
    };
    for (Case c : {Case{400, 250, Way::Mapping}, Case{250, 400, Way::Splice}, Case{300, 320, Way::Splice}}) {
        Reader reader;
        reader.microsecondsPerMiB = {{Way::Splice, c.splice}, {Way::Mapping, c.mapping}};
        const std::map<Way, int> warmUp = reader.Serve(60);
        EXPECT_GT(warmUp.at(Way::Splice), 0);
        EXPECT_GT(warmUp.at(Way::Mapping), 0);
        // Besides a run of the other way every 64 runs, to notice a change.
        EXPECT_GE(reader.Serve(1000)[c.faster], 980) << c.splice << " " << c.mapping;
    }
}

TEST(ReadReplyRoute, AChangeOfPaceIsNoticedAndPausesOfTheReaderAreNoCost)
{
    Reader reader;
    reader.microsecondsPerMiB = {{Way::Splice, 250}, {Way::Mapping, 400}};
    // The reader pauses often: a pause must not be taken for the cost of the way that ran.
    reader.pauseEvery = 7;
    reader.Serve(200);
    EXPECT_GE(reader.Serve(1000)[Way::Splice], 980);
    reader.microsecondsPerMiB = {{Way::Splice, 500}, {Way::Mapping, 250}};
    reader.Serve(2000);
    EXPECT_GE(reader.Serve(1000)[Way::Mapping], 980);
}

TEST(ReadReplyRoute, AWayThisMachineCannotTakeIsNotChosenAgain)
{
    Reader reader;
    reader.microsecondsPerMiB = {{Way::Splice, 100}, {Way::Mapping, 400}};
    reader.route.Unavailable(Way::Splice);
    EXPECT_EQ(reader.Serve(500)[Way::Mapping], 500);
}
