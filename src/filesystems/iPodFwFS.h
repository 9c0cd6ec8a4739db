#pragma once
// The firmware partition of an iPod: a header in block 0 (banner, tag, directory offset, table
// version) and a directory of up to ten 40-byte entries naming the firmware images, some of which
// carry a sub-directory of up to five entries. The header and the directory block are tracked:
// after a change on disk the directory is read again and Seed() moves on. Never writes.

#include "filesystems/FileSystem.h"
#include "filesystems/iPodFwDirEntry.h"

#include <vector>

class MemoryBlock;

class iPodFwFS : public FileSystem {
public:
    using EntryList = std::vector<std::shared_ptr<iPodFwDirEntry>>;

    // The 160 bytes every firmware partition begins with.
    static const std::string& Banner();
    // True when block 0 holds the banner and the tag "]ih[" at 256.
    static bool ProbeBlock0(const MemoryBlock* block0);
    // True when both lists hold the same number of entries with equal 40-byte records in order.
    static bool AreDirsEqual(const EntryList& a, const EntryList& b);

    iPodFwFS(std::shared_ptr<Container> container, std::shared_ptr<DataCache> block0, std::weak_ptr<PartitionDesc> entry);
    ~iPodFwFS() override;

    // Used blocks are not listed for firmware partitions: false, with the reason in Problem().
    bool AddUsedBlocks(bool includeBad, ExtentsCollection& extents, const Container& reference) override;
    // "Version: …", "Directory blk: …", "Files offset: …".
    std::string Info() override;

    // Below 0: the top-level list itself (refilled in place by every re-read). Otherwise a new list
    // of the sub-entries of the top-level entry at that position, with the "@" entry for its code
    // part at the end when withCodePart is set.
    std::shared_ptr<EntryList> AllEntries(int32_t index, bool withCodePart);
    int32_t FilesBlockOffset() const { return filesStartBlk; }
    std::shared_ptr<iPodFwDirEntry> Entry(int32_t index) const;
    // The start of the smallest free run of at least wanted blocks behind the directory block.
    bool FindFreeBlocks(int32_t wanted, int32_t& startBlock);
    int32_t Seed() const { return changeSeed; }
    void SetAllEntries(std::shared_ptr<EntryList> list);
    bool WriteBack() { return false; }
    int32_t DirStartBlock() const { return dirStartBlk; }
    int32_t TableVersion() const { return tableVersion; }

    static constexpr int kDirSlots = 10;
    static constexpr int kSubDirSlots = 5;

protected:
    // Only the current header and directory buffers count; a replaced buffer may still reload.
    void Notify(int32_t message, const std::any& info) override;
    void BlockHasChanged(int32_t message) override;

private:
    struct Run {
        int64_t start;
        int64_t count;
    };

    bool open();
    bool reloadEntries();
    void fetchEntries(const MemoryBlock& source, size_t offset, int slots, const std::shared_ptr<iPodFwDirEntry>& parent,
                      EntryList& target, bool withCodePart);
    std::vector<Run> getUsedBlocks() const;

    int32_t changeSeed = 0;
    int32_t filesStartBlk = 0;
    std::shared_ptr<EntryList> dirEntries = std::make_shared<EntryList>();
    int32_t dirStartBlk = 0;
    int32_t tableVersion = 0;
    std::shared_ptr<DataCache> dirBlk;
    // The directory buffer that was replaced while it was telling us of its change; it must live
    // until that notice is over.
    std::shared_ptr<DataCache> retiredDirBlk;
    // The directory is being read into a new list; a change told meanwhile reads it once more.
    bool reloading = false;
    bool reloadAgain = false;
};
