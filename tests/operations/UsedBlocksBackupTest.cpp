// Backup of the used blocks of FAT volumes made by mkfs.fat, and their restore.

#include "DiskImages.h"
#include "HungMedium.h"
#include "OperationsTestSupport.h"
#include "FakeDisk.h"
#include "TestSupport.h"

#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "journal/JournalFile.h"
#include "journal/JournalIterator.h"
#include "journal/JournalRecords.h"
#include "localdisk/LocalFile.h"
#include "model/BlockPartition.h"
#include "model/Container.h"
#include "model/ExtentsCollection.h"
#include "operations/UsedBlocksBackup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using OperationsTest::RandomBytes;

// A volume under test and what is expected of it. The three numbers come from fsck.fat's report
// and not from the backup code, so dataStart + usedClusters * sectorsPerCluster is an independent
// count of the 512-byte blocks that a backup must hold.
struct Volume {
    std::filesystem::path image;
    std::vector<std::pair<std::string, std::string>> files; // name on the volume, contents
    int64_t dataStart = 0;       // sectors before the data area
    int64_t usedClusters = 0;
    int64_t sectorsPerCluster = 0;
};

// Gives the first capture group of the first match, or -1 when nothing matches. MakeVolume's
// checks for values above 0 turn a report worded otherwise into a failure that prints the report.
int64_t Number(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? std::stoll(m[1]) : -1;
}

// A FAT32 volume of 140 MB, 4 sectors a cluster, with three files, one of them deleted again, and what fsck.fat says of it.
void MakeVolume(const TestSupport::TempDir& dir, Volume& v)
{
    // The ASSERT macros can only return from a void function, so the volume is handed back through
    // v.
    ASSERT_FALSE(DiskImages::Tool("mkfs.fat").empty()) << "mkfs.fat is missing (dosfstools)";
    ASSERT_FALSE(DiskImages::Tool("mcopy").empty()) << "mcopy is missing (mtools)";
    v.image = dir / "fat32.img";
    // The size counts units of 1024 bytes: 140000 of them are 280000 sectors, or about 70000
    // clusters of 4 sectors, which is above the 65525 that FAT32 needs. A much smaller image or
    // larger clusters would fall below that.
    ASSERT_EQ(DiskImages::RunTool({"mkfs.fat", "-F", "32", "-s", "4", "-C", v.image.string(), "140000"}), 0);
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    // No size is a multiple of the 2048-byte cluster, so each file's last cluster is partly
    // filled: 300000 bytes take 147 clusters, 70001 take 35 and 50000 take 25. Blocks are still
    // backed up by whole clusters.
    v.files = {{"ONE.BIN", RandomBytes(300000, 1)}, {"TWO.BIN", RandomBytes(70001, 2)}, {"GONE.BIN", RandomBytes(50000, 3)}};
    for (const auto& [name, bytes] : v.files) {
        TestSupport::WriteFile(dir / name, bytes);
        ASSERT_EQ(DiskImages::RunTool({"mcopy", "-i", v.image.string(), (dir / name).string(), "::/" + name}), 0);
    }
    ASSERT_EQ(DiskImages::RunTool({"mdel", "-i", v.image.string(), "::/GONE.BIN"}), 0);
    // Drops the last entry, so GONE.BIN must stay last in the list. Its 25 clusters are free
    // again, and a backup that still took them would hold 100 blocks too many.
    v.files.pop_back();
    std::string report;
    // The exit status is not looked at here; a report without the wanted lines is caught by the
    // checks below.
    DiskImages::RunTool({"fsck.fat", "-v", "-n", v.image.string()}, &report);
    v.dataStart = Number(report, "Data area starts at byte \\d+ \\(sector (\\d+)\\)");
    v.usedClusters = Number(report, "files, (\\d+)/\\d+ clusters");
    // 2048 bytes per cluster give 4. Without a match, -1 / 512 is 0 in integer division, which the
    // check below still catches.
    v.sectorsPerCluster = Number(report, "(\\d+) bytes per cluster") / 512;
    ASSERT_GT(v.dataStart, 0) << report;
    ASSERT_GT(v.usedClusters, 0) << report;
    ASSERT_GT(v.sectorsPerCluster, 0) << report;
}

// The comment and the block numbers of a backup file, in file order.
void ReadBackup(const std::filesystem::path& file, const std::shared_ptr<DiskAccessor>& disk, std::string& comment,
                std::vector<int64_t>& blocks)
{
    auto journal = std::make_shared<JournalFile>(file, disk);
    auto entries = journal->NewIterator();
    ASSERT_TRUE(entries);
    JournalEntryInfo entry;
    bool error = false;
    // The loop ends both at the end of the file and on a failure; only the error flag, checked
    // after it, tells the two apart.
    while (entries->GetNextEntry(entry, error)) {
        // A negative block number marks an entry that carries a comment and no block. With several
        // of them the last comment would be kept.
        if (entry.blockNumber < 0)
            comment = entry.comment;
        else
            blocks.push_back(entry.blockNumber);
    }
    ASSERT_FALSE(error);
}

// Answers the program's questions in place of a user and keeps each one, so that a test can check
// what was asked, or that nothing was.
class UsedBlocksBackupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The responder reads answerWith when a question comes, so a test may change the answer
        // between two restores.
        Seams::SetDialogResponder([this](const Seams::DialogRequest& request) {
            asked.push_back(request);
            Seams::DialogAnswer answer;
            answer.button = answerWith;
            return answer;
        });
    }
    // Grows over the whole test; a test that looks at one restore at a time clears it in between.
    std::vector<Seams::DialogRequest> asked;
    Seams::DialogAnswer::Button answerWith = Seams::DialogAnswer::Button::Action;
};

TEST_F(UsedBlocksBackupTest, BackupHoldsTheSystemAreaAndTheUsedClustersAndRestoresTheVolume)
{
    TestSupport::TempDir dir;
    Volume v;
    MakeVolume(dir, v);
    const auto backup = dir / "Backup of fat32.img.Tovrin";
    {
        // This container lives only in the inner scope, so the test has let go of it before the
        // image is overwritten.
        auto container = DiskImages::OpenImage(v.image, 512);
        ASSERT_TRUE(container);
        const UsedBlocksBackup::Outcome outcome = UsedBlocksBackup::Backup(container, backup);
        ASSERT_FALSE(outcome.Failed()) << outcome.message << " " << outcome.explanation;
        std::string comment;
        std::vector<int64_t> blocks;
        ReadBackup(backup, container->BaseDisk(), comment, blocks);
        EXPECT_EQ(comment.rfind("Backup of Local file fat32.img, on ", 0), 0u) << comment;
        EXPECT_TRUE(std::is_sorted(blocks.begin(), blocks.end()));
        // Sorted order still allows equal neighbours, so the set rules out a block stored twice.
        EXPECT_EQ(std::set<int64_t>(blocks.begin(), blocks.end()).size(), blocks.size());
        // Must stop the test on failure, as the loop below indexes up to dataStart. Together the
        // checks leave one reading: the first dataStart entries are the system area without a gap,
        // and the rest lie in the data area.
        ASSERT_EQ(int64_t(blocks.size()), v.dataStart + v.usedClusters * v.sectorsPerCluster);
        for (int64_t b = 0; b < v.dataStart; ++b)
            ASSERT_EQ(blocks[size_t(b)], b);
    }
    // Scribble over the system area and the files, then restore them.
    {
        // Opening for both reading and writing keeps the image's length; output alone would
        // truncate it.
        std::fstream image(v.image, std::ios::binary | std::ios::in | std::ios::out);
        // 16 MiB are 32768 sectors. What falls on free clusters stays there after the restore,
        // since the backup does not hold them, and neither fsck.fat nor mtype minds.
        const std::string junk = RandomBytes(16 << 20, 9);
        image.write(junk.data(), std::streamsize(junk.size()));
    }
    // Shows that the volume is really broken now, so that the clean result further down can only
    // come from the restore.
    ASSERT_NE(DiskImages::RunTool({"fsck.fat", "-n", v.image.string()}), 0) << "the scribble did not hurt";
    // Opened without writing enabled: Restore has to enable it by itself.
    auto target = OperationsTest::ImageContainer(v.image, 512, false);
    ASSERT_TRUE(target);
    const UsedBlocksBackup::Outcome outcome = UsedBlocksBackup::Restore(target, backup);
    ASSERT_FALSE(outcome.Failed()) << outcome.message << " " << outcome.explanation;
    target->BaseDisk()->Close();
    EXPECT_EQ(DiskImages::RunTool({"fsck.fat", "-n", v.image.string()}), 0);
    for (const auto& [name, bytes] : v.files) {
        std::string contents;
        ASSERT_EQ(DiskImages::RunTool({"mtype", "-i", v.image.string(), "::/" + name}, &contents), 0);
        // Compared inside EXPECT_TRUE so that a failure prints the file's name and not hundreds of
        // thousands of random bytes.
        EXPECT_TRUE(contents == bytes) << name;
    }
}

// The backup writes its entries in place, many at a time: the file must hold, byte for byte, what
// the journal's records make of the header, the comment and every used block one record at a
// time, so that every earlier build reads it.
TEST_F(UsedBlocksBackupTest, TheBackupFileIsTheRecordsOfItsCommentAndEveryUsedBlock)
{
    TestSupport::TempDir dir;
    Volume v;
    MakeVolume(dir, v);
    const auto backup = dir / "fat32.Tovrin";
    auto container = DiskImages::OpenImage(v.image, 512);
    ASSERT_TRUE(container);
    ASSERT_FALSE(UsedBlocksBackup::Backup(container, backup).Failed());
    ExtentsCollection used;
    ASSERT_FALSE(UsedBlocksBackup::CollectUsedBlocks(container, used).Failed());
    const std::string file = TestSupport::ReadFile(backup);
    const std::string image = TestSupport::ReadFile(v.image);

    // From here on, the length of expected is also the offset in the file at which the next entry
    // starts. The lambda and the block loop both rely on that.
    std::string expected = JournalFileHead::ForDisk(container->BaseDisk()->LocalName(), 512).Bytes();
    // An entry as its records make it, with the time stamp the file gives it.
    auto entry = [&](std::string_view type, const std::string& item, std::string_view payload) {
        // The length covers head, item record, payload with its zero padding, and tail.
        const uint32_t length = uint32_t(JournalItemHead::kSize + item.size() + JournalItemTail::kSize) +
                                JournalFormat::Round4(uint32_t(payload.size()));
        // Time stamps differ from run to run, so each is taken from the file's own entry at this
        // offset. The stamps are therefore copied and not tested, while everything around them is.
        const std::string stamp = JournalItemHead::FromBytes(std::string_view(file).substr(expected.size())).timeStamp;
        JournalItemTail tail;
        // The tail records its own distance from the start of the entry.
        tail.tailOfs = length - uint32_t(JournalItemTail::kSize);
        expected += JournalItemHead::Make(type, length, stamp).Bytes() + item + std::string(payload) +
                    std::string(JournalFormat::Round4(uint32_t(payload.size())) - payload.size(), '\0') + tail.Bytes();
    };
    // The comment's text is taken from the file too, with the length its record gives; only its
    // beginning is checked. What the comparison tests is how the text is framed.
    const std::string comment = file.substr(expected.size() + JournalItemHead::kSize + JournalItemComment::kSize,
                                            JournalItemComment::FromBytes(file.substr(expected.size() + JournalItemHead::kSize)).textLen);
    ASSERT_EQ(comment.rfind("Backup of Local file fat32.img, on ", 0), 0u) << comment;
    entry(JournalFormat::kTypeMarker, JournalItemComment{uint32_t(comment.size())}.Bytes(), comment);
    int64_t blocks = 0;
    // Extents are numbered from 1, and EndOffset is the first block after the extent.
    for (int32_t i = 1; i <= used.Count(); ++i)
        for (int64_t b = used.ExtentAtIdx(i).Offset(); b < used.ExtentAtIdx(i).EndOffset(); ++b, ++blocks) {
            JournalItemBlock item;
            item.blkNum = b;
            item.dataLen = 512;
            // The absolute place of the block's bytes in the backup file, past this entry's head
            // and block record. It must be worked out before entry() appends, while expected still
            // ends where this entry begins.
            item.datFileOfs = uint64_t(expected.size()) + JournalItemHead::kSize + JournalItemBlock::kSize;
            entry(JournalFormat::kTypeBlock, item.Bytes(), std::string_view(image).substr(size_t(b) * 512, 512));
        }
    // Keeps the test from passing when the backup and CollectUsedBlocks leave out the same blocks,
    // since expected is built from the latter.
    ASSERT_EQ(blocks, v.dataStart + v.usedClusters * v.sectorsPerCluster);
    // Must be an ASSERT: the std::mismatch below walks expected for as many bytes as the file has,
    // and would run past its end if the file were longer.
    ASSERT_EQ(file.size(), expected.size());
    EXPECT_TRUE(file == expected) << "first difference at byte "
                                  << std::mismatch(file.begin(), file.end(), expected.begin()).first - file.begin();
}

TEST_F(UsedBlocksBackupTest, RestoreRefusesAnotherBlockSizeOrABlockBeyondTheDisk)
{
    TestSupport::TempDir dir;
    Volume v;
    MakeVolume(dir, v);
    const auto backup = dir / "b.Tovrin";
    ASSERT_FALSE(UsedBlocksBackup::Backup(DiskImages::OpenImage(v.image, 512), backup).Failed());

    const auto small = dir / "small.img";
    // 1000 sectors are too few for the backup's blocks: the two FATs alone take about 545 sectors
    // each.
    TestSupport::WriteFile(small, std::string(1000 * 512, 's'));
    // Each target is wrong in one way only: the volume's own image with 4096-byte blocks, and a
    // disk with the right block size that is too short.
    struct Row {
        std::filesystem::path target;
        int32_t blockSize;
        const char* says;
    } rows[] = {{v.image, 4096, "blocks of 512 bytes"}, {small, 512, "beyond the end of the disk"}};
    for (const Row& r : rows) {
        const std::string before = TestSupport::ReadFile(r.target);
        const UsedBlocksBackup::Outcome outcome = UsedBlocksBackup::Restore(OperationsTest::ImageContainer(r.target, r.blockSize, false), backup);
        EXPECT_EQ(outcome.message, "Error: Failed to restore all blocks");
        EXPECT_NE(outcome.explanation.find(r.says), std::string::npos) << outcome.explanation;
        // The responder would answer Action and let the restore go on, so an empty list shows that
        // the refusal came before any question.
        EXPECT_TRUE(asked.empty()) << "refused before writing was enabled";
        EXPECT_TRUE(TestSupport::ReadFile(r.target) == before);
    }
    const auto notBackup = dir / "not.Tovrin";
    TestSupport::WriteFile(notBackup, std::string(2000, 'x'));
    EXPECT_EQ(UsedBlocksBackup::Restore(OperationsTest::ImageContainer(small, 512, false), notBackup).explanation, "The file is not a backup file.");
}

TEST_F(UsedBlocksBackupTest, ABackupOfAnotherDiskIsRestoredOnlyWhenConfirmed)
{
    TestSupport::TempDir dir;
    Volume v;
    MakeVolume(dir, v);
    const auto backup = dir / "b.Tovrin";
    ASSERT_FALSE(UsedBlocksBackup::Backup(DiskImages::OpenImage(v.image, 512), backup).Failed());
    const auto copy = dir / "copy.img";
    // As long as the volume, so that no block lies beyond its end and only the disk's name can
    // stand in the way.
    const std::string blank(size_t(std::filesystem::file_size(v.image)), '\0');
    TestSupport::WriteFile(copy, blank);

    answerWith = Seams::DialogAnswer::Button::Cancel;
    // Declining is no failure: the outcome has no error, and the image stays blank.
    EXPECT_FALSE(UsedBlocksBackup::Restore(OperationsTest::ImageContainer(copy, 512, false), backup).Failed());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].message, "Restore a backup of another disk?");
    EXPECT_NE(asked[0].explanation.find("fat32.img"), std::string::npos) << asked[0].explanation;
    EXPECT_NE(asked[0].explanation.find("copy.img"), std::string::npos) << asked[0].explanation;
    EXPECT_TRUE(TestSupport::ReadFile(copy) == blank);

    answerWith = Seams::DialogAnswer::Button::Action;
    auto target = OperationsTest::ImageContainer(copy, 512, false);
    EXPECT_FALSE(UsedBlocksBackup::Restore(target, backup).Failed());
    // Closed before fsck.fat opens the image by itself.
    target->BaseDisk()->Close();
    EXPECT_EQ(DiskImages::RunTool({"fsck.fat", "-n", copy.string()}), 0);
}

// The backup's header keeps 80 bytes of the disk's name, and the whole name beside them: an image
// in a long folder path is its own disk, and another one whose name differs only past byte 80 is not.
TEST_F(UsedBlocksBackupTest, AnImageInALongPathRestoresItsOwnBackupWithoutAsking)
{
    TestSupport::TempDir dir;
    Volume v;
    MakeVolume(dir, v);
    // The two folder names differ only in their last character, after 90 equal ones, so the first
    // 80 bytes of both disks' names are the same.
    const auto folder = dir / (std::string(90, 'f') + "-1");
    const auto twin = dir / (std::string(90, 'f') + "-2");
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(twin);
    const auto image = folder / "fat32.img";
    std::filesystem::rename(v.image, image);
    // A copy equal in every byte, so that nothing but the name tells the two disks apart.
    std::filesystem::copy_file(image, twin / "fat32.img");
    const auto backup = dir / "b.Tovrin";
    ASSERT_FALSE(UsedBlocksBackup::Backup(DiskImages::OpenImage(image, 512), backup).Failed());

    struct Row {
        std::filesystem::path target;
        bool asksAboutAnotherDisk;
    } rows[] = {{image, false}, {twin / "fat32.img", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.target.string());
        asked.clear();
        auto target = OperationsTest::ImageContainer(r.target, 512, false);
        ASSERT_TRUE(target);
        // Guards the premise: a name of 80 bytes or fewer would fit in the header whole and leave
        // the case untested.
        ASSERT_GT(target->BaseDisk()->LocalName().size(), 80u);
        EXPECT_FALSE(UsedBlocksBackup::Restore(target, backup).Failed());
        target->BaseDisk()->Close();
        // Other questions may be asked during a restore, so only this one is looked for.
        const bool askedAboutAnotherDisk = std::any_of(asked.begin(), asked.end(), [](const Seams::DialogRequest& q) {
            return q.message == "Restore a backup of another disk?";
        });
        EXPECT_EQ(askedAboutAnotherDisk, r.asksAboutAnotherDisk);
        if (askedAboutAnotherDisk) {
            EXPECT_NE(asked[0].explanation.find(folder.string()), std::string::npos) << "the whole name: " << asked[0].explanation;
        }
    }
}

TEST_F(UsedBlocksBackupTest, AFailedBackupLeavesTheOldFileAsItWas)
{
    TestSupport::TempDir dir;
    Volume v;
    MakeVolume(dir, v);
    const std::string bytes = TestSupport::ReadFile(v.image);
    // The same volume on a disk in memory, where one sector can be made to fail. That sector lies
    // past the system area, so the FATs can still be read.
    auto disk = FakeDisk::Make(512, int64_t(bytes.size() / 512));
    disk->SetBytes(0, bytes);
    // A sector of the first file's clusters cannot be read.
    disk->FailReads((v.dataStart + 10) * 512, 512, "medium error");
    const auto backup = dir / "old.Tovrin";
    TestSupport::WriteFile(backup, "the previous backup");
    const UsedBlocksBackup::Outcome outcome = UsedBlocksBackup::Backup(std::make_shared<Container>(disk, 512), backup);
    EXPECT_EQ(outcome.message, "A read error occurred: medium error");
    EXPECT_EQ(TestSupport::ReadFile(backup), "the previous backup");
    int files = 0;
    // Looks in the backup's own folder for names that contain .partial.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        files += entry.path().filename().string().find(".partial") != std::string::npos;
    EXPECT_EQ(files, 0) << "no temporary file is left behind";
}

// A backup into a folder on a medium that hangs, as a network share that stopped answering: its
// file questions wait on workers while the events are served, and Abort (the work given up, as the
// backup's window tells it) ends the backup before the medium answers, with nothing to tell.
TEST_F(UsedBlocksBackupTest, ABackupOntoAMediumThatHangsIsGivenUpAtAbort)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    // Ties the backup's progress to the blocking scope: once HungMediumTest::Use sets its abort
    // flag, GivenUp is what tells the backup to stop. IsClosing stays false, so no other reason to
    // stop is given.
    struct GivenUpIsStopped : ProgressReports {
        bool IsClosing() override { return false; }
        bool SetProgress(double, double, int32_t, int64_t, bool, const std::string&, bool) override
        {
            return !WasStopped();
        }
        bool WasStopped() override { return BlockingCall::GivenUp(); }
    };
    TestSupport::TempDir dir;
    Volume v;
    MakeVolume(dir, v);
    auto container = DiskImages::OpenImage(v.image, 512);
    ASSERT_TRUE(container);
    // Hangs on questions of names. The source image lies in an ordinary folder, so only the
    // backup's target is slow.
    HungMedium hung;
    // Starts with a message, so that work which never got as far as Backup is not taken for a
    // backup with nothing to tell.
    UsedBlocksBackup::Outcome outcome{"not run", ""};
    HungMediumTest::Use(hung, [&] {
        GivenUpIsStopped progress;
        // The target does not exist yet, but the file system sleeps on questions of missing names
        // too. Each sleep is 60 seconds against the 15 that Use waits, so an end in time comes
        // from Abort.
        outcome = UsedBlocksBackup::Backup(container, hung.device.File().parent_path() / "backup.Tovrin", &progress);
        return true;
    });
    EXPECT_FALSE(outcome.Failed()) << outcome.message;
    EXPECT_TRUE(asked.empty());
}

TEST_F(UsedBlocksBackupTest, OnlyAWholeDiskAtItsOwnNumbersIsBackedUp)
{
    auto disk = std::make_shared<Container>(FakeDisk::Make(512, 100), 512);
    auto part = std::make_shared<BlockPartition>(disk, 512, 50 * 512, 512);
    TestSupport::TempDir dir;
    const UsedBlocksBackup::Outcome outcome = UsedBlocksBackup::Backup(part, dir / "x.Tovrin");
    EXPECT_EQ(outcome.message, "Can't do a smart backup of this disk");
    // The refusal must leave nothing behind, not even an empty file.
    EXPECT_FALSE(std::filesystem::exists(dir / "x.Tovrin"));
}

} // namespace
