#include "framework/QueuedReads.h"

#include "framework/Seams.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<int> mostAtOnce{0};

} // namespace

QueuedReads::QueuedReads(int fd)
    : QueuedReads(fd, 0)
{
}

int QueuedReads::TakeMostAtOnce()
{
    return mostAtOnce.exchange(0, std::memory_order_relaxed);
}

QueuedReads::~QueuedReads()
{
    if (context_ != 0)
        ::syscall(SYS_io_destroy, aio_context_t(context_));
}

QueuedReads& QueuedReads::OnThisThread(int fd)
{
    thread_local std::unique_ptr<QueuedReads> reads;
    if (!reads || reads->fd_ != fd) {
        const unsigned long context = reads ? reads->context_ : 0;
        if (reads)
            reads->context_ = 0;
        reads.reset(new QueuedReads(fd, context));
    }
    return *reads;
}

QueuedReads::QueuedReads(int fd, unsigned long context)
    : fd_(fd), context_(context)
{
    if (context_ == 0) {
        aio_context_t made = 0;
        if (::syscall(SYS_io_setup, kMostAtOnce, &made) == 0)
            context_ = made;
    }
}

void QueuedReads::ReadAll(std::vector<Read>& reads)
{
    // In the order of their offsets, so that a read can only touch the one chosen before it.
    std::vector<size_t> pending(reads.size());
    for (size_t k = 0; k < reads.size(); ++k)
        pending[k] = k;
    std::sort(pending.begin(), pending.end(), [&](size_t a, size_t b) { return reads[a].offset < reads[b].offset; });
    std::vector<size_t> chosen;
    std::vector<size_t> later;
    while (!pending.empty()) {
        // The system joins neighbouring reads under way into one, which fails whole for one bad
        // sector in either: no read of a round touches another of it.
        chosen.clear();
        later.clear();
        for (const size_t k : pending) {
            const bool touches = !chosen.empty() && reads[k].offset <= reads[chosen.back()].offset +
                                                                           int64_t(reads[chosen.back()].length);
            if (chosen.size() < size_t(depth_) && !touches)
                chosen.push_back(k);
            else
                later.push_back(k);
        }
        pending.swap(later);
        const int64_t start = Seams::Microseconds();
        if (context_ == 0 || !round(reads, chosen)) {
            for (const size_t k : chosen)
                readInTurn(fd_, reads[k]);
        }
        const bool quick = Seams::Microseconds() - start <= kQuickAnswerMicroseconds;
        depth_ = quick ? std::min(depth_ * 2, kMostAtOnce) : 1;
    }
}

bool QueuedReads::round(std::vector<Read>& reads, const std::vector<size_t>& chosen)
{
    const size_t count = chosen.size();
    iocb blocks[kMostAtOnce];
    iocb* pointers[kMostAtOnce];
    for (size_t k = 0; k < count; ++k) {
        Read& read = reads[chosen[k]];
        std::memset(&blocks[k], 0, sizeof blocks[k]);
        blocks[k].aio_fildes = uint32_t(fd_);
        blocks[k].aio_lio_opcode = IOCB_CMD_PREAD;
        blocks[k].aio_buf = uint64_t(reinterpret_cast<uintptr_t>(read.buffer));
        blocks[k].aio_nbytes = read.length;
        blocks[k].aio_offset = read.offset;
        blocks[k].aio_data = chosen[k];
        pointers[k] = &blocks[k];
    }
    long submitted = 0;
    while (submitted < long(count)) {
        const long n = ::syscall(SYS_io_submit, aio_context_t(context_), long(count) - submitted, pointers + submitted);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        submitted += n;
    }
    for (int most = mostAtOnce.load(std::memory_order_relaxed);
         submitted > most && !mostAtOnce.compare_exchange_weak(most, int(submitted), std::memory_order_relaxed);) {
    }
    if (submitted == 0) {
        // The system takes no asynchronous reads of this descriptor: every read is made in turn.
        ::syscall(SYS_io_destroy, aio_context_t(context_));
        context_ = 0;
        return false;
    }
    io_event events[kMostAtOnce];
    for (long done = 0; done < submitted;) {
        const long n = ::syscall(SYS_io_getevents, aio_context_t(context_), submitted - done, submitted - done,
                                 events, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Ending the context waits for the reads under way, which are then made again in turn.
            ::syscall(SYS_io_destroy, aio_context_t(context_));
            context_ = 0;
            return false;
        }
        for (long e = 0; e < n; ++e) {
            Read& read = reads[size_t(events[e].data)];
            const int64_t result = events[e].res;
            // A short read of a device is a failed one: its range is searched further by the caller.
            read.error = result < 0 ? int(-result) : size_t(result) == read.length ? 0 : EIO;
        }
        done += n;
    }
    // The reads the system did not take are made in turn, after those it took.
    for (size_t k = size_t(submitted); k < count; ++k)
        readInTurn(fd_, reads[chosen[k]]);
    return true;
}

void QueuedReads::readInTurn(int fd, Read& read)
{
    size_t got = 0;
    read.error = 0;
    while (got < read.length) {
        const ssize_t n = ::pread(fd, read.buffer + got, read.length - got, read.offset + int64_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            read.error = n < 0 ? errno : EIO;
            return;
        }
        got += size_t(n);
    }
}
