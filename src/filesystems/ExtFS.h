#pragma once
// An ext2 or ext3 volume: recognised by its superblock at byte 1024 of the partition, which also
// gives its label and size.

#include "filesystems/FileSystem.h"

class MemoryBlock;

class ExtFS : public FileSystem {
public:
    // True when the partition's byte 1024 holds an ext2/3 superblock; kind := 1 and label := its
    // volume name (ISO Latin-1, as UTF-8). block2 keeps the bytes read, and an earlier read there
    // is used again. block0 is not looked at.
    static bool ProbeBlock0(const Container& partition, const MemoryBlock* block0, int32_t& kind, std::string& label,
                            std::shared_ptr<DataCache>& block2);

    ExtFS(std::shared_ptr<Container> container, std::shared_ptr<DataCache> block0, std::weak_ptr<PartitionDesc> entry);

    std::string Info() override;
    double VolumeSizeInBlocks() override { return sizeInBlks; }

private:
    struct Superblock;
    bool open();

    std::shared_ptr<DataCache> superblock;
    int32_t mType = 0;
    std::string volName;
    double sizeInBlks = 0;
    int32_t logBlkSize = 0;
};
