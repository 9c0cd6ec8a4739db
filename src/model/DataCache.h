#pragma once
// The buffer in which block data travel: a memory block holding a run of whole blocks of one
// container, with the container, the first block, the block count and the disk byte extents of
// those blocks. Read from a container it is little-endian.
//
// A buffer can track changes (TrackChanges): it then follows the process-wide change notices, and
// when one concerns disk bytes it holds it tells its pre-listeners, re-reads its blocks into
// itself and tells its post-listeners, all before the notice returns to its poster. Listeners get
// their id and, as info, a DataCache* to this very buffer. On the main context the re-read runs on
// a fiber whose transfers go to a worker thread, and the windows go on answering the user while
// it waits for a slow disk: a notice that comes meanwhile has the running re-read read once more.
// A buffer keeps its container alive and holds the handles of its own subscription and of its
// listeners', ending them when destroyed.

#include "framework/MemoryBlock.h"
#include "model/ExtentsCollection.h"
#include "model/NotificationHandle.h"
#include "model/NotificationReceiver.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Container;
class DiskAccessor;
class NotificationQueue;

class DataCache : public MemoryBlock, public NotificationReceiver {
public:
    // count blocks of the container from firstBlock: count times the block size bytes, all zero
    // (nothing is read), little-endian, with the blocks' physical extents. A count of 0 holds no
    // bytes. A size of 2^31 bytes or more raises OutOfBoundsException.
    DataCache(std::shared_ptr<::Container> container, int64_t firstBlock, int32_t count);
    // The same, for a read that fills every byte at once: the bytes are not cleared first.
    DataCache(std::shared_ptr<::Container> container, int64_t firstBlock, int32_t count, Unfilled);
    ~DataCache() override;
    DataCache(const DataCache&) = delete;
    DataCache& operator=(const DataCache&) = delete;

    // The buffer now stands for the blocks from firstBlock on: its physical extents are computed
    // again for the unchanged count, its bytes are left for the caller to refill.
    void SetStartBlock(int64_t firstBlock);
    // Makes the buffer a tracking buffer (its first call subscribes it to the process-wide queue
    // with id 0 and the name "DataCache") and, with a receiver, subscribes the receiver to the
    // notices before (preId) and after (postId) a reload, under the name. A receiver given twice
    // is told twice. Without a receiver the buffer reloads silently. Asserts "buffer has no
    // container" on a buffer without one.
    void TrackChanges(NotificationReceiver* receiver, int32_t preId, int32_t postId, const std::string& name);
    int64_t BlockNumber() const { return blkStart; }
    int32_t BlockCount() const { return blkCount; }
    std::shared_ptr<::Container> Container() const { return cont; }
    // Writes the whole buffer to its container at BlockNumber, journaled; false when the write
    // failed (the disk's last error says why).
    bool WriteBack() const;
    // Same size, byte order, container, position and bytes; shares the extents; no subscription.
    std::shared_ptr<DataCache> CloneData() const;
    // Why the latest reload could not read the blocks again (the disk's error text); none after a
    // reload that succeeded or before the first one.
    const std::optional<std::string>& ReloadFailure() const { return reloadFailure; }
    // BlockNumber times the container's block size.
    int64_t BlockOffset() const;
    // The disk byte extents of the held blocks (as at construction or the last SetStartBlock).
    const ExtentsCollection* PhysExtents() const { return physExtents.get(); }

    // The process-wide change-notice queue, made when there is none.
    static std::shared_ptr<NotificationQueue> ChunkChanged();
    // Posts one ChunkChangeInfo for the disk and the byte range (none: the whole disk) to every
    // subscriber of ChunkChanged, in subscription order, before it returns.
    static void NotifyChunkChange(const DiskAccessor& disk, std::optional<IntRange> byteRange);
    // A buffer of the block's size holding a copy of its bytes, block count 1, block number 0, no
    // container, the default byte order.
    static std::shared_ptr<DataCache> FromMemoryBlock(const MemoryBlock& block);

private:
    explicit DataCache(size_t size);

    // The reload sequence: pre-listeners, re-read, post-listeners. A re-read that fails is kept as
    // ReloadFailure; the buffer keeps its old bytes, the post-listeners are not told, and nothing is
    // raised: the write that posted the notice has finished, and every other subscriber still gets
    // it. A listener may drop the buffer while it is told: nothing of the buffer is touched after
    // the post-listeners.
    void Notify(int32_t id, const std::any& info) override;
    bool IsAffectedByChunkChange(const std::any& info) const;

    // A re-read made on the main context, shared by the waits for it and its fiber.
    struct Reload;
    // Waits for the re-read, then puts its bytes in and tells the post-listeners unless another
    // wait did so first; nothing of the buffer is touched when the buffer went meanwhile.
    void awaitReload(const std::shared_ptr<Reload>& running);
    void applyReload(const std::shared_ptr<Reload>& running);

    NotificationHandle dataChgRef;
    std::shared_ptr<::Container> cont;
    int64_t blkStart = 0;
    int32_t blkCount = 0;
    // Shared, so that a delivery in progress survives a listener that drops this buffer.
    std::shared_ptr<NotificationQueue> subsPre;
    std::shared_ptr<const ExtentsCollection> physExtents;
    std::vector<NotificationHandle> changeTracker;
    std::shared_ptr<NotificationQueue> subsPost;
    std::optional<std::string> reloadFailure;
    std::shared_ptr<Reload> reload; // the re-read whose bytes are not in yet
    std::shared_ptr<bool> gone;     // set when the buffer is destroyed, for the waits that outlive it

    // The process-wide queue's slot, mChunkChanged (never destroyed, so buffers that outlive
    // static destruction still find it).
    static std::shared_ptr<NotificationQueue>& mChunkChanged();
};
