/*
 * Holds the bytes of a run of container blocks in memory and refreshes them when the disk below
 * changes. NotifyChunkChange announces a changed byte range over one process-wide queue, on which
 * a buffer listens once TrackChanges was called. Notify checks the range against the buffer's disk
 * extents, tells the pre listeners and reads the blocks anew; applyReload then copies the bytes in
 * and tells the post listeners. On the main context the read runs in a fiber, and a shared Reload
 * with its destroyed flag tells waiting calls when it is over.
 */
#include "model/DataCache.h"

#include "core/Exceptions.h"
#include "framework/BlockingCall.h"
#include "framework/RuntimeException.h"
#include "framework/Thread.h"
#include "model/ChunkChangeInfo.h"
#include "model/Container.h"
#include "model/DiskAccessor.h"
#include "model/NotificationQueue.h"

#include <cstring>
#include <limits>

// Shared by the reading fiber and the calls that wait for it, so it can outlive the buffer.
struct DataCache::Reload {
    bool again = false;     // a newer notice came while the fiber read: it reads once more
    bool readDone = false;  // the fiber has ended
    bool applied = false;   // its outcome is in (or the buffer went)
    std::shared_ptr<const bool> cacheGone; // the buffer was destroyed: its read is given up
    std::shared_ptr<DataCache> fresh;
    std::string error;
    std::exception_ptr raised;
};

namespace {

constexpr int kReloadPollMs = 10;

size_t BufferSize(const std::shared_ptr<Container>& container, int32_t count)
{
    if (!container)
        throw NilObjectException("block buffer without container");
    Exceptions::Assert(count >= 0, "negative block count");
    // Multiplied in 64 bits so the limit test sees the true size: 4194304 blocks of 512 bytes make
    // 2^31 and raise, one block fewer passes.
    int64_t bytes = int64_t(std::max(count, 0)) * std::max<int64_t>(container->BlockSize(), 0);
    if (bytes > std::numeric_limits<int32_t>::max())
        throw OutOfBoundsException("a buffer of " + std::to_string(count) + " blocks of "
                                   + std::to_string(container->BlockSize()) + " bytes exceeds 2 GiB");
    return size_t(bytes);
}

} // namespace

// The base class is built before the members, so BufferSize still sees the container; after the
// move only cont may be used.
DataCache::DataCache(std::shared_ptr<::Container> container, int64_t firstBlock, int32_t count)
    : MemoryBlock(BufferSize(container, count), true)
    , cont(std::move(container))
    , blkStart(firstBlock)
    , blkCount(count)
    , physExtents(std::make_shared<const ExtentsCollection>(cont->PhysExtents(firstBlock, count)))
{
}

DataCache::DataCache(std::shared_ptr<::Container> container, int64_t firstBlock, int32_t count, Unfilled)
    : MemoryBlock(BufferSize(container, count), true, Unfilled{})
    , cont(std::move(container))
    , blkStart(firstBlock)
    , blkCount(count)
    , physExtents(std::make_shared<const ExtentsCollection>(cont->PhysExtents(firstBlock, count)))
{
}

DataCache::DataCache(size_t size)
    : MemoryBlock(size)
{
}

DataCache::~DataCache()
{
    // Calls still waiting in awaitReload, and the fiber's read, learn from this flag that the
    // buffer is gone.
    if (gone)
        *gone = true;
    for (auto& handle : changeTracker)
        handle.ReleaseNow();
    changeTracker.clear();
    dataChgRef.ReleaseNow();
    // Looked at after the buffer's own handles are released; an empty queue is dropped and
    // ChunkChanged makes a new one on demand.
    std::shared_ptr<NotificationQueue>& queue = mChunkChanged();
    if (queue && queue->Empty())
        queue.reset();
}

std::shared_ptr<NotificationQueue>& DataCache::mChunkChanged()
{
    // Never deleted, so buffers destroyed during program exit still find the slot.
    static auto* slot = new std::shared_ptr<NotificationQueue>();
    return *slot;
}

void DataCache::SetStartBlock(int64_t firstBlock)
{
    Exceptions::Assert(cont != nullptr, "buffer has no container");
    // Computed before blkStart changes: if PhysExtents raises, the old position stays whole. The
    // bytes are not read again here.
    physExtents = std::make_shared<const ExtentsCollection>(cont->PhysExtents(firstBlock, blkCount));
    blkStart = firstBlock;
}

void DataCache::TrackChanges(NotificationReceiver* receiver, int32_t preId, int32_t postId, const std::string& name)
{
    Exceptions::Assert(cont != nullptr, "buffer has no container");
    // The buffer registers itself once, however many receivers follow; with a null receiver it
    // still refreshes itself but tells nobody.
    if (!dataChgRef.Holds())
        dataChgRef = ChunkChanged()->AddListener(*this, 0, "DataCache");
    if (!receiver)
        return;
    if (!subsPre) {
        subsPre = std::make_shared<NotificationQueue>();
        subsPost = std::make_shared<NotificationQueue>();
    }
    changeTracker.push_back(subsPre->AddListener(*receiver, preId, name));
    changeTracker.push_back(subsPost->AddListener(*receiver, postId, name));
}

bool DataCache::WriteBack() const
{
    Exceptions::Assert(cont != nullptr, "buffer has no container");
    return cont->WriteBlocks(blkStart, *this);
}

std::shared_ptr<DataCache> DataCache::CloneData() const
{
    std::shared_ptr<DataCache> copy(new DataCache(Size()));
    if (Size())
        std::memcpy(copy->Data(), Data(), Size());
    copy->SetLittleEndian(LittleEndian());
    copy->cont = cont;
    copy->blkStart = blkStart;
    copy->blkCount = blkCount;
    // The extents are constant and SetStartBlock replaces the pointer, so moving one buffer leaves
    // its copy's extents alone. Listeners are not carried over.
    copy->physExtents = physExtents;
    return copy;
}

int64_t DataCache::BlockOffset() const
{
    Exceptions::Assert(cont != nullptr, "buffer has no container");
    int64_t offset = 0;
    if (__builtin_mul_overflow(blkStart, cont->BlockSize(), &offset))
        throw OutOfBoundsException("block " + std::to_string(blkStart) + " lies beyond 64-bit offsets");
    return offset;
}

std::shared_ptr<NotificationQueue> DataCache::ChunkChanged()
{
    std::shared_ptr<NotificationQueue>& queue = mChunkChanged();
    if (!queue)
        queue = std::make_shared<NotificationQueue>();
    return queue;
}

void DataCache::NotifyChunkChange(const DiskAccessor& disk, std::optional<IntRange> byteRange)
{
    // The local reference keeps the queue alive through NotifyAll even if a listener destroys the
    // last buffer and the slot is reset.
    std::shared_ptr<NotificationQueue> queue = ChunkChanged();
    queue->NotifyAll(std::any(ChunkChangeInfo(disk.HostName(), disk.LocalName(), byteRange)));
}

std::shared_ptr<DataCache> DataCache::FromMemoryBlock(const MemoryBlock& block)
{
    std::shared_ptr<DataCache> buffer(new DataCache(block.Size()));
    if (block.Size())
        std::memcpy(buffer->Data(), block.Data(), block.Size());
    // Without a container the buffer counts as a single block of whatever size; WriteBack,
    // BlockOffset and SetStartBlock assert on it.
    buffer->blkCount = 1;
    return buffer;
}

bool DataCache::IsAffectedByChunkChange(const std::any& info) const
{
    // The pointer form gives null for a notice of another type instead of raising. A notice
    // without a byte range concerns the whole disk.
    const auto* change = std::any_cast<ChunkChangeInfo>(&info);
    if (!change || !cont || !change->IsSameDevice(*cont->BaseDisk()))
        return false;
    if (!change->byteRange)
        return true;
    return physExtents && physExtents->IntersectsWith(*change->byteRange);
}

void DataCache::Notify(int32_t, const std::any& info)
{
    if (!IsAffectedByChunkChange(info))
        return;
    if (reload && !reload->readDone) {
        // Two re-reads side by side could end with the older bytes: the running one reads again.
        const std::shared_ptr<Reload> running = reload;
        running->again = true;
        awaitReload(running);
        return;
    }
    if (reload) {
        // Read before this notice's change: its bytes go in first, then the blocks are read anew.
        const std::shared_ptr<Reload> older = reload;
        // Applying runs post listeners, which may destroy this buffer, so the flag is held locally
        // and tested before any member is touched.
        const std::shared_ptr<const bool> destroyed = gone;
        applyReload(older);
        if (*destroyed)
            return;
    }
    std::shared_ptr<NotificationQueue> pre = subsPre;
    if (pre)
        pre->NotifyAll(std::any(this));
    if (!gone)
        gone = std::make_shared<bool>(false);
    auto running = std::make_shared<Reload>();
    running->cacheGone = gone;
    if (!Thread::OnMainContext()) {
        // A fiber's transfers already let the main context run meanwhile.
        running->fresh = cont->ReadBlocks(blkStart, blkCount);
        if (!running->fresh)
            running->error = cont->LastErrorMsg();
        applyReload(running);
        return;
    }
    // A disk whose sectors take seconds to read would hold every window for as long.
    reload = running;
    // Captures copies and not the buffer itself, so the fiber can finish after the buffer is
    // destroyed.
    Thread reader([running, container = cont, first = blkStart, count = blkCount] {
        BlockingCall::Scope offMainThread([running] { return *running->cacheGone; });
        try {
            do {
                // Cleared before the read: a notice arriving during it sets the flag again and
                // causes another round, where clearing afterwards would lose that notice.
                running->again = false;
                running->fresh = container->ReadBlocks(first, count);
                if (!running->fresh)
                    running->error = container->LastErrorMsg();
            } while (running->again && !*running->cacheGone);
        } catch (const ThreadEndException&) {
            throw;
        } catch (...) {
            // Kept for applyReload, which raises it again in the call that waits.
            running->raised = std::current_exception();
        }
        running->readDone = true;
    });
    reader.Run();
    // Blocks the page cache holds are read in the fiber's first turn, without serving the user.
    Thread::RunRound();
    awaitReload(running);
}

void DataCache::awaitReload(const std::shared_ptr<Reload>& running)
{
    // Touches only the shared state, since the buffer may vanish while the user is served. Several
    // calls can wait on one read; the first to wake applies it and the others find applied set.
    while (!running->readDone && !*running->cacheGone)
        Thread::SleepServingUser(kReloadPollMs);
    if (!*running->cacheGone && !running->applied)
        applyReload(running);
}

void DataCache::applyReload(const std::shared_ptr<Reload>& running)
{
    // Marked and detached before anything can raise or call listeners, so a notice sent from a
    // post listener starts a read of its own.
    running->applied = true;
    if (reload == running)
        reload.reset();
    if (running->raised)
        std::rethrow_exception(running->raised);
    if (!running->fresh) {
        // A failed read leaves the old bytes in place and keeps the message; post listeners are
        // not called.
        reloadFailure = running->error;
        return;
    }
    reloadFailure.reset();
    // The fresh buffer can be shorter where the disk ends inside the range: with 4096 bytes here
    // and 3000 read, 3000 are copied and the last 1096 stay.
    size_t n = std::min(Size(), running->fresh->Size());
    if (n)
        std::memcpy(Data(), running->fresh->Data(), n);
    // Held locally because a post listener may destroy the buffer; no member is used after this.
    std::shared_ptr<NotificationQueue> post = subsPost;
    if (post)
        post->NotifyAll(std::any(this));
}
