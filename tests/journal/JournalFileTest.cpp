// The journal object on a real image file: appending, listing, rollback, write-back, and the
// files a crash or other programs leave behind.
#include "JournalFixture.h"

#include "../operations/BadSectorDevice.h"
#include "framework/BlockingCall.h"
#include "framework/Thread.h"
#include "journal/JournalRecords.h"
#include "localdisk/BlockMemory.h"
#include "model/DataCache.h"
#include "model/NotificationQueue.h"

#include <QCoreApplication>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/mount.h>
#include <unistd.h>

namespace {

const std::string kImage = "disk.img";

int64_t FileSize(const std::filesystem::path& path)
{
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : int64_t(size);
}

// value as width bytes, the lowest first.
std::string LittleEndian(uint64_t value, int width)
{
    std::string bytes(size_t(width), '\0');
    for (int i = 0; i < width; ++i)
        bytes[size_t(i)] = char(value >> (8 * i));
    return bytes;
}

// A backup of the disk: a comment, then an entry for each block of blocks in the order given, block b
// saved as 'A' + b % 16; a second comment before the entry at commentAt.
std::string BackupBytes(const LocalFile& disk, const std::vector<int64_t>& blocks, const std::string& stamp,
                        size_t commentAt = SIZE_MAX)
{
    std::string bytes = JournalFileHead::ForDisk(disk.LocalName(), 512).Bytes();
    bytes += JournalFormat::MarkerEntryBytes("Backup", stamp);
    for (size_t k = 0; k < blocks.size(); ++k) {
        if (k == commentAt)
            bytes += JournalFormat::MarkerEntryBytes("Between", stamp);
        const std::string data(512, char('A' + (blocks[k] & 15)));
        bytes += JournalFormat::BlockEntryBytes(int64_t(bytes.size()), blocks[k],
                                                reinterpret_cast<const uint8_t*>(data.data()), 512, stamp);
    }
    return bytes;
}

} // namespace

class JournalFileTest : public JournalFixture {
protected:
    // Eight 512-byte blocks 'a', 'b', ...; the journal attached but not yet created.
    void SetUp() override
    {
        JournalFixture::SetUp();
        original = Pattern(8, 512, 'a');
        disk = WritableImage(kImage, original);
        journal = disk->Journal();
        ASSERT_TRUE(journal);
    }

    Listed ListJournal()
    {
        auto iterator = journal->NewIterator();
        EXPECT_TRUE(iterator);
        return iterator ? List(*iterator) : Listed{};
    }

    // Writes the file at path back onto target (whose image is reset to its bytes first) after a
    // check, and without one: both end alike, write the same and report the same. Gives the check,
    // and what it reported into checkReports.
    JournalFile::EntryCheck CheckedWriteBack(const std::filesystem::path& path, const std::shared_ptr<LocalFile>& target,
                                             const std::string& image, const std::string& bytes,
                                             std::vector<std::string>& checkReports)
    {
        EXPECT_TRUE(Write(*target, 0, bytes, false));
        reports.clear();
        const bool writtenAlone = std::make_shared<JournalFile>(path, target)->WriteBackAll(false);
        const std::string imageAlone = ImageBytes(image);
        const std::vector<std::string> reportsAlone = reports;

        EXPECT_TRUE(Write(*target, 0, bytes, false));
        reports.clear();
        auto checked = std::make_shared<JournalFile>(path, target);
        const JournalFile::EntryCheck check = checked->CheckEntries();
        EXPECT_FALSE(check.givenUp);
        checkReports = reports;
        reports.clear();
        EXPECT_EQ(checked->WriteBackAll(false), writtenAlone);
        EXPECT_TRUE(ImageBytes(image) == imageAlone);
        EXPECT_EQ(reports, reportsAlone);
        return check;
    }

    std::string original;
    std::shared_ptr<LocalFile> disk;
    std::shared_ptr<JournalFile> journal;
};

TEST_F(JournalFileTest, FirstAppendCreatesTheFileWithItsHeader)
{
    // Enabling writing placed the disk's journal already: its header, and no entry yet.
    EXPECT_EQ(TestSupport::ReadFile(JournalPath(kImage)), JournalFileHead::ForDisk(disk->LocalName(), 512).Bytes());

    const std::filesystem::path file = desktop.Path() / "fresh.Tovrin";
    auto fresh = std::make_shared<JournalFile>(file, disk);
    auto iterator = fresh->NewIterator();
    ASSERT_TRUE(iterator);
    EXPECT_TRUE(List(*iterator).entries.empty());
    EXPECT_FALSE(std::filesystem::exists(file)) << "reading creates nothing";

    ASSERT_TRUE(fresh->AppendMarker("Starting new session"));
    std::string bytes = TestSupport::ReadFile(file);
    ASSERT_EQ(bytes.size(), 892u + 76u);
    EXPECT_EQ(bytes.substr(0, 892), JournalFileHead::ForDisk(disk->LocalName(), 512).Bytes());
    EXPECT_EQ(bytes.substr(892 + 32, 4), "MARK");
    EXPECT_EQ(fresh->iterator_modificationSeed(), 1);
    EXPECT_TRUE(iterator->NeedsReset());
}

TEST_F(JournalFileTest, AppendDataFilesEachBlockUnderItsNumber)
{
    MemoryBlock data = MemoryBlock::FromString(Pattern(3, 512, 'x'));
    ASSERT_TRUE(journal->AppendData(1024, data));
    Listed listed = ListJournal();
    EXPECT_FALSE(listed.error);
    EXPECT_EQ(Summary(listed), "B2 B3 B4");
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(listed.entries[i].id, int64_t(892 + 592 * i));
        auto saved = journal->RetrieveBlock(listed.entries[i].id);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->ToString(), std::string(512, char('x' + i)));
    }
    EXPECT_EQ(FileSize(JournalPath(kImage)), 892 + 3 * 592);
}

TEST_F(JournalFileTest, AppendDataRefusals)
{
    struct Case {
        const char* name;
        int64_t offset;
        size_t size;
        std::string report;
    };
    const Case cases[] = {
        {"not whole blocks", 0, 1000, "data size must be a plain multiple of disk's physical block size"},
        {"empty", 0, 0, "data size must be a plain multiple of disk's physical block size"},
        {"beyond the disk", 7 * 512, 1024, "blknum is out of disk's range"},
        {"between blocks", 100, 512, "data must start at a physical block boundary (ofs 100)"},
    };
    for (const Case& c : cases) {
        reports.clear();
        EXPECT_FALSE(journal->AppendData(c.offset, MemoryBlock(c.size))) << c.name;
        EXPECT_EQ(reports, std::vector<std::string>{c.report}) << c.name;
    }
    EXPECT_EQ(FileSize(JournalPath(kImage)), 892) << "nothing but the header";
}

TEST_F(JournalFileTest, RefusesFilesItDidNotWriteAsItLeftThem)
{
    ASSERT_TRUE(journal->AppendMarker("one"));
    TestSupport::WriteFile(JournalPath(kImage), TestSupport::ReadFile(JournalPath(kImage)) + "more");
    EXPECT_FALSE(journal->AppendMarker("two"));
    EXPECT_EQ(reports, std::vector<std::string>{"journal file got externally modified"});

    reports.clear();
    std::string foreign = "<tovrin journal>\x1A" + std::string(2000, '\0');
    TestSupport::WriteFile(desktop.Path() / "other.Tovrin", foreign);
    auto other = std::make_shared<JournalFile>(desktop.Path() / "other.Tovrin", disk);
    EXPECT_FALSE(other->AppendMarker("x"));
    EXPECT_FALSE(other->NewIterator());
    EXPECT_EQ(reports.front(), "existing file is not a Dravik journal file");
    EXPECT_EQ(TestSupport::ReadFile(desktop.Path() / "other.Tovrin"), foreign);

    // An empty file, and headers cut short by a crash while the file was made, get a whole header.
    std::string header = JournalFileHead::ForDisk(disk->LocalName(), 512).Bytes();
    for (size_t kept : {size_t(0), size_t(5), size_t(17), size_t(100)}) {
        TestSupport::WriteFile(desktop.Path() / "short.Tovrin", header.substr(0, kept));
        auto shortFile = std::make_shared<JournalFile>(desktop.Path() / "short.Tovrin", disk);
        ASSERT_TRUE(shortFile->NewIterator()) << kept;
        EXPECT_EQ(TestSupport::ReadFile(desktop.Path() / "short.Tovrin"), header) << kept;
    }
}

TEST_F(JournalFileTest, DiskWritesJournalWholeBlocksAfterTheSessionMarker)
{
    ASSERT_TRUE(Write(*disk, 512, std::string(512, 'X')));
    // Ten bytes across the boundary of blocks 3 and 4 save both blocks whole.
    ASSERT_TRUE(Write(*disk, 4 * 512 - 5, std::string(10, 'Y')));
    Listed listed = ListJournal();
    EXPECT_EQ(Summary(listed), "M:Starting new session B1 B3 B4");
    EXPECT_EQ(journal->RetrieveBlock(listed.entries[2].id)->ToString(), std::string(512, 'd'));
    EXPECT_EQ(journal->RetrieveBlock(listed.entries[3].id)->ToString(), std::string(512, 'e'));
    EXPECT_FALSE(journal->RetrieveBlock(listed.entries[0].id));
    EXPECT_EQ(reports, std::vector<std::string>{"entry is damaged"});
}

// An image file that notes how long its journal file is whenever a block is about to be written.
class WatchedImage : public LocalFile {
public:
    using LocalFile::LocalFile;
    std::vector<int64_t> journalSizes;

protected:
    bool doWriteFrom(int32_t length, const MemoryBlock* source, int32_t sourceOffset) override
    {
        journalSizes.push_back(FileSize(Journal()->FileRef()));
        return LocalFile::doWriteFrom(length, source, sourceOffset);
    }
};

TEST_F(JournalFileTest, TheOldContentsAreInTheJournalBeforeABlockIsOverwritten)
{
    TestSupport::WriteFile(images / "watched.img", original);
    auto watched = std::make_shared<WatchedImage>(images / "watched.img", false, 512);
    ASSERT_TRUE(watched->Open());
    ASSERT_TRUE(watched->EnableWriting());
    MemoryBlock data = MemoryBlock::FromString(std::string(3 * 512, 'W'));
    ASSERT_TRUE(watched->WriteData(512, &data, 0, 3 * 512, true));
    ASSERT_TRUE(watched->WriteData(0, &data, 0, 512, true));
    EXPECT_EQ(watched->journalSizes, (std::vector<int64_t>{892 + 76 + 3 * 592, 892 + 76 + 4 * 592}));
}

TEST_F(JournalFileTest, ListingGoesOnAfterAppendsAndRestartsAfterChanges)
{
    ASSERT_TRUE(Write(*disk, 0, std::string(512, 'X')));
    auto iterator = journal->NewIterator();
    EXPECT_EQ(Summary(List(*iterator)), "M:Starting new session B0");
    ASSERT_TRUE(Write(*disk, 1024, std::string(1024, 'Y')));
    EXPECT_EQ(Summary(List(*iterator)), "B2 B3");

    Listed all = ListJournal();
    ASSERT_TRUE(journal->Rollback({all.entries[2].id}, true)); // block 2, in the middle: marked FREE
    EXPECT_TRUE(iterator->NeedsReset());
    JournalEntryInfo entry;
    bool error = false;
    EXPECT_FALSE(iterator->GetNextEntry(entry, error));
    iterator->Reset();
    EXPECT_EQ(Summary(List(*iterator)), "M:Starting new session B0 B3");
    EXPECT_EQ(TestSupport::ReadFile(JournalPath(kImage)).substr(size_t(all.entries[2].id) + 32, 4), "FREE");
}

TEST_F(JournalFileTest, RestoringTheNewestEntriesFreesThemAndCutsTheFile)
{
    ASSERT_TRUE(Write(*disk, 512, std::string(512, 'X')));
    ASSERT_TRUE(Write(*disk, 512, std::string(512, 'Z')));
    ASSERT_TRUE(Write(*disk, 1024, std::string(512, 'Y')));
    Listed listed = ListJournal();
    ASSERT_EQ(Summary(listed), "M:Starting new session B1 B1 B2");

    // The newest entry of block 2, the last of the file: written unjournaled, freed, cut off.
    ASSERT_TRUE(journal->Rollback({listed.entries[3].id}, true));
    EXPECT_EQ(ImageBytes(kImage).substr(1024, 512), std::string(512, 'c'));
    EXPECT_EQ(FileSize(JournalPath(kImage)), listed.entries[3].id);

    // Both versions of block 1: the oldest is written once, both are freed and cut off.
    listed = ListJournal();
    ASSERT_TRUE(journal->Rollback({listed.entries[2].id, listed.entries[1].id}, true));
    EXPECT_EQ(ImageBytes(kImage), original);
    EXPECT_EQ(FileSize(JournalPath(kImage)), listed.entries[1].id);

    // The marker alone is left; freeing it deletes the file.
    listed = ListJournal();
    ASSERT_EQ(Summary(listed), "M:Starting new session");
    ASSERT_TRUE(journal->Rollback(Ids(listed), true));
    EXPECT_FALSE(std::filesystem::exists(JournalPath(kImage)));
    EXPECT_TRUE(reports.empty()) << reports.front();

    // A later journaled write starts a new file.
    ASSERT_TRUE(Write(*disk, 0, std::string(512, 'Q')));
    EXPECT_EQ(Summary(ListJournal()), "B0");
}

TEST_F(JournalFileTest, RestoringAnOlderVersionJournalsTheCurrentContents)
{
    ASSERT_TRUE(Write(*disk, 512, std::string(512, 'X')));
    ASSERT_TRUE(Write(*disk, 512, std::string(512, 'Z')));
    Listed listed = ListJournal();
    ASSERT_TRUE(journal->Rollback({listed.entries[1].id}, true));
    EXPECT_EQ(ImageBytes(kImage).substr(512, 512), std::string(512, 'b'));
    listed = ListJournal();
    EXPECT_EQ(Summary(listed), "M:Starting new session B1 B1 B1");
    EXPECT_EQ(journal->RetrieveBlock(listed.entries[3].id)->ToString(), std::string(512, 'Z'));
}

TEST_F(JournalFileTest, RollbackRefusesUnusableEntriesBeforeWritingAnything)
{
    ASSERT_TRUE(Write(*disk, 6 * 512, std::string(1024, 'X')));
    Listed listed = ListJournal();
    ASSERT_EQ(Summary(listed), "M:Starting new session B6 B7");
    std::string written = ImageBytes(kImage);

    // The same journal opened for a smaller disk, and for a disk of another block size.
    auto small = std::make_shared<BlockMemory>("h", "small", std::make_shared<MemoryBlock>(4 * 512), 512);
    auto smallJournal = std::make_shared<JournalFile>(JournalPath(kImage), small);
    List(*smallJournal->NewIterator());
    EXPECT_FALSE(smallJournal->Rollback({listed.entries[2].id}, false));
    auto wide = std::make_shared<BlockMemory>("h", "wide", std::make_shared<MemoryBlock>(8 * 1024), 1024);
    auto wideJournal = std::make_shared<JournalFile>(JournalPath(kImage), wide);
    List(*wideJournal->NewIterator());
    EXPECT_FALSE(wideJournal->Rollback({listed.entries[1].id}, false));

    // An entry freed since it was listed.
    ASSERT_TRUE(journal->Rollback({listed.entries[1].id}, true));
    written = ImageBytes(kImage);
    EXPECT_FALSE(journal->Rollback({listed.entries[1].id}, true));

    EXPECT_EQ(reports, (std::vector<std::string>{"block number 7 of the entry at ofs " + std::to_string(listed.entries[2].id)
                                                     + " lies outside the disk",
                                                 "unsupported block format", "invalid block entry"}));
    EXPECT_EQ(ImageBytes(kImage), written);

    int seed = journal->iterator_modificationSeed();
    EXPECT_TRUE(journal->Rollback({}, true));
    EXPECT_EQ(journal->iterator_modificationSeed(), seed + 1);
}

TEST_F(JournalFileTest, SkippingTheJournalConcernsTheRollbacksOwnWriteOnly)
{
    auto otherDisk = WritableImage("other.img", Pattern(8, 512, 'k'));
    ASSERT_TRUE(Write(*disk, 0, std::string(512, 'X')));
    ASSERT_TRUE(Write(*otherDisk, 0, std::string(512, 'X')));
    Listed listed = ListJournal();

    struct Watcher : NotificationReceiver {
        std::function<void()> onChange;
        void Notify(int32_t, const std::any&) override { onChange(); }
    } watcher;
    std::vector<std::string> seen;
    watcher.onChange = [&] {
        if (seen.empty())
            seen.push_back(std::string(journal->DoingRollback() ? "own" : "-") + (otherDisk->Journal()->DoingRollback() ? " other" : " -"));
    };
    NotificationHandle handle = DataCache::ChunkChanged()->AddListener(watcher, 0, "test");
    ASSERT_TRUE(journal->Rollback({listed.entries[1].id}, true));
    EXPECT_EQ(seen, std::vector<std::string>{"own -"});
    EXPECT_FALSE(journal->DoingRollback());
}

TEST_F(JournalFileTest, WriteBackAllWritesTheOldestVersionOfEveryBlock)
{
    ASSERT_TRUE(Write(*disk, 0, std::string(1024, 'X')));
    ASSERT_TRUE(Write(*disk, 512, std::string(1024, 'Y')));
    std::string journalBytes = TestSupport::ReadFile(JournalPath(kImage));
    auto restore = std::make_shared<JournalFile>(JournalPath(kImage), disk);
    ASSERT_TRUE(restore->WriteBackAll(false));
    EXPECT_EQ(ImageBytes(kImage), original);
    EXPECT_EQ(TestSupport::ReadFile(JournalPath(kImage)), journalBytes) << "write-back changes nothing in the file";

    TestSupport::WriteFile(desktop.Path() / "header-only.Tovrin", JournalFileHead::ForDisk("x", 512).Bytes());
    EXPECT_TRUE(std::make_shared<JournalFile>(desktop.Path() / "header-only.Tovrin", disk)->WriteBackAll(false));
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(std::make_shared<JournalFile>(desktop.Path() / "gone.Tovrin", disk)->WriteBackAll(false));
    EXPECT_EQ(reports, std::vector<std::string>{"the file " + (desktop.Path() / "gone.Tovrin").string() + " does not exist"});
}

TEST_F(JournalFileTest, WriteBackAllReportsAPartialRestore)
{
    ASSERT_TRUE(Write(*disk, 0, std::string(3 * 512, 'X')));
    Listed listed = ListJournal();
    ASSERT_EQ(Summary(listed), "M:Starting new session B0 B1 B2");
    // Damage the head of the entry of block 2.
    std::string bytes = TestSupport::ReadFile(JournalPath(kImage));
    bytes[size_t(listed.entries[3].id)] = '#';
    TestSupport::WriteFile(desktop.Path() / "damaged.Tovrin", bytes);

    auto restore = std::make_shared<JournalFile>(desktop.Path() / "damaged.Tovrin", disk);
    EXPECT_FALSE(restore->WriteBackAll(false));
    EXPECT_EQ(reports, (std::vector<std::string>{"damaged entry at ofs " + std::to_string(listed.entries[3].id),
                                                 "The file is damaged after its first 3 entries: only 2 blocks were written back."}));
    EXPECT_EQ(ImageBytes(kImage), Pattern(2, 512, 'a') + std::string(512, 'X') + original.substr(3 * 512));
}

TEST_F(JournalFileTest, AnIncompleteLastEntryIsIgnoredAndCutBeforeTheNextAppend)
{
    ASSERT_TRUE(Write(*disk, 0, std::string(1024, 'X')));
    std::string whole = TestSupport::ReadFile(JournalPath(kImage));
    disk->Close();
    // A crash in the middle of the next entry: its head and part of its data reached the file.
    std::string torn = JournalFormat::BlockEntryBytes(int64_t(whole.size()), 5, reinterpret_cast<const uint8_t*>(original.data()), 512,
                                                      JournalFormat::TimeStampNow());
    for (size_t keep : {size_t(20), size_t(300), torn.size() - 8}) {
        TestSupport::WriteFile(JournalPath(kImage), whole + torn.substr(0, keep));
        logs.clear();
        auto reader = std::make_shared<JournalFile>(JournalPath(kImage), disk);
        Listed listed = List(*reader->NewIterator());
        EXPECT_FALSE(listed.error) << keep;
        EXPECT_EQ(Summary(listed), "M:Starting new session B0 B1") << keep;
        // A reader leaves the file alone (its writer may be another copy of the program, appending
        // just now); the one that appends next cuts the torn entry first.
        EXPECT_EQ(FileSize(JournalPath(kImage)), int64_t(whole.size() + keep)) << keep;
        ASSERT_EQ(logs.size(), 1u) << keep;
        EXPECT_NE(logs[0].find("incomplete entry at ofs " + std::to_string(whole.size())), std::string::npos) << logs[0];
        ASSERT_TRUE(reader->AppendMarker("next")) << reader->LastErrorMsg();
        EXPECT_EQ(FileSize(JournalPath(kImage)), int64_t(whole.size()) + 60) << keep;
    }
    // Zeros where the entry should be (the file grew, the data never came).
    TestSupport::WriteFile(JournalPath(kImage), whole + std::string(592, '\0'));
    auto reader = std::make_shared<JournalFile>(JournalPath(kImage), disk);
    ASSERT_TRUE(reader->AppendMarker("after the crash"));
    EXPECT_EQ(Summary(List(*reader->NewIterator())), "M:Starting new session B0 B1 M:after the crash");
    EXPECT_TRUE(reports.empty());
}

TEST_F(JournalFileTest, DamageInTheMiddleIsReportedNotCut)
{
    ASSERT_TRUE(Write(*disk, 0, std::string(1024, 'X')));
    std::string bytes = TestSupport::ReadFile(JournalPath(kImage));
    size_t second = 892 + 76 + 592;
    bytes.replace(second + 32, 4, "JUNK");
    TestSupport::WriteFile(JournalPath(kImage), bytes);
    auto reader = std::make_shared<JournalFile>(JournalPath(kImage), disk);
    Listed listed = List(*reader->NewIterator());
    EXPECT_TRUE(listed.error);
    EXPECT_EQ(Summary(listed), "M:Starting new session B0");
    EXPECT_EQ(reports, std::vector<std::string>{"bad type in entry at ofs " + std::to_string(second) + ": JUNK"});
    EXPECT_EQ(TestSupport::ReadFile(JournalPath(kImage)), bytes);
}

TEST_F(JournalFileTest, AJournalOnReadOnlyMediaCanBeListedAndRestoredFrom)
{
    REQUIRE_AVAILABLE(TestSupport::NeedsRoot("mounting a read-only file system"));
    TestSupport::TempDir mountPoint;
    if (mount("dravik-test", mountPoint.Path().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_FAIL() << "tmpfs cannot be mounted here: " << strerror(errno);
    ASSERT_TRUE(Write(*disk, 512, std::string(1024, 'X')));
    std::filesystem::copy_file(JournalPath(kImage), mountPoint.Path() / "backup.Tovrin");
    bool remounted = mount("dravik-test", mountPoint.Path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    if (remounted) {
        auto restore = std::make_shared<JournalFile>(mountPoint.Path() / "backup.Tovrin", disk);
        Listed listed = List(*restore->NewIterator());
        EXPECT_TRUE(restore->IsReadOnly());
        EXPECT_EQ(Summary(listed), "M:Starting new session B1 B2");
        EXPECT_TRUE(restore->WriteBackAll(false));
        EXPECT_EQ(ImageBytes(kImage), original);
        EXPECT_FALSE(restore->AppendMarker("x"));
    }
    umount2(mountPoint.Path().c_str(), MNT_DETACH);
    if (!remounted)
        GTEST_FAIL() << "the tmpfs could not be made read-only";
}

// Every length and offset the journal takes from its file is checked before use: each row damages
// one of them in a journal of a marker and blocks 0 and 1, and shows what the reader makes of it.
TEST_F(JournalFileTest, DamagedLengthsAndOffsetsAreRefusedWhereTheyLie)
{
    ASSERT_TRUE(Write(*disk, 0, std::string(1024, 'X')));
    const std::string intact = TestSupport::ReadFile(JournalPath(kImage));
    const int64_t marker = 892, block0 = marker + 76, block1 = block0 + 592;
    ASSERT_EQ(int64_t(intact.size()), block1 + 592);
    const auto le = LittleEndian;
    struct Row {
        const char* name;
        int64_t at;           // file offset of the damaged field
        std::string bytes;    // its new little-endian value
        const char* listed;   // the entries listed before the damage stops the reader
        std::string report;
        bool retrieveBlock0;  // the damage shows when block 0's saved data are read
    };
    const Row rows[] = {
        {"first entry inside the header", 24, le(100, 4), nullptr,
         "the journal file's header is damaged (first entry at ofs 100)", false},
        {"first entry off the 4-byte grid", 24, le(894, 4), nullptr,
         "the journal file's header is damaged (first entry at ofs 894)", false},
        {"entry length not a multiple of 4", block0 + 8, le(594, 4), "M:Starting new session",
         "damaged entry at ofs " + std::to_string(block0), false},
        {"comment longer than its entry", marker + 36, le(21, 4), "",
         "damaged entry at ofs " + std::to_string(marker), false},
        {"block data in the next entry", block0 + 36 + 20, le(uint64_t(block1 + 64), 8), "M:Starting new session B0 B1",
         "entry is damaged", true},
        {"block data over their own head", block0 + 36 + 20, le(uint64_t(block0), 8), "M:Starting new session B0 B1",
         "entry is damaged", true},
        {"block data at the last offset there is", block0 + 36 + 20, le(uint64_t(INT64_MAX), 8),
         "M:Starting new session B0 B1", "entry is damaged", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string damaged = intact;
        damaged.replace(size_t(row.at), row.bytes.size(), row.bytes);
        TestSupport::WriteFile(JournalPath(kImage), damaged);
        reports.clear();
        auto reader = std::make_shared<JournalFile>(JournalPath(kImage), disk);
        auto iterator = reader->NewIterator();
        if (!row.listed) {
            EXPECT_FALSE(iterator);
        } else {
            ASSERT_TRUE(iterator);
            Listed listed = List(*iterator);
            EXPECT_EQ(Summary(listed), row.listed);
            EXPECT_EQ(listed.error, !row.retrieveBlock0);
            if (row.retrieveBlock0) {
                EXPECT_FALSE(reader->RetrieveBlock(block0));
            }
        }
        EXPECT_EQ(reports, std::vector<std::string>{row.report});
        EXPECT_EQ(TestSupport::ReadFile(JournalPath(kImage)), damaged);
    }
}

// A restore checks the whole file before it writes anything, reading only the entries' records;
// the write-back after such a check goes through the file once more only to write. Each row is a
// file of a comment and block entries, some damaged or not in the order of a backup: the check
// finds what a listing finds, and the write-back after it writes and tells what one without it does.
TEST_F(JournalFileTest, AWriteBackAfterACheckWritesWhatOneWithoutItWrites)
{
    const std::string stamp = JournalFormat::TimeStampNow();
    const int64_t first = int64_t(JournalFileHead::kSize + JournalFormat::MarkerEntryLength(6));
    const int64_t entryLen = JournalFormat::BlockEntryLength(512);
    auto file = [&](const std::vector<int64_t>& blocks) { return BackupBytes(*disk, blocks, stamp); };
    // The same with the bytes at offset `at` of entry k (0: the first block entry) replaced.
    auto changed = [&](const std::vector<int64_t>& blocks, int k, int64_t at, const std::string& bytes) {
        std::string f = file(blocks);
        f.replace(size_t(first + k * entryLen + at), bytes.size(), bytes);
        return f;
    };
    const auto le = LittleEndian;
    const std::vector<int64_t> backup = {0, 1, 2, 5, 6, 7};
    struct Row {
        const char* name;
        std::string bytes;
        bool damaged;
        bool incomplete;
        int64_t beyond;
        bool inOrder;
    };
    const std::string torn = file(backup);
    const Row rows[] = {
        {"a backup", file(backup), false, false, -1, true},
        {"no block entry", file({}), false, false, -1, true},
        {"a block saved twice", file({1, 2, 1}), false, false, -1, false},
        {"blocks in falling order", file({3, 2}), false, false, -1, false},
        {"a block past the disk's end", file({0, 9, 1}), false, false, 9, true},
        {"a negative block number", changed(backup, 1, 36, le(uint64_t(-5), 8)), false, false, -1, false},
        {"data of another size", changed(backup, 1, 48, le(256, 4)), false, false, -1, false},
        {"data in another format", changed(backup, 1, 44, le(1, 4)), false, false, -1, false},
        {"data in another file", changed(backup, 1, 52, le(1, 4)), false, false, -1, false},
        {"data in the next entry", changed(backup, 1, 56, le(uint64_t(first + 2 * entryLen + 64), 8)), false, false, -1,
         false},
        {"data over their own head", changed(backup, 1, 56, le(uint64_t(first + entryLen), 8)), false, false, -1, false},
        {"data at the last offset there is", changed(backup, 1, 56, le(uint64_t(INT64_MAX), 8)), false, false, -1, false},
        {"an entry length off the grid", changed(backup, 2, 8, le(uint64_t(entryLen + 2), 4)), true, false, -1, true},
        {"an entry length past the file's end", changed(backup, 2, 8, le(uint64_t(entryLen * 8), 4)), false, true, -1,
         true},
        {"an entry of unknown type", changed(backup, 2, 32, "XXXX"), true, false, -1, true},
        {"a comment longer than its entry", file(backup).replace(JournalFileHead::kSize + 36, 4, le(64, 4)), true, false,
         -1, true},
        {"a torn last entry", torn.substr(0, torn.size() - 8), false, true, -1, true},
        {"a head written in small letters", changed(backup, 1, 0, "<<head>>"), false, false, -1, true},
        {"an entry freed", changed(backup, 1, 32, "FREE"), false, false, -1, true},
    };
    const std::filesystem::path path = desktop.Path() / "restore.Tovrin";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::WriteFile(path, row.bytes);
        reports.clear();
        {
            auto iterator = std::make_shared<JournalFile>(path, disk)->NewIterator();
            ASSERT_TRUE(iterator);
            List(*iterator);
        }
        const std::vector<std::string> listingReports = reports;

        std::vector<std::string> checkReports;
        const JournalFile::EntryCheck check = CheckedWriteBack(path, disk, kImage, original, checkReports);
        EXPECT_EQ(check.damaged, row.damaged);
        EXPECT_EQ(check.incomplete, row.incomplete);
        EXPECT_EQ(check.beyond, row.beyond);
        EXPECT_EQ(check.inOrder, row.inOrder);
        if (row.damaged) {
            EXPECT_EQ(checkReports, listingReports);
        } else {
            EXPECT_TRUE(checkReports.empty()) << checkReports[0];
        }
        EXPECT_TRUE(TestSupport::ReadFile(path) == row.bytes) << "a write-back changes nothing in the file";
    }
}

// A backup long enough to be gone through in pieces on workers is judged entry by entry as a short
// one is: whichever piece a fault lies in, at a piece's first entry or inside one.
TEST_F(JournalFileTest, ALongBackupIsCheckedAsAShortOne)
{
    constexpr int64_t kBlocks = 20480;
    auto longDisk = WritableImage("long.img", std::string(size_t(kBlocks) * 512, 'x'));
    ASSERT_TRUE(longDisk);
    const std::string stamp = JournalFormat::TimeStampNow();
    const int64_t entryLen = JournalFormat::BlockEntryLength(512);
    auto file = [&](const std::vector<int64_t>& blocks, size_t commentAt = SIZE_MAX) {
        return BackupBytes(*longDisk, blocks, stamp, commentAt);
    };
    const int64_t first = int64_t(JournalFileHead::kSize + JournalFormat::MarkerEntryLength(6));
    std::vector<int64_t> blocks(20000);
    for (size_t k = 0; k < blocks.size(); ++k)
        blocks[k] = int64_t(k);
    auto with = [&](size_t k, int64_t block) {
        std::vector<int64_t> b = blocks;
        b[k] = block;
        return file(b);
    };
    auto changed = [&](size_t k, int64_t at, const std::string& bytes) {
        std::string f = file(blocks);
        f.replace(size_t(first + int64_t(k) * entryLen + at), bytes.size(), bytes);
        return f;
    };
    const auto le = LittleEndian;
    // The workers' pieces begin after the first block entry, every 1771 entries (1 MiB of them).
    const size_t pieceFirst = 1 + 3 * 1771;
    struct Row {
        const char* name;
        std::string bytes;
        bool damaged;
        int64_t blocks;
        int64_t beyond;
        bool inOrder;
    };
    const int64_t all = int64_t(blocks.size());
    const Row rows[] = {
        {"a long backup", file(blocks), false, all, -1, true},
        {"a block below the one before, first in a piece", with(pieceFirst, 5), false, all, -1, false},
        {"a block below the one before, inside a piece", with(7000, 6998), false, all, -1, false},
        {"the last block of a piece saved again first in the next", with(pieceFirst, int64_t(pieceFirst) - 1), false,
         all, -1, false},
        {"a block past the disk's end, first in a piece", with(pieceFirst, kBlocks + 7), false, int64_t(pieceFirst),
         kBlocks + 7, true},
        {"a block past the disk's end inside a piece", with(9000, kBlocks), false, 9000, kBlocks, true},
        {"data in the next entry inside a piece", changed(9000, 56, le(uint64_t(first + 9001 * entryLen + 64), 8)),
         false, all, -1, false},
        {"an entry length off the grid inside a piece", changed(9000, 8, le(uint64_t(entryLen + 2), 4)), true, 0, -1,
         true},
        {"an entry of unknown type first in a piece", changed(pieceFirst, 32, "XXXX"), true, 0, -1, true},
        {"a comment between the blocks", file(blocks, 9000), false, all, -1, true},
        {"an entry freed inside a piece", changed(9000, 32, "FREE"), false, all - 1, -1, true},
    };
    const std::filesystem::path path = desktop.Path() / "long.Tovrin";
    const std::string blank(size_t(kBlocks) * 512, 'x');
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::WriteFile(path, row.bytes);
        std::vector<std::string> checkReports;
        const JournalFile::EntryCheck check = CheckedWriteBack(path, longDisk, "long.img", blank, checkReports);
        EXPECT_EQ(check.damaged, row.damaged);
        EXPECT_FALSE(check.incomplete);
        EXPECT_EQ(check.beyond, row.beyond);
        EXPECT_EQ(check.inOrder, row.inOrder);
        if (!row.damaged) {
            EXPECT_EQ(check.blocks, row.blocks);
        }
        EXPECT_EQ(checkReports.empty(), !row.damaged);
    }

    // A file changed between its check and its write-back is written up to the entry that no
    // longer reads as checked, and no further, wherever that entry lies and whatever of the file
    // the system's cache holds: the workers come short of what it lacks, which is then read entry
    // by entry.
    struct Change {
        const char* name;
        size_t entry;
        int64_t at;
        std::string bytes;
    };
    const Change changes[] = {
        {"a block below the one before, first in a piece", pieceFirst, 36, le(5, 8)},
        {"a block below the one before, inside a piece", 9000, 36, le(8998, 8)},
        {"a block past the disk's end inside a piece", 9000, 36, le(uint64_t(kBlocks), 8)},
        {"an entry of unknown type inside a piece", 9000, 32, "XXXX"},
        {"data in the next entry inside a piece", 9000, 56, le(uint64_t(first + 9001 * entryLen + 64), 8)},
    };
    const auto entryOfs = [&](size_t k) { return first + int64_t(k) * entryLen; };
    // The first entry of the piece that holds entry k.
    const auto pieceOf = [](size_t k) { return 1 + (k - 1) / 1771 * 1771; };
    struct Cache {
        const char* name;
        // The entries [from, to) the cache lacks, as far as the workers' reads go.
        std::function<std::pair<size_t, size_t>(size_t entry)> lacks;
    };
    const Cache caches[] = {
        {"the cache as the machine holds it", nullptr},
        {"the piece holding the entry not cached", [&](size_t k) { return std::pair{pieceOf(k), pieceOf(k) + 1771}; }},
        {"the entries just before it not cached", [&](size_t k) { return std::pair{k - 40, pieceOf(k) + 1771}; }},
    };
    for (const Change& change : changes) {
        for (const Cache& cache : caches) {
            SCOPED_TRACE(std::string(change.name) + ", " + cache.name);
            Seams::SetCachedBytes({});
            if (cache.lacks) {
                const auto [from, to] = cache.lacks(change.entry);
                Seams::SetCachedBytes([from = entryOfs(from), to = entryOfs(to)](int64_t offset, size_t bytes) {
                    if (offset >= from && offset < to)
                        return size_t(0);
                    return offset < from ? std::min(bytes, size_t(from - offset)) : bytes;
                });
            }
            std::string bytes = file(blocks);
            TestSupport::WriteFile(path, bytes);
            ASSERT_TRUE(Write(*longDisk, 0, blank, false));
            auto checked = std::make_shared<JournalFile>(path, longDisk);
            const JournalFile::EntryCheck check = checked->CheckEntries();
            ASSERT_TRUE(check.inOrder && !check.damaged);
            // In place, as another program changes it: the check's length still holds.
            {
                std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
                out.seekp(entryOfs(change.entry) + change.at);
                out.write(change.bytes.data(), std::streamsize(change.bytes.size()));
            }
            reports.clear();
            EXPECT_FALSE(checked->WriteBackAll(false));
            EXPECT_NE(checked->LastErrorMsg().find("changed since the file was checked (" + std::to_string(change.entry) + " of " +
                                                   std::to_string(all) + " blocks were written back)"),
                      std::string::npos)
                << checked->LastErrorMsg();
            const std::string image = ImageBytes("long.img");
            const size_t written = size_t(image.find('x'));
            EXPECT_EQ(written, change.entry * 512) << "blocks written before the changed entry";
            EXPECT_EQ(image.find_first_not_of('x', written), std::string::npos) << "a block written after it";
        }
    }
    Seams::SetCachedBytes({});
}

namespace {

// Runs the command on a thread of its own and ends that thread at its k-th yield, as a program
// that quits ends it; false when the command ended by itself before. The yields counted are the
// journal's own: its transfers are made at once, as the test's own use, since a wait for a worker
// yields for as long as the worker takes and would make the count a matter of time.
bool EndedAtYield(const std::function<void()>& command, int k)
{
    Thread thread([&command] {
        const TestSupport::TestsOwnUse own;
        command();
    });
    thread.Run();
    for (int i = 0; i < k && thread.IsRunning(); ++i)
        Thread::RunRound();
    if (!thread.IsRunning())
        return false;
    thread.Kill();
    EXPECT_TRUE(Thread::RunUntilIdle(10000));
    return true;
}

} // namespace

// A journaled command ended at any of its yields leaves a journal that reads clean, takes the
// rollback of all it holds, which puts back the disk's bytes exactly, and takes new entries.
TEST_F(JournalFileTest, ACommandEndedAtAnyYieldLeavesAJournalThatRollsBackExactly)
{
    constexpr int kBlocks = 260;
    struct Row {
        const char* name;
        int blocks;
        // Journaled writes made before the command; the command itself.
        std::function<void(LocalFile&)> history;
        std::function<void(LocalFile&, const std::vector<int64_t>& ids)> command;
    };
    const std::vector<Row> rows = {
        // Two batches of entries, then the blocks.
        {"a journaled write", 1800, [](LocalFile&) {},
         [](LocalFile& d, const std::vector<int64_t>&) { Write(d, 0, std::string(1800 * 512, 'W')); }},
        // Every entry but the newest: the last block is written journaled, the others are freed
        // (more of them than one walk of the freeing goes without a yield).
        {"a restore from the journal", kBlocks,
         [](LocalFile& d) {
             Write(d, 0, std::string(kBlocks * 512, 'X'));
             Write(d, (kBlocks - 1) * 512, std::string(512, 'Y'));
         },
         [](LocalFile& d, const std::vector<int64_t>& ids) {
             d.Journal()->Rollback(std::vector<int64_t>(ids.begin(), ids.end() - 1), true);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string start = Pattern(row.blocks, 512, 'a');
        disk->Close();
        std::filesystem::remove(JournalPath(kImage));
        disk = WritableImage(kImage, start);
        row.history(*disk);
        const std::string imageAtStart = ImageBytes(kImage);
        const std::string journalAtStart = TestSupport::ReadFile(JournalPath(kImage));
        bool ended = true;
        int k = 1;
        for (; ended; ++k) {
            SCOPED_TRACE("ended at yield " + std::to_string(k));
            disk->Close();
            TestSupport::WriteFile(images.Path() / kImage, imageAtStart);
            TestSupport::WriteFile(JournalPath(kImage), journalAtStart);
            disk = WritableImage(kImage, imageAtStart);
            std::shared_ptr<JournalFile> own = disk->Journal();
            const std::vector<int64_t> ids = Ids(List(*own->NewIterator()));
            reports.clear();
            ended = EndedAtYield([&] { row.command(*disk, ids); }, k);
            // The journal takes entries at once, with the rollback still to come.
            ASSERT_TRUE(own->AppendMarker("after the end")) << own->LastErrorMsg();

            auto reader = std::make_shared<JournalFile>(JournalPath(kImage), disk);
            Listed left = List(*reader->NewIterator());
            ASSERT_FALSE(left.error);
            ASSERT_TRUE(reports.empty()) << reports[0];
            Listed again = List(*own->NewIterator());
            ASSERT_TRUE(own->Rollback(Ids(again), true)) << own->LastErrorMsg();
            ASSERT_TRUE(ImageBytes(kImage) == start) << "the disk is not as it was";
            ASSERT_TRUE(Write(*disk, 512, std::string(512, 'N'))) << disk->LastErrorMsg();
            ASSERT_TRUE(reports.empty()) << reports[0];
        }
        EXPECT_GT(k, 3) << "the command did not yield";
    }
}

// A backup on a medium that hangs on one of its sectors, a few entries in, given up there by its
// reader (the user's Abort): neither the listing nor the restore calls anything damaged, and the
// restore writes no block of a file it has not read to its end.
TEST_F(JournalFileTest, AReadGivenUpIsNoDamageAndTheRestoreWritesNothing)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    ASSERT_TRUE(Write(*disk, 0, std::string(8 * 512, 'X')));
    const std::string imageBefore = ImageBytes(kImage);
    // Header 892 bytes, the marker 76, block entries 592 each: sector 8 holds the head of block 6's.
    TestSupport::TempDir served;
    std::filesystem::copy_file(JournalPath(kImage), served.Path() / "backup.Tovrin");
    TestSupport::TempDir fuse;
    BadSectorDevice slowFile(fuse, served.Path() / "backup.Tovrin", QStringList{"--slow=8:1:20000"});
    ASSERT_TRUE(slowFile.Started()) << "the FUSE file system did not start";

    auto reader = std::make_shared<JournalFile>(slowFile.File(), disk);
    bool giveUp = false;
    Listed listed;
    bool restored = true;
    Thread thread([&] {
        BlockingCall::Scope scope([&] { return giveUp; });
        if (auto iterator = reader->NewIterator())
            listed = List(*iterator);
        restored = reader->WriteBackAll(false);
    });
    thread.Run();
    auto serveUntil = [](const std::function<bool()>& done) {
        return TestSupport::ServeUntil(done, std::chrono::seconds(15));
    };
    ASSERT_TRUE(serveUntil([&] { return slowFile.SlowReadsStarted() > 0 || !thread.IsRunning(); }));
    ASSERT_TRUE(thread.IsRunning()) << "the listing did not meet the slow sector";
    giveUp = true;
    ASSERT_TRUE(serveUntil([&] { return !thread.IsRunning(); })) << "the reads were not given up";
    EXPECT_EQ(slowFile.SlowReadsEnded(), 0u);

    EXPECT_EQ(Summary(listed), "M:Starting new session B0 B1 B2 B3 B4 B5");
    EXPECT_TRUE(listed.error) << "a listing given up passed for a whole one";
    EXPECT_TRUE(reader->ReadGivenUp());
    EXPECT_FALSE(restored);
    EXPECT_TRUE(ImageBytes(kImage) == imageBefore) << "the restore wrote blocks of a file it had not read";
    EXPECT_TRUE(reports.empty()) << reports[0];
    for (const std::string& line : logs)
        EXPECT_EQ(line.find("incomplete"), std::string::npos) << line;
}

// A journal whose file's attributes hang, as on a medium that has stopped answering: the question
// whether the file is there waits on a worker, and Abort gives it up with nothing to report.
TEST_F(JournalFileTest, AJournalWhoseFileHangsIsGivenUpAtAbort)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    struct Case {
        const char* name;
        std::function<bool(JournalFile&)> use;
    };
    const Case cases[] = {
        {"a listing", [](JournalFile& j) { return j.NewIterator() != nullptr; }},
        {"an append", [](JournalFile& j) { return j.AppendMarker("Starting new session"); }},
        {"a write-back", [](JournalFile& j) { return j.WriteBackAll(false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HungMedium hung;
        auto journal = std::make_shared<JournalFile>(hung.device.File(), disk);
        EXPECT_FALSE(UsedUntilAbort(hung, [&] { return c.use(*journal); }));
        EXPECT_TRUE(reports.empty()) << reports[0];
        EXPECT_EQ(TestSupport::ReadFile(hung.dir / "medium.img"), "");
    }
}

// A journal whose writes hang: the append waits for the medium on a worker while the events are
// served, and ends once the medium answers again (a write is waited for, whatever Abort says: it
// must not land after its caller was told it failed). Both sessions' entries are then in the file.
TEST_F(JournalFileTest, AnAppendWhoseWriteHangsLeavesTheEventsServed)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const std::filesystem::path made = desktop.Path() / "made.Tovrin";
    ASSERT_TRUE(std::make_shared<JournalFile>(made, disk)->AppendMarker("First session"));
    HungMedium hung(Hang::Writes, TestSupport::ReadFile(made));
    {
        auto journal = std::make_shared<JournalFile>(hung.device.File(), disk);
        EXPECT_TRUE(UsedWhileHanging(hung, [&] { return journal->AppendMarker("Second session"); }));
        EXPECT_TRUE(reports.empty()) << reports[0];
    }
    auto reader = std::make_shared<JournalFile>(hung.dir / "medium.img", disk);
    auto entries = reader->NewIterator();
    ASSERT_TRUE(entries);
    EXPECT_EQ(Summary(List(*entries)), "M:First session M:Second session");
}
