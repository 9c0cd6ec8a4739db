// The block iterator on disks in memory that fail on chosen byte ranges.

#include "FakeDisk.h"
#include "OperationsTestSupport.h"
#include "TestSupport.h"

#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/LocalFile.h"
#include "model/BlockPartition.h"
#include "model/Container.h"
#include "operations/BlockIteratorTask.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

using OperationsTest::OneByOne;
using OperationsTest::RecordingProcessor;
using OperationsTest::RecordingProgress;
using Check = RecordingProcessor::Check;

namespace {

// Bytes per block on most of the disks here. The fake disks take byte offsets for failures and
// comparisons while the task counts in blocks, so block numbers are multiplied by this wherever
// the two meet.
constexpr int64_t kBlock = 512;

// What one run needs, made anew for each direction or case so that checks and reports recorded by
// one run cannot be counted in the next. The test keeps its own reference to the processor, which
// is what lets it look at the use count after the run.
struct Walk {
    std::shared_ptr<BlockIteratorTask> task;
    std::shared_ptr<RecordingProgress> progress = std::make_shared<RecordingProgress>();
    std::shared_ptr<RecordingProcessor> processor = std::make_shared<RecordingProcessor>();
    std::vector<std::string> log;
};

// Fixture for the walks: it catches the log lines and the dialog requests in its own fields, and
// offers a source disk of 3100 blocks. Most walks cover 3000 blocks, one full chunk of 2048 and a
// short one of 952.
class BlockIteratorTaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Seams::SetLogSink([this](Seams::LogLevel, const std::string& text) { log.push_back(text); });
        // The answer is read from eraseAnswer when the question comes, not when the responder is
        // set. A test can therefore change it in its body, as long as it does so before it
        // constructs the task that asks.
        Seams::SetDialogResponder([this](const Seams::DialogRequest& request) {
            asked.push_back(request);
            Seams::DialogAnswer answer;
            answer.button = eraseAnswer;
            return answer;
        });
    }
    // The maker is set through a static function and outlives the test. The one set below captures
    // a local counter by reference, so it must not stay in place once that test has returned.
    void TearDown() override { BlockIteratorTask::SetProgressWindowMaker(nullptr); }

    // Runs the task to its end on the fibers of this test.
    static void RunToEnd(const std::shared_ptr<BlockIteratorTask>& task)
    {
        task->Start();
        // A failed ASSERT leaves only this helper and not the calling test, which goes on with its
        // own checks.
        ASSERT_TRUE(Thread::RunUntilIdle(20000)) << "the task did not end";
        ASSERT_TRUE(task->HasFinished());
    }

    std::shared_ptr<FakeDisk> source = FakeDisk::Make(kBlock, 3100, "/dev/source");
    std::shared_ptr<Container> sourceCont = std::make_shared<Container>(source, kBlock);
    std::vector<std::string> log;
    std::vector<Seams::DialogRequest> asked;
    Seams::DialogAnswer::Button eraseAnswer = Seams::DialogAnswer::Button::Action;
};

// The expected count is the wished bytes divided by the larger of block size and medium sector
// size, and at least 1. The processor's wish is in blocks: 256 blocks of 512 bytes are 131072
// bytes, which over 2048-byte sectors gives 64. In the last row 2047 blocks of 1 MiB stay 1 MiB
// below 2 GiB; one more would no longer fit a signed 32-bit size.
TEST(BlockIteratorChunks, BlocksPerChunkFollowTheWishTheBlockAndTheMedium)
{
    struct Row {
        int32_t chunkBytes, processorBlocks;
        int64_t blockSize, medium;
        int32_t expected;
    } rows[] = {
        {0, 0, 512, 512, 2048},       // 1 MiB of 512-byte blocks
        {0, 0, 4096, 512, 256},       // 1 MiB of 4096-byte blocks
        {0, 256, 512, 2048, 64},      // the processor's 128 KiB over 2048-byte sectors
        {65536, 256, 512, 512, 128},  // a given size wins over the processor's wish
        {0, 0, 512, 0, 2048},         // no source medium
        {100, 0, 512, 512, 1},        // less than a block still reads one
        {-5, -1, 2048, 2048, 512},    // nonsense wishes fall back to 1 MiB
        {0, 0x7fffffff, 1 << 20, 512, 2047}, // a chunk's buffer stays below 2 GiB
    };
    for (const Row& r : rows)
        EXPECT_EQ(BlockIteratorTask::ChunkBlocks(r.chunkBytes, r.processorBlocks, r.blockSize, r.medium), r.expected)
            << r.chunkBytes << " " << r.processorBlocks << " " << r.blockSize << " " << r.medium;
}

// The range starts at block 10, so that a mix-up of range-relative and absolute block numbers
// shows. It covers blocks 10 to 3009. Forward, the chunks are 10 to 2057 and 2058 to 3009; in
// reverse the full chunk is taken from the end, 962 to 3009, and the short one, 10 to 961, comes
// last again.
TEST_F(BlockIteratorTaskTest, WalksThreeThousandBlocksInChunksForwardAndReverse)
{
    struct Row {
        bool forward;
        std::vector<int64_t> reported;
        std::vector<Check> checks;
        int64_t lastBlock;
    } rows[] = {
        {true, {10, 10 + 2048}, {{10, 2048}, {10 + 2048, 952}}, 10 + 2999},
        {false, {10 + 952, 10}, {{10 + 952, 2048}, {10, 952}}, 10},
    };
    for (const Row& r : rows) {
        Walk w;
        w.task = std::make_shared<BlockIteratorTask>(sourceCont, IntRange(10, 3000), nullptr, w.progress, 0,
                                                     w.processor, false, r.forward);
        RunToEnd(w.task);
        EXPECT_EQ(w.progress->Blocks(), r.reported);
        EXPECT_EQ(w.processor->checks, r.checks);
        EXPECT_EQ(w.processor->forward, r.forward);
        EXPECT_EQ(w.processor->finishedCalls, 1);
        EXPECT_EQ(w.processor->lastBlock, r.lastBlock);
        EXPECT_FALSE(w.processor->aborted);
        ASSERT_FALSE(w.progress->reports.empty());
        EXPECT_TRUE(w.progress->reports.back().finished);
        EXPECT_EQ(w.progress->reports.back().done, 3000);
        // The task is still alive in the Walk here, so a count of 1 shows that it gave up its
        // reference at the end of the run rather than in its destructor.
        EXPECT_EQ(w.processor.use_count(), 1) << "the task lets go of its processor";
    }
}

// With no block to visit the processor gets no check, but the one closing report still has to
// come, or a progress display would stay open. The last block follows from the same arithmetic as
// in a full run: forward it is start + length - 1, here 10 + 0 - 1 = 9, and in reverse it is the
// start, 10.
TEST_F(BlockIteratorTaskTest, AnEmptyRangeEndsAtOnce)
{
    for (bool forward : {true, false}) {
        Walk w;
        w.task = std::make_shared<BlockIteratorTask>(sourceCont, IntRange(10, 0), nullptr, w.progress, 0,
                                                     w.processor, false, forward);
        RunToEnd(w.task);
        EXPECT_TRUE(w.processor->checks.empty());
        ASSERT_EQ(w.progress->reports.size(), 1u);
        EXPECT_TRUE(w.progress->reports[0].finished);
        EXPECT_EQ(w.processor->lastBlock, forward ? 9 : 10);
        EXPECT_FALSE(w.processor->aborted);
    }
}

TEST_F(BlockIteratorTaskTest, ABadBlockMidChunkIsReadAgainBlockByBlockAndCounted)
{
    // One unreadable byte inside block 1000 is enough to fail the read of the chunk around it and
    // then the read of that block alone. The failure stays set for both directions.
    source->FailReads(1000 * kBlock + 17, 1, "medium error");
    for (bool forward : {true, false}) {
        auto dest = FakeDisk::Make(kBlock, 3100, "/dev/dest");
        // A filler lets the test tell blocks that were skipped from blocks that were written,
        // including the 100 blocks behind the range.
        std::fill(dest->Bytes().begin(), dest->Bytes().end(), uint8_t(0xEE));
        log.clear();
        Walk w;
        w.task = std::make_shared<BlockIteratorTask>(sourceCont, IntRange(0, 3000), std::make_shared<Container>(dest, kBlock),
                                                     w.progress, 0, w.processor, false, forward);
        RunToEnd(w.task);

        std::vector<Check> expected;
        // Block 1000 lies in the first chunk either way: forward that is 0 to 2047, in reverse 952
        // to 2999. That chunk is checked in single blocks without 1000, and the next chunk is read
        // whole again, so one bad block does not slow down the rest of the run.
        if (forward) {
            expected = OneByOne(0, 2048, 1000, true);
            expected.push_back({2048, 952});
        } else {
            expected = OneByOne(952, 2048, 1000, false);
            expected.push_back({0, 952});
        }
        EXPECT_EQ(w.processor->checks, expected);
        EXPECT_EQ(w.task->ErrorCount(), 1);
        EXPECT_FALSE(w.task->WasStopped());
        EXPECT_EQ(w.progress->reports.back().message, "Read Errors: 1 (last at 1000)");
        EXPECT_EQ(log, std::vector<std::string>{"Read error at blk 1000: medium error"});
        // Everything else was copied; the bad block keeps what the destination held.
        EXPECT_EQ(dest->BytesAt(0, 1000 * kBlock), source->BytesAt(0, 1000 * kBlock));
        EXPECT_EQ(dest->BytesAt(1000 * kBlock, kBlock), std::string(kBlock, '\xEE'));
        EXPECT_EQ(dest->BytesAt(1001 * kBlock, 1999 * kBlock), source->BytesAt(1001 * kBlock, 1999 * kBlock));
        EXPECT_EQ(dest->BytesAt(3000 * kBlock, 100 * kBlock), std::string(100 * kBlock, '\xEE'));
    }
}

// The first chunk fails as a whole, which does not yet stop the run. The block-by-block pass still
// hands blocks 0 to 999 to the processor, and only the failure of block 1000 itself ends it.
TEST_F(BlockIteratorTaskTest, StopOnReadErrorEndsAtTheBadBlock)
{
    source->FailReads(1000 * kBlock, kBlock, "medium error");
    Walk w;
    w.task = std::make_shared<BlockIteratorTask>(sourceCont, IntRange(0, 3000), nullptr, w.progress, 0, w.processor,
                                                 true, true);
    RunToEnd(w.task);
    EXPECT_EQ(w.processor->checks, OneByOne(0, 1000, -1, true));
    EXPECT_TRUE(w.task->WasStopped());
    EXPECT_EQ(w.progress->reports.back().message, "Aborting due to read error at 1000");
    EXPECT_TRUE(w.processor->aborted);
    EXPECT_EQ(w.processor->lastBlock, 1000) << "a stopped forward run names the block it stopped at";
}

TEST_F(BlockIteratorTaskTest, AbortDuringTheBlockByBlockPassEndsBeforeTheNextBlock)
{
    source->FailReads(1000 * kBlock, kBlock, "medium error");
    Walk w;
    // Report 0 is the whole chunk, reports 1 to 10 the first ten blocks read one by one.
    w.progress->abortAtReport = 11;
    w.task = std::make_shared<BlockIteratorTask>(sourceCont, IntRange(0, 3000), nullptr, w.progress, 0, w.processor,
                                                 false, true);
    // Counted from here so that only calls made during the run are compared. The expected 11 are
    // the failed read of the whole chunk and the single reads of blocks 0 to 9; report 11
    // announces block 10 and is refused before that block is read.
    const size_t readsBefore = source->calls.size();
    RunToEnd(w.task);
    EXPECT_EQ(w.processor->checks, OneByOne(0, 10, -1, true));
    EXPECT_EQ(source->calls.size() - readsBefore, 11u) << "no read after the refused report";
    EXPECT_TRUE(w.task->WasStopped());
    EXPECT_TRUE(w.processor->aborted);
    EXPECT_EQ(w.processor->lastBlock, 10) << "the block not read, not the chunk's first";
}

// No source and no range means erase: zeros go over the whole destination container. That
// container is a partition at blocks 10 to 3009 of a larger disk, so the bytes on both sides of it
// show whether the writes stay inside.
TEST_F(BlockIteratorTaskTest, EraseWritesZerosOverExactlyTheRange)
{
    auto disk = FakeDisk::Make(kBlock, 4000, "/dev/erased");
    auto whole = std::make_shared<Container>(disk, kBlock);
    auto range = std::make_shared<BlockPartition>(whole, 10 * kBlock, 3000 * kBlock, int32_t(kBlock));
    // Taken before the task exists, to compare the 10 blocks ahead of the partition and the 990
    // behind it afterwards.
    const std::string before = disk->BytesAt(0, 4000 * kBlock);
    Walk w;
    w.task = std::make_shared<BlockIteratorTask>(nullptr, std::nullopt, range, w.progress, 0, nullptr, false, true);
    // The question is put by the constructor, before Start, so the answer is already settled when
    // the run begins.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].message, "Really Erase?");
    EXPECT_EQ(asked[0].actionCaption, "Erase");
    EXPECT_EQ(asked[0].explanation, "Do you really want to erase " + range->PhysDescription() +
                                        "? The blocks are written without the journal: the change cannot be undone.");
    RunToEnd(w.task);

    EXPECT_EQ(disk->BytesAt(0, 10 * kBlock), before.substr(0, 10 * kBlock));
    EXPECT_EQ(disk->BytesAt(10 * kBlock, 3000 * kBlock), std::string(3000 * kBlock, '\0'));
    EXPECT_EQ(disk->BytesAt(3010 * kBlock, 990 * kBlock), before.substr(3010 * kBlock));
    std::vector<FakeDisk::Call> writes;
    for (const FakeDisk::Call& c : disk->calls)
        if (c.kind == FakeDisk::Call::Kind::Write)
            writes.push_back(c);
    // Offsets are those of the disk and not of the partition: the second chunk starts at 10 + 2048
    // = 2058 and holds the remaining 952 blocks.
    const std::vector<FakeDisk::Call> expected{{FakeDisk::Call::Kind::Write, 10 * kBlock, 2048 * kBlock, false},
                                               {FakeDisk::Call::Kind::Write, 2058 * kBlock, 952 * kBlock, false}};
    EXPECT_EQ(writes, expected);
}

TEST_F(BlockIteratorTaskTest, DecliningTheEraseWritesNothingAndOpensNoWindow)
{
    eraseAnswer = Seams::DialogAnswer::Button::Cancel;
    int windows = 0;
    // The task below is given no progress object, so a window it wanted would have to come from
    // this maker and would be counted.
    BlockIteratorTask::SetProgressWindowMaker([&windows](const std::string&) {
        ++windows;
        return std::shared_ptr<ProgressReports>(std::make_shared<RecordingProgress>());
    });
    auto disk = FakeDisk::Make(kBlock, 100, "/dev/kept");
    auto task = std::make_shared<BlockIteratorTask>(nullptr, std::nullopt, std::make_shared<Container>(disk, kBlock),
                                                    nullptr, 0, nullptr, false, true);
    // A declined task is inert but can still be started. It must reach its finished state, so that
    // a caller waiting for the end does not hang.
    EXPECT_TRUE(task->IsInert());
    RunToEnd(task);
    EXPECT_EQ(windows, 0);
    EXPECT_TRUE(disk->calls.empty());
}

TEST_F(BlockIteratorTaskTest, AFailedWriteEndsTheRunAndKeepsWhatWasWritten)
{
    auto dest = FakeDisk::Make(kBlock, 3000, "/dev/dest");
    std::fill(dest->Bytes().begin(), dest->Bytes().end(), uint8_t(0));
    // The bad byte lies in the second chunk, blocks 2048 to 2999. The log names 2048, the first
    // block of the failed write, and not 2500. Unlike a read error, a failed write ends the run
    // even though stopping on read errors is off.
    dest->FailWrites(2500 * kBlock, 1, "write protected");
    Walk w;
    w.task = std::make_shared<BlockIteratorTask>(sourceCont, IntRange(0, 3000), std::make_shared<Container>(dest, kBlock),
                                                 w.progress, 0, nullptr, false, true);
    RunToEnd(w.task);
    EXPECT_TRUE(w.task->WasStopped());
    EXPECT_EQ(w.progress->reports.back().message, "Write failed: write protected");
    EXPECT_EQ(log, std::vector<std::string>{"Write error at blk 2048: write protected. Aborting"});
    EXPECT_EQ(dest->BytesAt(0, 2048 * kBlock), source->BytesAt(0, 2048 * kBlock));
}

TEST_F(BlockIteratorTaskTest, AnExceptionInTheWorkerEndsTheRunLikeAStop)
{
    Walk w;
    // The first block of the second chunk, so the exception comes when one chunk has already been
    // handled. The run must still close the progress display, call the processor's finish once
    // with the aborted flag and release the processor, with the exception's text as its message.
    w.processor->throwAtBlock = 2048;
    w.task = std::make_shared<BlockIteratorTask>(sourceCont, IntRange(0, 3000), nullptr, w.progress, 0, w.processor,
                                                 false, true);
    RunToEnd(w.task);
    EXPECT_TRUE(w.task->WasStopped());
    EXPECT_EQ(w.task->Message(), "processor failed at 2048");
    ASSERT_FALSE(w.progress->reports.empty());
    EXPECT_TRUE(w.progress->reports.back().finished) << "the progress display is closed";
    EXPECT_EQ(w.progress->reports.back().message, "processor failed at 2048");
    EXPECT_EQ(w.processor->finishedCalls, 1);
    EXPECT_TRUE(w.processor->aborted);
    EXPECT_EQ(w.processor.use_count(), 1);
}

// An empty string means that the copy may go ahead. Overlap is judged on the disk beneath and not
// on the containers, since two partitions of one disk can share blocks although they are different
// objects.
TEST_F(BlockIteratorTaskTest, RangeProblemsAreNotesBeforeAnythingRuns)
{
    auto other = FakeDisk::Make(kBlock, 3100, "/dev/other");
    auto otherCont = std::make_shared<Container>(other, kBlock);
    auto big = std::make_shared<Container>(FakeDisk::Make(4096, 400, "/dev/big"), 4096);
    // Partitions of the same source disk, given in blocks. Blocks 0 to 99 and a destination from
    // 100 only touch, while a destination from 99 shares one block and is refused.
    auto part = [&](int64_t firstBlock, int64_t blocks) {
        return std::make_shared<BlockPartition>(sourceCont, firstBlock * kBlock, blocks * kBlock, int32_t(kBlock));
    };
    struct Row {
        const char* name;
        std::shared_ptr<Container> src;
        IntRange range;
        std::shared_ptr<Container> dst;
        std::string expected;
    } rows[] = {
        {"other disk", sourceCont, IntRange(0, 3000), otherCont, ""},
        {"same disk apart", part(0, 100), IntRange(0, 100), part(100, 100), ""},
        {"same disk overlapping", part(0, 100), IntRange(0, 100), part(99, 100), "Can't copy overlapping ranges (yet)"},
        {"destination below", part(50, 100), IntRange(0, 100), part(0, 50), ""},
        {"overlap from below", part(50, 100), IntRange(0, 100), part(0, 120), "Can't copy overlapping ranges (yet)"},
        {"block sizes", sourceCont, IntRange(0, 8), big, "different blocksizes in source and destination"},
        {"range past the end", sourceCont, IntRange(3000, 101), otherCont, "The range lies outside the source"},
        {"negative range", sourceCont, IntRange(-1, 10), otherCont, "The range lies outside the source"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(BlockIteratorTask::CopyProblem(*r.src, r.range, *r.dst), r.expected) << r.name;
}

TEST_F(BlockIteratorTaskTest, BlockNumbersBeyond32BitsOnASparseImage)
{
    TestSupport::TempDir dir;
    // Past the range of a signed 32-bit number, so a block number cut to 32 bits anywhere on the
    // way would read or write elsewhere. At 512 bytes a block the images are a little over 1 TiB
    // long, which is why they are only resized and not filled.
    const int64_t high = (int64_t(1) << 31) + 10;
    const int64_t blocks = high + 100;
    std::vector<std::shared_ptr<Container>> images;
    for (const char* name : {"src.img", "dst.img"}) {
        const auto path = dir / name;
        TestSupport::WriteFile(path, "");
        std::filesystem::resize_file(path, uintmax_t(blocks * kBlock));
        auto disk = std::make_shared<LocalFile>(path, false, int32_t(kBlock));
        ASSERT_TRUE(disk->Open()) << path;
        images.push_back(std::make_shared<Container>(disk, kBlock));
    }
    ASSERT_TRUE(images[1]->BaseDisk()->EnableWriting()) << images[1]->LastErrorMsg();
    std::string marker(kBlock, 'M');
    MemoryBlock markerBlock(marker.size());
    std::memcpy(markerBlock.Data(), marker.data(), marker.size());
    ASSERT_TRUE(images[0]->BaseDisk()->EnableWriting());
    // Of the 20 blocks copied, only the sixth is not zero. The destination starts as zeros, so
    // finding the marker there at the same number proves that this block was both read and written
    // at its full 64-bit position.
    ASSERT_TRUE(images[0]->WriteBlocksUnjournaled(high + 5, markerBlock));

    Walk w;
    w.task = std::make_shared<BlockIteratorTask>(images[0], IntRange(high, 20), images[1], w.progress, 0, w.processor,
                                                 false, true);
    RunToEnd(w.task);
    EXPECT_EQ(w.progress->Blocks(), std::vector<int64_t>{high});
    const std::vector<Check> oneChunk{{high, 20}};
    EXPECT_EQ(w.processor->checks, oneChunk);
    EXPECT_EQ(w.processor->lastBlock, high + 19);
    auto copied = images[1]->ReadBlockAt(high + 5);
    ASSERT_TRUE(copied);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copied->Data()), kBlock), marker);
}

} // namespace
