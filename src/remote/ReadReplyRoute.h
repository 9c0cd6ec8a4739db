#pragma once
// How the bytes of a read reply leave this machine, chosen by measuring. There are three ways for
// bytes the system's cache holds: spliced from the cached pages they are not copied here at all,
// but the receiver then copies them out of page-cache pages; sent from the image's mapping they are
// copied once, by the system reading this process's view of those pages; read into a buffer of
// this process and sent from there they are copied twice, each copy through the system's own view
// of the memory. Which is fastest depends on the machine (on one, a copy out of a mapping costs
// more than the two copies; on another, it beats the splice) and on the path to the peer, so the
// host measures it on the requests themselves: a reader asks for its next pieces as it receives
// the last ones, so the time from one read request to a later one, per byte asked for between
// them, is what the replies cost the reader. A reader that asks ahead paces its requests by the
// replies it is receiving, sent up to its distance ahead before: a way's run is timed only once
// that many bytes have gone its way. The ways take turns in runs until each has kSamples runs;
// then the one whose fastest of its last kKept runs is the fastest is used (the load of the
// machine only ever slows a run, most of all the first ones of a connection, and a burst of it
// slows a few runs in a row), and every kRecheckEvery runs another is run again, so that a change
// of load or of peer shows: the way in use is timed afresh on every run, and one found faster on
// its run again takes over at once.

#include <array>
#include <cstddef>
#include <cstdint>

class ReadReplyRoute {
public:
    enum class Way { Splice, Mapping, Copy };
    static constexpr size_t kWays = 3;

    // A read request of length bytes arrives at now (microseconds): the way to send its reply.
    Way Choose(int64_t now, int64_t length);
    // The reply could not go the chosen way (its bytes were not all cached, the system gave no
    // pipe): it went by a plain read, and its run tells nothing about any way.
    void WentOtherwise() { runValid = false; }
    // The way cannot be taken on this machine at all (the system gives no pipe large enough): the
    // others are used from now on.
    void Unavailable(Way way);

    // A run's first kSettleBytes are not timed: the requests for them still come at the pace of
    // the replies sent before the run (this program's reader asks up to 8 MiB ahead, and receives
    // the reply before those meanwhile). Then the requests for kTimedBytes are timed, up to the
    // request after them.
    static constexpr int64_t kSettleBytes = int64_t(12) << 20;
    static constexpr int64_t kTimedBytes = int64_t(16) << 20;
    static constexpr int kSamples = 3;
    static constexpr int kKept = 8;
    static constexpr int kRecheckEvery = 128;
    // A gap longer than this between two requests is the reader pausing, not a reply's cost: the
    // run starts over, its way kept, since the reader then asks ahead afresh.
    static constexpr int64_t kLongestGapMicroseconds = 250000;

private:
    struct Samples {
        std::array<double, kKept> perByte{};
        int count = 0; // taken so far; the last kKept are kept
        bool unavailable = false;
        void Add(double v) { perByte[size_t(count++ % kKept)] = v; }
        double Least() const; // of those kept, once there are any
    };
    Samples& of(Way way) { return ways[size_t(way)]; }
    Way nextRun();

    void startRun(Way way);

    std::array<Samples, kWays> ways;
    Way runWay = Way::Copy;
    bool runValid = false;
    int64_t settledBytes = 0; // asked for in the run before its timing started
    int64_t runMark = 0;      // arrival of the run's first timed request
    int64_t runBytes = kTimedBytes; // asked for from that request on; all of them ends the run
    int64_t lastAt = 0;
    int runsSinceRecheck = 0;
    size_t lastRechecked = 0;
};
