// The readers of a disk's own structures: the partition map, the volumes on its partitions with the
// FAT's used-block and directory walks, and the iPod's firmware partition.
#include "FuzzEntries.h"
#include "FuzzSupport.h"

#include "filesystems/FATFS.h"
#include "filesystems/FileSystem.h"
#include "filesystems/iPodFwFS.h"
#include "model/Container.h"
#include "model/ExtentsCollection.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionDesc.h"

namespace FuzzEntries {

namespace {

// Reads the fuzz input as an in-memory disk of 512-byte blocks, once through its partition map and
// the volumes found there, once as a firmware partition. The results are thrown away: the calls
// are made for the parsing they set off.
void WalkVolume(FileSystem& fs, const Container& disk)
{
    fs.Info();
    fs.VolumeSizeInBlocks();
    ExtentsCollection used;
    fs.AddUsedBlocks(true, used, disk);
    int64_t usedBlocks = 0;
    fs.GetUsedBlockRange(usedBlocks);
    // The directory walk updates the loaded FAT, so it runs only after LoadFAT succeeds. It starts
    // at cluster 2, the first data cluster of a FAT volume.
    if (auto* fat = dynamic_cast<FATFS*>(&fs); fat && fat->LoadFAT())
        fat->updateFATFromDirEntries(2);
}

} // namespace

int PartitionMaps(const uint8_t* data, size_t size)
{
    FuzzSupport::Unattended unattended;
    std::shared_ptr<Container> disk = FuzzSupport::MemoryDisk(data, size, 512);
    DiskPartitions map(disk);
    // Input without a readable map ends here as an ordinary run.
    if (!map.Read())
        return 0;
    map.NeedsFix();
    map.Description();
    for (const std::shared_ptr<PartitionDesc>& part : map.parts) {
        part->Analyse();
        part->FSInfo();
        // A partition may yield no file system, and is then only described.
        if (std::shared_ptr<FileSystem> fs = part->GetFS())
            WalkVolume(*fs, *disk);
    }
    return 0;
}

int IPodFirmware(const uint8_t* data, size_t size)
{
    FuzzSupport::Unattended unattended;
    auto fs = std::make_shared<iPodFwFS>(FuzzSupport::MemoryDisk(data, size, 512), nullptr,
                                         std::weak_ptr<PartitionDesc>());
    fs->Info();
    std::shared_ptr<iPodFwFS::EntryList> top = fs->AllEntries(-1, false);
    for (int32_t i = 0; top && i < int32_t(top->size()); ++i) {
        (*top)[size_t(i)]->UserInfo();
        // The index of a top-level entry selects its sub-entries; -1 above asked for the top level
        // itself.
        if (std::shared_ptr<iPodFwFS::EntryList> subs = fs->AllEntries(i, true))
            for (const auto& sub : *subs)
                sub->UserInfo();
    }
    int32_t start = 0;
    fs->FindFreeBlocks(1, start);
    return 0;
}

} // namespace FuzzEntries
