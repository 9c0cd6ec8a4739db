// The window of reads ahead on simulated links: a reader of 1 MiB pieces that keeps the window's
// bytes asked for ahead, a link that answers each request a round trip after it went (on a busy
// path, up to some times that) and carries its replies one after another at its rate, and a reader
// that takes each reply no faster than its own rate, measuring the window as RemoteDisk does (a
// reply's round trip ends when the reader takes it).
#include "remote/ReadAheadWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

constexpr int64_t kPiece = int64_t(1) << 20;

struct Link {
    int64_t roundTrip;    // microseconds
    double bytesPerMicro; // the link's rate (bytes per microsecond: MB/s)
    double readerRate;    // how fast the reader takes replies, the same way
    double busy = 0;      // a request's round trip is up to 1 + busy times roundTrip, spread evenly
    int pauseEvery = 0;   // the reader pauses for 5 ms before every so many pieces (0: never)
};

struct Outcome {
    double rate = 0;         // of the whole read, MB/s
    int64_t lastWindow = 0;  // at its end
    int64_t mostWindow = 0;  // at any time
};

// Reads pieces sequential pieces across the link, the first one alone (a run starts with it).
Outcome Read(const Link& link, int pieces, ReadAheadWindow& window)
{
    Outcome out;
    const double perPiece = double(kPiece) / link.bytesPerMicro;
    std::vector<double> sent(size_t(pieces), -1);
    double lineFree = 0, taken = 0;
    int next = 1; // the next piece not asked for yet
    sent[0] = 0;
    window.RunStarted(0);
    for (int i = 0; i < pieces; ++i) {
        const double way = double(link.roundTrip) * (1 + link.busy * double((i * 37) % 100) / 100);
        const double arrived = std::max(sent[size_t(i)] + way, lineFree) + perPiece;
        lineFree = arrived;
        const double pause = link.pauseEvery && i % link.pauseEvery == 0 ? 5000 : 0;
        taken = std::max(arrived, taken + pause + double(kPiece) / link.readerRate);
        window.Answered(int64_t(sent[size_t(i)]), int64_t(taken));
        window.Took(int64_t(taken), kPiece);
        // The next ones are asked for as the reader takes this one (RemoteDisk::readReply).
        for (; next < pieces && int64_t(next - i - 1) * kPiece < window.Bytes(); ++next)
            sent[size_t(next)] = taken;
        out.mostWindow = std::max(out.mostWindow, window.Bytes());
    }
    out.rate = double(pieces) * double(kPiece) / taken;
    out.lastWindow = window.Bytes();
    return out;
}

TEST(ReadAheadWindowTest, TheWindowFollowsTheLinkWithinItsBounds)
{
    struct Case {
        const char* name;
        Link link;
        double leastShareOfRate; // of the slower of link and reader
        int64_t leastWindow, mostWindow;
    };
    const int64_t least = ReadAheadWindow::kLeastBytes, most = ReadAheadWindow::kMostBytes;
    const Case cases[] = {
        {"loopback: no more than the least", {100, 3000, 1e9}, 0.95, least, least},
        {"loopback, a reader that pauses now and then: not grown by the replies that waited", {100, 3000, 1e9, 0, 16},
         0, least, least},
        {"1 ms at 1.5 GB/s: little more than the least", {1000, 1500, 1e9}, 0.95, least, 16 << 20},
        {"10 ms at 1.5 GB/s: grown past twice what a round trip carries", {10000, 1500, 1e9}, 0.9, 32 << 20, most},
        {"10 ms at 1.5 GB/s, a reply's way taking up to 3.5 times that: grown all the same",
         {10000, 1500, 1e9, 2.5}, 0.9, 32 << 20, most},
        {"10 ms at 10 GB/s: held at the bound", {10000, 10000, 1e9}, 0, most, most},
        {"10 ms, a reader slower than the link: not grown by the replies waiting for it", {10000, 1500, 150}, 0.95,
         least, least},
    };
    for (const Case& c : cases) {
        ReadAheadWindow window;
        const Outcome out = Read(c.link, 2000, window);
        const double ceiling = std::min(c.link.bytesPerMicro, c.link.readerRate);
        EXPECT_GE(out.rate, c.leastShareOfRate * ceiling) << c.name << ": window " << out.lastWindow;
        EXPECT_GE(out.lastWindow, c.leastWindow) << c.name;
        EXPECT_LE(out.mostWindow, c.mostWindow) << c.name;
    }
}

TEST(ReadAheadWindowTest, AWindowGrownForALinkIsKeptForTheNextRunAndFollowsASlowerLink)
{
    ReadAheadWindow window;
    Read({10000, 1500, 1e9}, 2000, window);
    const int64_t grown = window.Bytes();
    ASSERT_GT(grown, ReadAheadWindow::kLeastBytes);
    // The next run starts with what the link needed.
    const Outcome again = Read({10000, 1500, 1e9}, 300, window);
    EXPECT_GE(again.rate, 0.8 * 1500);
    // The same reader behind a link a tenth as fast: twice what that one carries per round trip.
    Read({10000, 150, 1e9}, 300, window);
    EXPECT_EQ(window.Bytes(), ReadAheadWindow::kLeastBytes);
}

} // namespace
