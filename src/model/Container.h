#pragma once
// A run of equally sized blocks with a block size of its own, laid over a disk directly or over a
// parent container through a ContainerMapping. Containers stack (a volume in a partition in a
// disk); one disk lies at the bottom of every chain. All block-level reading, writing and
// searching goes through a container, which turns block numbers into disk byte ranges extent by
// extent.
//
// Containers are immutable after construction and always shared: make them with std::make_shared
// (reads hand out buffers that keep their container alive). A container keeps its base disk,
// parent and mapping alive. Block numbers and byte offsets are 64-bit; a negative block or a product
// that would not fit raises OutOfBoundsException. Names, writability, journal and errors are the
// base disk's.

#include "model/ContainerNames.h"
#include "model/ExtentsCollection.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ContainerMapping;
class DataCache;
class DiskAccessor;
class FindParams;
class JournalIterator;
class MemoryBlock;

class Container : public ContainerNames, public std::enable_shared_from_this<Container> {
public:
    // Directly on a disk: byte k of the container is byte k of the disk (IsPhysical, whatever the
    // block size). A block size of 0 or less means the disk's PhysBlockSize. Asserts "blocksize
    // too big" for 2^31 or more.
    Container(std::shared_ptr<DiskAccessor> disk, int64_t blockSize);
    // On a parent through a mapping, on the parent's base disk; the block size is used unchanged.
    // Asserts "blocksize too big" and "must provide both parent and mapper". Physical only when
    // the parent is physical with the same block size and the mapping is one extent at offset 0.
    Container(std::shared_ptr<Container> parent, std::shared_ptr<ContainerMapping> mapping, int64_t blockSize);
    ~Container() override;
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    // Passed on to the base disk.
    bool CanEnableWriting() const;
    bool CanWrite() const;
    bool EnableWriting() const;

    // One time slice (about maxTimeMs) of a search for params.dataToFind, block by block, each
    // block searched on its own. Forward: blocks block, block+1, ... below endBlock; on return
    // block is the block of the match or the next block to search. Reverse (params.reverseScan):
    // blocks block-1, block-2, ... down to endBlock (the lowest block searched, never below 0);
    // on return block is the block of the match or the last block searched, so the next call goes
    // on below it. Only the run of the container that lies contiguously on the disk around the
    // first block searched is searched, and never a byte outside the container. True while the
    // search may go on (a match, or time up inside the range); false with found false when
    // nothing is left to search or a read failed.
    bool FindInBlocks(const FindParams& params, int32_t maxTimeMs, int64_t endBlock, int64_t& block, bool& found,
                      int32_t& offset) const;

    std::string HostName() const override;
    std::string HostTitle() const override;
    bool IsBusy() const;
    std::string LocalName() const override;
    std::string LocalShortName() const override;
    std::shared_ptr<JournalIterator> NewJournalIterator(bool interactive) const;

    // The disk byte offset of the container's first byte divided by blockSize (truncated).
    int64_t PhysStartOfContainer(int32_t blockSize) const;

    // ReadBlocks(block, 1).
    std::shared_ptr<DataCache> ReadBlockAt(int64_t block) const;
    // A new little-endian buffer holding count blocks, read extent by extent from the base disk.
    // Where the disk ends inside the range (an image file whose length is no whole number of
    // blocks) the buffer ends there too: it holds the bytes the disk has, and no more.
    // None when a disk read fails (the disk's last error says why) or the range runs past the
    // mapped extents. Asserts "negative block count"; a buffer of 2^31 bytes or more raises
    // OutOfBoundsException.
    std::shared_ptr<DataCache> ReadBlocks(int64_t firstBlock, int32_t count) const;
    int64_t BlockCount() const { return mTotalBlocks; }
    // The bytes of count blocks from firstBlock that lie on the disk, counted from the first
    // block's start up to the disk's end (Disk::ByteSize); count times the block size unless the
    // disk ends inside the range. 0 for a range that is not mapped.
    int64_t BytesOnDisk(int64_t firstBlock, int64_t count) const;
    // Journaled write of every byte of data from firstBlock's first byte on (a last partial block
    // only as far as the data reach), one disk write per extent. Asserts "unknown data size" for
    // empty data. False at the first failed disk write (earlier extents stay written), and false
    // with nothing written when the data run past the mapped extents.
    bool WriteBlocks(int64_t firstBlock, const MemoryBlock& data) const;
    int64_t BlockSize() const { return mBlockSize; }

    void ResetError() const;
    std::string LastErrorMsg() const;
    std::shared_ptr<DiskAccessor> BaseDisk() const { return disk; }
    // Same block size, equal parents (same object, both none, or equal by this rule), equal base
    // disks, and mappings that are the same object or equal.
    bool IsEqualTo(const Container& other) const;

    // A plain Container (also of a BlockPartition) on the same disk, parent and mapping; a block
    // size above 0 replaces the block size. Never physical, so containers on it never are either.
    std::shared_ptr<Container> Clone(int32_t blockSize) const;
    std::shared_ptr<Container> Parent() const { return mParent; }
    // The parent block that holds the block's first byte; for block == BlockCount the parent
    // block just after the last one; 0 for a block past the end.
    int64_t ParentBlockAt(int64_t block) const;
    // The parent's block size; the own one without a parent.
    int64_t ParentBlockSize() const;
    // The parent byte extents of the blocks, one level down; empty for an empty range.
    ExtentsCollection ParentExtents(int64_t firstBlock, int64_t count) const;
    // True without a parent.
    bool ParentIsPhysical() const;
    // The low 32 bits of the base disk's PhysBlockSize.
    int32_t PhysBlockSize() const;
    // Base disk's short name, " (", the disk extents in blocks (detailed, abbreviated), ")".
    std::string PhysDescription() const;
    // The disk byte extents of the blocks in the order of the container's bytes (merged where
    // adjacent). A physical container answers with one extent unchecked. Otherwise a count of 0 is
    // allowed only at the end position (firstBlock == BlockCount), giving one empty extent just
    // behind the container's last byte on the disk (none for a container without blocks), and
    // asserts "must not ask for empty extents" elsewhere. A gap in the mappings ends the walk with
    // what was collected.
    ExtentsCollection PhysExtents(int64_t firstBlock, int64_t count) const;
    // The same as WriteBlocks without the journal.
    bool WriteBlocksUnjournaled(int64_t firstBlock, const MemoryBlock& data) const;
    bool IsLocal() const override;
    bool IsPhysical() const { return mIsPhysical; }
    // PhysExtents of the whole container has fewer than two extents.
    bool IsSinglePhysExtent() const;

    std::shared_ptr<ContainerMapping> Mapping() const { return mMapper; }

protected:
    // Recomputes mTotalBlocks: the byte length (the mapping's TotalLength, else the disk's length)
    // divided by the block size, truncated; 0 for a block size of 0 or less.
    void setTotalLength();

private:
    struct DiskRun;
    Container() = default;

    // Maps the first byte of a container byte range to the disk: its disk offset, the length of
    // the longest run from it (up to length) that is contiguous at every level, and the disk
    // offset at which that contiguous run begins (never before the container's own first byte).
    // Length 0 when a mapping has no extent there. Asserts "lengthIn = 0" for length 0 or less.
    DiskRun getPhysDiskMapping(int64_t offset, int64_t length) const;
    // The disk runs of a container byte range in the container's order; false at a gap.
    bool diskRuns(int64_t offset, int64_t length, std::vector<DiskRun>& runs) const;
    // Cuts the runs at the disk's end and gives their bytes on the disk; runs with no byte on the
    // disk are left as they are (0 is given).
    int64_t clippedToDiskEnd(std::vector<DiskRun>& runs) const;
    bool writeData(int64_t firstBlock, const MemoryBlock& data, bool journaled) const;
    // block times the block size; OutOfBoundsException for a negative block or a product beyond
    // 64 bits.
    int64_t byteOffsetOf(int64_t block) const;

    std::shared_ptr<DiskAccessor> disk;
    int32_t mBlockSize = 0;
    bool mIsPhysical = false;
    std::shared_ptr<ContainerMapping> mMapper;
    std::shared_ptr<Container> mParent;
    int64_t mTotalBlocks = 0;
};
