/*
 * Checks one boot sector against fixed marks and otherwise offers only a placeholder text, with no
 * further reads from the volume.
 */
#include "filesystems/NTFS.h"

#include "framework/MemoryBlock.h"
#include "core/DiskText.h"

bool NTFS::ProbeBlock0(const MemoryBlock* block0, int32_t& kind, std::string&)
{
    if (!block0)
        return false;
    // Cleared only after the null test, so a missing block leaves the caller's kind as it was,
    // while a short block sets it to 0.
    kind = 0;
    if (block0->Size() < 512)
        return false;
    if (block0->UInt8(510) == 0x55 && block0->UInt8(511) == 0xAA
        && DiskText::EqualsIgnoringCase(block0->StringValue(3, 8), "NTFS    ") && block0->UInt8(0) == 0xEB
        && block0->UInt8(1) == 0x52 && block0->UInt8(2) == 0x90)
        kind = 1;
    return kind != 0;
}

NTFS::NTFS(std::shared_ptr<Container> container, std::shared_ptr<DataCache> block0, std::weak_ptr<PartitionDesc> entry)
    : FileSystem(std::move(container), std::move(block0), std::move(entry))
{
    // The volume's structures are not read, so it is never taken as valid.
    valid = false;
}

std::string NTFS::Info()
{
    return "<no information available for NTFS yet>";
}
