// Copy and blocks-to-file from a real block device with unreadable sectors: a loop device over a
// FUSE file whose reads fail on chosen sectors. Needs root, /dev/fuse and losetup.

#include "BadSectorDevice.h"
#include "DiskImages.h"
#include "OperationsTestSupport.h"
#include "TestSupport.h"

#include "framework/QueuedReads.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/LocalDevice.h"
#include "localdisk/LocalFile.h"
#include "model/BlockPartition.h"
#include "model/Container.h"
#include "operations/BlockIteratorTask.h"
#include "operations/BlockOperations.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <thread>

namespace {

using OperationsTest::RandomBytes;

std::vector<int64_t> ReadErrorBlocks(const std::vector<std::string>& log)
{
    std::vector<int64_t> blocks;
    const std::regex line("^Read error at blk (\\d+): ");
    std::smatch m;
    for (const std::string& entry : log)
        if (std::regex_search(entry, m, line))
            blocks.push_back(std::stoll(m[1]));
    return blocks;
}

// Copies every block of source into out, a new file or an image of length zero bytes, and gives
// the task once it has ended, with the debug log's lines in log; none when it could not start.
std::shared_ptr<BlockIteratorTask> CopyAll(const std::shared_ptr<Container>& source, const std::filesystem::path& out,
                                           bool toNewFile, int64_t length, std::vector<std::string>& log)
{
    log.clear();
    std::shared_ptr<Container> dest;
    std::string error;
    if (toNewFile) {
        std::filesystem::remove(out);
        dest = BlockOperations::CreateOutputFile(out, int32_t(source->BlockSize()), *source, {}, error);
    } else {
        TestSupport::WriteFile(out, std::string(size_t(length), '\0'));
        dest = OperationsTest::ImageContainer(out, int32_t(source->BlockSize()), true);
    }
    EXPECT_TRUE(dest) << error;
    if (!dest)
        return nullptr;
    Seams::SetLogSink([&log](Seams::LogLevel, const std::string& text) { log.push_back(text); });
    auto task = std::make_shared<BlockIteratorTask>(source, IntRange(0, source->BlockCount()), dest, nullptr, 0, nullptr,
                                                    false, true);
    task->Start();
    EXPECT_TRUE(Thread::RunUntilIdle(120000)) << "the copy did not end";
    Seams::SetLogSink(nullptr);
    dest->BaseDisk()->Close();
    return task;
}

// One question to the file system asked on the test program's main thread (a name that is not
// there is asked anew each time), as the program must never ask a medium there.
void AskTheMediumOnTheMainThread()
{
    TestSupport::TempDir dir;
    TestSupport::WriteFile(dir / "medium.img", std::string(4096, 'm'));
    BadSectorDevice medium(dir, dir / "medium.img", {}, BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
    EXPECT_FALSE(std::filesystem::exists(medium.mountPoint / "none"));
}

// The suite's check that nothing waits on a medium on the program's main thread: a request of the
// main thread fails the test as the medium goes, naming it; the same reads on another thread, or
// made by the test itself on purpose, are no failure.
TEST(BadSectorDevice, ARequestOfTheMainThreadFailsTheTestNamingIt)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    EXPECT_NONFATAL_FAILURE(AskTheMediumOnTheMainThread(), "the program's main thread asked the medium: getattr /none");

    TestSupport::TempDir dir;
    TestSupport::WriteFile(dir / "medium.img", std::string(4096, 'm'));
    BadSectorDevice medium(dir, dir / "medium.img", {}, BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
    std::string read;
    std::thread([&] { read = TestSupport::ReadFile(medium.File()); }).join();
    EXPECT_EQ(read, std::string(4096, 'm'));
    EXPECT_EQ(medium.AskedByTheTest([&] { return TestSupport::ReadFile(medium.File()); }), read);
    EXPECT_TRUE(medium.MainThreadRequests().empty()) << ::testing::PrintToString(medium.MainThreadRequests());
}

// Reads through the page cache fail a whole 4 KiB page, or a readahead window, for one bad sector
// in it; scattered sectors inside pages show whether only the truly unreadable ones are skipped.
TEST(BadSectorDevice, CopyAndBlocksToFileReportExactlyTheUnreadableSectorsAndKeepEveryOther)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const std::string bytes = RandomBytes(8 << 20, 21);
    struct Layout {
        const char* name;
        QStringList ranges;
        std::vector<int64_t> bad;
    } layouts[] = {
        {"eight sectors filling a page", {"--bad=3000:8"}, {3000, 3001, 3002, 3003, 3004, 3005, 3006, 3007}},
        {"seven sectors scattered over three pages",
         {"--bad=3001:1", "--bad=3003:2", "--bad=3010:1", "--bad=5005:3"},
         {3001, 3003, 3004, 3010, 5005, 5006, 5007}},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        TestSupport::TempDir dir;
        const auto image = dir / "backing.img";
        TestSupport::WriteFile(image, bytes);
        BadSectorDevice device(dir, image, layout.ranges);
        ASSERT_FALSE(device.loop.empty()) << "the FUSE file could not be attached to a loop device";
        ASSERT_EQ(device.SectorsDdCannotRead(bytes), layout.bad) << "dd iflag=direct finds other sectors";

        auto disk = std::make_shared<LocalDevice>(device.loop.substr(5));
        ASSERT_TRUE(disk->Open()) << disk->LastErrorMsg();
        auto source = std::make_shared<Container>(disk, 512);
        ASSERT_EQ(source->BlockCount(), 16384);

        struct Row {
            const char* name;
            bool toNewFile;
        } rows[] = {{"copy onto an image", false}, {"blocks to a new file", true}};
        for (const Row& r : rows) {
            SCOPED_TRACE(r.name);
            std::vector<std::string> log;
            const auto out = dir / "out.img";
            const auto task = CopyAll(source, out, r.toNewFile, int64_t(bytes.size()), log);
            ASSERT_TRUE(task);
            EXPECT_EQ(ReadErrorBlocks(log), layout.bad);
            EXPECT_EQ(task->ErrorCount(), int64_t(layout.bad.size()));
            EXPECT_EQ(task->Message(), "Read Errors: " + std::to_string(layout.bad.size()) + " (last at " +
                                           std::to_string(layout.bad.back()) + ")");
            std::string copied = TestSupport::ReadFile(out);
            copied.resize(bytes.size(), '\0');
            // Every readable sector arrived; the unreadable ones were not written (zeros stay).
            EXPECT_EQ(BadSectorDevice::DifferingSectors(copied, bytes), layout.bad);
            for (int64_t b : layout.bad)
                EXPECT_EQ(copied.substr(size_t(b) * 512, 512), std::string(512, '\0')) << "sector " << b;
        }
    }
}

// A healthy disk read from the device, the commonest job: one read of a piece at a time leaves a
// fast medium idle most of the time. The scan and Blocks to File put several reads of pieces under
// way at once, and still copy every byte.
TEST(BadSectorDevice, AHealthyDiskIsReadSeveralPiecesAtOnce)
{
    REQUIRE_AVAILABLE(TestSupport::LoopDevice::Unavailable());
    const std::string bytes = RandomBytes(8 << 20, 90);
    TestSupport::TempDir dir;
    TestSupport::WriteFile(dir / "disk.img", bytes);
    TestSupport::LoopDevice loop(dir / "disk.img");
    ASSERT_FALSE(loop.Node().empty()) << loop.Why();
    auto disk = std::make_shared<LocalDevice>(loop.Node().substr(5));
    ASSERT_TRUE(disk->Open()) << disk->LastErrorMsg();
    const auto source = std::make_shared<Container>(disk, 512);

    QueuedReads::TakeMostAtOnce();
    auto scan = std::make_shared<BlockIteratorTask>(source, IntRange(0, source->BlockCount()), nullptr, nullptr, 0,
                                                    nullptr, false, true);
    scan->Start();
    EXPECT_TRUE(Thread::RunUntilIdle(120000)) << "the scan did not end";
    EXPECT_EQ(scan->ErrorCount(), 0);
    EXPECT_GT(QueuedReads::TakeMostAtOnce(), 1) << "the scan read one piece at a time";

    std::vector<std::string> log;
    const auto copy = CopyAll(source, dir / "out.img", true, int64_t(bytes.size()), log);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->ErrorCount(), 0);
    EXPECT_GT(QueuedReads::TakeMostAtOnce(), 1) << "the copy read one piece at a time";
    EXPECT_TRUE(TestSupport::ReadFile(dir / "out.img") == bytes) << "the copy differs from the disk";
}

// Blocks larger than a sector: a block with one bad sector fails whole, but its other sectors are
// readable and belong in the copy. The copy must hold what GNU ddrescue rescues from the same
// device sector by sector, at every block size and from a start that is no multiple of the block.
TEST(BadSectorDevice, BlocksLargerThanASectorKeepEveryReadableSectorAsDdrescueDoes)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    if (DiskImages::Tool("ddrescue").empty())
        FAIL() << "ddrescue is not installed (scripts/setup installs gddrescue)";
    const std::string bytes = RandomBytes(8 << 20, 43);
    TestSupport::TempDir dir;
    const auto image = dir / "backing.img";
    TestSupport::WriteFile(image, bytes);
    // Single sectors at the start, middle and end of pages and blocks, a run across block and page
    // boundaries, and one in the disk's last 4 KiB.
    const std::vector<int64_t> bad = {1001, 2003, 4095, 7777, 9995, 9996, 9997, 9998, 9999, 10000, 10001, 10002, 10003, 16381};
    BadSectorDevice device(dir, image,
                           {"--bad=1001:1", "--bad=2003:1", "--bad=4095:1", "--bad=7777:1", "--bad=9995:9", "--bad=16381:1"});
    ASSERT_FALSE(device.loop.empty()) << "the FUSE file could not be attached to a loop device";

    const auto rescueImage = dir / "ddrescue.img";
    ASSERT_EQ(DiskImages::RunTool({"ddrescue", "-d", "-b", "512", "-q", device.loop, rescueImage.string(),
                                   (dir / "ddrescue.map").string()}),
              0);
    std::string rescued = TestSupport::ReadFile(rescueImage);
    rescued.resize(bytes.size(), '\0');
    ASSERT_EQ(BadSectorDevice::DifferingSectors(rescued, bytes), bad) << "ddrescue rescues other sectors";

    auto disk = std::make_shared<LocalDevice>(device.loop.substr(5));
    ASSERT_TRUE(disk->Open()) << disk->LastErrorMsg();
    auto whole = std::make_shared<Container>(disk, 512);
    struct Source {
        int32_t blockSize;
        int64_t startByte;
    } sources[] = {{1024, 0}, {2048, 0}, {4096, 0}, {4096, 1536}};
    for (const Source& src : sources) {
        const BadSectorDevice::BlockView view =
            BadSectorDevice::Blocks(whole, int64_t(bytes.size()), src.blockSize, src.startByte, bad);
        const std::shared_ptr<Container>& source = view.container;
        const int64_t length = view.length;
        const std::vector<int64_t>& badBlocks = view.badBlocks;
        ASSERT_EQ(source->BlockCount() * src.blockSize, length);
        const std::string want = rescued.substr(size_t(src.startByte), size_t(length));
        for (const bool toNewFile : {true, false}) {
            SCOPED_TRACE(std::to_string(src.blockSize) + "-byte blocks from byte " + std::to_string(src.startByte) +
                         (toNewFile ? ", blocks to a new file" : ", copy onto an image"));
            std::vector<std::string> log;
            const auto out = dir / "out.img";
            const auto task = CopyAll(source, out, toNewFile, length, log);
            ASSERT_TRUE(task);
            const std::string copied = TestSupport::ReadFile(out);
            EXPECT_EQ(copied.size(), size_t(length));
            EXPECT_TRUE(copied == want) << "sectors that differ from ddrescue's image: "
                                        << ::testing::PrintToString(BadSectorDevice::DifferingSectors(copied, want));
            // What is reported still counts the source's blocks.
            EXPECT_EQ(ReadErrorBlocks(log), badBlocks);
            EXPECT_EQ(task->ErrorCount(), int64_t(badBlocks.size()));
            // A run that starts off the blocks' alignment leaves the disk's last bytes out, and says so.
            EXPECT_EQ(task->Message(), "Read Errors: " + std::to_string(badBlocks.size()) + " (last at " +
                                           std::to_string(badBlocks.back()) + ")" +
                                           view.LeftOutNote("source disk", src.blockSize));
        }
    }
}

// A dying disk spends its retries on every read that touches a bad sector: there, what a scan or a
// copy costs is those reads. ddrescue -d reads a piece once and a failed piece's sectors alone;
// neither the scan for read errors nor Blocks to File may meet any bad sector more often, on disks
// of 512-byte and of 4096-byte sectors: single sectors, two in one piece, a run across pieces, the
// first and last sectors, sectors at the end of a chunk and in a last chunk cut short. A partition
// is read as its disk is: against ddrescue -d over the partition's range.
TEST(BadSectorDevice, ScanAndBlocksToFileMeetNoBadSectorMoreOftenThanDdrescue)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    if (DiskImages::Tool("ddrescue").empty())
        FAIL() << "ddrescue is not installed (scripts/setup installs gddrescue)";
    // The disk ends 192 KiB into its last chunk of 1 MiB, whose last sector is bad.
    const std::string bytes = RandomBytes((8 << 20) + (192 << 10), 83);
    const QStringList ranges = {"--bad=0:1",     "--bad=2047:1",  "--bad=5000:1",  "--bad=5100:1", "--bad=9200:40",
                                "--bad=12000:1", "--bad=14335:2", "--bad=16383:1", "--bad=16767:1"};
    struct Range {
        const char* name;
        int64_t startByte;
    } sources[] = {{"the whole disk", 0}, {"a partition from 1 MiB + 64 KiB to the disk's end", (1 << 20) + (64 << 10)}};
    for (const int32_t sector : {512, 4096}) {
        TestSupport::TempDir dir;
        const auto image = dir / "backing.img";
        TestSupport::WriteFile(image, bytes);
        BadSectorDevice device(dir, image, ranges, BadSectorDevice::Attach::LoopDevice,
                               BadSectorDevice::Watch::MainThread, sector);
        ASSERT_FALSE(device.loop.empty()) << "the FUSE file could not be attached to a loop device";
        auto disk = std::make_shared<LocalDevice>(device.loop.substr(5));
        ASSERT_TRUE(disk->Open()) << disk->LastErrorMsg();
        const auto whole = std::make_shared<Container>(disk, sector);
        for (const Range& range : sources) {
            SCOPED_TRACE(std::to_string(sector) + "-byte sectors, " + range.name);
            const int64_t length = int64_t(bytes.size()) - range.startByte;
            const std::string want = bytes.substr(size_t(range.startByte));
            const auto rescueImage = dir / "ddrescue.img";
            std::filesystem::remove(rescueImage);
            std::filesystem::remove(dir / "ddrescue.map");
            device.ForgetBadReads();
            ASSERT_EQ(DiskImages::RunTool({"ddrescue", "-d", "-b", std::to_string(sector), "-q", "-i",
                                           std::to_string(range.startByte), "-s", std::to_string(length), "-o", "0",
                                           device.loop, rescueImage.string(), (dir / "ddrescue.map").string()}),
                      0);
            const size_t ddrescueReads = device.BadReads();
            const std::map<int64_t, int> ddrescueTouched = device.BadReadsBySector();
            std::string rescued = TestSupport::ReadFile(rescueImage);
            rescued.resize(size_t(length), '\0');
            // Sectors of the range's bytes that ddrescue could not read, counted from the disk's start.
            std::vector<int64_t> bad = BadSectorDevice::DifferingSectors(rescued, want);
            ASSERT_FALSE(bad.empty());
            // Blocks of the disk's own sectors, numbered in the range: its unreadable ones are those
            // ddrescue could not read.
            std::vector<int64_t> badBlocks;
            for (int64_t& s : bad) {
                if (badBlocks.empty() || badBlocks.back() != s * 512 / sector)
                    badBlocks.push_back(s * 512 / sector);
                s += range.startByte / 512;
            }
            const std::shared_ptr<Container> source =
                range.startByte == 0 ? whole : std::make_shared<BlockPartition>(whole, range.startByte, length, sector);
            const auto meetsNoneMoreOften = [&](const char* what) {
                SCOPED_TRACE(what);
                EXPECT_LE(device.BadReads(), ddrescueReads);
                const std::map<int64_t, int> touched = device.BadReadsBySector();
                const auto count = [](const std::map<int64_t, int>& reads, int64_t s) {
                    const auto found = reads.find(s);
                    return found == reads.end() ? 0 : found->second;
                };
                std::vector<int64_t> metMoreOften;
                for (const int64_t s : bad)
                    if (count(touched, s) > count(ddrescueTouched, s))
                        metMoreOften.push_back(s);
                EXPECT_TRUE(metMoreOften.empty()) << "sectors met more often than by ddrescue: "
                                                  << ::testing::PrintToString(metMoreOften);
                device.ForgetBadReads();
            };

            device.ForgetBadReads();
            std::vector<std::string> log;
            Seams::SetLogSink([&log](Seams::LogLevel, const std::string& text) { log.push_back(text); });
            auto scan = std::make_shared<BlockIteratorTask>(source, IntRange(0, source->BlockCount()), nullptr, nullptr,
                                                            0, nullptr, false, true);
            scan->Start();
            EXPECT_TRUE(Thread::RunUntilIdle(120000)) << "the scan did not end";
            Seams::SetLogSink(nullptr);
            EXPECT_EQ(ReadErrorBlocks(log), badBlocks);
            meetsNoneMoreOften("the scan for read errors");

            const auto out = dir / "out.img";
            const auto copy = CopyAll(source, out, true, length, log);
            ASSERT_TRUE(copy);
            EXPECT_EQ(ReadErrorBlocks(log), badBlocks);
            EXPECT_TRUE(TestSupport::ReadFile(out) == rescued) << "the copy differs from ddrescue's image";
            meetsNoneMoreOften("blocks to a new file");
        }
    }
}

} // namespace
