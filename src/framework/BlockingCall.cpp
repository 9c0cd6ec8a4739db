#include "framework/BlockingCall.h"

#include "framework/MemoryBlock.h"
#include "framework/QueuedReads.h"
#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "framework/UnitRescue.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <limits>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <csignal>
#include <ctime>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <memory>
#include <mutex>
#include <optional>
#include <new>
#include <span>
#include <pthread.h>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// How a call goes. WorkerScope decides whether the caller makes a call at once or a worker does,
// and is where a call made at once on the main thread is told. The calls that have a way of their
// own outside a scope look at the scope themselves and tell nothing: the writes from a copy
// (WriteUnlessGivenUp, WriteCopy) are made as Write makes them, through WorkerScope; a check
// (Check) is not made at all, the caller reading its own way; a close (CloseOnWorker) is waited
// for a moment at most and then left to its worker.
//
// A call for a worker is a Job of one Kind, which the worker makes (Make) and ends by signalling
// the event loop. A fiber waits for it one way (WaitUntil, through Await for one job and
// AwaitLanes for a run's). Two waits are not a fiber's and do not sleep: a caller whose job ended
// just as it gave the job up spins the moment until the worker has said so (HandOverCall), and a
// close outside a scope polls for its kCloseWait.
//
// A call is given up one way (LeaveToWorker): the job then keeps all its worker still uses until
// the worker is through. A write is given up, in a scope that gives writes up, in two places: a
// single write (WriteFromCopy) and the chunk a run's lane is writing (AwaitLanes). In both, no
// write is issued once the scope's question says so; only one already with the system may land.

namespace {

// A waiting fiber sleeps this long at most before it asks whether to give up; a worker that ends
// its call wakes it at once.
constexpr int kPollMs = 20;
// A worker that has just finished polls this long for the next job before it blocks: the caller's
// next transfer usually follows at once. Kept short: on a busy machine a polling thread takes a
// processor from the threads doing the work.
constexpr auto kWorkerSpin = std::chrono::microseconds(100);
// A waiting fiber yields rather than sleeps for this long after handing over its call (a copy has
// read its next chunk meanwhile, so the write is mostly done by then); the same holds here.
constexpr auto kWaiterSpin = std::chrono::microseconds(100);
// A write waits yielding for half as long again as the scope's last write took, when that was at
// most this long: a chunk written into the page cache takes longer than kWaiterSpin, and waking a
// sleeping fiber through the event loop costs more than the write on a loaded machine. A write
// that waits for the disk takes longer, and its fiber sleeps.
constexpr auto kWriteSpinMost = std::chrono::milliseconds(2);
// A caller that asks how far a check has come waits, once the bytes it asked for are checked, until
// this much more is or the check has not moved on for this long.
constexpr int64_t kCheckLead = int64_t(64) << 20;
constexpr auto kCheckPause = std::chrono::milliseconds(2);
// A close made outside a fiber is waited for this long at most.
constexpr auto kCloseWait = std::chrono::milliseconds(20);
// How often the child that keeps the descriptors of hung calls at the program's end looks whether
// the program has gone.
constexpr long kKeeperPollNs = 50'000'000;
// A worker without work for this long ends.
constexpr auto kIdleEnd = std::chrono::seconds(30);

// One turn of the worker's poll for its next job. It keeps the processor: giving it up
// (sched_yield) puts the worker behind every other runnable thread of its processor for their
// whole time slices, so on a busy machine the next job waited for several of them at every
// hand-off (a copy of 2 GiB among three spinning processes per processor took 26 s instead of 5).
// The poll is short in any case.
void PollPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The system cuts a descriptor's readahead to a quarter at every read error (and its duplicates
// with it): after a few unreadable sectors a disk would be read a page at a time, many times slower,
// for as long as the descriptor is used. The readahead is set back as it was; this asks nothing of
// the medium.
void RestoreReadahead(int fd)
{
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
}

// Moves all bytes, going on after partial transfers and interrupted calls. A read given wouldWait
// takes only what the page cache holds: it stops at the first byte that needs the disk (or where
// the file system cannot tell) and sets *wouldWait.
BlockingCall::Outcome Transfer(int fd, int64_t offset, uint8_t* data, size_t length, bool write, bool sync,
                               bool* wouldWait = nullptr)
{
    BlockingCall::Outcome out;
    while (out.bytes < length) {
        const off_t at = off_t(offset + int64_t(out.bytes));
        iovec piece{data + out.bytes, length - out.bytes};
        const ssize_t n = write       ? ::pwrite(fd, piece.iov_base, piece.iov_len, at)
                          : wouldWait ? ::preadv2(fd, &piece, 1, at, RWF_NOWAIT)
                                      : ::pread(fd, piece.iov_base, piece.iov_len, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && wouldWait && (errno == EAGAIN || errno == EOPNOTSUPP)) {
            *wouldWait = true;
            break;
        }
        if (n < 0) {
            out.error = errno;
            if (!write)
                RestoreReadahead(fd);
            break;
        }
        if (n == 0) {
            if (write)
                out.error = ENOSPC;
            break;
        }
        out.bytes += size_t(n);
    }
    if (write && sync && out.error == 0 && ::fdatasync(fd) != 0)
        out.error = errno;
    return out;
}

// Buffers of reads that bypass the page cache start at this alignment (any sector size up to it).
constexpr size_t kDirectAlignment = 4096;

bool IsDirect(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT) != 0;
}

// An aligned room of size bytes in block.
uint8_t* AlignedRoom(MemoryBlock& block, size_t size)
{
    block = MemoryBlock(size + kDirectAlignment, true, MemoryBlock::Unfilled{});
    const auto start = reinterpret_cast<uintptr_t>(block.Ptr(0, 1));
    return block.Ptr(size_t((kDirectAlignment - start % kDirectAlignment) % kDirectAlignment), size);
}

// Reads length bytes of a descriptor that bypasses the cache into data (aligned) in pieces of
// kDirectPieceBytes from offset on, several at once as the medium answers them: one read in flight
// leaves a fast medium idle most of the time. Each piece is read once and alone, as rescue tools
// read a disk (a failing disk spends its retries on every read that touches a bad sector), so
// every piece is read, also after one that failed; a piece that holds a byte of knownFailing (found
// failing by an earlier read) is not read whole again, and counts as failed. bytes: those before the
// first piece that could not be read whole, in the walk's order (backward: from the end down); the
// offsets of all the pieces that failed go to failing, in order.
BlockingCall::Outcome ReadDirectPieces(int fd, int64_t offset, uint8_t* data, size_t length, bool backward,
                                       std::vector<int64_t>& failing, const std::vector<int64_t>& knownFailing = {})
{
    const auto piece = size_t(BlockingCall::kDirectPieceBytes);
    std::vector<QueuedReads::Read> reads;
    std::vector<QueuedReads::Read> known;
    for (size_t at = 0; at < length; at += piece) {
        const QueuedReads::Read read{offset + int64_t(at), data + at, std::min(piece, length - at), 0};
        const bool failed = std::any_of(knownFailing.begin(), knownFailing.end(), [&read](int64_t byte) {
            return byte >= read.offset && byte - read.offset < int64_t(read.length);
        });
        (failed ? known : reads).push_back(read);
    }
    QueuedReads::OnThisThread(fd).ReadAll(reads);
    for (QueuedReads::Read& read : known) {
        read.error = EIO;
        reads.push_back(read);
    }
    std::sort(reads.begin(), reads.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    BlockingCall::Outcome out{length, 0};
    for (size_t k = 0; k < reads.size(); ++k) {
        const QueuedReads::Read& read = reads[k];
        if (read.error == 0)
            continue;
        failing.push_back(read.offset);
        const size_t before = backward ? size_t(offset + int64_t(length) - read.offset) - read.length
                                       : size_t(read.offset - offset);
        if (out.error == 0 || backward) {
            out.error = read.error;
            out.bytes = before;
        }
    }
    return out;
}

// ReadUnits on the worker (or at once outside a scope). A descriptor that bypasses the cache is
// read into an aligned room of the whole range, several reads at once as the medium answers them.
BlockingCall::Outcome ReadUnitsNow(int fd, int64_t offset, uint8_t* data, size_t length, size_t piece, size_t unit,
                                   std::vector<int64_t>& unreadable, const std::vector<int64_t>& knownFailing)
{
    const bool direct = IsDirect(fd);
    MemoryBlock scratch;
    uint8_t* room = direct ? AlignedRoom(scratch, length) : data;
    QueuedReads* queue = direct ? &QueuedReads::OnThisThread(fd) : nullptr;
    std::vector<QueuedReads::Read> reads;
    const UnitRescue::Reader read = [&](std::vector<UnitRescue::Range>& ranges) {
        if (!queue) {
            for (UnitRescue::Range& r : ranges) {
                const BlockingCall::Outcome one = Transfer(fd, offset + int64_t(r.at), room + r.at, r.n, false, false);
                r.error = one.bytes == r.n ? 0 : one.error != 0 ? one.error : EIO;
            }
            return;
        }
        reads.clear();
        for (const UnitRescue::Range& r : ranges)
            reads.push_back({offset + int64_t(r.at), room + r.at, r.n, 0});
        queue->ReadAll(reads);
        for (size_t k = 0; k < ranges.size(); ++k)
            ranges[k].error = reads[k].error;
    };
    std::vector<size_t> failing;
    for (const int64_t at : knownFailing)
        if (at >= offset && at - offset < int64_t(length))
            failing.push_back(size_t(at - offset));
    const std::vector<UnitRescue::Unreadable> found = UnitRescue::ReadPieces(length, piece, unit, read, failing);
    if (direct)
        std::memcpy(data, room, length);
    BlockingCall::Outcome out;
    for (const UnitRescue::Unreadable& bad : found) {
        std::memset(data + bad.at, 0, std::min(unit, length - bad.at));
        if (out.error == 0) {
            out.error = bad.error;
            out.bytes = bad.at;
        }
        unreadable.push_back(offset + int64_t(bad.at));
    }
    if (out.error == 0)
        out.bytes = length;
    return out;
}

// A pipe of this thread's into which a check reads and which it drains into /dev/null: the pipe
// holds references to the system's cached pages, not copies. Empty between checks: whatever is
// left in it when one ends early goes with the pipe.
constexpr int kCheckPipeBytes = 1 << 20;

class DrainPipe {
public:
    ~DrainPipe() { discard(); }

    // This thread's pipe, or none when no pipe can be made.
    static DrainPipe* Mine()
    {
        thread_local DrainPipe pipe;
        return pipe.open() ? &pipe : nullptr;
    }

    // Reads length bytes of fd at offset through the pipe into /dev/null, as much as the pipe
    // takes at a time; fewer at the end of the file or on an error.
    BlockingCall::Outcome Pass(int fd, int64_t offset, size_t length)
    {
        BlockingCall::Outcome out;
        loff_t at = loff_t(offset);
        while (out.bytes < length) {
            ssize_t n = ::splice(fd, &at, in_, nullptr, std::min(length - out.bytes, capacity_), SPLICE_F_MOVE);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                out.error = n < 0 ? errno : 0;
                if (n < 0)
                    RestoreReadahead(fd);
                break;
            }
            for (ssize_t left = n; left > 0;) {
                const ssize_t m = ::splice(out_, nullptr, Null(), nullptr, size_t(left), SPLICE_F_MOVE);
                if (m < 0 && errno == EINTR)
                    continue;
                if (m <= 0) {
                    out.error = m < 0 ? errno : EIO;
                    discard();
                    return out;
                }
                left -= m;
            }
            out.bytes += size_t(n);
        }
        return out;
    }

private:
    static int Null()
    {
        static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        return fd;
    }

    bool open()
    {
        if (in_ >= 0)
            return true;
        int ends[2];
        if (Null() < 0 || ::pipe2(ends, O_CLOEXEC) != 0)
            return false;
        in_ = ends[1];
        out_ = ends[0];
        const int size = ::fcntl(in_, F_SETPIPE_SZ, kCheckPipeBytes);
        capacity_ = size > 0 ? size_t(size) : size_t(std::max(0, ::fcntl(in_, F_GETPIPE_SZ)));
        if (capacity_ == 0)
            discard();
        return capacity_ > 0;
    }

    void discard()
    {
        if (in_ >= 0)
            ::close(in_);
        if (out_ >= 0)
            ::close(out_);
        in_ = out_ = -1;
    }

    int in_ = -1;
    int out_ = -1;
    size_t capacity_ = 0;
};

std::atomic<uint64_t> checkedBytes{0};

// One call handed to a worker. The worker touches nothing else, and nothing of it after done.
struct Job {
    // What the worker makes of it; the fields below each kind's heading are that kind's own.
    enum class Kind {
        Transfer, // a read or write of length bytes at offset, into or from data
        UnitRead, // a read in pieces, then unit by unit where a piece fails
        Call,     // any other system call (an open, a descriptor's question, a close, a check)
        RunLane,  // one lane of a run of chunks
    };
    explicit Job(Kind k) : kind(k) {}
    const Kind kind;

    Thread* waiter = nullptr;
    int fd = -1;
    bool ownsFd = false;
    int64_t offset = 0;
    uint8_t* data = nullptr;
    size_t length = 0;
    bool write = false;
    bool sync = false;
    BlockingCall::Outcome outcome;
    std::atomic<bool> done{false};
    // UnitRead: the pieces and units, and the units that failed.
    size_t piece = 0;
    size_t unit = 0;
    std::vector<int64_t> knownFailing; // of a read unit by unit or a run's source
    std::vector<int64_t> unreadable;
    // The buffer of an abandoned read, kept until the worker is through with it.
    MemoryBlock keep;
    // A check's bytes found readable so far, and whether that moved since its waiter last looked.
    std::atomic<int64_t> checked{0};
    std::atomic<bool> progressed{false};
    // Call: the call, its result, the errno it left, the bytes it learnt and what the worker does
    // with a result nobody waits for.
    std::function<int()> call;
    int result = 0;
    int callError = 0;
    std::vector<uint8_t> answer;
    std::function<void(int)> whenGivenUp;
    // Who had the last word on the call: the worker that finished it or the caller that gave up.
    enum Phase { Running, Finished, GivenUp };
    std::atomic<int> phase{Running};

    // RunLane: fd and offset are the destination's, data holds one chunk. Runs are made by lanes,
    // each on a worker of its own: lane k of n takes chunks k, k + n, k + 2n...
    int fromFd = -1; // the job's own duplicate, or below 0 when data is written as it is
    bool ownsToFd = false; // fd is the lane's own duplicate too: its write may outlive the caller's descriptor
    int64_t from = 0;
    int64_t runLength = 0;
    std::chrono::steady_clock::time_point runUntil;
    int lane = 0;
    int lanes = 1;
    Job* partner = nullptr;      // the other lane, told to end when this one fails
    bool direct = false;         // fromFd bypasses the cache: data is aligned for it
    std::atomic<int64_t> chunksDone{0}; // this lane's, all before its first failure
    std::atomic<int64_t> writingChunk{-1}; // the chunk the lane writes now, or -1
    // Shared by the lanes of a run from a source read past the cache (none otherwise): the chunk
    // whose read may start next (once the one before it has started); past every chunk once a
    // lane has ended. Held by each lane, which
    // may outlive the other.
    std::shared_ptr<std::atomic<int64_t>> readTurn;
    int64_t failedChunk = -1;    // the chunk whose read or write failed
    BlockingCall::RunOutcome runOutcome; // error and readFailed of failedChunk
    // Whether the worker reads (or is between chunks) or writes: the waiter gives a run up only
    // while no write is under way, by moving it from reading to abandoned.
    std::atomic<int> runPhase{0};
    // The waiter asks the run to end after the chunk in hand.
    std::atomic<bool> stop{false};
};

constexpr int kReading = 0;
constexpr int kWriting = 1;
constexpr int kAbandoned = 2;

// The worker's part of a run: its lane's chunks, each read whole and then written whole. The
// lanes of a source read past the cache (a device) start their reads in order, a chunk's once the
// one before it has started: on a busy machine one lane may wait long for a processor while the
// other runs ahead, and the reads of the one behind would then queue behind a hung read far ahead
// on a device that serves one request at a time (a failing disk retrying a sector, a loop
// device), so that nothing before the hung chunk would be written when the user aborts. At most
// the chunk just before a hung one waits behind it. The two chunks' reads are under way together,
// which a fast medium needs. Those of a source read through the cache (an image file) go each at
// its own pace: the system reads ahead for both, and taking turns would make every chunk wait for
// the other lane's worker to get a processor, which on a busy machine is most of the copy's time.
void RunChunks(Job& job)
{
    struct Ended {
        const std::shared_ptr<std::atomic<int64_t>>& turn;
        ~Ended()
        {
            if (turn) {
                turn->store(std::numeric_limits<int64_t>::max(), std::memory_order_release);
                turn->notify_all();
            }
        }
    } ended{job.readTurn};
    const int64_t chunk = int64_t(job.length);
    for (int64_t i = job.lane; i * chunk < job.runLength; i += job.lanes) {
        const int64_t at = i * chunk;
        const size_t n = size_t(std::min(chunk, job.runLength - at));
        if (job.readTurn) {
            for (int64_t turn = job.readTurn->load(std::memory_order_acquire); turn < i;
                 turn = job.readTurn->load(std::memory_order_acquire))
                job.readTurn->wait(turn, std::memory_order_acquire);
            if (job.stop.load(std::memory_order_acquire))
                return;
            job.readTurn->store(i + 1, std::memory_order_release);
            job.readTurn->notify_all();
        }
        BlockingCall::Outcome read{n, 0};
        std::vector<int64_t> failing;
        if (job.fromFd >= 0 && job.direct)
            read = ReadDirectPieces(job.fromFd, job.from + at, job.data, n, false, failing, job.knownFailing);
        else if (job.fromFd >= 0)
            read = Transfer(job.fromFd, job.from + at, job.data, n, false, false);
        int expected = kReading;
        job.writingChunk.store(i, std::memory_order_release);
        if (!job.runPhase.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
            job.writingChunk.store(-1, std::memory_order_release);
            return; // given up: nothing more is written
        }
        BlockingCall::Outcome written;
        if (read.bytes == n)
            written = Transfer(job.fd, job.offset + at, job.data, n, true, job.sync);
        job.writingChunk.store(-1, std::memory_order_release);
        if (read.bytes < n || written.error != 0) {
            // A short read too (the file ends inside the chunk): the caller's own read of it says what holds.
            job.runOutcome.readFailed = read.bytes < n;
            if (read.bytes < n && failing.empty())
                failing.push_back(job.from + at + int64_t(read.bytes));
            job.runOutcome.failing = std::move(failing);
            job.runOutcome.error = read.bytes < n ? (read.error != 0 ? read.error : EIO) : written.error;
            job.failedChunk = i;
            if (job.partner)
                job.partner->stop.store(true, std::memory_order_release);
            return;
        }
        job.chunksDone.fetch_add(1, std::memory_order_acq_rel);
        if (job.stop.load(std::memory_order_acquire) || std::chrono::steady_clock::now() >= job.runUntil)
            return;
        job.runPhase.store(kReading, std::memory_order_release);
    }
}

// What the lanes did together: the chunks from the run's start on that all were done, and the
// failure of the chunk after them, if that failed.
BlockingCall::RunOutcome Joined(const std::vector<Job*>& lanes)
{
    const int64_t chunk = int64_t(lanes[0]->length);
    int64_t first = (lanes[0]->runLength + chunk - 1) / chunk;
    for (const Job* j : lanes)
        first = std::min(first, j->lane + int64_t(j->lanes) * j->chunksDone);
    BlockingCall::RunOutcome out;
    out.bytes = std::min(first * chunk, lanes[0]->runLength);
    for (const Job* j : lanes)
        if (j->failedChunk == first) {
            out.error = j->runOutcome.error;
            out.readFailed = j->runOutcome.readFailed;
        }
    // Every lane's failed pieces: those of a chunk read ahead of the failed one are not read whole
    // again when the caller goes on there.
    for (const Job* j : lanes)
        if (j->failedChunk >= 0 && j->runOutcome.readFailed)
            out.failing.insert(out.failing.end(), j->runOutcome.failing.begin(), j->runOutcome.failing.end());
    std::sort(out.failing.begin(), out.failing.end());
    return out;
}

// The event loop hears of finished calls through this descriptor; it is never closed.
int finishedFd = -1;

void Signal()
{
    const uint64_t one = 1;
    while (::write(finishedFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// On the worker.
void RunCall(Job& job)
{
    errno = 0;
    job.result = job.call();
    job.callError = job.result < 0 ? errno : 0;
    int running = Job::Running;
    if (!job.phase.compare_exchange_strong(running, Job::Finished) && job.whenGivenUp)
        job.whenGivenUp(job.result);
}

// On the worker: the job's call, whatever its kind.
void Make(Job& job)
{
    switch (job.kind) {
    case Job::Kind::Transfer:
        job.outcome = Transfer(job.fd, job.offset, job.data, job.length, job.write, job.sync);
        break;
    case Job::Kind::UnitRead:
        job.outcome = ReadUnitsNow(job.fd, job.offset, job.data, job.length, job.piece, job.unit, job.unreadable,
                                   job.knownFailing);
        break;
    case Job::Kind::Call:
        RunCall(job);
        break;
    case Job::Kind::RunLane:
        RunChunks(job);
        break;
    }
}

class Workers {
public:
    void Submit(Job* job)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++submitted_;
        queue_.push_back(job);
        const int waiting = int(queue_.size());
        queued_.store(waiting, std::memory_order_release);
        // A worker still polling the queue after its last job takes this one without being woken:
        // waking a sleeping one as well would only have the two contend for the job, the one that
        // slept often taking it late.
        if (polling_.load(std::memory_order_acquire) >= waiting)
            return;
        // Each idle worker takes one queued job; a job beyond them gets a worker of its own, so a
        // hung call never holds up another.
        if (idle_ >= waiting)
            wake_.notify_one();
        else
            std::thread([this] { Loop(); }).detach();
    }

    uint64_t Submitted()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return submitted_;
    }

    uint64_t UnderWay()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return submitted_ - finished_;
    }

    // A child made by fork() holds only the thread that forked: the pool's workers are not in it,
    // though their count and their waits on the wake-up are. Its pool starts empty, so that a call
    // made in the child gets a worker of its own rather than waiting for one that isn't there. The
    // lock is held across the fork, so the child never copies it held by a thread it lacks.
    void BeforeFork() { mutex_.lock(); }
    void AfterForkInParent() { mutex_.unlock(); }
    void AfterForkInChild()
    {
        idle_ = 0;
        polling_.store(0, std::memory_order_relaxed);
        queue_.clear();
        queued_.store(0, std::memory_order_release);
        finished_ = submitted_; // the parent's calls under way never end here
        // The parent's idle workers still count as waiters of this one; waking it would wait for them.
        new (&wake_) std::condition_variable;
        mutex_.unlock();
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++idle_;
        // Counted as polling from the moment it is idle until it stops polling; it looks at the
        // queue under the lock before it sleeps, so a job that Submit left to it is never missed.
        polling_.fetch_add(1, std::memory_order_acq_rel);
        for (;;) {
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + kWorkerSpin;
            while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                PollPause();
            polling_.fetch_sub(1, std::memory_order_acq_rel);
            lock.lock();
            const bool got = wake_.wait_for(lock, kIdleEnd, [this] { return !queue_.empty(); });
            --idle_;
            if (!got)
                return;
            Job* job = queue_.front();
            queue_.pop_front();
            queued_.store(int(queue_.size()), std::memory_order_release);
            lock.unlock();
            Make(*job);
            if (job->ownsFd)
                ::close(job->kind == Job::Kind::RunLane ? job->fromFd : job->fd);
            if (job->ownsToFd)
                ::close(job->fd);
            // Idle again before the caller hears of the end: its next transfer, which usually
            // follows at once, finds this worker rather than a thread of its own.
            lock.lock();
            ++idle_;
            ++finished_;
            polling_.fetch_add(1, std::memory_order_acq_rel);
            lock.unlock();
            job->done.store(true, std::memory_order_release);
            Signal();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> queue_;
    std::atomic<int> queued_{0}; // queue_.size(), for polling without the lock
    std::atomic<int> polling_{0}; // idle workers polling queued_ rather than asleep on wake_
    int idle_ = 0;
    uint64_t submitted_ = 0; // under mutex_
    uint64_t finished_ = 0;  // under mutex_: the jobs whose calls have returned
};

// Never destroyed: detached workers may still wait on it while the program exits.
Workers& Pool()
{
    static Workers* pool = [] {
        auto* workers = new Workers;
        pthread_atfork([] { Pool().BeforeFork(); }, [] { Pool().AfterForkInParent(); },
                       [] { Pool().AfterForkInChild(); });
        return workers;
    }();
    return *pool;
}

// Abandoned calls whose workers may still be in them; freed once done (program thread only).
// Never destroyed: a worker may still be in a hung call while the program exits.
std::vector<std::unique_ptr<Job>>& Abandoned()
{
    static auto* jobs = new std::vector<std::unique_ptr<Job>>;
    return *jobs;
}

void ReapAbandoned()
{
    auto& jobs = Abandoned();
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [](const auto& j) { return j->done.load(std::memory_order_acquire); }),
               jobs.end());
}

// The jobs whose fibers wait for them (program thread only).
std::vector<Job*>& Waiting()
{
    static std::vector<Job*> jobs;
    return jobs;
}

// Wakes the fibers whose calls have ended.
void WakeFinished()
{
    uint64_t count = 0;
    while (::read(finishedFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    for (Job* job : Waiting())
        if (job->done.load(std::memory_order_acquire) || job->progressed.exchange(false, std::memory_order_acq_rel))
            job->waiter->Wake();
}

// Calls go to workers only where an event loop can hear of their end.
bool CanHandOff()
{
    static QPointer<QSocketNotifier> notifier; // goes with the application object
    if (notifier)
        return true;
    if (!QCoreApplication::instance())
        return false;
    if (finishedFd < 0)
        finishedFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (finishedFd < 0)
        return false;
    notifier = new QSocketNotifier(finishedFd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { WakeFinished(); });
    return true;
}

std::vector<BlockingCall::Scope*>& Scopes()
{
    static std::vector<BlockingCall::Scope*> scopes;
    return scopes;
}

// The one way the program thread waits for its workers. The fiber, its jobs noted as waited for
// (their workers' signals wake it), waits until settled() holds: it yields while spin() holds (a
// call about to end is heard of sooner that way than through the event loop), else it sleeps. A
// caller that may give up passes its question: once that says so, or the fiber is asked to end,
// leave() tells the workers what they may still do and answers whether the wait ends there. A
// caller without a question waits to the end: a write must not land after its caller was told
// it ended. True when settled() ended the wait, false when leave() did.
template <typename Settled, typename Leave, typename Spin>
bool WaitUntil(std::span<Job* const> jobs, Settled settled, const std::function<bool()>* question, Leave leave,
               Spin spin)
{
    auto& waiting = Waiting();
    for (Job* job : jobs) {
        job->waiter = Thread::Current();
        waiting.push_back(job);
    }
    bool endRequested = false;
    bool left = false;
    while (!settled()) {
        if (question && (endRequested || (*question && (*question)())) && leave()) {
            left = true;
            break;
        }
        try {
            if (spin()) {
                // The processor goes to the worker first when the machine has none to spare (the
                // worker is often woken onto this one). Unlike the worker's poll, this wait is
                // for a thread that is about to run, and it ends in a sleep after the spin.
                std::this_thread::yield();
                Thread::YieldNow();
            } else {
                Thread::Sleep(kPollMs);
            }
        } catch (const ThreadEndException&) {
            // The fiber's next yield after this call raises it again.
            endRequested = true;
        }
    }
    for (Job* job : jobs)
        waiting.erase(std::remove(waiting.begin(), waiting.end(), job), waiting.end());
    return !left;
}

// Waits until the job is done; false when the caller gave it up first (only with a question).
bool Await(Job& job, const std::function<bool()>* question, std::chrono::steady_clock::duration spin = kWaiterSpin)
{
    // A transfer from the page cache ends within a fraction of a millisecond: yielding (the main
    // context runs the other fibers and comes straight back) hears of it sooner than a sleep that
    // waits for the event loop to pass the worker's signal on.
    const auto spinUntil = std::chrono::steady_clock::now() + spin;
    Job* const jobs[] = {&job};
    WaitUntil(jobs, [&job] { return job.done.load(std::memory_order_acquire); }, question, [] { return true; },
              [spinUntil] { return std::chrono::steady_clock::now() < spinUntil; });
    return job.done.load(std::memory_order_acquire);
}

// The one way a call is given up: its caller goes on without it, and the job, with all its worker
// still uses (its buffer, its own descriptor), stays with the abandoned ones until the worker is
// through with it.
void LeaveToWorker(std::unique_ptr<Job> job)
{
    Abandoned().push_back(std::move(job));
}

// A duplicate of fd for a worker's call, which the worker closes (below 0, with errno, when none can
// be made): a call given up never touches a number the program reused meanwhile.
int OwnDuplicate(int fd)
{
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// A transfer at offset on a duplicate of fd of its own (none, with errno, when fd cannot be duplicated).
std::unique_ptr<Job> JobOnOwnDescriptor(Job::Kind kind, int fd, int64_t offset)
{
    const int own = OwnDuplicate(fd);
    if (own < 0)
        return nullptr;
    auto job = std::make_unique<Job>(kind);
    job->fd = own;
    job->ownsFd = true;
    job->offset = offset;
    return job;
}

// Hands the call to a worker and waits as a read does: its result, or -1 with ECANCELED when the
// caller gave it up first (the job then stays with the abandoned ones).
int HandOverCall(std::unique_ptr<Job> job, const std::function<bool()>* abandon, void* answer = nullptr)
{
    Pool().Submit(job.get());
    int running = Job::Running;
    if (!Await(*job, abandon) && job->phase.compare_exchange_strong(running, Job::GivenUp)) {
        LeaveToWorker(std::move(job));
        errno = ECANCELED;
        return -1;
    }
    // Ended, perhaps just as the caller gave up: the worker is about to say so.
    while (!job->done.load(std::memory_order_acquire))
        std::this_thread::yield();
    if (answer)
        std::memcpy(answer, job->answer.data(), job->answer.size());
    errno = job->callError;
    return job->result;
}

// Hands the read to a worker and waits for it; false when the caller gave it up first. The worker
// then goes on reading into the old buffer: the job keeps it (and stays with the abandoned ones),
// the caller's destination is a new one.
bool HandOverRead(std::unique_ptr<Job>& job, const std::function<bool()>* abandon, MemoryBlock& destination)
{
    Pool().Submit(job.get());
    if (Await(*job, abandon))
        return true;
    const size_t size = destination.Size();
    job->keep = std::move(destination);
    destination = MemoryBlock(size, job->keep.LittleEndian());
    LeaveToWorker(std::move(job));
    return false;
}

// Hands over a call that writes what it learns into answerSize bytes of its own: they are copied
// to answer only when the call has ended in time, as a call given up must not write into its
// caller's memory.
int HandOverAnswering(std::function<int(void*)> call, const std::function<bool()>* abandon, void* answer,
                      size_t answerSize)
{
    auto job = std::make_unique<Job>(Job::Kind::Call);
    job->answer.resize(answerSize);
    Job* self = job.get();
    job->call = [call = std::move(call), self] { return call(self->answer.empty() ? nullptr : self->answer.data()); };
    return HandOverCall(std::move(job), abandon, answerSize > 0 ? answer : nullptr);
}

int OpenNow(const char* path, int flags, unsigned mode)
{
    int fd;
    do {
        fd = ::open(path, flags, mode_t(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Waits until every lane of the run is done; false when the caller gave it up first, which it
// does for a lane only while its worker is not writing (a lane that is writing is asked to end
// after that chunk, and waited for unless writes are given up too: its write is then left to it).
// A run lasts a good many milliseconds: the fiber sleeps at once, and the workers' signals wake it.
bool AwaitLanes(const std::vector<Job*>& lanes, const std::function<bool()>& question, bool writesToo)
{
    bool abandoned = false;
    const auto settled = [&lanes] {
        return std::all_of(lanes.begin(), lanes.end(), [](const Job* j) {
            return j->done.load(std::memory_order_acquire) || j->runPhase.load(std::memory_order_acquire) == kAbandoned;
        });
    };
    const auto leave = [&] {
        for (Job* j : lanes) {
            j->stop.store(true, std::memory_order_release);
            int expected = kReading;
            if (!j->done.load(std::memory_order_acquire) &&
                (j->runPhase.compare_exchange_strong(expected, kAbandoned, std::memory_order_acq_rel) || writesToo))
                abandoned = true;
        }
        return (abandoned && writesToo) || settled();
    };
    WaitUntil(lanes, settled, &question, leave, [] { return false; });
    return !abandoned;
}

} // namespace

uint64_t BlockingCall::HandOffs()
{
    return Pool().Submitted();
}

uint64_t BlockingCall::HandOffsUnderWay()
{
    return Pool().UnderWay();
}

BlockingCall::Scope::Scope(std::function<bool()> abandon, Writes writes)
    : owner_(Thread::Current())
    , abandon_(std::move(abandon))
    , writes_(writes)
{
    Scopes().push_back(this);
}

BlockingCall::Scope::~Scope()
{
    auto& scopes = Scopes();
    scopes.erase(std::remove(scopes.begin(), scopes.end(), this), scopes.end());
}

BlockingCall::Scope* BlockingCall::WorkerScope(const char* call)
{
    ReapAbandoned();
    Scope* scope = CurrentScope();
    if (scope && CanHandOff())
        return scope;
    Seams::MainThreadWaits(call);
    return nullptr;
}

BlockingCall::Scope* BlockingCall::CurrentScope()
{
    const void* self = Thread::Current();
    if (!self)
        return nullptr;
    const auto& scopes = Scopes();
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it)
        if ((*it)->owner_ == self)
            return *it;
    return nullptr;
}

BlockingCall::Outcome BlockingCall::Read(int fd, int64_t offset, MemoryBlock& destination, size_t destinationOffset,
                                         size_t length)
{
    uint8_t* data = destination.Ptr(destinationOffset, length);
    Scope* scope = WorkerScope("BlockingCall::Read");
    if (!scope)
        return Transfer(fd, offset, data, length, false, false);
    // Bytes in the page cache cannot hang: they are read here, and only the rest, which needs the
    // disk, goes to a worker. A read of a cached image then costs what a plain pread costs. A
    // descriptor that bypasses the cache has nothing there: its read would wait for the disk here,
    // so it goes to the worker whole.
    bool wouldWait = IsDirect(fd);
    const Outcome cached = wouldWait ? Outcome{} : Transfer(fd, offset, data, length, false, false, &wouldWait);
    if (!wouldWait)
        return cached;
    // The rest needs the medium, whatever the non-waiting try answered (EAGAIN, or EOPNOTSUPP where
    // the file system cannot tell): a worker reads it or nobody does. Read here, it would wait on
    // the main thread.
    auto job = JobOnOwnDescriptor(Job::Kind::Transfer, fd, offset + int64_t(cached.bytes));
    if (!job)
        return {cached.bytes, errno};
    job->data = data + cached.bytes;
    job->length = length - cached.bytes;
    if (!HandOverRead(job, &scope->abandon_, destination))
        return {0, ECANCELED};
    job->outcome.bytes += cached.bytes;
    return job->outcome;
}

BlockingCall::Outcome BlockingCall::ReadUnits(int fd, int64_t offset, MemoryBlock& destination, size_t destinationOffset,
                                              size_t length, size_t piece, size_t unit, std::vector<int64_t>& unreadable,
                                              const std::vector<int64_t>& knownFailing)
{
    uint8_t* data = destination.Ptr(destinationOffset, length);
    piece = std::max<size_t>(piece, 1);
    unit = std::max<size_t>(std::min(unit, piece), 1);
    Scope* scope = WorkerScope("BlockingCall::ReadUnits");
    if (!scope)
        return ReadUnitsNow(fd, offset, data, length, piece, unit, unreadable, knownFailing);
    auto job = JobOnOwnDescriptor(Job::Kind::UnitRead, fd, offset);
    if (!job)
        return {0, errno};
    job->data = data;
    job->length = length;
    job->piece = piece;
    job->unit = unit;
    job->knownFailing = knownFailing;
    if (!HandOverRead(job, &scope->abandon_, destination))
        return {0, ECANCELED};
    unreadable.insert(unreadable.end(), job->unreadable.begin(), job->unreadable.end());
    return job->outcome;
}

BlockingCall::Outcome BlockingCall::Write(int fd, int64_t offset, const uint8_t* source, size_t length, bool sync)
{
    Scope* scope = WorkerScope("BlockingCall::Write");
    if (!scope)
        return Transfer(fd, offset, const_cast<uint8_t*>(source), length, true, sync);
    // The caller's bytes stay where they are: the write is waited for whatever happens meanwhile.
    Job job(Job::Kind::Transfer);
    job.fd = fd;
    job.offset = offset;
    job.data = const_cast<uint8_t*>(source);
    job.length = length;
    job.write = true;
    job.sync = sync;
    const auto handedOver = std::chrono::steady_clock::now();
    Pool().Submit(&job);
    // The scope's work runs while the worker writes; whatever it raises waits for the write.
    const std::exception_ptr raised = WorkWhileWriting(*scope);
    const std::chrono::steady_clock::duration last = scope->lastWrite_;
    Await(job, nullptr, last > kWriteSpinMost ? kWaiterSpin : std::max(std::chrono::steady_clock::duration(kWaiterSpin), last * 3 / 2));
    scope->lastWrite_ = std::chrono::steady_clock::now() - handedOver;
    if (raised)
        std::rethrow_exception(raised);
    return job.outcome;
}

std::exception_ptr BlockingCall::WorkWhileWriting(Scope& scope)
{
    if (!scope.whileWriting_)
        return nullptr;
    std::function<void()> work = std::move(scope.whileWriting_);
    scope.whileWriting_ = nullptr;
    try {
        work();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

BlockingCall::Outcome BlockingCall::WriteUnlessGivenUp(int fd, int64_t offset, const uint8_t* source, size_t length,
                                                       bool sync)
{
    Scope* scope = CurrentScope();
    if (!scope || scope->writes_ != Scope::Writes::GivenUp || !CanHandOff())
        return Write(fd, offset, source, length, sync);
    return WriteFromCopy(*scope, fd, offset, source, length, sync);
}

BlockingCall::Outcome BlockingCall::WriteCopy(int fd, int64_t offset, const uint8_t* source, size_t length, bool sync)
{
    Scope* scope = CurrentScope();
    if (!scope || !CanHandOff())
        return Write(fd, offset, source, length, sync);
    return WriteFromCopy(*scope, fd, offset, source, length, sync);
}

BlockingCall::Outcome BlockingCall::WriteFromCopy(Scope& scope, int fd, int64_t offset, const uint8_t* source,
                                                  size_t length, bool sync)
{
    ReapAbandoned();
    // Nothing is issued once the caller has been told to stop: only a write already with the
    // system may land after Abort.
    if (scope.abandon_ && scope.abandon_())
        return {0, ECANCELED};
    auto job = JobOnOwnDescriptor(Job::Kind::Transfer, fd, offset);
    if (!job)
        return {0, errno};
    job->keep = MemoryBlock(source, length);
    job->data = job->keep.Ptr(0, length);
    job->length = length;
    job->write = true;
    job->sync = sync;
    Pool().Submit(job.get());
    const std::exception_ptr raised = WorkWhileWriting(scope);
    const bool ended = Await(*job, &scope.abandon_);
    if (!ended)
        LeaveToWorker(std::move(job));
    if (raised)
        std::rethrow_exception(raised);
    return ended ? job->outcome : Outcome{0, ECANCELED};
}

namespace {

// How many workers read a tested check's pieces side by side: enough to read faster than one
// thread copies (a read from the page cache is the copy into the program), not the whole machine.
int TestLanes()
{
    static const int lanes = int(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
    return lanes;
}

// The pieces of a check in its order: from its start up, or backward from its end down (the
// lowest piece then the short one).
struct PieceOrder {
    int64_t offset = 0;
    int64_t length = 0;
    int64_t piece = 0;
    bool backward = false;

    int64_t Count() const { return (length + piece - 1) / piece; }
    // Piece number p's offset and length.
    std::pair<int64_t, int64_t> Piece(int64_t p) const
    {
        const int64_t left = length - p * piece;
        return {backward ? offset + std::max<int64_t>(0, left - piece) : offset + p * piece, std::min(piece, left)};
    }
    // The bytes of the first count pieces.
    int64_t Bytes(int64_t count) const { return std::min(length, count * piece); }
};

// What the workers of a tested check share. The leading worker reads the pieces into the system's
// cache one after the other without taking their bytes (as an untested check does), so that the
// medium is asked for them in order, as by one reader. Each piece it has read is cut into parts,
// one a lane; each lane reads its part of every piece again from the cache and tests it, the
// lanes side by side and each as soon as the leader is through with the piece. Once every lane
// is through with a piece, the check has come past it. The descriptor is closed when the last
// of them lets go.
struct TestedPieces {
    ~TestedPieces()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Wakes every worker waiting for a change.
    void Changed()
    {
        events.fetch_add(1, std::memory_order_acq_rel);
        events.notify_all();
    }
    // Waits until ready() holds or the check is to stop (false then).
    template <typename Ready>
    bool WaitFor(Ready ready)
    {
        for (;;) {
            const int seen = events.load(std::memory_order_acquire);
            if (stop.load(std::memory_order_acquire))
                return false;
            if (ready())
                return true;
            events.wait(seen, std::memory_order_acquire);
        }
    }
    // Piece p could not be read (errno error): no piece from it on counts.
    void Failed(int64_t p, int error)
    {
        {
            std::lock_guard<std::mutex> lock(failureLock);
            if (p < failedPiece.load(std::memory_order_acquire)) {
                failure = error != 0 ? error : EIO;
                failedPiece.store(p, std::memory_order_release);
            }
        }
        Changed();
    }
    bool FailedBy(int64_t p) const { return failedPiece.load(std::memory_order_acquire) <= p; }

    // Lane lane's part of piece p read into buffer and its units tested; false when it could not
    // be read whole.
    bool ReadPart(int lane, int64_t p, std::vector<uint8_t>& buffer)
    {
        const auto [at, n] = order.Piece(p);
        const int64_t units = n / unit;
        const int64_t from = at + units * lane / lanes * unit;
        const int64_t to = at + units * (lane + 1) / lanes * unit;
        if (to <= from)
            return true;
        buffer.resize(size_t(to - from));
        // The leader has just read the pages into the cache; pages the system took back since
        // are read from the medium.
        const BlockingCall::Outcome read = Transfer(fd, from, buffer.data(), buffer.size(), false, false);
        if (read.bytes < buffer.size()) {
            Failed(p, read.error);
            return false;
        }
        for (int64_t u = 0; u < to - from; u += unit)
            answers[size_t((from + u - order.offset) / unit % int64_t(answers.size()))] =
                test(buffer.data() + u, size_t(unit)) ? 1 : 0;
        return true;
    }

    // Lane lane is through with piece p: the pieces that every lane is through with count.
    void PartDone(int lane, int64_t p)
    {
        laneDone[size_t(lane)].store(p + 1, std::memory_order_release);
        int64_t all = p + 1;
        for (int k = 0; k < lanes; ++k)
            all = std::min(all, laneDone[size_t(k)].load(std::memory_order_acquire));
        const int64_t bytes = order.Bytes(all);
        int64_t told = leader->checked.load(std::memory_order_acquire);
        while (bytes > told)
            if (leader->checked.compare_exchange_weak(told, bytes, std::memory_order_acq_rel)) {
                leader->progressed.store(true, std::memory_order_release);
                Signal();
                break;
            }
    }

    int fd = -1;
    PieceOrder order;
    int64_t unit = 0;
    int lanes = 1;
    BlockingCall::UnitTest test = nullptr;
    int64_t ringBytes = 0;
    std::vector<uint8_t> answers; // a ring of ringBytes / unit, one byte a unit
    Job* leader = nullptr;        // whose checked says how far the check has come
    std::atomic<int> events{0};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> read{0};  // pieces read into the cache by the leader
    std::atomic<int64_t> taken{0}; // bytes, in the check's order, whose answers the caller has taken
    std::unique_ptr<std::atomic<int64_t>[]> laneDone; // pieces each lane is through with
    std::atomic<int> lanesRunning{0}; // the leader ends after them, so its job outlives them
    std::mutex failureLock;
    std::atomic<int64_t> failedPiece{INT64_MAX};
    int failure = 0; // the errno of failedPiece, under failureLock
};

} // namespace

class BlockingCall::Checking {
public:
    ~Checking()
    {
        if (pieces) {
            pieces->stop.store(true, std::memory_order_release);
            pieces->Changed();
        }
        abandon(std::move(job));
        for (auto& helper : lanes)
            abandon(std::move(helper));
    }
    std::unique_ptr<Job> job;
    std::vector<std::unique_ptr<Job>> lanes; // the lanes of a tested check
    std::shared_ptr<TestedPieces> pieces;    // a tested check's
    int64_t counted = 0; // of job->checked, added to checkedBytes

private:
    static void abandon(std::unique_ptr<Job> j)
    {
        if (!j)
            return;
        j->stop.store(true, std::memory_order_release);
        if (!j->done.load(std::memory_order_acquire))
            LeaveToWorker(std::move(j));
    }
};

namespace {

// The leading worker of a tested check: every piece read into the cache in turn.
void ReadTestedPieces(Job& self, TestedPieces& shared)
{
    const PieceOrder& order = shared.order;
    DrainPipe* pipe = DrainPipe::Mine();
    for (int64_t p = 0; p < order.Count(); ++p) {
        const std::pair<int64_t, int64_t> piece = order.Piece(p);
        const int64_t at = piece.first;
        const int64_t n = piece.second;
        // The answers not yet taken stay where they are.
        if (!shared.WaitFor([&] {
                return shared.FailedBy(p) ||
                       order.Bytes(p) + n - shared.taken.load(std::memory_order_acquire) <= shared.ringBytes;
            }) ||
            shared.FailedBy(p))
            break;
        const BlockingCall::Outcome one = pipe ? pipe->Pass(shared.fd, at, size_t(n)) : BlockingCall::Outcome{0, EMFILE};
        if (int64_t(one.bytes) < n) {
            shared.Failed(p, one.error);
            break;
        }
        shared.read.store(p + 1, std::memory_order_release);
        shared.Changed();
    }
    // The leader ends after the lanes, which end when there is no piece left for them.
    for (;;) {
        const int seen = shared.events.load(std::memory_order_acquire);
        if (shared.lanesRunning.load(std::memory_order_acquire) == 0)
            break;
        shared.events.wait(seen, std::memory_order_acquire);
    }
    std::lock_guard<std::mutex> lock(shared.failureLock);
    self.outcome.error = shared.failure;
}

// A lane: its part of every piece, as soon as the leader has read it.
void TestPieceParts(TestedPieces& shared, int lane)
{
    std::vector<uint8_t> buffer;
    for (int64_t p = 0; p < shared.order.Count(); ++p) {
        if (!shared.WaitFor([&] { return shared.FailedBy(p) || shared.read.load(std::memory_order_acquire) > p; }) ||
            shared.FailedBy(p) || !shared.ReadPart(lane, p, buffer))
            break;
        shared.PartDone(lane, p);
    }
    shared.lanesRunning.fetch_sub(1, std::memory_order_acq_rel);
    shared.Changed();
}

} // namespace

std::shared_ptr<BlockingCall::Checking> BlockingCall::Check(int fd, int64_t offset, int64_t length, int64_t piece,
                                                            bool backward, UnitTest test, int64_t unitBytes)
{
    ReapAbandoned();
    if (!CurrentScope() || !CanHandOff() || length <= 0 || piece <= 0 ||
        (test && (unitBytes <= 0 || piece % unitBytes != 0 || length % unitBytes != 0)))
        return nullptr;
    const int own = OwnDuplicate(fd);
    if (own < 0)
        return nullptr;
    auto checking = std::make_shared<Checking>();
    checking->job = std::make_unique<Job>(Job::Kind::Call);
    Job* self = checking->job.get();
    const PieceOrder order{offset, length, piece, backward};
    if (test) {
        auto shared = std::make_shared<TestedPieces>();
        shared->fd = own;
        shared->order = order;
        shared->unit = unitBytes;
        shared->lanes = TestLanes();
        shared->test = test;
        // Room for what the caller waits for ahead of the piece it asks (kCheckLead) twice over.
        shared->ringBytes = std::min(length, 2 * kCheckLead + piece);
        shared->answers.resize(size_t(shared->ringBytes / unitBytes));
        shared->leader = self;
        shared->laneDone = std::make_unique<std::atomic<int64_t>[]>(size_t(shared->lanes));
        shared->lanesRunning.store(shared->lanes);
        checking->pieces = shared;
        self->call = [self, shared] {
            ReadTestedPieces(*self, *shared);
            return 0;
        };
        for (int lane = 0; lane < shared->lanes; ++lane) {
            auto helper = std::make_unique<Job>(Job::Kind::Call);
            helper->call = [shared, lane] {
                TestPieceParts(*shared, lane);
                return 0;
            };
            Pool().Submit(helper.get());
            checking->lanes.push_back(std::move(helper));
        }
        Pool().Submit(self);
        return checking;
    }
    // A descriptor that bypasses the cache cannot be spliced: its pieces are read into a buffer of
    // the worker's, aligned as such reads need, and go nowhere from there.
    const bool direct = IsDirect(own);
    self->call = [self, own, order, direct] {
        DrainPipe* pipe = direct ? nullptr : DrainPipe::Mine();
        MemoryBlock scratch;
        uint8_t* aligned = direct ? AlignedRoom(scratch, size_t(order.piece)) : nullptr;
        for (int64_t p = 0; p < order.Count() && !self->stop.load(std::memory_order_acquire); ++p) {
            const auto [at, n] = order.Piece(p);
            std::vector<int64_t> failing;
            const Outcome one = direct ? ReadDirectPieces(own, at, aligned, size_t(n), order.backward, failing)
                                : pipe ? pipe->Pass(own, at, size_t(n))
                                       : Outcome{0, EMFILE};
            // Past the cache, what was found readable ends with the first piece of the read that
            // failed; the caller reads every failed piece unit by unit, none of them whole again.
            self->checked.store(order.Bytes(p) + int64_t(std::min<size_t>(one.bytes, size_t(n))), std::memory_order_release);
            self->progressed.store(true, std::memory_order_release);
            if (int64_t(one.bytes) < n) {
                self->unreadable = std::move(failing);
                self->outcome.error = one.error != 0 ? one.error : EIO;
                break;
            }
            Signal();
        }
        ::close(own);
        return 0;
    };
    Pool().Submit(self);
    return checking;
}

void BlockingCall::Tested(Checking& checking, int64_t firstUnit, int64_t count, uint8_t* answers)
{
    TestedPieces* shared = checking.pieces.get();
    if (!shared || count <= 0)
        return;
    const auto ring = int64_t(shared->answers.size());
    for (int64_t i = 0; i < count; ++i)
        answers[i] = shared->answers[size_t((firstUnit + i) % ring)];
    const PieceOrder& order = shared->order;
    const int64_t taken = order.backward ? order.length - firstUnit * shared->unit : (firstUnit + count) * shared->unit;
    if (taken > shared->taken.load(std::memory_order_acquire)) {
        shared->taken.store(taken, std::memory_order_release);
        shared->Changed();
    }
}

BlockingCall::Outcome BlockingCall::Checked(Checking& checking, int64_t bytes)
{
    Job& job = *checking.job;
    const Scope* scope = CurrentScope();
    int64_t seen = -1;
    auto moved = std::chrono::steady_clock::now();
    // While the check moves on, the caller yields; once it waits for the medium, it sleeps and
    // the worker's signal wakes it.
    Job* const jobs[] = {&job};
    const bool waited = WaitUntil(
        jobs,
        [&] {
            if (job.done.load(std::memory_order_acquire))
                return true;
            const int64_t checked = job.checked.load(std::memory_order_acquire);
            const auto now = std::chrono::steady_clock::now();
            if (checked != seen) {
                seen = checked;
                moved = now;
            }
            return checked >= bytes && (checked >= bytes + kCheckLead || now - moved > kCheckPause);
        },
        scope ? &scope->abandon_ : nullptr, [] { return true; },
        [&moved] { return std::chrono::steady_clock::now() - moved < kWaiterSpin; });
    const bool done = job.done.load(std::memory_order_acquire);
    Outcome out{size_t(job.checked.load(std::memory_order_acquire)), done ? job.outcome.error : 0};
    checkedBytes.fetch_add(uint64_t(int64_t(out.bytes) - checking.counted), std::memory_order_relaxed);
    checking.counted = int64_t(out.bytes);
    if (!waited && int64_t(out.bytes) < bytes)
        out.error = ECANCELED;
    else if (done && out.error == 0 && int64_t(out.bytes) < bytes)
        out.error = EIO;
    return out;
}

std::vector<int64_t> BlockingCall::FailingPieces(const Checking& checking)
{
    const Job& job = *checking.job;
    return job.done.load(std::memory_order_acquire) ? job.unreadable : std::vector<int64_t>();
}

uint64_t BlockingCall::CheckedBytes()
{
    return checkedBytes.load(std::memory_order_relaxed);
}

int BlockingCall::Open(const char* path, int flags, unsigned mode)
{
    Scope* scope = WorkerScope("BlockingCall::Open");
    if (!scope)
        return OpenNow(path, flags, mode);
    auto job = std::make_unique<Job>(Job::Kind::Call);
    job->call = [where = std::string(path), flags, mode] { return OpenNow(where.c_str(), flags, mode); };
    job->whenGivenUp = [where = std::string(path), made = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)](int fd) {
        if (fd < 0)
            return;
        ::close(fd);
        if (made)
            ::unlink(where.c_str());
    };
    return HandOverCall(std::move(job), &scope->abandon_);
}

int BlockingCall::OnDescriptor(int fd, const std::function<int(int, void*)>& call, void* answer, size_t answerSize)
{
    Scope* scope = WorkerScope("BlockingCall::OnDescriptor");
    if (!scope)
        return call(fd, answer);
    // Never made here instead: it would wait on the main thread for as long as the medium hangs.
    const int own = OwnDuplicate(fd);
    if (own < 0)
        return -1;
    const auto onOwn = [own, call](void* learnt) {
        const int result = call(own, learnt);
        const int error = errno;
        ::close(own);
        errno = error;
        return result;
    };
    return HandOverAnswering(onOwn, &scope->abandon_, answer, answerSize);
}

BlockingCall::Outcome BlockingCall::SpliceToPipe(int fd, int64_t offset, const int pipeEnds[2], size_t length)
{
    const auto transfer = [offset, length](int from, int into) {
        Outcome out;
        loff_t at = offset;
        while (out.bytes < length) {
            const ssize_t n = ::splice(from, &at, into, nullptr, length - out.bytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                out.error = errno;
            if (n <= 0)
                break;
            out.bytes += size_t(n);
        }
        return out;
    };
    Scope* scope = WorkerScope("BlockingCall::SpliceToPipe");
    if (!scope)
        return transfer(fd, pipeEnds[1]);
    // The worker's own ends of the pipe, closed with its call whether it ran or not; the read end
    // keeps the pipe from raising SIGPIPE at a worker whose caller has gone.
    struct Ends {
        int ends[2] = {-1, -1};
        ~Ends()
        {
            for (int end : ends)
                if (end >= 0)
                    ::close(end);
        }
    };
    auto own = std::make_shared<Ends>();
    for (int i = 0; i < 2; ++i)
        if ((own->ends[i] = OwnDuplicate(pipeEnds[i])) < 0)
            return {0, errno};
    Outcome answer;
    const int result = OnDescriptor(
        fd,
        [own, transfer](int from, void* learnt) {
            *static_cast<Outcome*>(learnt) = transfer(from, own->ends[1]);
            return 0;
        },
        &answer, sizeof answer);
    if (result != 0)
        return {0, errno ? errno : ECANCELED};
    return answer;
}

int BlockingCall::OnPath(const std::string& path, const std::function<int(const char*, void*)>& call, void* answer,
                         size_t answerSize)
{
    Scope* scope = WorkerScope("BlockingCall::OnPath");
    if (!scope)
        return call(path.c_str(), answer);
    return HandOverAnswering([path, call](void* learnt) { return call(path.c_str(), learnt); }, &scope->abandon_,
                             answer, answerSize);
}

int BlockingCall::Stat(const std::string& path, struct stat& answer)
{
    return OnPath(path, [](const char* p, void* st) { return ::stat(p, static_cast<struct stat*>(st)); }, &answer,
                  sizeof answer);
}

int BlockingCall::Fstat(int fd, struct stat& answer)
{
    return OnDescriptor(fd, [](int descriptor, void* st) { return ::fstat(descriptor, static_cast<struct stat*>(st)); },
                        &answer, sizeof answer);
}

int BlockingCall::Ioctl(int fd, unsigned long request, void* answer, size_t answerSize)
{
    return OnDescriptor(fd, [request](int descriptor, void* learnt) { return ::ioctl(descriptor, request, learnt); },
                        answer, answerSize);
}

int BlockingCall::Unlink(const std::string& path)
{
    return OnPath(path, [](const char* p, void*) { return ::unlink(p); });
}

bool BlockingCall::GivenUp()
{
    const Scope* scope = CurrentScope();
    return scope && scope->abandon_ && scope->abandon_();
}

std::function<bool()> BlockingCall::Question()
{
    const Scope* scope = CurrentScope();
    return scope ? scope->abandon_ : std::function<bool()>();
}

void BlockingCall::Close(int fd)
{
    if (fd >= 0)
        CloseOnWorker([fd] { return ::close(fd); });
}

int BlockingCall::FlushAndClose(int fd)
{
    if (fd < 0)
        return 0;
    return CloseOnWorker([fd] {
        const int flushed = ::fsync(fd);
        const int error = errno;
        ::close(fd);
        errno = error;
        return flushed;
    });
}

int BlockingCall::CloseOnWorker(std::function<int()> close)
{
    ReapAbandoned();
    auto job = std::make_unique<Job>(Job::Kind::Call);
    job->call = std::move(close);
    Scope* scope = CurrentScope();
    if (scope && CanHandOff())
        return HandOverCall(std::move(job), &scope->abandon_);
    // Without a fiber to wait on, the caller waits a moment, which is all a close of a healthy
    // medium takes; a close still under way then ends on its own. It polls without sleeping
    // first: a worker closes a file in microseconds, and a sleep lasts a time slice at least.
    Pool().Submit(job.get());
    const auto handedOver = std::chrono::steady_clock::now();
    const auto until = handedOver + kCloseWait;
    for (auto now = handedOver; !job->done.load(std::memory_order_acquire) && now < until;
         now = std::chrono::steady_clock::now()) {
        if (now - handedOver < kWaiterSpin)
            PollPause();
        else
            std::this_thread::sleep_for(kWaiterSpin);
    }
    if (!job->done.load(std::memory_order_acquire)) {
        LeaveToWorker(std::move(job));
        errno = ECANCELED;
        return -1;
    }
    errno = job->callError;
    return job->result;
}

bool BlockingCall::WriteAwaited()
{
    const std::vector<Job*>& waiting = Waiting();
    return std::any_of(waiting.begin(), waiting.end(), [](const Job* job) {
        return (job->write || job->kind == Job::Kind::RunLane) && !job->done.load(std::memory_order_acquire);
    });
}

bool BlockingCall::LeaveHungCallsBehind()
{
    ReapAbandoned();
    bool hung = !Abandoned().empty();
    for (const Job* job : Waiting())
        hung = hung || !job->done.load(std::memory_order_acquire);
    if (!hung)
        return false;
    // The child shares the descriptor table, so the program's end closes none of them; it makes
    // system calls only (it is a copy of a program with threads). It ends once the program has
    // gone, with its last thread: it is then no longer the program's child.
    const pid_t program = ::getpid();
    const long child = ::syscall(SYS_clone, CLONE_FILES | SIGCHLD, nullptr, nullptr, nullptr, 0);
    if (child != 0)
        return true;
    const timespec pause{0, kKeeperPollNs};
    while (::getppid() == program)
        ::nanosleep(&pause, nullptr);
    ::_exit(0);
}

BlockingCall::RunOutcome BlockingCall::Run(int fromFd, int64_t from, int toFd, int64_t to, int64_t length,
                                           MemoryBlock& buffer, bool sync, std::chrono::steady_clock::duration slice,
                                           const std::vector<int64_t>& knownFailing)
{
    const size_t size = buffer.Size();
    const auto lane = [&](int k, int n) {
        auto job = std::make_unique<Job>(Job::Kind::RunLane);
        job->fd = toFd;
        job->offset = to;
        job->from = from;
        job->runLength = length;
        job->length = size;
        job->sync = sync;
        job->runUntil = std::chrono::steady_clock::now() + slice;
        job->lane = k;
        job->lanes = n;
        job->knownFailing = knownFailing;
        return job;
    };
    // A source read past the cache is read into an aligned room of the lane's own.
    const bool direct = fromFd >= 0 && size > 0 && IsDirect(fromFd);
    const auto room = [&](Job& job) {
        job.direct = true;
        job.data = AlignedRoom(job.keep, size);
    };
    Scope* scope = WorkerScope("BlockingCall::Run");
    if (!scope || size == 0) {
        auto job = lane(0, 1);
        job->fromFd = fromFd;
        job->data = buffer.Ptr(0, size);
        if (direct)
            room(*job);
        RunChunks(*job);
        return Joined({job.get()});
    }
    if (scope->writes_ == Scope::Writes::GivenUp && scope->abandon_ && scope->abandon_())
        return {0, ECANCELED, true, 0, {}};
    // A copy goes in two lanes: one reads while the other writes, and on a busy machine each gets
    // its own share of a processor; neither waits for the other. The second lane reads into a
    // buffer of its own. Writes alone (an erase) gain nothing: writers of one file take turns.
    const int count = fromFd >= 0 && length > int64_t(size) ? 2 : 1;
    std::vector<std::unique_ptr<Job>> jobs;
    // A run that cannot start leaves none of its duplicates open.
    const auto closeOwn = [&jobs] {
        for (auto& j : jobs) {
            if (j->fromFd >= 0)
                ::close(j->fromFd);
            if (j->ownsToFd)
                ::close(j->fd);
        }
    };
    // A lane's own duplicate of fd; below 0 (errno kept) when none can be made, the run's others closed.
    const auto ownDuplicate = [&closeOwn](int fd) {
        const int own = OwnDuplicate(fd);
        if (own < 0) {
            const int error = errno;
            closeOwn();
            errno = error;
        }
        return own;
    };
    for (int k = 0; k < count; ++k) {
        jobs.push_back(lane(k, count));
        Job& job = *jobs.back();
        if (direct) {
            room(job);
        } else if (k > 0) {
            job.keep = MemoryBlock(size, buffer.LittleEndian());
            job.data = job.keep.Ptr(0, size);
        } else {
            job.data = buffer.Ptr(0, size);
        }
        // A write given up may outlive the caller's descriptor, as a read may the source's.
        if (scope->writes_ == Scope::Writes::GivenUp) {
            const int own = ownDuplicate(toFd);
            if (own < 0)
                return {0, errno, false, 0, {}};
            job.fd = own;
            job.ownsToFd = true;
        }
        // The source may be closed once the run is given up, while the worker still reads it.
        if (fromFd >= 0) {
            job.fromFd = ownDuplicate(fromFd);
            if (job.fromFd < 0)
                return {0, errno, true, 0, {}};
            job.ownsFd = true;
        }
    }
    if (count == 2) {
        jobs[0]->partner = jobs[1].get();
        jobs[1]->partner = jobs[0].get();
        if (direct)
            jobs[0]->readTurn = jobs[1]->readTurn = std::make_shared<std::atomic<int64_t>>(0);
    }
    std::vector<Job*> lanes;
    for (auto& j : jobs) {
        lanes.push_back(j.get());
        Pool().Submit(j.get());
    }
    const bool writesToo = scope->writes_ == Scope::Writes::GivenUp;
    const bool waited = AwaitLanes(lanes, scope->abandon_, writesToo);
    RunOutcome out = Joined(lanes);
    if (waited)
        return out;
    // The chunks whose writes were left to their workers.
    int64_t underWayEnd = out.bytes;
    for (const auto& j : jobs) {
        const int64_t chunk = j->writingChunk.load(std::memory_order_acquire);
        if (chunk >= 0 && !j->done.load(std::memory_order_acquire))
            underWayEnd = std::max(underWayEnd, std::min((chunk + 1) * int64_t(size), length));
    }
    // A lane still in its read keeps its buffer until the worker is through; the caller's is
    // replaced by fresh bytes where the first lane holds it.
    if (!jobs[0]->direct && !jobs[0]->done.load(std::memory_order_acquire)) {
        jobs[0]->keep = std::move(buffer);
        buffer = MemoryBlock(size, jobs[0]->keep.LittleEndian());
    }
    for (auto& j : jobs)
        if (!j->done.load(std::memory_order_acquire))
            LeaveToWorker(std::move(j));
    return {out.bytes, ECANCELED, true, underWayEnd - out.bytes, {}};
}
