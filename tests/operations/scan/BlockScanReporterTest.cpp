// The scan reporter's log lines over disks in memory: the exact lines forward and reverse, runs
// of one and two blocks, a range of zeros, a start past block 0, a nested sub-container's disk
// blocks, a stop before the first chunk, and a run cut at a block that could not be read.

#include "FakeDisk.h"
#include "ScanTestSupport.h"
#include "TestSupport.h"

#include "model/BlockPartition.h"
#include "operations/scan/BlockScanReporter.h"
#include "operations/scan/FileLogger.h"

#include <gtest/gtest.h>

using ScanTest::Lines;
using ScanTest::RunScan;
using Strings = std::vector<std::string>;

namespace {

constexpr int64_t kBlock = 512;

class ScanReporter : public ::testing::Test {
protected:
    // Blocks [first, first + count) of the disk become zeros.
    void Zero(int64_t first, int64_t count) { disk->SetBytes(first * kBlock, std::string(size_t(count * kBlock), '\0')); }

    Strings Scan(const std::shared_ptr<Container>& container, IntRange range, bool forward, bool runs = true,
                 int32_t chunkBytes = 0, std::shared_ptr<ProgressReports> progress = nullptr)
    {
        auto logger = std::make_shared<FileLogger>(dir / "log.txt", true);
        RunScan(container, range, std::make_shared<BlockScanReporter>(*container, logger, runs), forward, chunkBytes,
                false, progress);
        logger->Close();
        return Lines(dir / "log.txt");
    }

    TestSupport::TempDir dir;
    std::shared_ptr<FakeDisk> disk = FakeDisk::Make(kBlock, 3000, "/dev/fake9");
    std::shared_ptr<Container> whole = std::make_shared<Container>(disk, kBlock);
};

} // namespace

TEST_F(ScanReporter, EmptyAndUsedRunsForwardAndReverse)
{
    Zero(0, 10);
    EXPECT_EQ(Scan(whole, IntRange(0, 100), true),
              (Strings{"Scan starting at block 0 (block size 512)...", "empty 0 - 9", "used  10 - 99",
                       "Scan ended with block 99"}));
    EXPECT_EQ(Scan(whole, IntRange(0, 100), false),
              (Strings{"Scan starting at block 99 (block size 512)...", "used  10 - 99", "empty 0 - 9",
                       "Scan ended with block 0"}));
    // Chunks of 7 blocks give the same lines: runs carry over chunk boundaries.
    EXPECT_EQ(Scan(whole, IntRange(0, 100), true, true, 7 * kBlock),
              (Strings{"Scan starting at block 0 (block size 512)...", "empty 0 - 9", "used  10 - 99",
                       "Scan ended with block 99"}));
}

TEST_F(ScanReporter, RunsOfOneAndTwoBlocksAndAllZeros)
{
    Zero(1000, 40);
    disk->SetBytes(1005 * kBlock + 511, "x");   // one used block
    disk->SetBytes(1020 * kBlock, "y");         // two used blocks
    disk->SetBytes(1021 * kBlock + 200, "z");
    EXPECT_EQ(Scan(whole, IntRange(1000, 30), true),
              (Strings{"Scan starting at block 1000 (block size 512)...", "empty 1000 - 1004", "used  1005",
                       "empty 1006 - 1019", "used  1020 - 1021", "empty 1022 - 1029", "Scan ended with block 1029"}));
    EXPECT_EQ(Scan(whole, IntRange(1030, 10), false),
              (Strings{"Scan starting at block 1039 (block size 512)...", "empty 1030 - 1039",
                       "Scan ended with block 1030"}));
}

TEST_F(ScanReporter, AStartAtBlock1000NamesNoLowerBlock)
{
    Zero(1010, 5);
    EXPECT_EQ(Scan(whole, IntRange(1000, 20), true),
              (Strings{"Scan starting at block 1000 (block size 512)...", "used  1000 - 1009", "empty 1010 - 1014",
                       "used  1015 - 1019", "Scan ended with block 1019"}));
}

TEST_F(ScanReporter, AScanForReadErrorsWritesOnlyTheStartAndTheEnd)
{
    Zero(0, 10);
    EXPECT_EQ(Scan(whole, IntRange(0, 100), true, false),
              (Strings{"Scan starting at block 0 (block size 512)...", "Scan ended with block 99"}));
}

TEST_F(ScanReporter, ANestedSubContainerNamesItsDiskBlocks)
{
    // Disk blocks 100-1099 hold a partition; its blocks 10-209 hold another, the one scanned.
    auto outer = std::make_shared<BlockPartition>(whole, 100 * kBlock, 1000 * kBlock, int32_t(kBlock));
    auto inner = std::make_shared<BlockPartition>(outer, 10 * kBlock, 200 * kBlock, int32_t(kBlock));
    Zero(110, 5);
    EXPECT_EQ(Scan(inner, IntRange(0, 20), true),
              (Strings{"Scan starting at block 0 ([110]) (block size 512)...", "empty 10 - 14 ([110-114])",
                       "used  15 - 29 ([115-129])", "Scan ended with block 19 ([129])"}));
    // One level down no bracket: the outer partition lies on the disk's own blocks.
    EXPECT_EQ(Scan(outer, IntRange(10, 10), true),
              (Strings{"Scan starting at block 10 (block size 512)...", "empty 110 - 114", "used  115 - 119",
                       "Scan ended with block 19"}));
}

TEST_F(ScanReporter, AScanStoppedBeforeItsFirstChunkWritesOnlyTheEndLine)
{
    auto progress = std::make_shared<OperationsTest::RecordingProgress>();
    progress->stopped = true;
    const Strings lines = Scan(whole, IntRange(0, 100), true, true, 0, progress);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Scan was aborted with block ", 0), 0u) << lines[0];
}

TEST_F(ScanReporter, ARunIsClosedAtABlockThatCouldNotBeReadAndTheBlockIsListed)
{
    disk->FailReads(50 * kBlock, kBlock, "I/O error");
    EXPECT_EQ(Scan(whole, IntRange(40, 20), true),
              (Strings{"Scan starting at block 40 (block size 512)...", "used  40 - 49", "unreadable 50",
                       "used  51 - 59", "Scan ended with block 59"}));
    EXPECT_EQ(Scan(whole, IntRange(40, 20), false),
              (Strings{"Scan starting at block 59 (block size 512)...", "used  51 - 59", "unreadable 50",
                       "used  40 - 49", "Scan ended with block 40"}));
    // The scan for read errors lists the unreadable ranges alone, also one where the scan begins
    // and one where it ends.
    disk->FailReads(40 * kBlock, 2 * kBlock, "I/O error");
    disk->FailReads(58 * kBlock, 2 * kBlock, "I/O error");
    EXPECT_EQ(Scan(whole, IntRange(40, 20), true, false),
              (Strings{"Scan starting at block 40 (block size 512)...", "unreadable 40 - 41", "unreadable 50",
                       "unreadable 58 - 59", "Scan ended with block 59"}));
    EXPECT_EQ(Scan(whole, IntRange(40, 20), false, false),
              (Strings{"Scan starting at block 59 (block size 512)...", "unreadable 58 - 59", "unreadable 50",
                       "unreadable 40 - 41", "Scan ended with block 40"}));
}

// What a reader of the log file finds while the scan still runs: all a scan that breaks off
// there (a crash, a pulled cable) leaves behind.
TEST_F(ScanReporter, TheLogIsOnDiskAsTheScanGoes)
{
    disk->FailReads(50 * kBlock, 2 * kBlock, "I/O error");
    class Peek : public OperationsTest::RecordingProgress {
    public:
        explicit Peek(std::filesystem::path file) : file_(std::move(file)) {}
        bool SetProgress(double total, double done, int32_t unit, int64_t block, bool finished,
                         const std::string& message, bool force) override
        {
            if (!finished && block == 55)
                seen = Lines(file_);
            return RecordingProgress::SetProgress(total, done, unit, block, finished, message, force);
        }
        Strings seen;

    private:
        std::filesystem::path file_;
    };
    auto peek = std::make_shared<Peek>(dir / "log.txt");
    Scan(whole, IntRange(40, 20), true, true, 0, peek);
    EXPECT_EQ(peek->seen, (Strings{"Scan starting at block 40 (block size 512)...", "used  40 - 49", "unreadable 50 - 51"}));
}

// The test for zeros goes a step of many bytes at a time and then byte by byte: one byte that is
// not zero is found wherever it lies, in the first or a later step or in the tail after the steps.
TEST(ScanReporterEmptyBlock, OneNonZeroByteAnywhereMakesABlockUsed)
{
    for (size_t length : {size_t(0), size_t(1), size_t(127), size_t(128), size_t(129), size_t(512), size_t(1000), size_t(4096)}) {
        SCOPED_TRACE("length " + std::to_string(length));
        std::vector<uint8_t> block(length, 0);
        EXPECT_TRUE(BlockScanReporter::IsEmptyBlock(block.data(), length));
        for (size_t at : {size_t(0), size_t(15), size_t(16), size_t(127), size_t(128), size_t(300), length - 1}) {
            if (at >= length)
                continue;
            block[at] = 0x80;
            EXPECT_FALSE(BlockScanReporter::IsEmptyBlock(block.data(), length)) << "byte " << at;
            block[at] = 0;
        }
    }
}
