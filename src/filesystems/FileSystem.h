#pragma once
// The volume found on a partition (FAT, HFS/HFS+/HFSX, ext2/3, NTFS, the iPod firmware partition):
// its container, its block-0 buffer kept current through change tracking, and the questions any
// caller may put to a volume, with defaults that each kind overrides where it knows more.
// Construction never fails; a volume whose structures are not sound is made with IsValid false.
// Volumes report like every reader of on-disk structures: a result and the problem found (never an
// exception for bad disk contents).

#include "model/NotificationReceiver.h"

#include <cstdint>
#include <memory>
#include <string>

class Container;
class DataCache;
class ExtentsCollection;
class PartitionDesc;

class FileSystem : public NotificationReceiver {
public:
    ~FileSystem() override;
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    // Adds the blocks the volume uses to extents, in blocks of Partition() numbered from the start
    // of the disk under it. False, with the reason in Problem(), when the kind cannot list them or
    // a structure could not be read; the extents may then hold part of the list.
    virtual bool AddUsedBlocks(bool includeBad, ExtentsCollection& extents, const Container& reference);
    std::shared_ptr<Container> Partition() const { return cont; }
    // The lines the partition list shows for the volume.
    virtual std::string Info();
    // Sets usedBlocks to the number of blocks AddUsedBlocks lists (bad blocks not counted), or 0
    // when it cannot list them. Always false: no caller may shrink a volume on this count.
    bool GetUsedBlockRange(int64_t& usedBlocks);
    virtual bool SetVolumeSizeInBlocks(double blocks);
    // The volume's size in blocks of Partition() as its own structures give it; -1 when unknown.
    virtual double VolumeSizeInBlocks();
    bool IsValid() const { return valid; }
    // Why the last AddUsedBlocks gave false.
    const std::string& Problem() const { return mProblem; }

protected:
    // Reads block 0 of the container itself when none is given, and tracks its changes.
    FileSystem(std::shared_ptr<Container> container, std::shared_ptr<DataCache> block0,
               std::weak_ptr<PartitionDesc> entry);

    // Message 1 (after a tracked buffer reloaded) raises BlockHasChanged; others are ignored.
    void Notify(int32_t message, const std::any& info) override;
    virtual void BlockHasChanged(int32_t message);

    // The blocks of a container that hold length bytes from a byte offset, whatever the block
    // size; none when they lie outside it or cannot be read.
    static std::shared_ptr<DataCache> ReadBytes(const Container& container, int64_t offset, int32_t length);
    // holder keeps what an earlier call read when it still covers the bytes.
    static void ReadBytesInto(const Container& container, int64_t offset, int32_t length,
                              std::shared_ptr<DataCache>& holder);
    // The size of that many of the volume's blocks, counted in the blocks of the disk that holds its
    // partition: the partition list's unit, also where the disk's blocks are larger than the volume's.
    std::string SizeText(int64_t blocks) const;

    std::shared_ptr<DataCache> blk0;
    std::shared_ptr<Container> cont;
    bool valid = false;
    std::weak_ptr<PartitionDesc> partDesc;
    std::string mProblem;
};
