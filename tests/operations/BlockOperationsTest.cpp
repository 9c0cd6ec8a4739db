// Copy, blocks to file and file to blocks on real image files.

#include "BadSectorDevice.h"
#include "DiskImages.h"
#include "OperationsTestSupport.h"
#include "TestSupport.h"

#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/LocalFile.h"
#include "model/BlockPartition.h"
#include "model/Container.h"
#include "operations/BlockIteratorTask.h"
#include "operations/BlockOperations.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using OperationsTest::RandomBytes;

void RunToEnd(const std::shared_ptr<BlockIteratorTask>& task)
{
    ASSERT_TRUE(Thread::RunUntilIdle(60000)) << "the task did not end";
    ASSERT_TRUE(task->HasFinished());
    EXPECT_FALSE(task->WasStopped()) << task->Message();
}

TEST(BlockOperations, CopyBetweenImagesOfDifferentBlockSizesEqualsCmp)
{
    ASSERT_FALSE(DiskImages::Tool("cmp").empty()) << "cmp is missing";
    TestSupport::TempDir dir;
    struct Row {
        int32_t from, to;
    } rows[] = {{512, 4096}, {4096, 512}};
    for (const Row& r : rows) {
        const auto a = dir / "a.img";
        const auto b = dir / "b.img";
        TestSupport::WriteFile(a, RandomBytes(3 << 20, 7));
        TestSupport::WriteFile(b, std::string(3 << 20, '\0'));
        auto source = DiskImages::OpenImage(a, r.from);
        auto dest = OperationsTest::ImageContainer(b, r.to, true);
        ASSERT_TRUE(source && dest);
        auto fitted = BlockOperations::FitSource(source, *dest);
        ASSERT_EQ(fitted->BlockSize(), r.to);
        ASSERT_EQ(BlockOperations::CopyProblem(*fitted, *dest), "");
        auto task = BlockOperations::StartCopy(fitted, dest);
        RunToEnd(task);
        dest->BaseDisk()->Close();
        EXPECT_EQ(DiskImages::RunTool({"cmp", a.string(), b.string()}), 0) << r.from << " to " << r.to;
    }
}

TEST(BlockOperations, AShorterDestinationTakesTheFirstBlocksOnly)
{
    TestSupport::TempDir dir;
    const auto a = dir / "a.img";
    const auto b = dir / "b.img";
    const std::string bytes = RandomBytes(1000 * 512, 3);
    TestSupport::WriteFile(a, bytes);
    TestSupport::WriteFile(b, std::string(1000 * 512, 'x'));
    auto source = DiskImages::OpenImage(a, 512);
    auto whole = OperationsTest::ImageContainer(b, 512, true);
    ASSERT_TRUE(source && whole);
    auto dest = std::make_shared<BlockPartition>(whole, 100 * 512, 600 * 512, 512);
    auto fitted = BlockOperations::FitSource(source, *dest);
    EXPECT_EQ(fitted->BlockCount(), 600);
    RunToEnd(BlockOperations::StartCopy(fitted, dest));
    whole->BaseDisk()->Close();
    const std::string after = TestSupport::ReadFile(b);
    EXPECT_EQ(after.substr(0, 100 * 512), std::string(100 * 512, 'x'));
    EXPECT_EQ(after.substr(100 * 512, 600 * 512), bytes.substr(0, 600 * 512));
    EXPECT_EQ(after.substr(700 * 512), std::string(300 * 512, 'x'));
}

TEST(BlockOperations, AFileThatEndsInsideABlockLeavesZerosAfterIt)
{
    // The second row reads two whole chunks into one buffer: the short end of the second must not
    // carry bytes of the first.
    TestSupport::TempDir dir;
    for (int64_t length : {int64_t(2 * 512 - 100), int64_t(2 * (1 << 20) - 100)}) {
        const auto input = dir / "input.bin";
        const auto target = dir / "target.img";
        const std::string bytes = RandomBytes(size_t(length), 11);
        TestSupport::WriteFile(input, bytes);
        TestSupport::WriteFile(target, std::string(3 << 20, '\xFF'));
        std::string error;
        auto file = BlockOperations::OpenInputFile(input, 512, error);
        ASSERT_TRUE(file) << error;
        EXPECT_EQ(file->BlockCount(), (length + 511) / 512);
        auto whole = OperationsTest::ImageContainer(target, 512, true);
        ASSERT_TRUE(whole);
        auto dest = std::make_shared<BlockPartition>(whole, 10 * 512, file->BlockCount() * 512, 512);
        RunToEnd(BlockOperations::StartCopy(BlockOperations::FitSource(file, *dest), dest));
        whole->BaseDisk()->Close();
        const std::string after = TestSupport::ReadFile(target);
        EXPECT_EQ(after.substr(0, 10 * 512), std::string(10 * 512, '\xFF'));
        EXPECT_EQ(after.substr(10 * 512, size_t(length)), bytes);
        EXPECT_EQ(after.substr(size_t(10 * 512 + length), 100), std::string(100, '\0')) << length;
        EXPECT_EQ(after[size_t(10 * 512 + length + 100)], '\xFF');
    }
}

// On a busy machine every hand-off between the operation and the worker that moves its bytes
// waits for a processor, once each way: a copy or an erase between image files hands over runs of
// many chunks, not each chunk (a copy's are 1 MiB, an erase's 8 MiB).
TEST(BlockOperations, CopyAndEraseBetweenImageFilesHandOverRunsOfChunks)
{
    TestSupport::TempDir dir;
    Seams::SetDialogResponder([](const Seams::DialogRequest&) {
        Seams::DialogAnswer answer;
        answer.button = Seams::DialogAnswer::Button::Action;
        return answer;
    });
    const auto a = dir / "a.img";
    const std::string bytes = RandomBytes(size_t(16) << 20, 9);
    TestSupport::WriteFile(a, bytes);
    struct Row {
        const char* name;
        bool erase;
        size_t bytes;
        uint64_t chunks;
    } rows[] = {{"copy", false, bytes.size(), bytes.size() >> 20}, {"erase", true, size_t(128) << 20, 16}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto b = dir / "b.img";
        TestSupport::WriteFile(b, std::string(r.bytes, 'x'));
        auto dest = OperationsTest::ImageContainer(b, 512, true);
        ASSERT_TRUE(dest);
        const uint64_t before = BlockingCall::HandOffs();
        const auto task = r.erase ? BlockOperations::StartErase(dest)
                                  : BlockOperations::StartCopy(DiskImages::OpenImage(a, 512), dest);
        RunToEnd(task);
        const uint64_t handOffs = BlockingCall::HandOffs() - before;
        dest->BaseDisk()->Close();
        EXPECT_TRUE(TestSupport::ReadFile(b) == (r.erase ? std::string(r.bytes, '\0') : bytes));
        // A run lasts a tenth of a second: two chunks each even on a loaded machine.
        EXPECT_GE(handOffs, 1u);
        EXPECT_LE(handOffs, r.chunks / 2) << "hand-offs for " << r.chunks << " chunks";
    }
    Seams::SetDialogResponder(nullptr);
}

// A copy onto a disk whose every write takes longer than a run of chunks lasts, while a view of
// the disk reads it on the main context: the view's read gives its wait up whenever the copy holds
// the disk, and the copy goes on to its end all the same.
TEST(BlockOperations, ACopyOntoASlowDiskWhoseViewIsOpenFinishes)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir dir, mediumDir;
    const auto a = dir / "a.img";
    const std::string bytes = RandomBytes(size_t(8) << 20, 11);
    TestSupport::WriteFile(a, bytes);
    TestSupport::WriteFile(mediumDir / "b.img", std::string(bytes.size(), 'x'));
    BadSectorDevice slow(mediumDir, mediumDir / "b.img", {"--slow-write-after=0:150"}, BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(slow.Started()) << "the FUSE file system did not start";
    Seams::SetDialogResponder([](const Seams::DialogRequest&) { return Seams::DialogAnswer{}; });
    auto dest = BadSectorDevice::AskedByTheTest([&] { return OperationsTest::ImageContainer(slow.File(), 512, true); });
    ASSERT_TRUE(dest);
    int givenUp = 0;
    QTimer view;
    QObject::connect(&view, &QTimer::timeout, [&] {
        // A view that reads on the main context: the test's own read stands for it.
        MemoryBlock block{512};
        if (!BadSectorDevice::AskedByTheTest([&] { return dest->BaseDisk()->ReadData(0, 512, &block, 0); }))
            ++givenUp;
    });
    view.start(5);
    const auto task = BlockOperations::StartCopy(DiskImages::OpenImage(a, 512), dest);
    RunToEnd(task);
    view.stop();
    EXPECT_GT(givenUp, 0) << "the view never read while the copy held the disk";
    BadSectorDevice::AskedByTheTest([&] { dest->BaseDisk()->Close(); });
    EXPECT_TRUE(TestSupport::ReadFile(mediumDir / "b.img") == bytes);
    Seams::SetDialogResponder(nullptr);
}

// An image of 1000 bytes has two blocks of 512, the second one short: erasing or copying onto it
// writes that block up to the image's end and the image keeps its length. The same holds after
// whole chunks (an erase writes 8 MiB at a time, a copy 1 MiB).
TEST(BlockOperations, EraseAndCopyOntoAnImageThatEndsInsideABlockKeepItsLength)
{
    TestSupport::TempDir dir;
    Seams::SetDialogResponder([](const Seams::DialogRequest&) {
        Seams::DialogAnswer answer;
        answer.button = Seams::DialogAnswer::Button::Action;
        return answer;
    });
    for (const int64_t length : {int64_t(1000), int64_t(17 << 20) + 1000}) {
        const auto a = dir / "a.img";
        const std::string bytes = RandomBytes(size_t(length) + 24, 5);
        TestSupport::WriteFile(a, bytes);
        for (bool erase : {true, false}) {
            SCOPED_TRACE(std::string(erase ? "erase " : "copy ") + std::to_string(length));
            const auto b = dir / "b.img";
            TestSupport::WriteFile(b, std::string(size_t(length), 'x'));
            auto dest = OperationsTest::ImageContainer(b, 512, true);
            ASSERT_TRUE(dest);
            ASSERT_EQ(dest->BlockCount(), (length + 511) / 512);
            const auto task = erase ? BlockOperations::StartErase(dest)
                                    : BlockOperations::StartCopy(BlockOperations::FitSource(DiskImages::OpenImage(a, 512), *dest), dest);
            RunToEnd(task);
            dest->BaseDisk()->Close();
            EXPECT_TRUE(TestSupport::ReadFile(b) == (erase ? std::string(size_t(length), '\0') : bytes.substr(0, size_t(length))));
            EXPECT_EQ(task->Message(), "The destination ends 488 bytes into block " + std::to_string(length / 512) +
                                           "; nothing past its end was read or written");
        }
    }
    Seams::SetDialogResponder(nullptr);
}

// A source image that ends inside its last block: the walk reads up to its last byte, zeros stand
// for the rest of that block, and the end note says where the source ended.
TEST(BlockOperations, ASourceThatEndsInsideABlockIsReadUpToItsLastByte)
{
    TestSupport::TempDir dir;
    const auto a = dir / "a.img";
    const std::string bytes = RandomBytes(1000, 7);
    TestSupport::WriteFile(a, bytes);
    auto source = DiskImages::OpenImage(a, 512);
    ASSERT_EQ(source->BlockCount(), 2);
    for (const bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "backwards" : "forwards");
        std::string error;
        const auto out = dir / "out.dimg";
        auto file = BlockOperations::CreateOutputFile(out, 512, *source, {}, error);
        ASSERT_TRUE(file) << error;
        auto task = std::make_shared<BlockIteratorTask>(source, IntRange(0, 2), file, nullptr, 0, nullptr, false, !reverse);
        task->Start();
        RunToEnd(task);
        EXPECT_EQ(task->ErrorCount(), 0);
        EXPECT_EQ(task->Message(), "The source file ends 488 bytes into block 1: zeros stand for the rest of that block; "
                                   "nothing past its end was read or written");
        file->BaseDisk()->Close();
        EXPECT_TRUE(TestSupport::ReadFile(out) == bytes + std::string(24, '\0'));
    }
    // A scan says the same of the disk it reads.
    auto scan = std::make_shared<BlockIteratorTask>(source, IntRange(0, 2), nullptr, nullptr, 0, nullptr, true, true);
    scan->Start();
    RunToEnd(scan);
    EXPECT_EQ(scan->ErrorCount(), 0);
    EXPECT_EQ(scan->Message(), "The disk ends 488 bytes into block 1; nothing past its end was read or written");
}

TEST(BlockOperations, BlocksToFileWritesTheRangeAndRefusesAnImageInUse)
{
    TestSupport::TempDir dir;
    const auto a = dir / "a.img";
    const std::string bytes = RandomBytes(2000 * 512, 5);
    TestSupport::WriteFile(a, bytes);
    auto source = DiskImages::OpenImage(a, 512);
    auto range = std::make_shared<BlockPartition>(source, 300 * 512, 1500 * 512, 512);

    std::string error;
    EXPECT_FALSE(BlockOperations::CreateOutputFile(a, 512, *range, {}, error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    const auto attached = dir / "attached.img";
    TestSupport::WriteFile(attached, "keep");
    auto other = std::make_shared<LocalFile>(attached, false, 512);
    ASSERT_TRUE(other->Open());
    EXPECT_FALSE(BlockOperations::CreateOutputFile(attached, 512, *range, {other}, error));
    EXPECT_EQ(TestSupport::ReadFile(a), bytes);
    EXPECT_EQ(TestSupport::ReadFile(attached), "keep");

    const auto out = dir / "out.dimg";
    TestSupport::WriteFile(out, std::string(5000 * 512, 'o'));
    auto file = BlockOperations::CreateOutputFile(out, 512, *range, {other}, error);
    ASSERT_TRUE(file) << error;
    auto task = std::make_shared<BlockIteratorTask>(range, IntRange(0, range->BlockCount()), file, nullptr, 0, nullptr,
                                                    false, true);
    task->Start();
    RunToEnd(task);
    file->BaseDisk()->Close();
    EXPECT_EQ(TestSupport::ReadFile(out), bytes.substr(300 * 512, 1500 * 512)) << "the old file is replaced";
}

} // namespace

TEST(BlockOperations, FileToBlocksOverTheTargetsOwnBytesIsRefusedHoweverTheFileIsReached)
{
    // The target is an attached image already made writable; the input file is opened anew, as
    // "Write File to Blocks..." does, through the same path, a hard link or a symbolic link.
    TestSupport::TempDir dir;
    const auto image = dir / "disk.img";
    const std::string bytes = RandomBytes(64 * 512, 5);
    TestSupport::WriteFile(image, bytes);
    std::filesystem::create_hard_link(image, dir / "hard.img");
    std::filesystem::create_symlink(image, dir / "soft.img");
    TestSupport::WriteFile(dir / "other.img", bytes);
    auto target = OperationsTest::ImageContainer(image, 512, true);
    ASSERT_TRUE(target);
    ASSERT_TRUE(target->BaseDisk()->CanWrite());
    struct Row {
        const char* input;
        int64_t destFirst, destCount; // the run of target blocks the file goes to
        bool refused;
    } rows[] = {
        {"disk.img", 1, 63, true},   // shifted by one block
        {"disk.img", 0, 64, true},   // onto itself
        {"hard.img", 16, 48, true},  // the file's first 48 blocks over its last 48
        {"soft.img", 10, 20, true},
        {"disk.img", 32, 0, false},  // nothing written
        {"other.img", 1, 63, false}, // another file with the same bytes
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.input) + " at " + std::to_string(r.destFirst));
        std::string error;
        auto input = BlockOperations::OpenInputFile(dir / r.input, 512, error);
        ASSERT_TRUE(input) << error;
        auto dest = std::make_shared<BlockPartition>(target, r.destFirst * 512, r.destCount * 512, 512);
        auto fitted = BlockOperations::FitSource(input, *dest);
        EXPECT_EQ(BlockOperations::CopyProblem(*fitted, *dest),
                  r.refused ? "Can't copy overlapping ranges (yet)" : "");
    }
    // Ranges of one file that do not overlap may be copied.
    std::string error;
    auto input = BlockOperations::OpenInputFile(image, 512, error);
    auto firstHalf = std::make_shared<BlockPartition>(input, 0, 32 * 512, 512);
    auto secondHalf = std::make_shared<BlockPartition>(target, 32 * 512, 32 * 512, 512);
    ASSERT_EQ(BlockOperations::CopyProblem(*firstHalf, *secondHalf), "");
    RunToEnd(BlockOperations::StartCopy(firstHalf, secondHalf));
    EXPECT_EQ(TestSupport::ReadFile(image), bytes.substr(0, 32 * 512) + bytes.substr(0, 32 * 512));
}
