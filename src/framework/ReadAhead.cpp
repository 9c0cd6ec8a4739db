#include "framework/ReadAhead.h"

#include "framework/Seams.h"

#include <algorithm>

#include <sched.h>
#include <sys/uio.h>

namespace {

// Workers that copy side by side, each with two pieces it may be ahead of the caller. Three keep
// ahead of a caller that writes each piece out (a restore); a fourth only took processors from
// that caller and its writer, and on four processors slowed the restore by a third. The caller
// keeps a processor of its own.
constexpr size_t kMostWorkers = 3;
static_assert(kMostWorkers * 2 <= ReadAhead::kMostPiecesAhead);

// How many workers a pass starts: one fewer than the processors this program may use, at most
// kMostWorkers.
size_t WorkerCount()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int processors = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
    return size_t(std::clamp(processors - 1, 1, int(kMostWorkers)));
}

// Turns a caller waiting for a piece looks again before it sleeps.
constexpr int kSpins = 200;

} // namespace

ReadAhead::ReadAhead(int fd, int64_t start, int64_t end, size_t pieceBytes, size_t overlap, Digest digest)
    : fd_(fd)
    , start_(start)
    , end_(std::max(start, end))
    , pieceBytes_(std::max<size_t>(pieceBytes, 1))
    , overlap_(overlap)
    , pieces_((end_ - start_ + int64_t(pieceBytes_) - 1) / int64_t(pieceBytes_))
    , digest_(std::move(digest))
{
    workerCount_ = size_t(std::clamp<int64_t>(pieces_, 1, int64_t(WorkerCount())));
    slots_.resize(workerCount_ * 2);
    // Not cleared: each piece's read fills what is handed over of it.
    for (Slot& slot : slots_)
        slot.bytes = MemoryBlock(pieceBytes_ + overlap_, true, MemoryBlock::Unfilled{});
    for (size_t w = 0; w < workerCount_; ++w)
        workers_.emplace_back([this] { work(); });
}

ReadAhead::~ReadAhead()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        ending_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

void ReadAhead::work()
{
    const int64_t slots = int64_t(slots_.size());
    for (;;) {
        int64_t piece = 0;
        {
            // The next piece no one has taken, once its slot's last piece has been handed out and
            // given back, and no longer read into it.
            std::unique_lock<std::mutex> hold(lock_);
            const auto slotOf = [&](int64_t p) -> Slot& { return slots_[size_t(p % slots)]; };
            changed_.wait(hold, [&] {
                return ending_ || nextFree_ >= pieces_ ||
                       (nextFree_ < current_ + slots && !slotOf(nextFree_).filling);
            });
            if (ending_ || nextFree_ >= pieces_)
                return;
            piece = nextFree_++;
            slotOf(piece).filling = true;
        }
        read(piece);
    }
}

void ReadAhead::read(int64_t piece)
{
    Slot& slot = slots_[size_t(piece % int64_t(slots_.size()))];
    const int64_t at = start_ + piece * int64_t(pieceBytes_);
    const size_t want = size_t(std::min<int64_t>(int64_t(pieceBytes_ + overlap_), end_ - at));
    size_t done = 0;
    while (done < want) {
        const size_t held = Seams::CachedBytes(at + int64_t(done), want - done);
        if (held == 0)
            break; // not cached: the caller reads it its way
        iovec into{slot.bytes.Data() + done, std::min(held, want - done)};
        const ssize_t n = ::preadv2(fd_, &into, 1, at + int64_t(done), RWF_NOWAIT);
        if (n <= 0)
            break; // not cached (EAGAIN), an error or the file's end: the caller reads it its way
        done += size_t(n);
    }
    if (digest_)
        digest_(piece, at, std::span<const uint8_t>(slot.bytes.Data(), done));
    {
        std::lock_guard<std::mutex> hold(lock_);
        slot.piece = piece;
        slot.read = done;
        slot.filling = false;
    }
    changed_.notify_all();
}

std::span<const uint8_t> ReadAhead::PieceAt(int64_t offset, int64_t& pieceStart)
{
    if (offset < start_ || offset >= end_)
        return {};
    const int64_t piece = (offset - start_) / int64_t(pieceBytes_);
    pieceStart = start_ + piece * int64_t(pieceBytes_);
    std::unique_lock<std::mutex> hold(lock_);
    if (piece < current_)
        return {};
    if (piece > current_) {
        current_ = piece;
        // The pieces before it that no one has taken yet are not read at all.
        nextFree_ = std::max(nextFree_, piece);
        changed_.notify_all();
    }
    Slot& slot = slots_[size_t(piece % int64_t(slots_.size()))];
    // Whether the caller reads the piece itself: no worker has taken it (on a busy machine they
    // wait for a processor), and no piece that the caller went past is still being read into
    // its slot.
    const auto own = [&] { return slot.piece != piece && nextFree_ == piece && !slot.filling; };
    // A worker's copy out of the cache, which never waits for the medium: it is due within a
    // fraction of a millisecond, sooner than a sleeping thread is woken on a virtual machine.
    for (int turn = 0; slot.piece != piece && !own() && turn < kSpins; ++turn) {
        hold.unlock();
        std::this_thread::yield();
        hold.lock();
    }
    changed_.wait(hold, [&] { return slot.piece == piece || own(); });
    if (own()) {
        ++nextFree_;
        slot.filling = true;
        hold.unlock();
        read(piece);
        hold.lock();
    }
    return {slot.bytes.Data(), slot.read};
}
