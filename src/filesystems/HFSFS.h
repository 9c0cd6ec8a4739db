#pragma once
// An HFS, HFS Plus or HFSX volume, journaled or not: recognised by the volume header at byte 1024
// of the partition, not interpreted further.

#include "filesystems/FileSystem.h"

class MemoryBlock;

class HFSFS : public FileSystem {
public:
    // True when the partition's byte 1024 holds an HFS master directory block or an HFS Plus or
    // HFSX volume header; kind := the subtype (201 to 205). block2 keeps the bytes read, and an
    // earlier read there is used again. block0 is not looked at.
    static bool ProbeBlock0(const Container& partition, const MemoryBlock* block0, int32_t& kind,
                            std::shared_ptr<DataCache>& block2);

    HFSFS(std::shared_ptr<Container> container, std::shared_ptr<DataCache> block0, std::weak_ptr<PartitionDesc> entry);

    std::string Info() override;

private:
    bool open();

    int32_t mType = 0;
    std::shared_ptr<DataCache> blk2;
};
