#pragma once
// An NTFS volume: recognised by its boot sector, not interpreted further (never valid).

#include "filesystems/FileSystem.h"

class MemoryBlock;

class NTFS : public FileSystem {
public:
    // True for an NTFS boot sector (EB 52 90, "NTFS    " at 3, 55 AA at 510); kind := 1. The
    // label is left alone.
    static bool ProbeBlock0(const MemoryBlock* block0, int32_t& kind, std::string& label);

    NTFS(std::shared_ptr<Container> container, std::shared_ptr<DataCache> block0, std::weak_ptr<PartitionDesc> entry);

    std::string Info() override;
};
