/*
 * Serves a block of bytes in memory through the disk interface of LocalDiskBase. The constructor
 * derives the geometry from the block's size, a seek sets the one position that reads and writes
 * share, and each successful transfer moves it on. Both transfers first ask transferable how much
 * they may move, and a refused one leaves bytes and position as they were.
 */
#include "localdisk/BlockMemory.h"

#include "core/Globals.h"
#include "framework/MemoryBlock.h"

#include <algorithm>
#include <cstring>

BlockMemory::BlockMemory(std::string host, std::string name, std::shared_ptr<MemoryBlock> data, int32_t blockSize)
    : data(data ? std::move(data) : std::make_shared<MemoryBlock>())
    , name(std::move(name))
    , host(std::move(host))
{
    physBlkSize = blockSize;
    // The parameter of the same name is moved from by now, so the size must come from the member.
    physTotalSize = int64_t(this->data->Size());
    // A block size of zero or less gives no blocks instead of a division by it.
    physBlkCount = blockSize > 0 ? Globals::DivUp(physTotalSize, blockSize) : 0;
}

bool BlockMemory::EnableWriting()
{
    setError("Modification not possible");
    return false;
}

std::string BlockMemory::HostName() const
{
    return host;
}

std::string BlockMemory::LocalName() const
{
    return name;
}

std::string BlockMemory::LocalShortName() const
{
    return name;
}

void BlockMemory::doClose()
{
}

bool BlockMemory::doOpen()
{
    devIsOpen = true;
    return true;
}

bool BlockMemory::doSeekTo(int64_t offset)
{
    // The end itself is refused: with 512 bytes, 511 is accepted and 512 is not, and the old
    // position stays.
    if (offset < 0 || offset >= physTotalSize)
        return false;
    currOfs = offset;
    return true;
}

int64_t BlockMemory::transferable(int32_t length) const
{
    if (length <= 0 || currOfs + length > physTotalSize)
        return 0;
    return std::min<int64_t>(int64_t(data->Size()), currOfs + length) - currOfs;
}

bool BlockMemory::doReadInto(int32_t length, MemoryBlock* destination, int32_t destinationOffset)
{
    int64_t n = transferable(length);
    // The buffer must hold the full length, not just n, because copy and zero fill together write
    // that much.
    if (n < 1 || !BufferHolds(destination, destinationOffset, length))
        return false;
    uint8_t* out = destination->Ptr(size_t(destinationOffset), size_t(length));
    std::memcpy(out, data->Ptr(size_t(currOfs), size_t(n)), size_t(n));
    // The last block reaches past the bytes held: it reads as zeros there.
    std::memset(out + n, 0, size_t(length - n));
    currOfs += n;
    return true;
}

bool BlockMemory::doWriteFrom(int32_t length, const MemoryBlock* source, int32_t sourceOffset)
{
    int64_t n = transferable(length);
    if (n < 1 || !BufferHolds(source, sourceOffset, n))
        return false;
    // The block is shared with whoever passed it in, so they see the change too.
    std::memcpy(data->Ptr(size_t(currOfs), size_t(n)), source->Ptr(size_t(sourceOffset), size_t(n)), size_t(n));
    currOfs += n;
    return true;
}
