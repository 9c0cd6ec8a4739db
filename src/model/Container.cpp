/*
 * Presents a run of equal blocks that lies on a disk, directly or through mappings into parent
 * containers. A block number becomes a byte offset, getPhysDiskMapping carries that offset up the
 * parent chain, and the resulting disk runs go to the DiskAccessor for reading, writing or
 * searching. A container over a whole disk has neither parent nor mapping and ends that chain.
 * Containers derived from one another share one DiskAccessor, and with it the write state and the
 * last error.
 */
#include "model/Container.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "framework/MemoryBlock.h"
#include "framework/RuntimeException.h"
#include "framework/Thread.h"
#include "model/ContainerMapping.h"
#include "model/DataCache.h"
#include "model/DiskAccessor.h"
#include "core/FindParams.h"

#include <algorithm>
#include <limits>
#include <vector>

// One piece of a request that is contiguous on the disk, in disk bytes; a length of 0 means the
// position is not mapped.
struct Container::DiskRun {
    int64_t diskOffset = 0;
    int64_t length = 0;
    // Disk offset where the run that is contiguous at every level begins.
    int64_t runStart = 0;
};

namespace {

// The disk's calls take buffer offsets and lengths as int32_t, so writeData accepts no larger
// block of data.
constexpr int64_t kMaxBuffer = std::numeric_limits<int32_t>::max();

// Only sizes of 2^31 and above are asserted against. Zero and negative sizes pass: the whole-disk
// constructor replaces them with the disk's own size, and setTotalLength counts 0 blocks for a
// container that keeps one.
int32_t CheckedBlockSize(int64_t blockSize)
{
    Exceptions::Assert(double(blockSize) < 2147483648.0, "blocksize too big");
    return int32_t(uint32_t(uint64_t(blockSize)));
}

// Throws instead of wrapping, since a wrapped product would be a plausible but wrong disk
// position; what opens the message.
int64_t CheckedProduct(int64_t a, int64_t b, const char* what)
{
    int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        throw OutOfBoundsException(std::string(what) + " beyond 64 bits: " + std::to_string(a) + " * "
                                   + std::to_string(b));
    return product;
}

} // namespace

Container::Container(std::shared_ptr<DiskAccessor> baseDisk, int64_t blockSize)
    : disk(std::move(baseDisk))
{
    int32_t size = CheckedBlockSize(blockSize);
    if (!disk)
        throw NilObjectException("container without a disk");
    mBlockSize = blockSize <= 0 ? int32_t(uint32_t(uint64_t(disk->PhysBlockSize()))) : size;
    // Needs the disk and the block size set above; without a mapping it counts from the disk's
    // physical size.
    setTotalLength();
    mIsPhysical = true;
}

Container::Container(std::shared_ptr<Container> parent, std::shared_ptr<ContainerMapping> mapping, int64_t blockSize)
{
    int32_t size = CheckedBlockSize(blockSize);
    Exceptions::Assert(parent && mapping, "must provide both parent and mapper");
    if (!parent || !mapping)
        throw NilObjectException("container without parent or mapping");
    // Taken before the parent pointer is moved from on the next line.
    disk = parent->disk;
    mParent = std::move(parent);
    mBlockSize = size;
    mMapper = std::move(mapping);
    // Needs mapping and block size in place, as the length comes from the mapping here.
    setTotalLength();
    // An empty mapping has no first extent to ask about, and nothing to be physical with.
    mIsPhysical = mParent->IsPhysical() && mParent->BlockSize() == mBlockSize && mMapper->HasSingleExtent()
        && mMapper->TotalLength() > 0 && mMapper->FirstExtentOffset() == 0;
}

Container::~Container() = default;

bool Container::CanEnableWriting() const
{
    return disk->CanEnableWriting();
}

bool Container::CanWrite() const
{
    return disk->CanWrite();
}

// Const for the container, but it changes the shared disk, so every container on that disk becomes
// writable with this one.
bool Container::EnableWriting() const
{
    return disk->EnableWriting();
}

std::string Container::HostName() const
{
    return disk->HostName();
}

std::string Container::HostTitle() const
{
    return disk->HostTitle();
}

bool Container::IsBusy() const
{
    return disk->IsBusy();
}

std::string Container::LocalName() const
{
    return disk->LocalName();
}

std::string Container::LocalShortName() const
{
    return disk->LocalShortName();
}

std::shared_ptr<JournalIterator> Container::NewJournalIterator(bool interactive) const
{
    return disk->NewJournalIterator(interactive);
}

// Clears the error for all containers on the same disk, as the disk alone holds it.
void Container::ResetError() const
{
    disk->ResetError();
}

std::string Container::LastErrorMsg() const
{
    return disk->LastErrorMsg();
}

bool Container::IsLocal() const
{
    return disk->IsLocal();
}

int32_t Container::PhysBlockSize() const
{
    return int32_t(uint32_t(uint64_t(disk->PhysBlockSize())));
}

int64_t Container::ParentBlockSize() const
{
    return mParent ? mParent->BlockSize() : BlockSize();
}

bool Container::ParentIsPhysical() const
{
    return mParent ? mParent->IsPhysical() : true;
}

void Container::setTotalLength()
{
    int64_t bytes = mMapper ? mMapper->TotalLength()
                            : CheckedProduct(disk->PhysBlockCount(), disk->PhysBlockSize(), "disk length");
    // A partial last block is not counted: 1000 bytes in blocks of 512 make 1 block. A size of 0
    // or below gives 0 blocks rather than a division by it.
    mTotalBlocks = mBlockSize > 0 ? Globals::Div(bytes, mBlockSize) : 0;
}

// Checks only the lower bound and the multiplication; a block behind the container's end passes
// and is left to the mapping and the disk.
int64_t Container::byteOffsetOf(int64_t block) const
{
    // Block numbers come from users and scripts; a negative one must never reach a disk offset.
    if (block < 0)
        throw OutOfBoundsException("block " + std::to_string(block) + " lies before the container");
    return CheckedProduct(block, mBlockSize, "byte offset of block");
}

// Maps the start of a byte range to the disk and tells how far it stays contiguous there. The
// result may be shorter than asked, so callers go on from its end. With one partition starting at
// disk byte 1048576, offset 4096 gives diskOffset 1052672 and runStart 1048576.
Container::DiskRun Container::getPhysDiskMapping(int64_t offset, int64_t length) const
{
    Exceptions::Assert(length > 0, "lengthIn = 0");
    DiskRun run{offset, length, 0};
    // Bytes of the contiguous run in front of the mapped position: at this container's own level
    // that is everything before the offset; each mapping level can only shorten it.
    int64_t before = offset;
    // Each round turns an offset in this level into one in its parent, so the output of one
    // mapping is the input of the next. A whole-disk container has no mapping and leaves the
    // offset as it is.
    for (const Container* level = this; level->mMapper; level = level->mParent.get()) {
        int64_t p = 0;
        int64_t r = 0;
        int64_t e = 0;
        if (!level->mMapper->GetExtent(run.diskOffset, run.length, p, r, e)) {
            // One level that does not map the position makes all of it unmapped, whatever the
            // levels below it gave.
            run.length = 0;
            return run;
        }
        // p - e is how far the position lies inside the parent's extent; the smallest such
        // distance of all levels is what is contiguous on the disk.
        before = std::min(before, p - e);
        run.diskOffset = p;
        run.length = r;
        Thread::YieldWhenDue();
    }
    run.runStart = run.diskOffset - before;
    return run;
}

// Collects the runs that cover the whole range, in the range's order. On false, runs may hold the
// part mapped so far, and callers must not use it.
bool Container::diskRuns(int64_t offset, int64_t length, std::vector<DiskRun>& runs) const
{
    int64_t done = 0;
    while (done < length) {
        DiskRun run = getPhysDiskMapping(offset + done, length - done);
        // Also keeps the loop from standing still on an unmapped position.
        if (run.length <= 0)
            return false;
        runs.push_back(run);
        done += run.length;
    }
    return true;
}

std::shared_ptr<DataCache> Container::ReadBlockAt(int64_t block) const
{
    return ReadBlocks(block, 1);
}

// Gives null when part of the range is unmapped or the disk refuses a read; the disk then holds
// the reason only in the second case. The buffer comes back shorter than asked when the range
// crosses the disk's end.
std::shared_ptr<DataCache> Container::ReadBlocks(int64_t firstBlock, int32_t count) const
{
    std::shared_ptr<const Container> self = weak_from_this().lock();
    if (!self)
        throw NilObjectException("a container must be shared to hand out buffers");
    // Every byte is read into the buffer before anyone sees it, or the buffer is dropped.
    auto buffer = std::make_shared<DataCache>(std::const_pointer_cast<Container>(self), firstBlock, count,
                                              MemoryBlock::Unfilled{});
    int64_t length = int64_t(buffer->Size());
    // Nothing to read; getPhysDiskMapping must not be asked for an empty range.
    if (length == 0)
        return buffer;
    std::vector<DiskRun> runs;
    if (!diskRuns(byteOffsetOf(firstBlock), length, runs))
        return nullptr;
    // A range that starts past the disk's end is read as it stands: the disk refuses it, saying why.
    const int64_t onDisk = clippedToDiskEnd(runs);
    // The runs were cut at the disk's end, so the buffer must shrink with them, or its tail would
    // keep bytes that were never filled. A block of 4096 with 1024 bytes past the end leaves 3072.
    if (onDisk > 0 && onDisk < length)
        buffer->Resize(size_t(onDisk));
    int64_t done = 0;
    for (const DiskRun& run : runs) {
        if (!disk->ReadData(run.diskOffset, int32_t(run.length), buffer.get(), int32_t(done)))
            return nullptr;
        done += run.length;
        Thread::YieldWhenDue();
    }
    return buffer;
}

// Maps and clips as ReadBlocks does but reads no data. 0 stands for an empty range, an unmapped
// one and one that starts past the disk's end.
int64_t Container::BytesOnDisk(int64_t firstBlock, int64_t count) const
{
    const int64_t length = CheckedProduct(count, mBlockSize, "byte length of blocks");
    std::vector<DiskRun> runs;
    if (length <= 0 || !diskRuns(byteOffsetOf(firstBlock), length, runs))
        return 0;
    return clippedToDiskEnd(runs);
}

// Returns how many leading bytes of the runs lie on the disk and cuts the list to match. With the
// end at 10000, runs of 1000 bytes at 8000 and at 9500 give 1500, the second cut to 500.
int64_t Container::clippedToDiskEnd(std::vector<DiskRun>& runs) const
{
    int64_t total = 0;
    // A disk ends inside its last physical block at the earliest: runs that end before that block
    // lie on it, and its exact end is not asked for them (a peer's disk asks the peer, which may
    // be slow to answer, and the read itself then waits once, not twice).
    const int64_t blockSize = disk->PhysBlockSize();
    const int64_t blockCount = disk->PhysBlockCount();
    // The last test keeps the product below from overflowing. With 1000 blocks of 512, runs that
    // end at or before byte 511488 are settled without asking for the exact size.
    if (blockSize > 0 && blockCount > 0 && blockCount - 1 <= INT64_MAX / blockSize) {
        const int64_t lastBlockStart = (blockCount - 1) * blockSize;
        const bool beforeLastBlock = std::all_of(runs.begin(), runs.end(), [&](const DiskRun& run) {
            return run.diskOffset >= 0 && run.diskOffset <= lastBlockStart && run.length <= lastBlockStart - run.diskOffset;
        });
        if (beforeLastBlock) {
            for (const DiskRun& run : runs)
                total += run.length;
            return total;
        }
    }
    const int64_t end = disk->ByteSize();
    for (size_t i = 0; i < runs.size(); ++i) {
        DiskRun& run = runs[i];
        // Compared by subtraction, since offset plus length could overflow for a damaged map.
        if (run.diskOffset >= end || run.length > end - run.diskOffset) {
            if (run.diskOffset < end) {
                run.length = end - run.diskOffset;
                total += run.length;
                // Steps past the shortened run so that the resize keeps it. Runs behind it are
                // dropped even if they lie on the disk, because the bytes returned must have no
                // gap.
                ++i;
            }
            // Nothing on the disk at all: the runs stay, for the disk to refuse.
            if (total > 0)
                runs.resize(i);
            return total;
        }
        total += run.length;
    }
    return total;
}

bool Container::WriteBlocks(int64_t firstBlock, const MemoryBlock& data) const
{
    return writeData(firstBlock, data, true);
}

bool Container::WriteBlocksUnjournaled(int64_t firstBlock, const MemoryBlock& data) const
{
    return writeData(firstBlock, data, false);
}

bool Container::writeData(int64_t firstBlock, const MemoryBlock& data, bool journaled) const
{
    int64_t size = int64_t(data.Size());
    Exceptions::Assert(size > 0, "unknown data size");
    if (size > kMaxBuffer)
        throw OutOfBoundsException("a write of " + std::to_string(size) + " bytes exceeds 2 GiB");
    int64_t offset = byteOffsetOf(firstBlock);
    // Later steps add up to size to the offset, so the end of the range must fit as well.
    if (offset > std::numeric_limits<int64_t>::max() - size)
        throw OutOfBoundsException("write at block " + std::to_string(firstBlock) + " ends beyond 64 bits");
    // The whole range is mapped before anything is written, so that data running past the mapped
    // extents write nothing at all.
    std::vector<DiskRun> runs;
    if (!diskRuns(offset, size, runs))
        return false;
    // So are data whose later runs lie past the disk's end (a damaged map): the disk is asked for
    // the first such run alone, to refuse it in its own words, before any other run is written.
    const int64_t end = disk->ByteSize();
    // Starts at the second run, because the writing loop below begins with the first and stops
    // there if the disk refuses it. at is the run's place in data: runs of 1000, 500 and 500 bytes
    // give 1000, then 1500.
    for (size_t i = 1, at = size_t(runs[0].length); i < runs.size(); at += size_t(runs[i++].length)) {
        const DiskRun& run = runs[i];
        if (run.diskOffset >= end || run.length > end - run.diskOffset) {
            if (!disk->WriteData(run.diskOffset, &data, int32_t(at), int32_t(run.length), journaled))
                return false;
            // Reached when the disk took the run after all; the loop below then writes all runs in
            // order, this one again with the same bytes.
            break;
        }
    }
    int64_t done = 0;
    for (const DiskRun& run : runs) {
        // A failure here can follow runs that are already on the disk, so false does not mean that
        // nothing was written.
        if (!disk->WriteData(run.diskOffset, &data, int32_t(done), int32_t(run.length), journaled))
            return false;
        done += run.length;
        Thread::YieldNow();
    }
    return true;
}

// Lists where the blocks lie on the disk. The list covers less than asked when the mapping ends
// early, so callers that need the whole range must compare lengths.
ExtentsCollection Container::PhysExtents(int64_t firstBlock, int64_t count) const
{
    int64_t length = CheckedProduct(count, mBlockSize, "byte length of blocks");
    int64_t offset = byteOffsetOf(firstBlock);
    // In a physical container each byte has the same offset as on the disk, so no mapping is
    // walked.
    if (mIsPhysical)
        return ExtentsCollection(offset, std::max<int64_t>(length, 0));
    ExtentsCollection extents;
    if (count <= 0) {
        if (firstBlock != BlockCount()) {
            Exceptions::Assert(false, "must not ask for empty extents");
            return extents;
        }
        // The end position: an empty extent just behind the disk byte of the container's last byte.
        if (offset <= 0)
            return extents;
        // The end position has no mapping of its own, so the byte before it is mapped: if that
        // lies at disk byte 9999, the result is an empty extent at 10000.
        DiskRun last = getPhysDiskMapping(offset - 1, 1);
        if (last.length > 0)
            extents.Add(last.diskOffset + 1, 0);
        return extents;
    }
    int64_t done = 0;
    while (done < length) {
        DiskRun run = getPhysDiskMapping(offset + done, length - done);
        if (run.length <= 0)
            break;
        extents.Add(run.diskOffset, run.length);
        done += run.length;
        Thread::YieldNow();
    }
    return extents;
}

// Goes up one level only: the extents are in the parent's bytes, not the disk's. Without a mapping
// the range itself is the single extent.
ExtentsCollection Container::ParentExtents(int64_t firstBlock, int64_t count) const
{
    ExtentsCollection extents;
    int64_t length = CheckedProduct(count, mBlockSize, "byte length of blocks");
    int64_t offset = byteOffsetOf(firstBlock);
    while (length > 0) {
        int64_t p = offset;
        int64_t l = length;
        int64_t e = 0;
        if (mMapper && !mMapper->GetExtent(offset, length, p, l, e))
            break;
        extents.Add(p, l);
        offset += l;
        length -= l;
        Thread::YieldNow();
    }
    return extents;
}

// Gives 0 for an unmapped block too, which callers cannot tell from the parent's first block.
int64_t Container::ParentBlockAt(int64_t block) const
{
    int64_t parentBlockSize = ParentBlockSize();
    if (parentBlockSize <= 0)
        return 0;
    ExtentsCollection extents = ParentExtents(block, 1);
    if (std::optional<IntRange> first = extents.AtOffset(0))
        return first->Offset() / parentBlockSize;
    // The position just behind the last block is found from that block. If the last block of 4096
    // starts at parent byte 40960 and the parent's blocks are 512, the answer is 45056 / 512 = 88.
    if (block == BlockCount() && block > 0) {
        if (std::optional<IntRange> last = ParentExtents(block - 1, 1).AtOffset(0))
            return (last->Offset() + mBlockSize) / parentBlockSize;
    }
    return 0;
}

// Counts in the caller's unit, rounded down; 1 gives the byte offset. 0 also stands for a
// container whose first block is not mapped.
int64_t Container::PhysStartOfContainer(int32_t blockSize) const
{
    Exceptions::Assert(blockSize > 0, "blocksize must be above 0");
    ExtentsCollection extents = PhysExtents(0, 1);
    if (extents.Count() == 0 || blockSize <= 0)
        return 0;
    return extents.ExtentAtIdx(1).Offset() / blockSize;
}

std::string Container::PhysDescription() const
{
    return disk->LocalShortName() + " (" + PhysExtents(0, BlockCount()).Description(mBlockSize, true, true) + ")";
}

bool Container::IsSinglePhysExtent() const
{
    // Maps the whole container, so the cost grows with its extents; a container with nothing
    // mapped also counts as single.
    return PhysExtents(0, BlockCount()).Count() < 2;
}

// Searches one contiguous disk run per call and moves block to where the search stopped, so a
// caller goes on by calling again. The result tells whether the search could run; a match is told
// by found and offset alone.
bool Container::FindInBlocks(const FindParams& params, int32_t maxTimeMs, int64_t endBlock, int64_t& block,
                             bool& found, int32_t& offset) const
{
    found = false;
    const int64_t bs = mBlockSize;
    if (bs <= 0)
        return false;
    int64_t lower = 0;
    int64_t upper = 0;
    int64_t origin = 0;
    if (!params.reverseScan) {
        int64_t end = std::min(endBlock, mTotalBlocks);
        if (block < 0 || block >= end)
            return false;
        DiskRun run = getPhysDiskMapping(byteOffsetOf(block), CheckedProduct(end - block, bs, "search length"));
        // Only whole blocks are searched: a run of 10000 bytes in blocks of 4096 gives 8192. A run
        // shorter than one block cannot be searched and ends the call.
        int64_t whole = run.length / bs * bs;
        if (whole <= 0)
            return false;
        lower = run.runStart;
        origin = run.diskOffset;
        upper = origin + whole;
    } else {
        // Reverse: the blocks below block, down to endBlock and never below the container's start.
        int64_t low = std::max<int64_t>(endBlock, 0);
        // A start behind the end is pulled back to it, and the caller sees the new value even when
        // the call then returns false.
        block = std::min(block, mTotalBlocks);
        if (block <= low)
            return false;
        int64_t start = byteOffsetOf(block - 1);
        DiskRun run = getPhysDiskMapping(start, bs);
        // The block nearest the start must lie in one piece on the disk.
        if (run.length < bs)
            return false;
        // How far below that block the window may go, in whole blocks: not past the contiguous
        // run, nor below low. With blocks of 512, block 10, low 4 and 1200 contiguous bytes in
        // front, min(1200, 2560) gives 1024, so blocks 7 to 9 are searched.
        int64_t reach = std::min(run.diskOffset - run.runStart, start - low * bs) / bs * bs;
        lower = run.diskOffset - reach;
        upper = run.diskOffset + bs;
        origin = upper;
    }
    int64_t position = origin;
    bool result = disk->FindInChunks(params, int32_t(bs), maxTimeMs, lower, upper, position, found, offset);
    // The distance is negative in a reverse scan, so the same line moves block down there.
    block += Globals::DivUp(position - origin, int32_t(bs));
    return result;
}

// Compares content, not identity: parents are compared up the whole chain, and shared parents or
// mappings cut the work short.
bool Container::IsEqualTo(const Container& other) const
{
    if (&other == this)
        return true;
    if (mBlockSize != other.mBlockSize)
        return false;
    if (mParent != other.mParent && !(mParent && other.mParent && mParent->IsEqualTo(*other.mParent)))
        return false;
    if (!disk->IsEqualTo(*other.disk))
        return false;
    if (mMapper == other.mMapper)
        return true;
    return mMapper && other.mMapper && mMapper->IsEqualTo(*other.mMapper);
}

// Shares disk, parent and mapping with this container and copies none of them; a size of 0 or
// below keeps the present one. The result is a plain Container even when made from a
// BlockPartition, so it has the disk's names.
std::shared_ptr<Container> Container::Clone(int32_t blockSize) const
{
    std::shared_ptr<Container> copy(new Container());
    copy->disk = disk;
    copy->mParent = mParent;
    copy->mMapper = mMapper;
    copy->mBlockSize = blockSize > 0 ? blockSize : mBlockSize;
    // The count depends on the block size: 8192 bytes are 16 blocks of 512 but 2 of 4096.
    copy->setTotalLength();
    return copy;
}
