/*
 * Recognises an ext2/3 volume by its superblock and works out its size. The constructor runs open,
 * which has ProbeBlock0 read and check the superblock, then parses the cached bytes again for the
 * block size and count. The outcome goes to valid, and Info relies on the size that open stored.
 */
#include "filesystems/ExtFS.h"

#include "core/DiskText.h"
#include "core/Globals.h"
#include "model/Container.h"
#include "model/DataCache.h"

namespace {

constexpr int64_t kSuperblockOffset = 1024;
constexpr int32_t kSuperblockLength = 512;
// The state flags: cleanly unmounted, errors found, orphans being recovered. A mounted volume, or
// one not cleanly unmounted, has none of them set.
constexpr uint16_t kKnownStateFlags = 0x0001 | 0x0002 | 0x0004;

} // namespace

// The fields of the ext2/3 superblock that recognition and the size use (little-endian).
struct ExtFS::Superblock {
    uint32_t blocksCount = 0; // 4
    uint32_t firstDataBlock = 0; // 20
    uint32_t logBlockSize = 0; // 24: block size = 1024 << value
    uint16_t magic = 0; // 56
    uint16_t state = 0; // 58
    uint32_t revLevel = 0; // 76
    std::string volumeName; // 120, 16 bytes, zero-padded

    static Superblock Read(const MemoryBlock& buffer, size_t at)
    {
        MemoryBlock m = buffer.Mid(at, kSuperblockLength);
        // Set before the first field is read, since it decides how the numbers are put together.
        m.SetLittleEndian(true);
        Superblock s;
        s.blocksCount = m.UInt32(4);
        s.firstDataBlock = m.UInt32(20);
        s.logBlockSize = m.UInt32(24);
        s.magic = m.UInt16(56);
        s.state = m.UInt16(58);
        s.revLevel = m.UInt32(76);
        s.volumeName = MemoryBlock::FromString(m.StringValue(120, 16)).CString(0);
        return s;
    }

    bool LooksValid() const
    {
        return magic == 0xEF53 && firstDataBlock <= 1 && logBlockSize <= 15 && (state & ~kKnownStateFlags) == 0
            && revLevel <= 1;
    }
};

bool ExtFS::ProbeBlock0(const Container& partition, const MemoryBlock*, int32_t& kind, std::string& label,
                        std::shared_ptr<DataCache>& block2)
{
    ReadBytesInto(partition, kSuperblockOffset, kSuperblockLength, block2);
    if (!block2)
        return false;
    // Stays 0 when data was read but not recognised; without data, kind is left as the caller had
    // it.
    kind = 0;
    // The cached data may begin before the superblock: if it starts at byte 0, the superblock is
    // 1024 bytes in.
    Superblock s = Superblock::Read(*block2, size_t(kSuperblockOffset - block2->BlockOffset()));
    if (!s.LooksValid())
        return false;
    kind = 1;
    label = DiskText::Utf8WithByteFallback(s.volumeName);
    return true;
}

ExtFS::ExtFS(std::shared_ptr<Container> container, std::shared_ptr<DataCache> block0, std::weak_ptr<PartitionDesc> entry)
    : FileSystem(std::move(container), std::move(block0), std::move(entry))
{
    valid = open();
}

bool ExtFS::open()
{
    if (!ProbeBlock0(*cont, blk0.get(), mType, volName, superblock))
        return false;
    Superblock s = Superblock::Read(*superblock, size_t(kSuperblockOffset - superblock->BlockOffset()));
    // LooksValid limits the shift to 15, so the largest result, 33554432, fits an int32_t.
    logBlkSize = int32_t(1024u << s.logBlockSize);
    // Counted in the container's blocks and possibly fractional: 1001 blocks of 1024 bytes are
    // 500.5 blocks of 2048.
    sizeInBlks = double(int64_t(s.blocksCount) * logBlkSize) / double(cont->BlockSize());
    return true;
}

std::string ExtFS::Info()
{
    return "Volume size: " + SizeText(int64_t(sizeInBlks));
}
