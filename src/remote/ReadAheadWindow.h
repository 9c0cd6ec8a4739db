#pragma once
// How many bytes a sequential reader of a peer's disk keeps asked for beyond the piece it reads.
// A reader that keeps W bytes on their way reads at most W per round trip: 8 MiB across 10 ms is
// some 800 MB/s, a third of a 10 Gbit/s link. So the window follows the link: kGain times the
// most the reader received in a round trip over its last kRateStretches stretches of at least a
// round trip each. While the window is what holds the reads back it grows by that each round trip
// (as TCP's own window grows at the start of a transfer), also when a reply's way takes up to
// kGain times the shortest round trip (a busy peer, a busy link); once the link, the peer or the
// reader holds them back it settles at kGain times what they carry per round trip, and a link that
// slows lets it shrink after kRateStretches stretches. Never less than kLeastBytes (a short or slow
// link loses nothing to it) nor more than kMostBytes: what a reader slower than the link may find
// waiting for it in memory, replies received and not yet read.
//
// A stretch lasts kLeastStretchMicroseconds at least: replies that waited for a reader that
// paused are taken at once, and over a stretch of a short round trip alone (a few hundred
// microseconds over loopback) they would seem a link many times faster than it is.
//
// The round trip is the shortest seen from a read request sent to its reply received: the first
// read of a run waits behind no other, while the replies of reads ahead may have come long before
// the reader took them, and a round trip that grew with them would grow the window without end.
// Times are microseconds on one clock.

#include <array>
#include <cstddef>
#include <cstdint>

class ReadAheadWindow {
public:
    static constexpr int64_t kLeastBytes = int64_t(8) << 20;
    static constexpr int64_t kMostBytes = int64_t(64) << 20;
    static constexpr int kGain = 4;
    static constexpr size_t kRateStretches = 8;
    static constexpr int64_t kLeastStretchMicroseconds = 10000;

    // A read request sent at sent was answered at answered.
    void Answered(int64_t sent, int64_t answered);
    // Reads no longer run on: the next run's rate is measured from now.
    void RunStarted(int64_t now);
    // The reader took bytes of a run at now.
    void Took(int64_t now, int64_t bytes);

    // The bytes to keep asked for beyond the piece being read.
    int64_t Bytes() const { return bytes; }
    // The shortest round trip seen; 0 before any.
    int64_t RoundTrip() const { return roundTrip; }

private:
    int64_t bytes = kLeastBytes;
    int64_t roundTrip = 0;
    int64_t stretchStart = 0; // of the stretch of the run being measured
    int64_t stretchBytes = 0; // taken in it
    std::array<double, kRateStretches> rates{}; // bytes per microsecond of the last stretches
    size_t stretches = 0;
};
