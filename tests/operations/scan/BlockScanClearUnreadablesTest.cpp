// Clearing marker blocks: which marker files count, which blocks are cleared (without the journal)
// and logged, forward and reverse, and where a scan that stopped says it stopped.

#include "DialogAnswers.h"
#include "FakeDisk.h"
#include "ScanTestSupport.h"
#include "TestSupport.h"

#include "journal/JournalFile.h"
#include "journal/JournalIterator.h"
#include "journal/JournalRecords.h"
#include "localdisk/LocalFile.h"
#include "operations/scan/BlockScanClearUnreadables.h"
#include "operations/scan/FileLogger.h"

#include <gtest/gtest.h>

#include <deque>

using ScanTest::Lines;
using ScanTest::RunScan;
using TestSupport::ReadFile;
using TestSupport::WriteFile;
using Strings = std::vector<std::string>;

namespace {

constexpr int64_t kBlock = 512;
constexpr int64_t kBlocks = 128;

std::string Marker(char fill)
{
    std::string block(kBlock, fill);
    block.replace(0, 9, "MARKER-" + std::string(1, fill) + "\n");
    return block;
}

class ClearUnreadables : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestSupport::AnswerDialogsFrom(shown, answers);
        std::filesystem::create_directory(markers);
        WriteFile(markers / "a.binary", Marker('a'));
        WriteFile(markers / "B.BINARY", Marker('b'));      // the ending in any letter case
        WriteFile(markers / "c.bin", Marker('c'));         // ignored without a word
        image = dir / "disk.img";
        disk = OperationsTest::RandomBytes(size_t(kBlock * kBlocks), 7);
        put(17, Marker('a'));
        put(90, Marker('b'));
        put(91, Marker('a'));
        put(60, Marker('c'));
        std::string nearMiss = Marker('a');
        nearMiss.back() ^= 1;
        put(50, nearMiss);
        WriteFile(image, disk);
    }

    void put(int64_t block, const std::string& bytes) { disk.replace(size_t(block * kBlock), bytes.size(), bytes); }

    // The image's contents with the blocks cleared.
    std::string cleared(std::initializer_list<int64_t> blocks) const
    {
        std::string bytes = disk;
        for (int64_t b : blocks)
            bytes.replace(size_t(b * kBlock), size_t(kBlock), std::string(kBlock, '\0'));
        return bytes;
    }

    Strings scan(const std::shared_ptr<Container>& container, IntRange range, bool forward,
                 std::shared_ptr<BlockScanClearUnreadables>* processorOut = nullptr)
    {
        auto logger = std::make_shared<FileLogger>(dir / "log.txt", true);
        auto processor = std::make_shared<BlockScanClearUnreadables>(*container, logger, markers);
        if (processorOut)
            *processorOut = processor;
        RunScan(container, range, processor, forward, 0, true);
        logger->Close();
        return Lines(dir / "log.txt");
    }

    std::vector<Seams::DialogRequest> shown;
    std::deque<Seams::DialogAnswer::Button> answers;
    TestSupport::TempDir dir;
    std::filesystem::path markers = dir / "markers";
    std::filesystem::path image;
    std::string disk;
};

} // namespace

TEST_F(ClearUnreadables, MarkerBlocksAreClearedWithoutTheJournal)
{
    auto container = OperationsTest::ImageContainer(image, int32_t(kBlock), true);
    ASSERT_TRUE(container) << image;
    std::shared_ptr<BlockScanClearUnreadables> processor;
    EXPECT_EQ(scan(container, IntRange(0, kBlocks), true, &processor),
              (Strings{"Scan starting at block 0 (block size 512)...", " 17", " 90", " 91", "Scan ended with block 127",
                       "Number of 'unreadble' blocks cleared: 3"}));
    EXPECT_EQ(processor->MarkerCount(), 2u);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().message, "Scan finished.\n\n3 blocks were replaced.");
    EXPECT_EQ(ReadFile(image), cleared({17, 90, 91})) << "the near miss and the .bin marker stay";

    // As every block operation's writes, the clearing goes past the journal: it keeps no old contents.
    auto file = std::dynamic_pointer_cast<LocalFile>(container->BaseDisk());
    ASSERT_TRUE(file);
    std::vector<int64_t> journaled;
    if (file->Journal())
        if (std::shared_ptr<JournalIterator> it = file->Journal()->NewIterator()) {
            JournalEntryInfo entry;
            bool error = false;
            while (it->GetNextEntry(entry, error))
                if (entry.blockNumber >= 0)
                    journaled.push_back(entry.blockNumber);
        }
    EXPECT_TRUE(journaled.empty()) << ::testing::PrintToString(journaled);
}

TEST_F(ClearUnreadables, AReverseScanClearsTheSameBlocksHighestFirst)
{
    auto container = OperationsTest::ImageContainer(image, int32_t(kBlock), true);
    ASSERT_TRUE(container) << image;
    EXPECT_EQ(scan(container, IntRange(10, 100), false),
              (Strings{"Scan starting at block 109 (block size 512)...", " 91", " 90", " 17", "Scan ended with block 10",
                       "Number of 'unreadble' blocks cleared: 3"}));
    EXPECT_EQ(ReadFile(image), cleared({17, 90, 91}));
}

TEST_F(ClearUnreadables, WrongSizeMarkersAreNamedAndWithoutValidOnesNothingIsWritten)
{
    std::filesystem::remove(markers / "a.binary");
    std::filesystem::remove(markers / "B.BINARY");
    WriteFile(markers / "long.binary", Marker('a') + "x");
    std::filesystem::create_directory(markers / "folder.binary");
    auto container = OperationsTest::ImageContainer(image, int32_t(kBlock), true);
    ASSERT_TRUE(container) << image;
    EXPECT_EQ(scan(container, IntRange(0, kBlocks), true),
              (Strings{"Scan was aborted with block 0", "Number of 'unreadble' blocks cleared: 0"}));
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].message, "Warning: The following file(s) have the wrong size (should be 512) and will be "
                                "ignored by this scan: folder.binary, long.binary");
    EXPECT_EQ(shown[1].message, "There are no valid \".binary\" files for a find+clear scan. Aborting scan.");
    EXPECT_EQ(shown[2].message, "Scan finished.\n\n0 blocks were replaced.");
    EXPECT_EQ(ReadFile(image), disk);
}

TEST_F(ClearUnreadables, AFailedWriteEndsTheScanWithItsLine)
{
    auto fake = FakeDisk::Make(kBlock, kBlocks, "/dev/fake3");
    fake->SetBytes(17 * kBlock, Marker('a'));
    fake->SetBytes(90 * kBlock, Marker('a'));
    fake->FailWrites(90 * kBlock, kBlock, "write protected");
    auto container = std::make_shared<Container>(fake, kBlock);
    EXPECT_EQ(scan(container, IntRange(0, kBlocks), true),
              (Strings{"Scan starting at block 0 (block size 512)...", " 17", "Writing failed to 90. Aborting.",
                       "Scan was aborted with block 90", "Number of 'unreadble' blocks cleared: 1"}));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().message,
              "Scan was aborted with block 90: it could not be cleared (write protected).\n\n1 blocks were replaced.");
    EXPECT_EQ(fake->BytesAt(17 * kBlock, kBlock), std::string(kBlock, '\0'));
}
