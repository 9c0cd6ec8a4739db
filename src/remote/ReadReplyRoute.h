#pragma once
// How the bytes of a read reply leave this machine, chosen by measuring. Spliced from the image's
// cached pages they are not copied here at all, but the receiver then copies them out of
// page-cache pages; sent from a mapping of the same pages they are copied once here, into the
// socket's own buffers, which the receiver copies out of faster. Which way is faster depends on
// the machine and on the path to the peer (over loopback one copy here can beat none), so the
// host measures it on the requests themselves: a reader asks for its next piece once it has the
// last one (or one ahead of it), so the time from one read request to a later one, per byte asked
// for between them, is what the replies cost the reader. The ways take turns in runs of kRun
// requests until each has kSamples runs; then the one with the lower median is used, and the
// other is run again every kRecheckEvery runs, so that a change of load or of peer shows.

#include <array>
#include <cstddef>
#include <cstdint>

class ReadReplyRoute {
public:
    enum class Way { Splice, Mapping };

    // A read request of length bytes arrives at now (microseconds): the way to send its reply.
    Way Choose(int64_t now, int64_t length);
    // The reply could not go the chosen way (its bytes were not all cached, the system gave no
    // pipe): it went by a plain read, and its run tells nothing about either way.
    void WentOtherwise() { runValid = false; }
    // The way cannot be taken on this machine at all (the system gives no pipe large enough): the
    // other is used from now on.
    void Unavailable(Way way) { (way == Way::Splice ? spliceUnavailable : mappingUnavailable) = true; runCount = kRun; }

    // A run's first gap is left out: it is the reply before the run's (a reader one ahead is still
    // receiving it). An even number of gaps after it covers a reader one ahead as a reader that
    // is not.
    static constexpr int kRun = 5;
    static constexpr int kSamples = 3;
    static constexpr int kRecheckEvery = 64;
    // A gap longer than this between two requests is the reader pausing, not a reply's cost.
    static constexpr int64_t kLongestGapMicroseconds = 250000;

private:
    struct Samples {
        std::array<double, kSamples> perByte{};
        int count = 0; // taken so far; the last kSamples are kept
        void Add(double v) { perByte[size_t(count++ % kSamples)] = v; }
        double Median() const; // of the three kept, once there are three
    };
    Samples& of(Way way) { return way == Way::Splice ? splice : mapping; }
    Way nextRun();

    Samples splice, mapping;
    Way runWay = Way::Mapping;
    int runCount = kRun; // requests of the run so far; a full run starts the next
    bool runValid = false;
    int64_t runMark = 0;  // arrival of the run's second request
    int64_t runBytes = 0; // bytes asked for from the second request on
    int64_t lastAt = 0;
    int runsSinceRecheck = 0;
    bool spliceUnavailable = false;
    bool mappingUnavailable = false;
};
