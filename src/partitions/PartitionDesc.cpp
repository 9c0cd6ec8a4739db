/*
 * Places one partition map entry inside its container, wraps the usable blocks as a sub-device and
 * finds out which volume lies on them. The constructor clips the length and judges the start, and
 * makes a sub-device only when there is something to read. Analyse probes that sub-device and
 * leaves its findings in blk0, mVolType and mVolSubType. GetFS and FSInfo run it on demand, then
 * GetFS builds a file system from those findings and KnownFSInfo turns them into a name.
 */
#include "partitions/PartitionDesc.h"

#include "filesystems/ExtFS.h"
#include "filesystems/FATFS.h"
#include "filesystems/HFSFS.h"
#include "filesystems/NTFS.h"
#include "filesystems/UDFAnchor.h"
#include "filesystems/iPodFwFS.h"
#include "model/BlockPartition.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "core/DiskText.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionTypes.h"

#include <algorithm>

PartitionDesc::PartitionDesc(std::shared_ptr<Container> container, int32_t mapKind, int64_t start, int64_t count,
                             std::string typeText, int32_t subBlockSize, std::shared_ptr<MemoryBlock> rawEntry)
    : allocatedBlocks(count)
    , diskType(mapKind)
    , startBlk(start)
    , typeStr(std::move(typeText))
    , mapData(std::move(rawEntry))
    , superDev(std::move(container))
{
    const int64_t n = superDev->BlockCount();
    // Negative starts and lengths come from corrupt maps; they leave no blocks to use.
    __int128 room = start < 0 ? 0 : std::max<__int128>(0, __int128(n) - start);
    // The 128-bit arithmetic keeps extreme map values from overflowing. In a container of 1000
    // blocks, start 900 and count 200 leave room for 100, so availableBlocks is 100 and verify()
    // sets badLength.
    availableBlocks = int64_t(std::max<__int128>(0, std::min<__int128>(room, count)));
    // Must follow the clipping, because verify() compares availableBlocks with allocatedBlocks,
    // and must precede the sub-device, which depends on badStart.
    verify();
    if (!badStart && availableBlocks > 0)
        subDev = std::make_shared<BlockPartition>(superDev, startBlk * superDev->BlockSize(),
                                                  availableBlocks * superDev->BlockSize(), subBlockSize);
}

PartitionDesc::~PartitionDesc() = default;

void PartitionDesc::verify()
{
    // Blocks count from 0, so a start equal to the block count is already outside the container.
    if (startBlk >= superDev->BlockCount() || startBlk < 0)
        badStart = true;
    if (availableBlocks < allocatedBlocks || allocatedBlocks < 0)
        badLength = true;
}

void PartitionDesc::Analyse()
{
    // Stands until block 0 has been read, so an entry without a sub-device and one whose block 0
    // can't be read both end as unreadable.
    mVolType = VolTypeUnreadable;
    hasBootSignature = false;
    if (!subDev)
        return;
    blk0 = subDev->ReadBlockAt(0);
    if (!blk0)
        return;
    hasBootSignature = blk0->Size() >= 512 && blk0->UInt8(510) == 0x55 && blk0->UInt8(511) == 0xAA;

    int32_t kind = 0;
    std::string label;
    std::shared_ptr<DataCache> blk2;
    // The first probe that matches decides, so the order matters when a block would satisfy
    // several. kind is passed by reference to a number of probes; the branches without a subtype
    // set it to 0 so that nothing an earlier probe wrote there is kept.
    if (iPodFwFS::ProbeBlock0(blk0.get())) {
        mVolType = VolTypeFirmware;
        kind = 0;
    } else if (FATFS::ProbeBlock0(blk0.get(), kind, label)) {
        mVolType = VolTypeFAT;
    } else if (NTFS::ProbeBlock0(blk0.get(), kind, label)) {
        mVolType = VolTypeNTFS;
    } else if (blk0->Size() >= 67 && blk0->StringValue(0, 2) == "PM"
               && DiskText::EqualsIgnoringCase(blk0->StringValue(48, 19), "Apple_partition_map")) {
        mVolType = VolTypeAPM;
        kind = 0;
    } else if (HFSFS::ProbeBlock0(*subDev, blk0.get(), kind, blk2)) {
        mVolType = VolTypeHFS;
    } else if (ExtFS::ProbeBlock0(*subDev, blk0.get(), kind, label, blk2)) {
        mVolType = VolTypeExt;
    } else if (hasBootSignature && DiskText::EqualsIgnoringCase(blk0->StringValue(3, 8), "EXFAT   ")) {
        mVolType = VolTypeExFAT;
        kind = 0;
    } else if (isISO9660()) {
        mVolType = VolTypeISO9660;
        kind = 0;
    } else if (isUDF()) {
        mVolType = VolTypeUDF;
        kind = 0;
    } else {
        mVolType = VolTypeNone;
        kind = 0;
    }
    mVolSubType = kind;
}

bool PartitionDesc::isISO9660() const
{
    // The first volume descriptor lies at byte 32768, whatever the partition's block size.
    const int64_t blockSize = subDev->BlockSize();
    // With 512-byte blocks the descriptor is block 64, with 2048-byte blocks block 16. A block
    // size that doesn't divide 32768 evenly, or a partition that ends before that block, counts as
    // no match.
    if (blockSize <= 0 || 32768 % blockSize != 0 || 32768 / blockSize >= subDev->BlockCount())
        return false;
    std::shared_ptr<DataCache> descriptor = subDev->ReadBlockAt(32768 / blockSize);
    // The identifier follows a single leading byte, hence offset 1 and at least 6 bytes.
    return descriptor && descriptor->Size() >= 6 && descriptor->StringValue(1, 5) == "CD001";
}

bool PartitionDesc::isUDF() const
{
    const int64_t blockSize = subDev->BlockSize();
    if (blockSize <= 0)
        return false;
    // The search asks for tags by byte offset and this callback turns each offset into a block and
    // a position in it: with 512-byte blocks, offset 524288 is block 1024, position 0. A tag that
    // is past the end, unreadable or not wholly inside one block is reported as absent.
    return UDFAnchor::BlockSize([this, blockSize](int64_t offset, MemoryBlock& tag) {
        const int64_t block = offset / blockSize;
        const auto at = size_t(offset % blockSize);
        if (block >= subDev->BlockCount())
            return false;
        std::shared_ptr<DataCache> data = subDev->ReadBlockAt(block);
        if (!data || data->Size() < at + UDFAnchor::kTagSize)
            return false;
        for (size_t i = 0; i < size_t(UDFAnchor::kTagSize); ++i)
            tag.SetUInt8(i, data->UInt8(at + i));
        return true;
    }) > 0;
}

bool PartitionDesc::IsExtended() const
{
    if (diskType != DiskPartitions::MapTypeMBR || logical)
        return false;
    // Type text that is not an MBR type byte gives no value, and the entry is then treated as one
    // that may hold a volume.
    const std::optional<uint8_t> type = PartitionTypes::MBRTypeFromText(typeStr);
    return type && PartitionTypes::IsExtendedMBRType(*type);
}

std::shared_ptr<FileSystem> PartitionDesc::GetFS()
{
    if (theFS)
        return theFS;
    // A missing block 0 leads to another attempt, so an earlier read failure is not final.
    if (mVolType == VolTypeNotAnalysed || !blk0)
        Analyse();
    if (!subDev)
        return nullptr;
    // The entry owns theFS, so a shared pointer back to the entry would keep both alive for good.
    auto self = weak_from_this();
    switch (mVolType) {
    case VolTypeFirmware:
        theFS = std::make_shared<iPodFwFS>(subDev, blk0, self);
        break;
    case VolTypeFAT:
        theFS = std::make_shared<FATFS>(subDev, blk0, self);
        break;
    case VolTypeNTFS:
        theFS = std::make_shared<NTFS>(subDev, blk0, self);
        break;
    case VolTypeHFS:
        theFS = std::make_shared<HFSFS>(subDev, blk0, self);
        break;
    case VolTypeExt:
        theFS = std::make_shared<ExtFS>(subDev, blk0, self);
        break;
    // Kinds without a file system leave theFS empty, so the next call goes through the switch
    // again.
    default:
        break;
    }
    return theFS;
}

std::string PartitionDesc::FSInfo()
{
    // An extended partition is not read at all; KnownFSInfo returns "" for it.
    if (HoldsVolume() && (mVolType == VolTypeNotAnalysed || !blk0))
        Analyse();
    return KnownFSInfo();
}

std::string PartitionDesc::KnownFSInfo() const
{
    if (!HoldsVolume())
        return {};
    switch (mVolType) {
    case VolTypeFAT:
        return "FAT";
    case VolTypeFirmware:
        return "Firmware";
    case VolTypeHFS:
        switch (mVolSubType) {
        case HFSKindHFS:
            return "HFS";
        case HFSKindHFSPlus:
            return "HFS+";
        case HFSKindHFSPlusJournaled:
            return "HFSj+";
        case HFSKindHFSX:
            return "HFSX";
        case HFSKindHFSXJournaled:
            return "HFSXj";
        default:
            return "HFS(?)";
        }
    case VolTypeAPM:
        return "APM";
    case VolTypeExt:
        return "Ext";
    case VolTypeNTFS:
        return "NTFS";
    case VolTypeExFAT:
        return "exFAT";
    case VolTypeISO9660:
        return "ISO 9660";
    case VolTypeUDF:
        return "UDF";
    case VolTypeUnreadable:
        return "invalid";
    // Covers both an entry not analysed yet and one where no probe matched.
    default:
        return "unknown";
    }
}
