/*
 * Supplies what the volume kinds share: hold of block 0, default answers, size text and reads by
 * byte range. GetUsedBlockRange goes through the virtual AddUsedBlocks, so its count comes from
 * the kind's own walk. Change messages reach Notify, which hands message 1 to BlockHasChanged,
 * empty here for kinds to override.
 */
#include "filesystems/FileSystem.h"

#include "core/Globals.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/ExtentsCollection.h"

FileSystem::FileSystem(std::shared_ptr<Container> container, std::shared_ptr<DataCache> block0,
                       std::weak_ptr<PartitionDesc> entry)
    : blk0(std::move(block0))
    , cont(std::move(container))
    , partDesc(std::move(entry))
{
    // blk0 stays null when the container is missing or has no blocks, so kinds must test it before
    // use.
    if (!blk0 && cont && cont->BlockCount() > 0)
        blk0 = cont->ReadBlockAt(0);
    if (blk0)
        blk0->TrackChanges(this, 0, 1, "FileSystem");
}

FileSystem::~FileSystem() = default;

bool FileSystem::AddUsedBlocks(bool, ExtentsCollection&, const Container&)
{
    mProblem = "This kind of volume can't list the blocks it uses.";
    return false;
}

std::string FileSystem::Info()
{
    return {};
}

std::string FileSystem::SizeText(int64_t blocks) const
{
    const int64_t own = cont->BlockSize();
    const int64_t unit = cont->Parent() && cont->Parent()->BlockSize() > 0 ? cont->Parent()->BlockSize() : own;
    int64_t bytes;
    if (__builtin_mul_overflow(blocks, own, &bytes) || unit > INT32_MAX)
        return Globals::SizeBlkStr(blocks, int32_t(own));
    return Globals::SizeStr(bytes, int32_t(unit));
}

bool FileSystem::GetUsedBlockRange(int64_t& usedBlocks)
{
    ExtentsCollection used;
    usedBlocks = 0;
    // A walk that fails midway may leave runs in used; they are dropped and the count stays 0.
    if (AddUsedBlocks(false, used, *cont))
        usedBlocks = used.TotalLength();
    return false;
}

bool FileSystem::SetVolumeSizeInBlocks(double)
{
    return false;
}

double FileSystem::VolumeSizeInBlocks()
{
    return -1;
}

void FileSystem::Notify(int32_t message, const std::any&)
{
    if (message == 1)
        BlockHasChanged(1);
}

void FileSystem::BlockHasChanged(int32_t) {}

std::shared_ptr<DataCache> FileSystem::ReadBytes(const Container& container, int64_t offset, int32_t length)
{
    const int64_t bs = container.BlockSize();
    if (bs <= 0 || offset < 0 || length <= 0)
        return nullptr;
    int64_t first = offset / bs;
    // The last byte is included: offset 1024, length 1024 gives blocks 2 to 3 at 512 bytes each.
    // At 4096 both ends fall in block 0, and the wanted bytes begin 1024 into the buffer.
    int64_t last = (offset + length - 1) / bs;
    if (last >= container.BlockCount())
        return nullptr;
    return container.ReadBlocks(first, int32_t(last - first + 1));
}

void FileSystem::ReadBytesInto(const Container& container, int64_t offset, int32_t length,
                               std::shared_ptr<DataCache>& holder)
{
    // A buffer is used again only if it came from this same container object and spans the whole
    // range; otherwise holder is replaced, with null if the read fails.
    bool covers = holder && holder->Container().get() == &container && holder->BlockOffset() <= offset
        && holder->BlockOffset() + int64_t(holder->Size()) >= offset + length;
    if (!covers)
        holder = ReadBytes(container, offset, length);
}
