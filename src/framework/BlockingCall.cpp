#include "framework/BlockingCall.h"

#include "framework/MemoryBlock.h"
#include "framework/RuntimeException.h"
#include "framework/Thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A waiting fiber polls this long before it sleeps between polls: a read from the page cache ends
// well within it, a slow disk costs a millisecond of delay at most.
constexpr auto kSpin = std::chrono::microseconds(2000);
// A worker without work for this long ends.
constexpr auto kIdleEnd = std::chrono::seconds(30);

// Moves all bytes, going on after partial transfers and interrupted calls.
BlockingCall::Outcome Transfer(int fd, int64_t offset, uint8_t* data, size_t length, bool write, bool sync)
{
    BlockingCall::Outcome out;
    while (out.bytes < length) {
        const off_t at = off_t(offset + int64_t(out.bytes));
        const ssize_t n = write ? ::pwrite(fd, data + out.bytes, length - out.bytes, at)
                                : ::pread(fd, data + out.bytes, length - out.bytes, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.error = errno;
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

// One transfer handed to a worker. The worker touches nothing else, and nothing of it after done.
struct Job {
    int fd = -1;
    bool ownsFd = false;
    int64_t offset = 0;
    uint8_t* data = nullptr;
    size_t length = 0;
    bool write = false;
    bool sync = false;
    BlockingCall::Outcome outcome;
    std::atomic<bool> done{false};
    // The buffer of an abandoned read, kept until the worker is through with it.
    MemoryBlock keep;
};

class Workers {
public:
    void Submit(Job* job)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(job);
        // Each idle worker takes one queued job; a job beyond them gets a worker of its own, so a
        // hung call never holds up another.
        if (idle_ >= int(queue_.size()))
            wake_.notify_one();
        else
            std::thread([this] { Loop(); }).detach();
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            const bool got = wake_.wait_for(lock, kIdleEnd, [this] { return !queue_.empty(); });
            --idle_;
            if (!got)
                return;
            Job* job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            job->outcome = Transfer(job->fd, job->offset, job->data, job->length, job->write, job->sync);
            if (job->ownsFd)
                ::close(job->fd);
            job->done.store(true, std::memory_order_release);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> queue_;
    int idle_ = 0;
};

// Never destroyed: detached workers may still wait on it while the program exits.
Workers& Pool()
{
    static Workers* pool = new Workers;
    return *pool;
}

// Abandoned reads whose workers may still be in their call; freed once done (program thread only).
std::vector<std::unique_ptr<Job>>& Abandoned()
{
    static std::vector<std::unique_ptr<Job>> jobs;
    return jobs;
}

void ReapAbandoned()
{
    auto& jobs = Abandoned();
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [](const auto& j) { return j->done.load(std::memory_order_acquire); }),
               jobs.end());
}

std::vector<BlockingCall::Scope*>& Scopes()
{
    static std::vector<BlockingCall::Scope*> scopes;
    return scopes;
}

// Yields until the job is done; false when the caller gave it up first (only when it may).
bool Await(Job& job, const std::function<bool()>* abandon)
{
    const auto start = std::chrono::steady_clock::now();
    bool endRequested = false;
    while (!job.done.load(std::memory_order_acquire)) {
        if (abandon && (endRequested || (*abandon && (*abandon)())))
            return false;
        try {
            if (std::chrono::steady_clock::now() - start < kSpin)
                Thread::YieldNow();
            else
                Thread::Sleep(1);
        } catch (const ThreadEndException&) {
            // The fiber's next yield after this call raises it again.
            endRequested = true;
        }
    }
    return true;
}

} // namespace

BlockingCall::Scope::Scope(std::function<bool()> abandon)
    : owner_(Thread::Current())
    , abandon_(std::move(abandon))
{
    Scopes().push_back(this);
}

BlockingCall::Scope::~Scope()
{
    auto& scopes = Scopes();
    scopes.erase(std::remove(scopes.begin(), scopes.end(), this), scopes.end());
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
    Scope* scope = CurrentScope();
    ReapAbandoned();
    const int own = scope ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (own < 0)
        return Transfer(fd, offset, data, length, false, false);
    auto job = std::make_unique<Job>();
    job->fd = own;
    job->ownsFd = true;
    job->offset = offset;
    job->data = data;
    job->length = length;
    Pool().Submit(job.get());
    if (Await(*job, &scope->abandon_))
        return job->outcome;
    // The worker goes on reading into the old buffer: the job keeps it, the caller gets a new one.
    const size_t size = destination.Size();
    job->keep = std::move(destination);
    destination = MemoryBlock(size, job->keep.LittleEndian());
    Abandoned().push_back(std::move(job));
    return {0, ECANCELED};
}

BlockingCall::Outcome BlockingCall::Write(int fd, int64_t offset, const uint8_t* source, size_t length, bool sync)
{
    ReapAbandoned();
    if (!CurrentScope())
        return Transfer(fd, offset, const_cast<uint8_t*>(source), length, true, sync);
    // The caller's bytes stay where they are: the write is waited for whatever happens meanwhile.
    Job job;
    job.fd = fd;
    job.offset = offset;
    job.data = const_cast<uint8_t*>(source);
    job.length = length;
    job.write = true;
    job.sync = sync;
    Pool().Submit(&job);
    Await(job, nullptr);
    return job.outcome;
}
