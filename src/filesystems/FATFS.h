#pragma once
// A FAT volume: the boot sector's kind, label, geometry and size, the four-line information,
// rewriting the size in the boot sector, and the walk of the allocation table that lists the
// blocks the volume uses (for the used-block backup and the minimum size). FAT12 volumes are
// recognised but not valid: the table walk decodes 16- and 32-bit entries only. A boot sector
// with impossible geometry is not valid either.

#include "filesystems/CanCheckVolume.h"
#include "filesystems/FileSystem.h"
#include "framework/MemoryBlock.h"

#include <optional>
#include <vector>

class FATFS : public FileSystem, public CanCheckVolume {
public:
    // True for a FAT12, FAT16 or FAT32 boot sector with an extended boot signature; kind := 12,
    // 16 or 32 (also when the signature byte is missing), label := the boot sector's volume label
    // without surrounding blanks.
    static bool ProbeBlock0(const MemoryBlock* block0, int32_t& kind, std::string& label);
    // The FAT kind that a boot sector's type text names (12, 16 or 32: "FATnn", then blanks or the
    // NUL bytes some formatters write), 0 for none. The block holds at least 512 bytes.
    static int32_t TypeTextKind(const MemoryBlock& block0);

    FATFS(std::shared_ptr<Container> container, std::shared_ptr<DataCache> block0, std::weak_ptr<PartitionDesc> entry);

    // The system area and every cluster the FAT marks in use (bad ones only when includeBad), as
    // runs of blocks of the partition numbered from the start of its disk. The FAT is read in
    // chunks of at most 256 blocks; a chunk that cannot be read ends the walk with false.
    bool AddUsedBlocks(bool includeBad, ExtentsCollection& extents, const Container& reference) override;
    // "Type: FAT…", "Label: …", "Current Volume Size: …", "Minimum Volume Size: …".
    std::string Info() override;
    // Records the size in the boot sector and writes block 0 (journaled). Asserts "write not
    // enabled" before anything changes when the partition cannot be written.
    bool SetVolumeSizeInBlocks(double blocks) override;
    double VolumeSizeInBlocks() override;
    void CheckVolume() override;

    int32_t FatType() const { return mFatType; }
    const std::string& VolumeName() const { return mVolName; }

    // --- the table and the directories, kept for a volume check ----------------------------------
    // Reads the geometry and the table into memory again; false when the volume is not valid.
    bool LoadFAT();
    const MemoryBlock& FAT() const { return mFAT; }
    int64_t ClusterCount() const { return mClusterCount; }
    int64_t BytesPerCluster() const { return mBytesPerCluster; }
    // Writes the table over every copy on the volume, journaled; false at the first failed write.
    bool writeFAT(const MemoryBlock& table);
    // The entry of the cluster in the table in memory: 0 free, else the next cluster; FAT32's
    // marks come out as -16 to -1 (bad -9, end -1); FAT16's as read (end 0xFFF8 to 0xFFFF). 0 for
    // a cluster outside the table.
    int32_t nextClusterFromFAT(int32_t cluster) const;
    // Sets the entry in the table in memory (FAT32 keeps its top 4 bits clear).
    void setClusterInFAT(int32_t cluster, int32_t value);
    // The first cluster of the 32-byte directory entry at offset.
    uint32_t getClusterFromDirentry(const MemoryBlock& directory, int32_t offset) const;
    // The clusters of the directory starting at cluster, in chain order; none when one can't be
    // read, the chain leaves the data region, loops, or ends where the directory seems to go on.
    std::optional<MemoryBlock> readDir(int32_t cluster);
    // Marks lost chain ends of the directory and the directories below it as ended, in the table
    // in memory: a file of one cluster whose entry is free gets an end mark. False when a
    // directory can't be read, is not a subdirectory (no "." and ".."), contains one of its
    // ancestors, or a file longer than a cluster lost its chain.
    bool updateFATFromDirEntries(int32_t cluster);

    static constexpr int32_t kFATChunkBlocks = 256;

private:
    bool open();
    // Reads the geometry from the current block 0; false when it is impossible.
    bool readVolumeProperties();
    MemoryBlock readFAT();
    int64_t systemAreaBlocks() const;
    bool isDataCluster(int64_t cluster) const { return cluster >= 2 && cluster < mClusterCount + 2; }
    bool updateFATFromDirEntries(int32_t cluster, std::vector<int32_t>& ancestors);

    int32_t mBlocksPerSector = 0;
    int32_t mFatType = 0;
    std::string mVolName;
    int32_t mFatCount = 0;
    int32_t mFatStartSector = 0;
    int32_t mDirSectors = 0;
    int32_t mSectorSize = 0;
    int64_t mFatSectors = 0;
    int32_t mBlocksPerCluster = 0;
    int64_t mRootDirCluster = 0;
    int32_t mSectorsPerCluster = 0;
    int64_t mBytesPerCluster = 0;
    MemoryBlock mFAT;
    int64_t mClusterStartBlk = 0;
    int64_t mClusterCount = 0;
};
