// A copy from a real block device, or from its image file, whose reads take seconds on a few
// sectors: while such a read hangs, the progress window is still redrawn and Abort ends the run at once. A copy onto a
// file whose first write takes long reads its next chunk meanwhile, and the event loop runs on.

#include "../BadSectorDevice.h"
#include "../OperationsTestSupport.h"

#include "DialogRecorder.h"
#include "FakeDisk.h"

#include "core/ProgressReports.h"
#include "framework/BlockingCall.h"
#include "framework/Thread.h"
#include "localdisk/LocalDevice.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "operations/BlockIteratorTask.h"
#include "operations/scan/BlockScanReporter.h"
#include "operations/scan/FileLogger.h"
#include "widgets/ProgressContainer.h"
#include "widgets/ProgressPlainWin.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Passes the reports on to the window and remembers when the last one came.
class TimedProgress : public ProgressReports {
public:
    explicit TimedProgress(std::shared_ptr<ProgressReports> window)
        : window_(std::move(window))
    {
    }
    bool IsClosing() override { return window_->IsClosing(); }
    bool SetProgress(double total, double done, int32_t unitSize, int64_t block, bool finished,
                     const std::string& message, bool force) override
    {
        last = Clock::now();
        lastBlock = block;
        return window_->SetProgress(total, done, unitSize, block, finished, message, force);
    }
    bool WasStopped() override { return window_->WasStopped(); }

    Clock::time_point last = Clock::now();
    int64_t lastBlock = -1;

private:
    std::shared_ptr<ProgressReports> window_;
};

// Counts the paint events of a widget.
class PaintCounter : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
    int paints = 0;
};

// Serves events until the condition holds or the time is up; false on timeout.
template <typename Condition>
bool ServeUntil(Condition done, int timeoutMs)
{
    const auto start = Clock::now();
    while (!done()) {
        if (MsSince(start) > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Serves events until the condition holds; false when the device's slow read returned first.
template <typename Condition>
bool ServeUntilBefore(BadSectorDevice& device, Condition done)
{
    while (!done()) {
        if (device.SlowReadEnded())
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Starts the task, whose reads reach the device's slow sectors: while the read hangs the window is
// redrawn, and Abort (pressed once ready holds, when given) ends the run before the read returns,
// as stopped and with no read error.
void ExpectAbortEndsTheRunWhileAReadHangs(BadSectorDevice& device, const std::shared_ptr<BlockIteratorTask>& task,
                                          QPointer<ProgressPlainWin>& window, const std::function<bool()>& ready = {})
{
    task->Start();

    // The file system says when the read of the slow sectors has reached it and hangs.
    ASSERT_TRUE(ServeUntil([&] { return task->HasFinished() || device.SlowReadsStarted() > 0; }, 60000))
        << "the run never read the slow sectors";
    ASSERT_FALSE(task->HasFinished()) << "the run ended without waiting for the slow sectors";
    ASSERT_TRUE(window && window->isVisible());

    // The slow read's own end is the clock: the redraw and the end of the run must both come
    // before it, however busy the machine is.
    PaintCounter counter;
    window->installEventFilter(&counter);
    window->update();
    ASSERT_TRUE(ServeUntilBefore(device, [&] { return counter.paints > 0 || !window; }))
        << "the redraw waited for the read";
    ASSERT_TRUE(window) << "the window closed while the read hung";
    window->removeEventFilter(&counter);
    ASSERT_FALSE(task->HasFinished()) << "the run went on without waiting for the slow read";
    if (ready) {
        ASSERT_TRUE(ServeUntilBefore(device, ready)) << "the run was not ready for Abort while the read hung";
    }

    // The click arrives through the event queue, as the user's does.
    QMetaObject::invokeMethod(window->Content()->CancelButton(), "click", Qt::QueuedConnection);
    EXPECT_TRUE(ServeUntilBefore(device, [&] { return task->HasFinished(); }))
        << "Abort waited for the read";
    ASSERT_TRUE(ServeUntil([&] { return task->HasFinished(); }, 30000)) << "Abort did not end the run";
    EXPECT_TRUE(ServeUntil([&] { return !window; }, 30000)) << "the progress window stayed open";
    EXPECT_TRUE(ServeUntil([&] { return device.SlowReadEnded(); }, 30000)) << "the file system never said the slow read ended";
    EXPECT_TRUE(task->WasStopped());
    EXPECT_EQ(task->ErrorCount(), 0) << "a read given up is no read error";
}

QPointer<ProgressPlainWin> NewProgressWindow(const char* title)
{
    QPointer<ProgressPlainWin> window = new ProgressPlainWin(title, false);
    window->setAttribute(Qt::WA_DeleteOnClose);
    return window;
}

void CopyAbortedWhileAReadHangs(bool fromDevice)
{
    TestSupport::TempDir dir;
    const auto image = dir / "backing.img";
    const std::string bytes = OperationsTest::RandomBytes(8 << 20, 5);
    TestSupport::WriteFile(image, bytes);
    // Reads of sectors 12000-12003 sleep four seconds each, in the copy's sixth 1 MiB chunk: long enough that a
    // loaded machine's delays cannot be taken for a window waiting on the read.
    BadSectorDevice device(dir, image, {"--slow=12000:4:4000"});
    ASSERT_FALSE(device.loop.empty()) << "the FUSE file could not be attached to a loop device";
    std::shared_ptr<DiskAccessor> disk;
    if (fromDevice)
        disk = std::make_shared<LocalDevice>(device.loop.substr(5));
    else
        disk = std::make_shared<LocalFile>(device.File(), false, 512);
    ASSERT_TRUE(device.AskedByTheTest([&] { return disk->Open(); })) << disk->LastErrorMsg();
    auto source = std::make_shared<Container>(disk, 512);
    const auto out = dir / "out.img";
    TestSupport::WriteFile(out, std::string(bytes.size(), '\0'));
    auto dest = OperationsTest::ImageContainer(out, 512, true);
    ASSERT_TRUE(dest);

    DialogRecorder dialogs;
    QPointer<ProgressPlainWin> window = NewProgressWindow("Copy");
    auto progress = std::make_shared<TimedProgress>(window->Content()->Reports());
    auto task = std::make_shared<BlockIteratorTask>(source, IntRange(0, source->BlockCount()), dest, progress, 0,
                                                    nullptr, false, true);
    ExpectAbortEndsTheRunWhileAReadHangs(device, task, window);
    if (::testing::Test::HasFatalFailure())
        return;
    // The end note says how far the copy came: the blocks before the hung chunk were written.
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].message, "Aborted at block " + std::to_string(progress->lastBlock) + ": " +
                                            std::to_string(progress->lastBlock) + " blocks were written");

    // What came before the hung chunk was copied (the end report names the block the run stopped at).
    const int64_t copied = progress->lastBlock * 512;
    ASSERT_GT(copied, 0);
    dest->BaseDisk()->Close();
    disk->Close();
    EXPECT_TRUE(TestSupport::ReadFile(out).substr(0, size_t(copied)) == bytes.substr(0, size_t(copied)));
    Thread::RunUntilIdle(5000);
}

// From the device, the copy reads chunk by chunk; from the image file on the same file system (an
// image onto an image), the worker reads and writes runs of chunks: Abort gives up either's read.
TEST(SlowDisk, WhileAReadHangsTheWindowIsRedrawnAndAbortEndsTheRun)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    for (const bool fromDevice : {true, false}) {
        SCOPED_TRACE(fromDevice ? "from the loop device" : "from the image file");
        CopyAbortedWhileAReadHangs(fromDevice);
    }
}

// Both scans read ahead of the chunk in hand on workers, without copying to the scan: the scan for
// read errors on one, the scan for empty ranges on several side by side, each reading and testing
// a part of every chunk. Abort gives up either's read that hangs on the device's slow sectors, and
// each stops at the chunk that holds them, the chunks before it handed on (on a loop device a read
// that waits behind the hung one would stop the other too soon).
TEST(SlowDisk, AbortEndsAScanWhileItsReadHangs)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    for (const bool reportRuns : {false, true}) {
        SCOPED_TRACE(reportRuns ? "scan for empty ranges" : "scan for read errors");
        TestSupport::TempDir dir;
        const auto image = dir / "backing.img";
        TestSupport::WriteFile(image, OperationsTest::RandomBytes(8 << 20, 7));
        BadSectorDevice device(dir, image, {"--slow=12000:4:4000"});
        ASSERT_FALSE(device.loop.empty()) << "the FUSE file could not be attached to a loop device";
        auto disk = std::make_shared<LocalDevice>(device.loop.substr(5));
        ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); })) << disk->LastErrorMsg();
        auto source = std::make_shared<Container>(disk, 512);
        auto logger = std::make_shared<FileLogger>(dir / "log.txt", true);

        QPointer<ProgressPlainWin> window = NewProgressWindow("Scan");
        auto progress = std::make_shared<TimedProgress>(window->Content()->Reports());
        const uint64_t checkedBefore = BlockingCall::CheckedBytes();
        auto task = std::make_shared<BlockIteratorTask>(source, IntRange(0, source->BlockCount()), nullptr, progress, 0,
                                                        std::make_shared<BlockScanReporter>(*source, logger, reportRuns),
                                                        false, true);
        // While the read hangs, the chunks before the slow sectors are handed on and the progress
        // comes to the chunk that holds them (its first block, 10240), where the run then stops.
        ExpectAbortEndsTheRunWhileAReadHangs(device, task, window, [&] { return progress->lastBlock == 10240; });
        EXPECT_GE(BlockingCall::CheckedBytes() - checkedBefore, uint64_t(5) << 20)
            << "the chunks before the slow sectors were not read without copying";
        logger->Close();
        std::ifstream log(dir / "log.txt");
        std::string line, last;
        while (std::getline(log, line))
            last = line;
        EXPECT_EQ(last, "Scan was aborted with block 10240");
        disk->Close();
        Thread::RunUntilIdle(5000);
    }
}

// A scan whose log lies on a medium that hangs: while the log's opening waits, the window is
// redrawn; Abort ends the scan, and the window still tells the unreadable block it had found.
TEST(SlowDisk, AbortEndsAScanWhileItsLogHangs)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir dir;
    TestSupport::WriteFile(dir / "medium.img", "");
    BadSectorDevice medium(dir, dir / "medium.img", {"--slow-stat=60000"}, BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
    medium.MakeStatSlow();
    ASSERT_TRUE(ServeUntil([&] { return medium.StatsAreSlow(); }, 30000));
    auto disk = std::make_shared<FakeDisk>(512, 64, "/dev/fake", "local");
    disk->FailReads(0, 512, "Input/output error");
    auto source = std::make_shared<Container>(disk, 512);
    auto logger = std::make_shared<FileLogger>(medium.File(), false);
    DialogRecorder dialogs;
    QPointer<ProgressPlainWin> window = NewProgressWindow("Scan");
    auto progress = std::make_shared<TimedProgress>(window->Content()->Reports());
    auto task = std::make_shared<BlockIteratorTask>(source, IntRange(0, 64), nullptr, progress, 0,
                                                    std::make_shared<BlockScanReporter>(*source, logger, true), false, true);
    task->Start();
    // The unreadable first block is counted, then its line opens the log, which hangs.
    ASSERT_TRUE(ServeUntil([&] { return task->HasFinished() || medium.SlowStatsStarted() > 0; }, 30000))
        << "the log was not opened";
    const auto answered = [&] { return medium.SlowStatsEnded() > 0; };
    PaintCounter counter;
    window->installEventFilter(&counter);
    window->update();
    EXPECT_TRUE(ServeUntil([&] { return counter.paints > 0 || answered(); }, 30000));
    EXPECT_FALSE(answered()) << "the redraw waited for the log";
    window->removeEventFilter(&counter);
    EXPECT_FALSE(task->HasFinished());

    QMetaObject::invokeMethod(window->Content()->CancelButton(), "click", Qt::QueuedConnection);
    EXPECT_TRUE(ServeUntil([&] { return task->HasFinished() || answered(); }, 30000));
    EXPECT_FALSE(answered()) << "Abort waited for the log";
    ASSERT_TRUE(ServeUntil([&] { return task->HasFinished(); }, 90000));
    EXPECT_TRUE(task->WasStopped());
    EXPECT_EQ(task->ErrorCount(), 1) << "the unreadable block found before the log hung";
    ASSERT_EQ(dialogs.shown.size(), 1u) << "an Abort of the log is no failure to tell";
    EXPECT_EQ(dialogs.shown[0].message, "Read Errors: 1 (last at 0)");
    medium.MakeFast();
    Thread::RunUntilIdle(5000);
}

// A disk in memory on which the user clicks Abort as soon as the write at a chosen byte has been
// made: the click comes while the run moves on to its next step, not inside a read or a write.
class AbortAfterWriteDisk : public FakeDisk {
public:
    AbortAfterWriteDisk(int64_t blockSize, int64_t blockCount, int64_t clickAfter)
        : FakeDisk(blockSize, blockCount, "/dev/to", "local"), clickAfter(clickAfter)
    {
    }
    bool WriteData(int64_t offset, const MemoryBlock* source, int32_t sourceOffset, int32_t length,
                   bool journaled) override
    {
        const bool written = FakeDisk::WriteData(offset, source, sourceOffset, length, journaled);
        if (offset == clickAfter && window)
            QTest::mouseClick(window->Content()->CancelButton(), Qt::LeftButton);
        return written;
    }
    const int64_t clickAfter;
    QPointer<ProgressPlainWin> window;
};

TEST(SlowDisk, AbortBetweenTwoChunksEndsWithTheNoteOfHowFarTheWritingCame)
{
    for (const bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "copy" : "erase");
        auto from = FakeDisk::Make(4096, 1024, "/dev/from");
        // Chunks of 256 blocks: Abort comes once the second one is written.
        auto destination = std::make_shared<AbortAfterWriteDisk>(4096, 1024, 256 * 4096);
        DialogRecorder dialogs;
        QPointer<ProgressPlainWin> window = NewProgressWindow(copy ? "Copy" : "Erase");
        destination->window = window;
        auto task = std::make_shared<BlockIteratorTask>(copy ? std::make_shared<Container>(from, 4096) : nullptr,
                                                        IntRange(0, 1024),
                                                        std::make_shared<Container>(destination, 4096),
                                                        window->Content()->Reports(), 0, nullptr, false, true);
        task->Start();
        ASSERT_TRUE(ServeUntil([&] { return task->HasFinished(); }, 30000)) << "the run did not end";
        EXPECT_TRUE(task->WasStopped());
        EXPECT_TRUE(ServeUntil([&] { return !window; }, 30000)) << "the progress window stayed open";
        const auto note = std::find_if(dialogs.shown.begin(), dialogs.shown.end(), [](const Seams::DialogRequest& r) {
            return r.message.starts_with("Aborted");
        });
        ASSERT_NE(note, dialogs.shown.end()) << "no end note";
        EXPECT_EQ(note->message, "Aborted at block 512: 512 blocks were written");
        const std::string expected = copy ? from->BytesAt(0, 512 * 4096) : std::string(512 * 4096, '\0');
        EXPECT_TRUE(destination->BytesAt(0, 512 * 4096) == expected) << "the blocks before the Abort were not written";
        EXPECT_EQ(destination->BytesAt(512 * 4096, 4096)[0], char(FakeDisk::Pattern(512 * 4096)))
            << "a block was written after the Abort";
        Thread::RunUntilIdle(5000);
    }
}

// A 4 MiB image of zeros served by the test FUSE file system with the options, and a writable
// disk over the file system's file (none when the file system did not start).
struct ImageOnFuse {
    explicit ImageOnFuse(const QStringList& options)
    {
        TestSupport::WriteFile(image, std::string(size_t(4) << 20, '\0'));
        device = std::make_unique<BadSectorDevice>(dir, image, options, BadSectorDevice::Attach::FileOnly);
        if (device->Started())
            dest = device->AskedByTheTest([this] { return OperationsTest::ImageContainer(device->File(), 512, true); });
    }
    TestSupport::TempDir dir;
    std::filesystem::path image = dir / "backing.img";
    std::unique_ptr<BadSectorDevice> device;
    std::shared_ptr<Container> dest;
};

// Abort while a write waits for the destination's medium to say how long the file is (a network or
// FUSE file system that hangs): the question is given up and the run ends as stopped, with no write
// error and no error count, before the medium answers.
TEST(SlowDisk, AbortWhileAWriteAsksTheFilesLengthEndsTheRunAsStopped)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    ImageOnFuse fuse({"--slow-stat=60000"});
    ASSERT_TRUE(fuse.dest) << "the FUSE file system did not start";
    BadSectorDevice& device = *fuse.device;
    const auto& dest = fuse.dest;
    device.MakeStatSlow();
    ASSERT_TRUE(ServeUntil([&] { return device.StatsAreSlow(); }, 60000)) << "the file system did not hear the signal: " << device.output;

    auto progress = std::make_shared<OperationsTest::RecordingProgress>();
    auto task = std::make_shared<BlockIteratorTask>(
        std::make_shared<Container>(std::make_shared<FakeDisk>(512, 8192, "/dev/fake", "local"), 512), IntRange(0, 8192),
        dest, progress, 0, nullptr, false, true);
    task->Start();
    ASSERT_TRUE(ServeUntil([&] { return device.SlowStatsStarted() > 0 || task->HasFinished(); }, 60000))
        << "the copy never asked the file's length";
    ASSERT_FALSE(task->HasFinished()) << task->Message();
    progress->stopped = true; // Abort
    // The slow question's own end is the clock, as for a read.
    while (!task->HasFinished() && device.SlowStatsEnded() == 0)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(device.SlowStatsEnded(), 0u) << "Abort waited for the file system";
    device.MakeFast();
    ASSERT_TRUE(ServeUntil([&] { return task->HasFinished(); }, 60000));
    EXPECT_TRUE(task->WasStopped());
    EXPECT_EQ(task->Message().find("Write failed"), std::string::npos) << task->Message();
    EXPECT_EQ(task->ErrorCount(), 0);
    dest->BaseDisk()->Close();
    Thread::RunUntilIdle(5000);
}

// A source in memory that notes, when its second 1 MiB chunk is read, whether the first chunk has
// already landed in the destination's backing image.
class WatchingSource : public FakeDisk {
public:
    WatchingSource(std::filesystem::path image, int64_t blocks)
        : FakeDisk(512, blocks, "/dev/watched", "local"), image(std::move(image))
    {
    }
    bool ReadData(int64_t offset, int32_t length, MemoryBlock* destination, int32_t destinationOffset) override
    {
        if (offset == (1 << 20) && !landedBeforeNextRead)
            landedBeforeNextRead = TestSupport::ReadFile(image).substr(0, 1 << 20) == BytesAt(0, 1 << 20);
        return FakeDisk::ReadData(offset, length, destination, destinationOffset);
    }
    std::filesystem::path image;
    std::optional<bool> landedBeforeNextRead; // the reads may run on the I/O worker, but one at a time
};

// The copy's first write hangs until the test lets it go: meanwhile the next chunk is read and an
// event queued while the write hangs is served, whatever the machine's speed; then the copy ends
// with every byte in place.
TEST(SlowDisk, WhileAWriteTakesLongTheNextChunkIsReadAndEventsAreServed)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    // The write of the first sector (the copy's first chunk) sleeps far longer than the test waits
    // for anything, unless the test ends the sleep.
    ImageOnFuse fuse({"--slow-write=0:1:60000"});
    ASSERT_TRUE(fuse.dest) << "the FUSE file system did not start";
    BadSectorDevice& device = *fuse.device;
    const auto& dest = fuse.dest;
    const auto& image = fuse.image;
    auto source = std::make_shared<WatchingSource>(image, 8192);
    auto task = std::make_shared<BlockIteratorTask>(std::make_shared<Container>(source, 512), IntRange(0, 8192), dest,
                                                    std::make_shared<OperationsTest::RecordingProgress>(), 0, nullptr,
                                                    false, true);
    task->Start();
    // The file system says when the write has reached it and hangs.
    ASSERT_TRUE(ServeUntil([&] { return device.SlowWritesStarted() > 0 || task->HasFinished(); }, 60000))
        << "the copy never wrote its first chunk";
    ASSERT_FALSE(task->HasFinished()) << "the copy ended without waiting for its first write";
    bool served = false;
    QTimer::singleShot(0, [&] { served = true; });
    // A loop held up by the write would serve the event only once the write has returned.
    while (!served && device.SlowWritesEnded() == 0)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(served && device.SlowWritesEnded() == 0) << "the event loop was not served while the write hung";
    ASSERT_TRUE(ServeUntil([&] { return source->landedBeforeNextRead.has_value() || device.SlowWritesEnded() > 0; }, 60000));
    ASSERT_TRUE(source->landedBeforeNextRead.has_value()) << "the next chunk was read only after the write had returned";
    EXPECT_FALSE(*source->landedBeforeNextRead);

    device.MakeFast();
    ASSERT_TRUE(ServeUntil([&] { return task->HasFinished(); }, 60000)) << "the copy did not end";
    EXPECT_FALSE(task->WasStopped()) << task->Message();
    dest->BaseDisk()->Close();
    EXPECT_TRUE(TestSupport::ReadFile(image) == source->BytesAt(0, int64_t(4) << 20));
    Thread::RunUntilIdle(5000);
}

} // namespace
