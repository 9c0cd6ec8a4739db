// A scan of a disk with unreadable sectors names exactly those sectors, as badblocks does: on a
// real loop device over a FUSE file that fails reads on chosen sectors (root and /dev/fuse only),
// and on a disk in memory everywhere.

#include "../BadSectorDevice.h"
#include "FakeDisk.h"
#include "ScanTestSupport.h"
#include "TestSupport.h"

#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "localdisk/LocalDevice.h"
#include "localdisk/LocalFile.h"
#include "model/BlockPartition.h"
#include "operations/scan/BlockScanReporter.h"
#include "operations/scan/FileLogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

using ScanTest::Lines;
using ScanTest::RunScan;
using Strings = std::vector<std::string>;

namespace {

// Whole 4 KiB pages: the loop device reads its FUSE file a page at a time.
const std::vector<int64_t> kBad = {3000, 3001, 3002, 3003, 3004, 3005, 3006, 3007,
                                   5000, 5001, 5002, 5003, 5004, 5005, 5006, 5007};

struct ScanOutcome {
    std::vector<int64_t> debugLogBlocks; // "Read error at blk N: ..."
    Strings lines;                       // the scan log
    std::string message;                 // the progress window's last message
};

// A scan over the whole container, forward or reverse: for empty ranges, or for read errors alone.
ScanOutcome ScanForErrors(const std::shared_ptr<Container>& container, const std::filesystem::path& log, bool forward,
                          bool reportRuns)
{
    ScanOutcome outcome;
    Seams::SetLogSink([&outcome](Seams::LogLevel, const std::string& text) {
        static const std::regex line("^Read error at blk (\\d+): ");
        std::smatch m;
        if (std::regex_search(text, m, line))
            outcome.debugLogBlocks.push_back(std::stoll(m[1]));
    });
    auto logger = std::make_shared<FileLogger>(log, true);
    auto task = RunScan(container, IntRange(0, container->BlockCount()),
                        std::make_shared<BlockScanReporter>(*container, logger, reportRuns), forward);
    logger->Close();
    outcome.lines = Lines(log);
    outcome.message = task->Message();
    return outcome;
}

std::string RangeText(int64_t first, int64_t last)
{
    return first == last ? std::to_string(first) : std::to_string(first) + " - " + std::to_string(last);
}

// Runs of zero blocks in the images on loop devices: one that ends at the first bad block, ones
// that start at, cross and end at chunk boundaries (2048 blocks) and the parts the reading threads
// cut a chunk into, a single block, and the last block.
const std::vector<std::pair<int64_t, int64_t>> kZeroRuns = {{1000, 2999}, {4096, 4100}, {6143, 6144},
                                                            {7000, 7679}, {9000, 9000}, {16383, 16383}};

// Random bytes of the given size with the blocks of kZeroRuns cleared.
std::string ImageBytes(size_t size, unsigned seed)
{
    std::string bytes = OperationsTest::RandomBytes(size, seed);
    for (const auto& [first, last] : kZeroRuns)
        std::fill(bytes.begin() + first * 512, bytes.begin() + (last + 1) * 512, '\0');
    return bytes;
}

bool InZeroRun(int64_t block, bool withZeroRuns)
{
    return withZeroRuns && std::any_of(kZeroRuns.begin(), kZeroRuns.end(),
                                       [block](const auto& run) { return block >= run.first && block <= run.second; });
}

// The log of a scan over the blocks, the bad ones given (sorted), those of kZeroRuns empty when
// they are in the image, the others data: the runs (for empty ranges only) and the unreadable
// runs as they alternate, in scan order.
Strings ExpectedLines(const std::vector<int64_t>& bad, int64_t blocks, bool withZeroRuns, bool forward, bool reportRuns)
{
    const auto kind = [&](int64_t b) {
        return std::binary_search(bad.begin(), bad.end(), b) ? "unreadable " : InZeroRun(b, withZeroRuns) ? "empty " : "used  ";
    };
    Strings runs;
    int64_t first = 0;
    for (int64_t b = 0; b <= blocks; ++b) {
        if (b == blocks || std::string(kind(b)) != kind(first)) {
            if (std::string(kind(first)) == "unreadable " || reportRuns)
                runs.push_back(kind(first) + RangeText(first, b - 1));
            first = b;
        }
    }
    if (!forward)
        std::reverse(runs.begin(), runs.end());
    runs.insert(runs.begin(), "Scan starting at block " + std::to_string(forward ? 0 : blocks - 1) + " (block size 512)...");
    runs.push_back("Scan ended with block " + std::to_string(forward ? blocks - 1 : 0));
    return runs;
}

// Forward and reverse, the scan for empty ranges and the scan for read errors each name exactly
// the bad blocks in the debug log, list them in the log (between the runs they cut there), and
// count them in the last message, naming the last one met. Where the disk allows it, every chunk
// that holds no bad block is read without being copied to the scan (checked: bytes that the
// iterator found readable that way): the scan for read errors has them read into the system's
// cache only, the scan for empty ranges has the reading threads test each block; only the other
// chunks are read the ordinary way.
void ExpectBothWays(const std::shared_ptr<Container>& container, const std::filesystem::path& log,
                    const std::vector<int64_t>& bad, bool readsWithoutCopying, bool withZeroRuns)
{
    constexpr int64_t kChunkBlocks = 2048; // 1 MiB of 512-byte blocks
    int64_t goodChunks = 0;
    for (int64_t first = 0; first < container->BlockCount(); first += kChunkBlocks)
        goodChunks += std::none_of(bad.begin(), bad.end(), [&](int64_t b) { return b >= first && b < first + kChunkBlocks; });
    for (bool reportRuns : {true, false}) {
        for (bool forward : {true, false}) {
            SCOPED_TRACE(std::string(reportRuns ? "empty ranges, " : "read errors, ") + (forward ? "forward" : "reverse"));
            const uint64_t checkedBefore = BlockingCall::CheckedBytes();
            ScanOutcome outcome = ScanForErrors(container, log, forward, reportRuns);
            const uint64_t checked = BlockingCall::CheckedBytes() - checkedBefore;
            std::vector<int64_t> blocks = outcome.debugLogBlocks;
            std::sort(blocks.begin(), blocks.end());
            EXPECT_EQ(blocks, bad);
            EXPECT_EQ(outcome.lines, ExpectedLines(bad, container->BlockCount(), withZeroRuns, forward, reportRuns));
            EXPECT_EQ(outcome.message, "Read Errors: " + std::to_string(bad.size()) + " (last at " +
                                           std::to_string(forward ? bad.back() : bad.front()) + ")");
            if (readsWithoutCopying)
                EXPECT_GE(checked, uint64_t(goodChunks * kChunkBlocks * 512)) << "good chunks were copied";
            else
                EXPECT_EQ(checked, 0u) << "a disk in memory was read by another thread";
        }
    }
}

} // namespace

TEST(ReadErrorScan, ALoopDeviceWithBadSectorsGivesTheBlocksBadblocksGives)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    ASSERT_TRUE(TestSupport::HaveTool("badblocks")) << "badblocks (e2fsprogs) is missing";
    TestSupport::TempDir dir;
    const auto image = dir / "backing.img";
    TestSupport::WriteFile(image, ImageBytes(8 << 20, 5));
    BadSectorDevice device(dir, image, {"--bad=3000:8", "--bad=5000:8"});
    ASSERT_FALSE(device.loop.empty()) << "the FUSE file could not be attached to a loop device";

    std::string out;
    // Eight blocks a read: with its default of 64, badblocks also names the good blocks 2992-2999
    // in front of the bad run (dd iflag=direct reads each of them).
    ASSERT_EQ(TestSupport::Run({"badblocks", "-b", "512", "-c", "8", device.loop}, &out), 0) << out;
    std::vector<int64_t> badblocks;
    std::istringstream in(out);
    for (int64_t b; in >> b;)
        badblocks.push_back(b);
    EXPECT_EQ(badblocks, kBad) << out;

    auto disk = std::make_shared<LocalDevice>(device.loop.substr(5));
    ASSERT_TRUE(disk->Open()) << disk->LastErrorMsg();
    auto container = std::make_shared<Container>(disk, 512);
    ASSERT_EQ(container->BlockCount(), 16384);
    ExpectBothWays(container, dir / "log.txt", badblocks, true, true);
}

// Scattered sectors inside pages: reads through the page cache fail the whole page around each, so
// only reads past the cache find the sectors that really cannot be read.
TEST(ReadErrorScan, ALoopDeviceWithBadSectorsInsidePagesGivesExactlyWhatDirectReadsCannotRead)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir dir;
    const auto image = dir / "backing.img";
    const std::string bytes = ImageBytes(8 << 20, 6);
    TestSupport::WriteFile(image, bytes);
    BadSectorDevice device(dir, image, {"--bad=3001:1", "--bad=3003:2", "--bad=3010:1", "--bad=5005:3"});
    ASSERT_FALSE(device.loop.empty()) << "the FUSE file could not be attached to a loop device";
    const std::vector<int64_t> bad = device.SectorsDdCannotRead(bytes);
    ASSERT_EQ(bad, (std::vector<int64_t>{3001, 3003, 3004, 3010, 5005, 5006, 5007}));

    auto disk = std::make_shared<LocalDevice>(device.loop.substr(5));
    ASSERT_TRUE(disk->Open()) << disk->LastErrorMsg();
    ExpectBothWays(std::make_shared<Container>(disk, 512), dir / "log.txt", bad, true, true);
}

TEST(ReadErrorScan, ADiskInMemoryWithBadSectorsGivesTheSameBlocks)
{
    TestSupport::TempDir dir;
    auto disk = FakeDisk::Make(512, 16384, "/dev/fake5");
    disk->FailReads(3000 * 512, 8 * 512, "Input/output error");
    disk->FailReads(5000 * 512, 8 * 512, "Input/output error");
    auto container = std::make_shared<Container>(disk, 512);
    ExpectBothWays(container, dir / "log.txt", kBad, false, false);
}

// At every block size, and from a start that is no multiple of the block, forward and reverse: the
// scan for read errors names exactly the blocks that hold a sector that cannot be read, each once,
// and counts them in its last message.
TEST(ReadErrorScan, EveryBlockSizeNamesExactlyTheBlocksWithUnreadableSectors)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir dir;
    const auto image = dir / "backing.img";
    const std::string bytes = OperationsTest::RandomBytes(8 << 20, 7);
    TestSupport::WriteFile(image, bytes);
    // The first and the last sector, a run across a 1 MiB boundary and sectors inside pages.
    BadSectorDevice device(dir, image, {"--bad=0:1", "--bad=2047:3", "--bad=5001:1", "--bad=5003:2", "--bad=16383:1"});
    ASSERT_FALSE(device.loop.empty()) << "the FUSE file could not be attached to a loop device";
    const std::vector<int64_t> bad = device.SectorsDdCannotRead(bytes);
    ASSERT_EQ(bad, (std::vector<int64_t>{0, 2047, 2048, 2049, 5001, 5003, 5004, 16383}));

    auto disk = std::make_shared<LocalDevice>(device.loop.substr(5));
    ASSERT_TRUE(disk->Open()) << disk->LastErrorMsg();
    auto whole = std::make_shared<Container>(disk, 512);
    struct Source {
        int32_t blockSize;
        int64_t startByte;
    } sources[] = {{1024, 0}, {2048, 0}, {4096, 0}, {4096, 1536}, {512, 1536}};
    for (const Source& src : sources) {
        const BadSectorDevice::BlockView view =
            BadSectorDevice::Blocks(whole, int64_t(bytes.size()), src.blockSize, src.startByte, bad);
        const std::vector<int64_t>& badBlocks = view.badBlocks;
        for (const bool forward : {true, false}) {
            SCOPED_TRACE(std::to_string(src.blockSize) + "-byte blocks from byte " + std::to_string(src.startByte) +
                         (forward ? ", forward" : ", reverse"));
            ScanOutcome outcome = ScanForErrors(view.container, dir / "log.txt", forward, false);
            std::vector<int64_t> blocks = outcome.debugLogBlocks;
            std::sort(blocks.begin(), blocks.end());
            EXPECT_EQ(blocks, badBlocks);
            // A run that starts off the blocks' alignment leaves the disk's last bytes out, and says so.
            EXPECT_EQ(outcome.message, "Read Errors: " + std::to_string(badBlocks.size()) + " (last at " +
                                           std::to_string(forward ? badBlocks.back() : badBlocks.front()) + ")" +
                                           view.LeftOutNote("disk", src.blockSize));
        }
    }
}


// A container of 4096-byte blocks over a disk of 1 MiB and 700 bytes has no block for the disk's
// last bytes (two unreadable sectors among them): a scan to its last block, either way, says in
// its note and its log that they were left out; one that stops before says nothing of them.
TEST(ReadErrorScan, ADisksLastBytesThatMakeNoWholeBlockAreSaidToBeLeftOut)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir dir;
    TestSupport::WriteFile(dir / "backing.img", OperationsTest::RandomBytes((1 << 20) + 700, 4));
    BadSectorDevice device(dir, dir / "backing.img", {"--bad=96:8", "--bad=2048:2"}, BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(device.Started()) << "the FUSE file system did not start";
    auto file = std::make_shared<LocalFile>(device.File(), false, 512);
    ASSERT_TRUE(device.AskedByTheTest([&] { return file->Open(); })) << file->LastErrorMsg();
    auto container = std::make_shared<Container>(file, 4096);
    ASSERT_EQ(container->BlockCount(), 256);
    const std::string note = "The disk's last 700 bytes were left out: they make no whole block of 4096 bytes";
    for (bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "reverse");
        auto logger = std::make_shared<FileLogger>(dir / "log.txt", true);
        auto task = RunScan(container, IntRange(0, 256), std::make_shared<BlockScanReporter>(*container, logger, false),
                            forward);
        EXPECT_EQ(task->Message(), "Read Errors: 1 (last at 12). " + note);
        logger->Close();
        EXPECT_EQ(Lines(dir / "log.txt"),
                  (Strings{"Scan starting at block " + std::string(forward ? "0" : "255") + " (block size 4096)...",
                           "unreadable 12", "Scan ended with block " + std::string(forward ? "255" : "0"), note}));
    }
    auto logger = std::make_shared<FileLogger>(dir / "log.txt", true);
    auto task = RunScan(container, IntRange(0, 255), std::make_shared<BlockScanReporter>(*container, logger, false), true);
    EXPECT_EQ(task->Message(), "Read Errors: 1 (last at 12)");
}

// Abort inside a long unreadable run, forward and backward: the log's last line names the block
// where the scan stopped, right after the unreadable blocks it reported, never the start of the
// chunk it was reading block by block.
TEST(ReadErrorScan, AnAbortInsideAnUnreadableRunEndsTheLogWhereTheScanStopped)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir dir;
    const auto image = dir / "backing.img";
    TestSupport::WriteFile(image, OperationsTest::RandomBytes(4 << 20, 7));
    BadSectorDevice device(dir, image, {"--bad=2100:1900"});
    ASSERT_FALSE(device.loop.empty()) << "the FUSE file could not be attached to a loop device";
    auto disk = std::make_shared<LocalDevice>(device.loop.substr(5));
    ASSERT_TRUE(disk->Open()) << disk->LastErrorMsg();
    auto container = std::make_shared<Container>(disk, 512);

    // Abort is pressed as the 500th unreadable block is counted: the next report answers false.
    class AbortAfterErrors : public OperationsTest::RecordingProgress {
    public:
        bool SetProgress(double total, double done, int32_t unit, int64_t block, bool finished,
                         const std::string& message, bool force) override
        {
            if (message.rfind("Read Errors: 500 ", 0) == 0)
                stopped = true;
            return RecordingProgress::SetProgress(total, done, unit, block, finished, message, force);
        }
    };
    for (bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        const auto log = dir / (forward ? "forward.txt" : "backward.txt");
        auto logger = std::make_shared<FileLogger>(log, true);
        auto task = RunScan(container, IntRange(0, container->BlockCount()),
                            std::make_shared<BlockScanReporter>(*container, logger, false), forward, 0, false,
                            std::make_shared<AbortAfterErrors>());
        logger->Close();
        EXPECT_TRUE(task->WasStopped());
        const Strings expected = forward ? Strings{"Scan starting at block 0 (block size 512)...", "unreadable 2100 - 2599",
                                                   "Scan was aborted with block 2600"}
                                         : Strings{"Scan starting at block 8191 (block size 512)...",
                                                   "unreadable 3500 - 3999", "Scan was aborted with block 3500"};
        EXPECT_EQ(Lines(log), expected);
    }
}
