/*
 * Tells an HFS-family volume by its signature and journal mark, both as a static probe and as the
 * test that decides whether a constructed object is valid. The constructor runs open, which hands
 * blk0, mType and blk2 to the same ProbeBlock0, so both ways give the same answer.
 */
#include "filesystems/HFSFS.h"

#include "model/Container.h"
#include "model/DataCache.h"

namespace {

constexpr int64_t kHeaderOffset = 1024;
constexpr int32_t kHeaderLength = 512;
constexpr uint16_t kSigHFS = 0x4244; // "BD"
constexpr uint16_t kSigHFSPlus = 0x482B; // "H+"
constexpr uint16_t kSigHFSX = 0x4858; // "HX"
constexpr uint32_t kJournaledVersion = 0x4846534A; // "HFSJ"

// The signature test on the volume header at offset at of buffer (big-endian fields).
int32_t HeaderKind(const MemoryBlock& buffer, size_t at)
{
    MemoryBlock header = buffer.Mid(at, 12);
    header.SetLittleEndian(false);
    uint16_t signature = header.UInt16(0);
    // Plain HFS ignores this; an HFS Plus signature gives 203 with the mark and 202 without it.
    bool journaled = header.UInt32(8) == kJournaledVersion;
    switch (signature) {
    case kSigHFS:
        return 201;
    case kSigHFSPlus:
        return journaled ? 203 : 202;
    case kSigHFSX:
        return journaled ? 205 : 204;
    default:
        return 0;
    }
}

} // namespace

bool HFSFS::ProbeBlock0(const Container& partition, const MemoryBlock*, int32_t& kind, std::shared_ptr<DataCache>& block2)
{
    ReadBytesInto(partition, kHeaderOffset, kHeaderLength, block2);
    if (!block2)
        return false;
    // The block read may begin before the header: one starting at byte 0 has it at 1024, one
    // starting at byte 1024 has it at 0.
    kind = HeaderKind(*block2, size_t(kHeaderOffset - block2->BlockOffset()));
    return kind != 0;
}

HFSFS::HFSFS(std::shared_ptr<Container> container, std::shared_ptr<DataCache> block0, std::weak_ptr<PartitionDesc> entry)
    : FileSystem(std::move(container), std::move(block0), std::move(entry))
{
    valid = open();
}

bool HFSFS::open()
{
    return ProbeBlock0(*cont, blk0.get(), mType, blk2);
}

std::string HFSFS::Info()
{
    return "<no info available yet>";
}
