/*
 * Checks the firmware header in block 0, works out where the directory lies and keeps its entries
 * as a shared list. open does this for the constructor and again from BlockHasChanged, so one path
 * serves first reading and re-reading. reloadEntries builds each new list through fetchEntries,
 * which also builds sub-directories for AllEntries. FindFreeBlocks derives the gaps between images
 * from getUsedBlocks. Loops yield between entries, so other work may replace the directory
 * meanwhile; those that walk it hold the list or buffer they began with.
 */
#include "filesystems/iPodFwFS.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "framework/Thread.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "core/DiskText.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr size_t kBannerSize = 160;
constexpr size_t kTagOffset = 256;
// Up to the end of the version field: 266 + 2.
constexpr size_t kHeaderBytes = 268;
constexpr int64_t kVersion1DirOffset = 0x4000;

// The header fields behind the banner (little-endian).
struct FirmwareHeader {
    std::string tag; // 256, 4 bytes: "]ih["
    int32_t directoryOffset = 0; // 260
    int16_t version = 0; // 266

    static FirmwareHeader Read(const MemoryBlock& block0)
    {
        MemoryBlock m = block0.Mid(0, kHeaderBytes);
        m.SetLittleEndian(true);
        FirmwareHeader h;
        h.tag = m.StringValue(256, 4);
        h.directoryOffset = m.Int32(260);
        h.version = m.Int16(266);
        return h;
    }
};

} // namespace

const std::string& iPodFwFS::Banner()
{
    static const std::string banner = [] {
        std::string s = "{{~~  /-----\\   {{~~ /       \\  {{~~|         | {{~~| S T O P | {{~~|         | {{~~ \\       /  "
                        "{{~~  \\-----/   Copyright(C) 2001 Apple Computer, Inc.";
        // The text is 150 characters long, so ten dashes follow.
        s.resize(kBannerSize, '-');
        return s;
    }();
    return banner;
}

bool iPodFwFS::ProbeBlock0(const MemoryBlock* block0)
{
    if (!block0 || block0->Size() < kHeaderBytes)
        return false;
    return DiskText::EqualsIgnoringCase(block0->StringValue(kTagOffset, 4), "]ih[")
        && block0->StringValue(0, kBannerSize) == Banner();
}

bool iPodFwFS::AreDirsEqual(const EntryList& a, const EntryList& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i]->data == b[i]->data))
            return false;
        Thread::YieldNow();
    }
    return true;
}

iPodFwFS::iPodFwFS(std::shared_ptr<Container> container, std::shared_ptr<DataCache> block0,
                   std::weak_ptr<PartitionDesc> entry)
    : FileSystem(std::move(container), std::move(block0), std::move(entry))
{
    valid = open();
}

iPodFwFS::~iPodFwFS() = default;

bool iPodFwFS::open()
{
    if (!ProbeBlock0(blk0.get()))
        return false;
    FirmwareHeader h = FirmwareHeader::Read(*blk0);
    tableVersion = h.version;
    const int64_t dirOffset = tableVersion == 1 ? kVersion1DirOffset : h.directoryOffset;
    const int64_t b = cont->BlockSize();
    // Tables after version 1 lie one block behind the stated offset: 0x4000 with 512-byte blocks
    // is block 32, which becomes 33 in version 2.
    const int64_t dirBlock = dirOffset / b + (tableVersion > 1 ? 1 : 0);
    dirStartBlk = int32_t(std::clamp<int64_t>(dirBlock, INT32_MIN, INT32_MAX));
    // From version 3 on, the image offsets of top-level entries also count one block later.
    filesStartBlk = tableVersion > 2 ? 1 : 0;
    retiredDirBlk = std::move(dirBlk);
    // A directory offset from a corrupt header may point anywhere; only blocks of the partition are read.
    if (dirBlock >= 0 && dirBlock < cont->BlockCount())
        dirBlk = cont->ReadBlockAt(dirBlock);
    // All ten slots must be present, 10 * 40 = 400 bytes, since fetchEntries reads them without a
    // size test.
    if (!dirBlk || dirBlk->Size() < size_t(kDirSlots) * iPodFwDirEntry::kSize) {
        dirBlk = nullptr;
        return false;
    }
    dirBlk->TrackChanges(this, 0, 1, "iPodFwFS");
    return reloadEntries();
}

bool iPodFwFS::reloadEntries()
{
    if (!dirBlk)
        return false;
    // Reading the directory yields, and a change told meanwhile reads it again: whoever holds the
    // list (a window filling its rows, a walk over the used blocks) keeps the one it was given,
    // and the new list takes its place whole. A change told while it is built builds it once more.
    if (reloading) {
        reloadAgain = true;
        return true;
    }
    reloading = true;
    try {
        do {
            reloadAgain = false;
            // A change told during the yields may replace or clear dirBlk, so this copy keeps the
            // buffer being read alive.
            const std::shared_ptr<DataCache> source = dirBlk;
            auto fresh = std::make_shared<EntryList>();
            fetchEntries(*source, 0, kDirSlots, nullptr, *fresh, false);
            dirEntries = std::move(fresh);
        } while (reloadAgain && dirBlk);
    } catch (...) {
        // Left set, it would make each later call return early and the directory would stay stale.
        reloading = false;
        throw;
    }
    reloading = false;
    return true;
}

void iPodFwFS::fetchEntries(const MemoryBlock& source, size_t offset, int slots,
                            const std::shared_ptr<iPodFwDirEntry>& parent, EntryList& target, bool withCodePart)
{
    target.clear();
    for (int i = 0; i < slots; ++i) {
        MemoryBlock record = source.Mid(offset + size_t(i) * iPodFwDirEntry::kSize, iPodFwDirEntry::kSize);
        // A slot with zero in its first four bytes is empty and skipped. The suffix is the slot
        // number, not the list position: slots 0 and 2 give "0" and "2".
        if (record.UInt32(0) != 0)
            target.push_back(std::make_shared<iPodFwDirEntry>(this, parent, record, parent ? Globals::IntStr(i) : ""));
        Thread::YieldNow();
    }
    if (withCodePart && parent) {
        MemoryBlock record(iPodFwDirEntry::kSize);
        // The code part borrows the device code and name of the sub-directory's first slot.
        record.SetStringValue(0, source.StringValue(offset, 8));
        auto codePart = std::make_shared<iPodFwDirEntry>(this, parent, record, "@");
        int32_t start, count;
        parent->GetBlockRangeInPartition(start, count);
        // Already a partition block, since an entry with a parent gets no files offset later: a
        // parent at partition block 11, code entry 1024 and 512-byte blocks give 13.
        codePart->SetStartBlock(int32_t(start + int64_t(parent->CodeEntry()) / parent->BlockSize()));
        codePart->SetFileLength(parent->FileLength() - parent->CodeEntry());
        target.push_back(codePart);
    }
}

std::shared_ptr<iPodFwFS::EntryList> iPodFwFS::AllEntries(int32_t index, bool withCodePart)
{
    if (index < 0)
        return dirEntries;
    Exceptions::Assert(size_t(index) < dirEntries->size(), "no such directory entry");
    auto list = std::make_shared<EntryList>();
    // Should the assertion return, an index past the end still gets an empty list.
    if (size_t(index) >= dirEntries->size())
        return list;
    std::shared_ptr<iPodFwDirEntry> entry = (*dirEntries)[size_t(index)];
    if (entry->HasSubEntries()) {
        if (std::optional<MemoryBlock> sub = entry->SubDir())
            fetchEntries(*sub, 0, kSubDirSlots, entry, *list, withCodePart);
    }
    return list;
}

std::shared_ptr<iPodFwDirEntry> iPodFwFS::Entry(int32_t index) const
{
    Exceptions::Assert(index >= 0 && size_t(index) < dirEntries->size(), "no such directory entry");
    return index >= 0 && size_t(index) < dirEntries->size() ? (*dirEntries)[size_t(index)] : nullptr;
}

void iPodFwFS::SetAllEntries(std::shared_ptr<EntryList> list)
{
    // The other methods use dirEntries without a null test, so the list given must exist.
    dirEntries = std::move(list);
}

void iPodFwFS::Notify(int32_t message, const std::any& info)
{
    const DataCache* const* sender = std::any_cast<DataCache*>(&info);
    // Info that carries no DataCache pointer is passed on; a buffer that is no longer current is
    // ignored.
    if (sender && *sender != blk0.get() && *sender != dirBlk.get())
        return;
    FileSystem::Notify(message, info);
}

void iPodFwFS::BlockHasChanged(int32_t message)
{
    // The seed moves only when the header and directory could be opened again, and FwFSWin
    // compares it to know when to refill its lists.
    if (message == 1 && open())
        ++changeSeed;
}

bool iPodFwFS::AddUsedBlocks(bool, ExtentsCollection&, const Container&)
{
    mProblem = "An iPod firmware partition can't list the blocks it uses.";
    return false;
}

std::string iPodFwFS::Info()
{
    return "Version: " + Globals::IntStr(tableVersion) + "\nDirectory blk: " + Globals::IntStr(dirStartBlk)
        + "\nFiles offset: " + Globals::IntStr(filesStartBlk);
}

std::vector<iPodFwFS::Run> iPodFwFS::getUsedBlocks() const
{
    const int64_t total = cont->BlockCount();
    std::vector<Run> runs;
    const std::shared_ptr<EntryList> entries = dirEntries;
    for (const auto& entry : *entries) {
        int32_t start, count;
        entry->GetBlockRangeInPartition(start, count);
        // Ranges that start outside the partition are dropped and overlong ones cut: start 90 and
        // count 20 of 100 blocks leave 10.
        if (count > 0 && start >= 0 && start < total)
            runs.push_back({start, std::min<int64_t>(count, total - start)});
        Thread::YieldNow();
    }
    std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.start < b.start; });
    return runs;
}

bool iPodFwFS::FindFreeBlocks(int32_t wanted, int32_t& startBlock)
{
    const int64_t total = cont->BlockCount();
    std::vector<Run> free;
    // The cursor keeps the furthest point reached, so a nested or earlier run never frees used blocks.
    int64_t cursor = int64_t(dirStartBlk) + 1;
    // With the directory in block 33, images at 40 to 49 and 45 to 47 and 100 blocks in all, the
    // gaps are 34 to 39 and 50 to 99. Eight wanted blocks then start at 50, five at 34.
    for (const Run& used : getUsedBlocks()) {
        if (used.start > cursor)
            free.push_back({cursor, used.start - cursor});
        cursor = std::max(cursor, used.start + used.count);
        Thread::YieldNow();
    }
    if (cursor < total)
        free.push_back({cursor, total - cursor});
    // Smallest first, so the first run that fits wastes least; equal runs keep their order and the
    // lower block wins.
    std::stable_sort(free.begin(), free.end(), [](const Run& a, const Run& b) { return a.count < b.count; });
    for (const Run& run : free) {
        if (run.count >= wanted) {
            startBlock = int32_t(run.start);
            return true;
        }
        Thread::YieldNow();
    }
    return false;
}
