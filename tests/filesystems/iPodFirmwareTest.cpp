// The iPod firmware partition: its header and directory, the entries' ranges and content
// summaries, re-reading on change notices, the device's map, and directories that point outside.
#include "DiskImages.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "partitions/iPodDevice.h"
#include "framework/Seams.h"
#include "filesystems/iPodFwDirEntry.h"
#include "filesystems/iPodFwFS.h"
#include "model/BlockPartition.h"
#include "model/DataCache.h"
#include "model/ExtentsCollection.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionDesc.h"

#include <gtest/gtest.h>

namespace {

using namespace DiskImages;

// A firmware partition laid out in memory; offsets in bytes of the partition.
struct Firmware {
    // The default gives blocks 0 to 999 at 512 bytes each. Tests with 2048-byte blocks pass a
    // larger size so that the directory still fits well inside.
    explicit Firmware(int64_t bytes = 1000 * 512)
        : data(std::make_shared<MemoryBlock>(size_t(bytes)))
    {
    }

    // Writes four fields and leaves every other byte alone, so a test can call it again to change
    // the header of a partition already laid out. The offset goes in as a byte count, and the
    // version decides how it is read.
    void Header(int32_t dirOffset, int16_t version, const std::string& tag = "]ih[")
    {
        data->SetStringValue(0, iPodFwFS::Banner());
        data->SetStringValue(256, tag);
        data->SetInt32(260, dirOffset);
        data->SetInt16(266, version);
    }

    // Start and length are in bytes, and the code entry point counts in bytes from the start of
    // the image. Code and name go in as stored, which is reversed: "!ATAosos" is the entry that
    // reads "soso".
    static MemoryBlock Entry(const std::string& stored8, uint32_t fileStart, uint32_t length, uint32_t codeEntry = 0,
                             uint8_t idHigh = 0)
    {
        MemoryBlock e(40);
        e.SetStringValue(0, stored8);
        e.SetUInt8(11, idHigh);
        e.SetUInt32(12, fileStart);
        e.SetUInt32(16, length);
        e.SetUInt32(24, codeEntry);
        return e;
    }

    // Slots are 40 bytes apart and may be filled in any order or with gaps. A sub-directory is
    // written the same way, with its own first byte as dirByte.
    void Slot(int64_t dirByte, int slot, const MemoryBlock& entry)
    {
        data->SetStringValue(size_t(dirByte + 40 * slot), entry.ToString());
    }

    void Bytes(int64_t at, std::initializer_list<uint8_t> bytes)
    {
        size_t i = 0;
        for (uint8_t b : bytes)
            data->SetUInt8(size_t(at) + i++, b);
    }

    // The disk works on the same buffer as this struct, so bytes changed after opening are there
    // for the next read. The change notice test relies on that.
    std::shared_ptr<Container> Open(int32_t blockSize = 512) const { return MemoryDisk(data, blockSize); }

    std::shared_ptr<MemoryBlock> data;
};

// Puts a whole list into one string, so that one comparison checks names, suffixes and order.
// Stored "osos" with suffix "0" becomes "[soso0]".
std::string Suffixes(const iPodFwFS::EntryList& list)
{
    std::string s;
    for (const auto& e : list)
        s += "[" + Globals::SwapString4(e->data.StringValue(4, 4)) + e->NameSuffix() + "]";
    return s;
}

TEST(iPodFirmware, HeaderProbe)
{
    Firmware fw;
    fw.Header(0x4000, 3);
    EXPECT_TRUE(iPodFwFS::ProbeBlock0(fw.data.get()));
    // The tag matches in either case, while the banner must match exactly: one flipped bit at byte
    // 100, inside its 160 bytes, is enough to fail the probe.
    fw.Header(0x4000, 3, "]IH[");
    EXPECT_TRUE(iPodFwFS::ProbeBlock0(fw.data.get()));
    fw.data->SetUInt8(100, fw.data->UInt8(100) ^ 1);
    EXPECT_FALSE(iPodFwFS::ProbeBlock0(fw.data.get()));
    EXPECT_FALSE(iPodFwFS::ProbeBlock0(nullptr));
    EXPECT_EQ(iPodFwFS::Banner().size(), 160u);
    // A container without a readable block 0.
    iPodFwFS empty(MemoryDisk(std::make_shared<MemoryBlock>()), nullptr, {});
    EXPECT_FALSE(empty.IsValid());
    EXPECT_EQ(empty.Info(), "Version: 0\nDirectory blk: 0\nFiles offset: 0");
}

TEST(iPodFirmware, DirectoryPlaceByVersionAndBlockSize)
{
    // Version 1 does not use the stored offset: 999 / 512 would give block 1, yet 32 is expected.
    // Versions 2 and 3 divide and add one, so 16384 / 512 + 1 = 33. With 2048-byte blocks 16896 /
    // 2048 rounds down to 8, giving 9. Version 3 also moves the images by one block.
    struct Row {
        int16_t version;
        int32_t dirOffset;
        int32_t blockSize;
        int32_t dirBlock;
        int32_t filesOffset;
    } rows[] = {
        {1, 999, 512, 32, 0}, {2, 16384, 512, 33, 0}, {3, 16384, 512, 33, 1}, {0, 16384, 512, 32, 0}, {3, 16384 + 512, 2048, 9, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        // Large enough for both block sizes in the table: 400 blocks of 2048 bytes or 1600 of 512.
        Firmware fw(400 * 2048);
        fw.Header(row.dirOffset, row.version);
        iPodFwFS fs(fw.Open(row.blockSize), nullptr, {});
        EXPECT_TRUE(fs.IsValid());
        EXPECT_EQ(fs.DirStartBlock(), row.dirBlock);
        EXPECT_EQ(fs.FilesBlockOffset(), row.filesOffset);
        EXPECT_EQ(fs.Info(), "Version: " + Globals::IntStr(int32_t(row.version)) + "\nDirectory blk: " + Globals::IntStr(row.dirBlock)
                                 + "\nFiles offset: " + Globals::IntStr(row.filesOffset));
    }
}

TEST(iPodFirmware, EntriesSubEntriesAndRanges)
{
    Firmware fw;
    fw.Header(0x4000, 3);
    // The header's 0x4000 is block 32, and version 3 puts the directory one block behind it.
    const int64_t dir = 33 * 512;
    // Slot 0: an image at block 34 (range 35 with the files offset) whose code entry point at
    // 4096 lies in block 43 and carries a sub-directory that repeats its code and name.
    fw.Slot(dir, 0, Firmware::Entry("!ATAosos", 34 * 512, 20 * 512, 4096));
    // Slots 1, 2 and 4 to 6 stay empty, which shows that a gap is skipped and does not end the
    // directory.
    fw.Slot(dir, 3, Firmware::Entry("!ATAksid", 60 * 512, 1000));
    fw.Slot(dir, 7, Firmware::Entry("!atacrsr", 70 * 512, 513));
    // The image starts at block 34 + 1 and its code entry point is 4096 / 512 = 8 blocks further
    // on, hence block 43. The sub-directory begins at byte 256 of that block.
    const int64_t sub = 43 * 512 + 256;
    fw.Slot(sub, 0, Firmware::Entry("!ATAosos", 0, 0));
    fw.Slot(sub, 1, Firmware::Entry("!ATA0gol", 100 * 512, 512));
    fw.Slot(sub, 4, Firmware::Entry("!ATA1gol", 101 * 512, 0));
    auto fs = std::make_shared<iPodFwFS>(fw.Open(), nullptr, std::weak_ptr<PartitionDesc>());
    ASSERT_TRUE(fs->IsValid());

    std::shared_ptr<iPodFwFS::EntryList> top = fs->AllEntries(-1, false);
    EXPECT_EQ(Suffixes(*top), "[soso][disk][rsrc]");
    // The lower-case "!ata" of slot 7 is accepted as well.
    EXPECT_TRUE((*top)[2]->IsValid());
    int32_t start, count;
    (*top)[0]->GetBlockRangeInPartition(start, count);
    EXPECT_EQ(start, 35);
    EXPECT_EQ(count, 20);
    (*top)[2]->GetBlockRangeInPartition(start, count);
    EXPECT_EQ(count, 2); // 513 bytes
    EXPECT_TRUE((*top)[0]->HasSubEntries());
    EXPECT_FALSE((*top)[1]->HasSubEntries());

    std::shared_ptr<iPodFwFS::EntryList> subs = fs->AllEntries(0, true);
    // The number behind a sub-entry's name is its slot, so "log1" in slot 4 reads "log14". The
    // last entry, marked "@", has no slot: it stands for the code part of the parent's own image.
    EXPECT_EQ(Suffixes(*subs), "[soso0][log01][log14][soso@]");
    (*subs)[1]->GetBlockRangeInPartition(start, count);
    EXPECT_EQ(start, 100); // sub-entries count from the partition's first block
    EXPECT_EQ((*subs)[3]->StartBlock(), 43);
    // The code part runs from the entry point to the end of the image: 10240 - 4096 = 6144 bytes.
    EXPECT_EQ((*subs)[3]->FileLength(), 20u * 512 - 4096);
    EXPECT_TRUE(fs->AllEntries(1, true)->empty());
    // Compares the pointers, not the contents: while the directory is unchanged, callers share one
    // list.
    EXPECT_EQ(fs->AllEntries(-1, false), top);
}

TEST(iPodFirmware, DirectoriesAndImagesOutsideThePartition)
{
    // The last row is the boundary case: 511999 / 512 is 999, the last block, and the added one
    // makes it 1000, the first block outside.
    struct Row {
        const char* name;
        int32_t dirOffset;
        int16_t version;
    } rows[] = {{"past the end", 2000 * 512, 2}, {"negative", -2048, 2}, {"far negative", INT32_MIN, 3}, {"block after the last", 1000 * 512 - 1, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Firmware fw;
        fw.Header(row.dirOffset, row.version);
        iPodFwFS fs(fw.Open(), nullptr, {});
        EXPECT_FALSE(fs.IsValid());
        EXPECT_TRUE(fs.AllEntries(-1, false)->empty());
    }
    // Entries whose images and code entry points lie outside give defined answers.
    Firmware fw;
    fw.Header(0x4000, 2);
    // Start plus code entry point goes beyond 32 bits here, so a sum kept in 32 bits would wrap to
    // a smaller offset.
    fw.Slot(33 * 512, 0, Firmware::Entry("!ATAosos", 0xFFFFFE00u, 0xFFFFFFFFu, 0x7FFFFE00u));
    // This image begins inside, at block 990, but its 100 blocks run past block 999, and its code
    // entry point falls on block 1040.
    fw.Slot(33 * 512, 1, Firmware::Entry("!ATAksid", 990 * 512, 100 * 512, 50 * 512));
    auto fs = std::make_shared<iPodFwFS>(fw.Open(), nullptr, std::weak_ptr<PartitionDesc>());
    ASSERT_TRUE(fs->IsValid());
    for (const auto& e : *fs->AllEntries(-1, false)) {
        EXPECT_EQ(e->UserInfo(), "unknown");
        EXPECT_FALSE(e->HasSubEntries());
        EXPECT_FALSE(e->SubDir());
    }
    // The search for free blocks still succeeds with such entries, whereas collecting the used
    // blocks must fail and leave a problem text.
    int32_t start = -1;
    EXPECT_TRUE(fs->FindFreeBlocks(10, start));
    ExtentsCollection used;
    EXPECT_FALSE(fs->AddUsedBlocks(false, used, *fs->Partition()));
    EXPECT_FALSE(fs->Problem().empty());
}

TEST(iPodFirmware, BlocksTooSmallForASubDirectoryHoldNone)
{
    // 400-byte blocks hold the directory's ten slots, but not the 256 bytes of a sub-directory
    // behind byte 256 of the code entry's block.
    constexpr int32_t kBlock = 400;
    Firmware fw(400 * kBlock);
    fw.Header(0x4000, 2);
    // 16384 / 400 rounds down to 40, so the directory is block 41, at byte 16400.
    const int64_t dir = (0x4000 / kBlock + 1) * kBlock;
    // The code entry point lies four blocks into the image, in block 54.
    fw.Slot(dir, 0, Firmware::Entry("!ATAosos", 50 * kBlock, 20 * kBlock, 4 * kBlock));
    // Only 144 bytes of the block remain behind byte 256. The matching first entry is there so
    // that the block size alone decides the outcome.
    fw.Slot(54 * kBlock + 256, 0, Firmware::Entry("!ATAosos", 0, 0)); // what a sub-directory starts with
    auto fs = std::make_shared<iPodFwFS>(fw.Open(kBlock), nullptr, std::weak_ptr<PartitionDesc>());
    ASSERT_TRUE(fs->IsValid());
    std::shared_ptr<iPodFwFS::EntryList> top = fs->AllEntries(-1, false);
    ASSERT_EQ(top->size(), 1u);
    EXPECT_FALSE((*top)[0]->HasSubEntries());
    EXPECT_FALSE((*top)[0]->SubDir());
}

TEST(iPodFirmware, ContentSummaries)
{
    // The lambdas below hold this by reference, which works because they run in the loop of this
    // same test.
    const std::initializer_list<uint8_t> armStart = {0xFF, 0x04, 0xA0, 0xE3, 0x00, 0x80, 0x0F, 0xE0};
    struct Row {
        const char* name;
        // Writes the content to be recognised. It gets two byte offsets: the start of the image
        // and the start of the block with its code entry point.
        std::function<void(Firmware&, int64_t image, int64_t entryBlock)> lay;
        const char* summary;
    } rows[] = {
        {"maker OS", [](Firmware& f, int64_t i, int64_t) { f.data->SetStringValue(size_t(i + 32), "PORTALPL"); }, "Apple OS"},
        {"kernel", [](Firmware& f, int64_t i, int64_t) { f.Bytes(i, {0xFE, 0x1F, 0x00, 0xEA}); }, "iPodLinux kernel"},
        {"resource FAT", [](Firmware& f, int64_t i, int64_t) { f.data->SetStringValue(size_t(i + 43), "IPODRESOURCFAT16   "); },
         "Apple Rsrc FAT FS"},
        {"loader 2.4.1", [&](Firmware& f, int64_t i, int64_t) {
             f.Bytes(i, armStart);
             f.Bytes(i + 36, {0x0A, 0x03, 0x58, 0xE3});
         }, "iPodLinux loader v2.4.1"},
        {"loader 2.3", [&](Firmware& f, int64_t i, int64_t) {
             f.Bytes(i, armStart);
             f.Bytes(i + 36, {0x0A, 0x03, 0x58, 0xE3, 0x60, 0x42, 0x9F, 0x05});
             // This row and the next differ in one byte, at image + 172, and that alone turns
             // "v2.3" into "v?".
             f.Bytes(i + 168, {0xFC, 0xFF, 0xFF, 0x3A, 0xFE, 0x00, 0x00, 0xEB});
         }, "iPodLinux loader v2.3"},
        {"loader of unknown version", [&](Firmware& f, int64_t i, int64_t) {
             f.Bytes(i, armStart);
             f.Bytes(i + 36, {0x0A, 0x03, 0x58, 0xE3, 0x60, 0x42, 0x9F, 0x05});
             f.Bytes(i + 168, {0xFC, 0xFF, 0xFF, 0x3A, 0x00, 0x00, 0x00, 0xEB});
         }, "iPodLinux loader v?"},
        {"maker OS with a loader at its entry point", [&](Firmware& f, int64_t i, int64_t e) {
             // Lower case here and upper case in the first row: both are recognised.
             f.data->SetStringValue(size_t(i + 32), "portalpl");
             f.data->SetStringValue(size_t(e + 256), "!ATAsoso");
             f.Bytes(e, armStart);
             f.Bytes(e + 36, {0x0A, 0x03, 0x58, 0xE3, 0x60, 0x42, 0x9F, 0x05});
             f.Bytes(e + 168, {0xFC, 0xFF, 0xFF, 0x3A, 0xDC, 0x00, 0x00, 0xEB});
         }, "Apple OS with iPL loader v2.2"},
        {"nothing known", [](Firmware&, int64_t, int64_t) {}, "unknown"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new partition for each row, so no bytes of an earlier row can influence the summary.
        Firmware fw;
        fw.Header(0x4000, 2);
        // Version 2 adds no files offset, so the image is at block 100 and its code entry point at
        // 100 + 8 = 108, the two places handed to lay.
        fw.Slot(33 * 512, 0, Firmware::Entry("!ATAosos", 100 * 512, 40 * 512, 8 * 512));
        row.lay(fw, 100 * 512, 108 * 512);
        auto fs = std::make_shared<iPodFwFS>(fw.Open(), nullptr, std::weak_ptr<PartitionDesc>());
        ASSERT_EQ(fs->AllEntries(-1, false)->size(), 1u);
        EXPECT_EQ(fs->AllEntries(-1, false)->front()->UserInfo(), row.summary);
    }
}

TEST(iPodFirmware, EntryFieldsAndSwapString4)
{
    // Short strings are filled up with zero bytes to four before they are reversed, and longer
    // ones are cut to four. The expected value needs its explicit length because it starts with
    // zero bytes.
    EXPECT_EQ(Globals::SwapString4("ab"), std::string("\0\0ba", 4));
    EXPECT_EQ(Globals::SwapString4("abcdef"), "dcba");
    EXPECT_EQ(Globals::SwapString4(""), std::string(4, '\0'));

    Firmware fw(400 * 2048);
    fw.Header(0x4000, 2);
    auto fs = std::make_shared<iPodFwFS>(fw.Open(2048), nullptr, std::weak_ptr<PartitionDesc>());
    iPodFwDirEntry e(fs.get(), nullptr, Firmware::Entry("!ata", 0, 0), "");
    EXPECT_TRUE(e.IsValid());
    e.SetStartBlock(3);
    // The entry stores bytes: 3 * 2048.
    EXPECT_EQ(e.data.UInt32(12), 6144u);
    // Block counts round up, so 2049 bytes need two blocks, and an empty file has none.
    for (auto [length, blocks] : {std::pair{0u, 0}, {1u, 1}, {2048u, 1}, {2049u, 2}}) {
        e.SetFileLength(length);
        EXPECT_EQ(e.BlockCount(), blocks);
    }
    std::string before = e.data.ToString();
    // The length in bytes is what an entry stores; setting a block count is refused, and must
    // throw before it touches the data.
    EXPECT_THROW(e.SetBlockCount(5), Exceptions::AssertException);
    EXPECT_EQ(e.data.ToString(), before);
    EXPECT_FALSE(iPodFwDirEntry(fs.get(), nullptr, MemoryBlock(40), "").IsValid());
}

TEST(iPodFirmware, FreeBlocksBehindTheDirectory)
{
    Firmware fw;
    fw.Header(0x4000, 2);
    fw.Slot(33 * 512, 0, Firmware::Entry("!ATAosos", 40 * 512, 10 * 512));
    fw.Slot(33 * 512, 1, Firmware::Entry("!ATAksid", 100 * 512, 50 * 512));
    fw.Slot(33 * 512, 2, Firmware::Entry("!ATAxxxx", 110 * 512, 5 * 512)); // nested inside the one before
    iPodFwFS fs(fw.Open(), nullptr, {});
    // The directory is block 33, so the gaps are 34 to 39, 50 to 99 and 150 to 999. Six blocks fit
    // the first gap, seven need the second and 800 the third. The nested entry ends at 114; taking
    // that as the end of the used area would wrongly give 115.
    for (auto [wanted, expected] : {std::pair{6, 34}, {7, 50}, {800, 150}}) {
        int32_t start = -1;
        EXPECT_TRUE(fs.FindFreeBlocks(wanted, start));
        EXPECT_EQ(start, expected);
    }
    int32_t start = -7;
    // The largest gap has 850 blocks. On failure the caller's start keeps its value.
    EXPECT_FALSE(fs.FindFreeBlocks(900, start));
    EXPECT_EQ(start, -7);
}

TEST(iPodFirmware, ChangeNoticesRereadTheDirectory)
{
    Firmware fw;
    fw.Header(0x4000, 2);
    fw.Slot(33 * 512, 0, Firmware::Entry("!ATAosos", 40 * 512, 10 * 512));
    std::shared_ptr<Container> cont = fw.Open();
    auto fs = std::make_shared<iPodFwFS>(cont, nullptr, std::weak_ptr<PartitionDesc>());
    std::shared_ptr<iPodFwFS::EntryList> top = fs->AllEntries(-1, false);
    ASSERT_EQ(top->size(), 1u);
    EXPECT_EQ(fs->Seed(), 0);

    // What a disk write does: the bytes change, then the change notice goes out. Whoever holds the
    // list it was given (a window filling its rows, a walk that yields) keeps it whole; the new
    // directory is a new list.
    fw.Slot(33 * 512, 5, Firmware::Entry("!ATAksid", 60 * 512, 512));
    // The range is in bytes of the base disk, start and length, and covers exactly the directory
    // block.
    DataCache::NotifyChunkChange(*cont->BaseDisk(), IntRange(33 * 512, 512));
    EXPECT_EQ(fs->Seed(), 1);
    EXPECT_EQ(top->size(), 1u);
    top = fs->AllEntries(-1, false);
    EXPECT_EQ(top->size(), 2u);
    // Nothing was written since the last notice, yet the seed goes up: it counts re-readings, not
    // differences.
    DataCache::NotifyChunkChange(*cont->BaseDisk(), IntRange(33 * 512, 512));
    EXPECT_EQ(fs->Seed(), 2);

    // A header that stops matching leaves entries and seed alone.
    fw.data->SetStringValue(256, "xxxx");
    DataCache::NotifyChunkChange(*cont->BaseDisk(), IntRange(0, 512));
    EXPECT_EQ(fs->Seed(), 2);
    EXPECT_EQ(fs->AllEntries(-1, false)->size(), 2u);
    // Blocks that neither buffer holds change nothing.
    DataCache::NotifyChunkChange(*cont->BaseDisk(), IntRange(100 * 512, 512));
    EXPECT_EQ(fs->Seed(), 2);
}

// --- the device's map -------------------------------------------------------------------------------

TEST(iPodFirmware, DeviceFindsTheFirmwarePartitionOfAnIPodMap)
{
    const int64_t fwStart = 63;
    auto device = std::make_shared<MemoryBlock>(4000 * 512);
    Firmware fw;
    fw.Header(0x4000, 2);
    // The 200 blocks copied match the count in the map entry below, so the partition occupies
    // blocks 63 to 262 and ends before the second one at 300.
    device->SetStringValue(size_t(fwStart * 512), fw.data->StringValue(0, 200 * 512));
    // Ends at byte 439, ahead of the partition table at 446.
    device->SetStringValue(430, "Apple iPod");
    device->SetUInt16(11, 512);
    // The firmware partition has type 0, which in an MBR usually marks an unused entry, and must
    // be found nevertheless.
    DiskPartitions::MBR_Entry{0, 0x00, uint32_t(fwStart), 200}.Write(*device, 0);
    DiskPartitions::MBR_Entry{0, 0x0B, 300, 3000}.Write(*device, 1);
    device->SetUInt16(510, 0xAA55);

    iPodDevice pod(MemoryDisk(device));
    ASSERT_TRUE(pod.Open());
    EXPECT_TRUE(pod.IsWinPod());
    ASSERT_TRUE(pod.FirmwareFS());
    EXPECT_TRUE(pod.FirmwareFS()->IsValid());
    auto part = std::dynamic_pointer_cast<BlockPartition>(pod.FirmwareFS()->Partition());
    ASSERT_TRUE(part);
    EXPECT_EQ(part->ByteOffset(), fwStart * 512);

    // The partition analysis finds it too, before any other kind.
    DiskPartitions map(MemoryDisk(device));
    ASSERT_TRUE(map.Read());
    EXPECT_EQ(map.partType, DiskPartitions::MapTypeMBRiPod);
    EXPECT_EQ(map.parts[0]->FSInfo(), "Firmware");

    // Without the firmware header, without "Apple iPod", without entries: no firmware.
    device->SetUInt8(size_t(fwStart * 512), 0);
    EXPECT_FALSE(iPodDevice(MemoryDisk(device)).Open());
    // The banner is put back so that the changed label is the one thing wrong in the next case.
    device->SetStringValue(size_t(fwStart * 512), iPodFwFS::Banner());
    device->SetStringValue(430, "Other iPod");
    iPodDevice plain(MemoryDisk(device));
    EXPECT_FALSE(plain.Open());
    EXPECT_FALSE(plain.FirmwareFS());
    device->SetStringValue(430, "Apple iPod");
    // Clears the four 16-byte entries, 446 to 509, and leaves the signature at 510.
    device->Fill(0, 446, 64);
    std::vector<std::string> log;
    // Keeps just the lines that mention iPodDevice, so messages from elsewhere cannot upset the
    // exact comparison below.
    Seams::SetLogSink([&](Seams::LogLevel, const std::string& text) {
        if (text.find("iPodDevice") != std::string::npos)
            log.push_back(text);
    });
    EXPECT_FALSE(iPodDevice(MemoryDisk(device)).Open());
    // Open turns the missing entry into a plain false: the exception is caught inside and shows up
    // in the log alone.
    EXPECT_EQ(log, std::vector<std::string>{"Ignoring exception in iPodDevice.finishOpen: Out Of Bounds (no partition "
                                            "entry 0 of 0)"});
}

TEST(iPodFirmware, DeviceOpensTheSecondEntryOfAnIPodAppleMap)
{
    auto device = std::make_shared<MemoryBlock>(4000 * 512, false);
    device->SetStringValue(0, "ER");
    device->SetUInt16(2, 512);
    // Each map entry fills one block, counted from the start of the device. The 3 at byte 4 is the
    // number of entries in the map and has to change along with the calls below.
    auto entry = [&](int block, uint32_t start, uint32_t count, const std::string& name, const std::string& type) {
        size_t at = size_t(block) * 512;
        device->SetStringValue(at, "PM");
        device->SetInt32(at + 4, 3);
        device->SetUInt32(at + 8, start);
        device->SetUInt32(at + 12, count);
        device->SetStringValue(at + 16, name);
        device->SetStringValue(at + 48, type);
    };
    entry(1, 1, 63, "Apple", "Apple_partition_map");
    entry(2, 100, 200, "firmware", "Apple_MDFW");
    entry(3, 300, 3000, "disk", "Apple_HFS");
    Firmware fw;
    fw.Header(0x4000, 2);
    // Copied as raw bytes, so the firmware's numbers keep the byte order they were written in,
    // whatever this buffer uses.
    device->SetStringValue(100 * 512, fw.data->StringValue(0, 200 * 512));

    DiskPartitions map(MemoryDisk(device));
    ASSERT_TRUE(map.Read());
    // The map as a whole is an iPod map, but of its parts just the third carries that type; the
    // first two stay plain Apple map entries.
    EXPECT_EQ(map.partType, DiskPartitions::MapTypeAPMiPod);
    EXPECT_EQ(map.parts[0]->diskType, DiskPartitions::MapTypeAPM);
    EXPECT_EQ(map.parts[1]->diskType, DiskPartitions::MapTypeAPM);
    EXPECT_EQ(map.parts[2]->diskType, DiskPartitions::MapTypeAPMiPod);

    iPodDevice pod(MemoryDisk(device));
    ASSERT_TRUE(pod.Open());
    EXPECT_FALSE(pod.IsWinPod());
    auto part = std::dynamic_pointer_cast<BlockPartition>(pod.FirmwareFS()->Partition());
    ASSERT_TRUE(part);
    // Block 100 is the start of the second entry, the one with type "Apple_MDFW".
    EXPECT_EQ(part->ByteOffset(), 100 * 512);
}

} // namespace
