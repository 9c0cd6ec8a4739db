#pragma once
// One entry of a partition map: where it lies in the container that holds the map (in that
// container's blocks), what the map says of it, whether it fits the container, the partition as a
// container of its own (a BlockPartition, the sub-device) and the kind of volume on it, probed
// on demand and kept. The volume's FileSystem is made once and lives as long as the entry.

#include "partitions/GUID.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class BlockPartition;
class Container;
class DataCache;
class FileSystem;
class MemoryBlock;

class PartitionDesc : public std::enable_shared_from_this<PartitionDesc> {
public:
    enum VolType : int32_t {
        VolTypeNotAnalysed = -99,
        VolTypeUnreadable = -1,
        VolTypeNone = 0,
        VolTypeFAT = 1,
        VolTypeHFS = 2,
        VolTypeFirmware = 4,
        VolTypeAPM = 5,
        VolTypeExt = 6,
        VolTypeNTFS = 7,
        // Named for the lists of volumes, with no FileSystem of their own.
        VolTypeExFAT = 8,
        VolTypeISO9660 = 9,
        VolTypeUDF = 10,
    };

    enum HFSKind : int32_t {
        HFSKindHFS = 201,
        HFSKindHFSPlus = 202,
        HFSKindHFSPlusJournaled = 203,
        HFSKindHFSX = 204,
        HFSKindHFSXJournaled = 205,
    };

    // start and count in blocks of the container; the sub-device gets subBlockSize-byte blocks.
    // Always shared: make it with std::make_shared (the file system refers back to it weakly).
    PartitionDesc(std::shared_ptr<Container> container, int32_t mapKind, int64_t start, int64_t count,
                  std::string typeText, int32_t subBlockSize, std::shared_ptr<MemoryBlock> rawEntry);
    ~PartitionDesc();
    PartitionDesc(const PartitionDesc&) = delete;
    PartitionDesc& operator=(const PartitionDesc&) = delete;

    // Probes block 0 of the sub-device: sets the volume type and subtype and hasBootSignature.
    void Analyse();
    // The volume's file system, made once; none for kinds without one.
    std::shared_ptr<FileSystem> GetFS();
    // The volume's file system when it is made already (reading the map makes it); reads nothing.
    std::shared_ptr<FileSystem> KnownFS() const { return theFS; }
    // "FAT", "Firmware", "HFS", "HFS+", "HFSj+", "HFSX", "HFSXj", "HFS(?)", "APM", "Ext", "NTFS",
    // "exFAT", "ISO 9660", "invalid" or "unknown"; "" for an entry that holds no volume. Reads block
    // 0 again when it was not read yet or could not be read.
    std::string FSInfo();
    // The same text for what was found when the entry was last analysed, reading nothing: the
    // windows ask it on the main thread, where a disk that hangs (or a peer's) must not be waited
    // for. "unknown" for an entry never analysed, "invalid" for one whose block 0 could not be read.
    std::string KnownFSInfo() const;
    // An MBR's extended partition: the home of the logical partitions, no volume.
    bool IsExtended() const;
    // Whether the entry's blocks may hold a volume; every window that names volumes asks this.
    bool HoldsVolume() const { return !IsExtended(); }
    std::shared_ptr<BlockPartition> Partition() const { return subDev; }
    int32_t PartType() const { return mVolType; }
    int32_t VolSubType() const { return mVolSubType; }
    std::shared_ptr<Container> SuperDev() const { return superDev; }

    int64_t allocatedBlocks = 0;
    int32_t diskType = 0;
    int64_t startBlk = 0;
    std::string typeStr;
    bool badStart = false;
    bool badLength = false;
    int64_t availableBlocks = 0;
    std::shared_ptr<MemoryBlock> mapData;
    // The entry's place in its map (0-based), kept when a GPT is written: a GPT entry's slot in
    // the entry array; an MBR primary's slot 0 to 3, a logical partition's 4 on (its number less
    // one); -1 for entries of other maps and for new ones.
    int32_t mapSlot = -1;
    uint64_t gptAttr = 0;
    std::optional<GUID> gptUniqueID;
    std::optional<GUID> gptTypeID;
    bool active = false;
    // A logical partition of an MBR's extended partition, read from the chain of extended boot
    // records; writing the MBR leaves it and the chain as they are on the disk.
    bool logical = false;
    bool hasBootSignature = false;

private:
    void verify();
    bool isISO9660() const;
    // A UDF anchor volume descriptor pointer in sector 256 of some block size.
    bool isUDF() const;

    std::shared_ptr<DataCache> blk0;
    int32_t mVolSubType = 0;
    int32_t mVolType = VolTypeNotAnalysed;
    std::shared_ptr<BlockPartition> subDev;
    std::shared_ptr<Container> superDev;
    std::shared_ptr<FileSystem> theFS;
};
