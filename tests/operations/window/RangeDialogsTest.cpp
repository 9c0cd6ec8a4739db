// The "Specify Block Range" and "Choose Devices" dialogs, driven offscreen while they are shown.

#include "../BadSectorDevice.h"
#include "../scan/ScanTestSupport.h"
#include "DialogDriving.h"
#include "HungDeviceNode.h"
#include "ListedDisks.h"
#include "FakeDisk.h"
#include "UserInput.h"

#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/DisksHost.h"
#include "localdisk/LocalDisks.h"
#include "model/BlockPartition.h"
#include "model/Container.h"
#include "operations/scan/BlockScanReporter.h"
#include "operations/scan/FileLogger.h"
#include "operations/window/ChooseDevicesWin.h"
#include "operations/window/SubRangeAndBlockSizeCtrl.h"
#include "operations/window/SubRangeWin.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace {


std::shared_ptr<Container> Disk(int64_t blocks, const char* name = "/dev/disk7")
{
    return std::make_shared<Container>(FakeDisk::Make(512, blocks, name), 512);
}

TEST(SubRangeWin, SubRangeViewStartsAtTheBlockAndEnablesOkOnlyForAPart)
{
    auto disk = Disk(1000);
    bool checked = false;
    // The steps are handed over before SubRangeWin::Enter is called, because Enter returns once
    // the dialog has been closed and nothing after it could drive the window. The last step must
    // therefore click a button that closes it.
    WhileShown<SubRangeWin>([&](SubRangeWin& win) {
        SubRangeAndBlockSizeCtrl* panel = win.Panel();
        EXPECT_EQ(win.TargetText()->text().toStdString(), "Target: local disk7");
        EXPECT_EQ(panel->StartEdit()->text(), "0");
        EXPECT_EQ(panel->LenEdit()->text(), "1000");
        EXPECT_EQ(panel->SizeBox()->currentText(), "512");
        EXPECT_FALSE(win.OkButton()->isEnabled()) << "the whole disk at its own size is no sub-range";
        EXPECT_EQ(win.OkButton()->text(), "&OK");
        // The bytes stay the same and the count follows: 1000 * 512 / 1024 = 500. The run still
        // covers the whole disk, but a block size other than the container's makes it a choice of
        // its own, so OK is enabled.
        panel->SizeBox()->setCurrentText("1024");
        EXPECT_EQ(panel->LenEdit()->text(), "500");
        EXPECT_TRUE(panel->StartBlockSizeText()->isVisibleTo(panel));
        EXPECT_EQ(panel->StartBlockSizeText()->text(), "Block Size: 512");
        EXPECT_TRUE(win.OkButton()->isEnabled());
        panel->SizeBox()->setCurrentText("512");
        EXPECT_FALSE(panel->StartBlockSizeText()->isVisibleTo(panel));
        EXPECT_EQ(panel->LenEdit()->text(), "1000");
        EXPECT_FALSE(win.OkButton()->isEnabled());
        Type(panel->LenEdit(), "999");
        EXPECT_TRUE(win.OkButton()->isEnabled());
        checked = true;
        win.OkButton()->click();
    });
    auto result = SubRangeWin::Enter(disk, 0, false, nullptr, false);
    ASSERT_TRUE(checked);
    auto part = std::dynamic_pointer_cast<BlockPartition>(result);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->ByteOffset(), 0);
    EXPECT_EQ(part->ByteLength(), 999 * 512);
}

TEST(SubRangeWin, AStartInsideCutsTheCountAndAnEmptyStartIsRefilled)
{
    auto disk = Disk(1000);
    WhileShown<SubRangeWin>([&](SubRangeWin& win) {
        SubRangeAndBlockSizeCtrl* panel = win.Panel();
        EXPECT_EQ(panel->StartEdit()->text(), "10");
        EXPECT_EQ(panel->LenEdit()->text(), "990");
        EXPECT_TRUE(win.OkButton()->isEnabled());
        Type(panel->StartEdit(), "");
        EXPECT_FALSE(win.OkButton()->isEnabled());
        // The empty start is corrected when its field loses the focus, not while typing. The
        // refill to 0 lets the count grow back to 1000, and the focus returns to the corrected
        // field.
        panel->LenEdit()->setFocus();
        EXPECT_EQ(panel->StartEdit()->text(), "0");
        EXPECT_EQ(panel->LenEdit()->text(), "1000");
        EXPECT_EQ(win.focusWidget(), panel->StartEdit()) << "the focus goes back to the start field";
        win.CancelButton()->click();
    });
    EXPECT_FALSE(SubRangeWin::Enter(disk, 10, false, nullptr, false)) << "Cancel yields none";
}

TEST(SubRangeWin, CopyDialogsOfferNoMoreThanTheSourceAndHandBackTheWholeContainer)
{
    auto source = Disk(100, "/dev/disk1");
    auto dest = Disk(1000, "/dev/disk2");
    WhileShown<SubRangeWin>([&](SubRangeWin& win) {
        EXPECT_EQ(win.OkButton()->text(), "Dest...");
        EXPECT_TRUE(win.OkButton()->isEnabled()) << "a whole container is a choice for the operations";
        win.OkButton()->click();
    });
    // The third argument is true for both copy dialogs, the last one for the source step alone.
    // The untouched whole run comes back as the same container, not wrapped in a partition.
    auto sourceRun = SubRangeWin::Enter(source, 0, true, nullptr, true);
    EXPECT_EQ(sourceRun, source);

    WhileShown<SubRangeWin>([&](SubRangeWin& win) {
        SubRangeAndBlockSizeCtrl* panel = win.Panel();
        EXPECT_EQ(win.TargetText()->text().toStdString(), "Target: local disk2") << "the disk written to";
        EXPECT_EQ(panel->LenEdit()->text(), "100");
        // 500 + 400 = 900 still fits the destination's 1000 blocks, so what disables OK below is
        // the source's length of 100 alone.
        Type(panel->StartEdit(), "500");
        Type(panel->LenEdit(), "400");
        EXPECT_FALSE(win.OkButton()->isEnabled()) << "more than the source holds";
        panel->StartEdit()->setFocus();
        EXPECT_EQ(panel->LenEdit()->text(), "100");
        EXPECT_TRUE(win.OkButton()->isEnabled());
        win.OkButton()->click();
    });
    auto destRun = std::dynamic_pointer_cast<BlockPartition>(SubRangeWin::Enter(sourceRun, 0, true, dest, false));
    ASSERT_TRUE(destRun);
    EXPECT_EQ(destRun->Parent(), dest);
    EXPECT_EQ(destRun->ByteOffset(), 500 * 512);
    EXPECT_EQ(destRun->ByteLength(), 100 * 512);
}

// OK when it is enabled, else Cancel: the dialog ends either way.
void Confirm(SubRangeWin& win)
{
    (win.OkButton()->isEnabled() ? win.OkButton() : win.CancelButton())->click();
}

// Every size typed on the way to the one wanted converts from the run as it stood before: the
// whole disk stays the whole disk, its last part of a block included.
TEST(SubRangeWin, TypingABlockSizeKeepsTheWholeDiskToItsLastByte)
{
    auto disk = Disk(65583); // 8197 blocks of 4096 bytes and 3584 bytes more
    bool checked = false;
    WhileShown<SubRangeWin>([&](SubRangeWin& win) {
        SubRangeAndBlockSizeCtrl* panel = win.Panel();
        TypeBlockSize(*panel, "4096");
        EXPECT_EQ(panel->SizeBox()->currentText().toStdString(), "4096");
        // 33578496 bytes make 8197 full blocks, and the 3584 bytes left over count as one more.
        EXPECT_EQ(panel->LenEdit()->text().toStdString(), "8198");
        // Going back must give 65583 again. Computed from the rounded count it would be 8198 * 8 =
        // 65584, one block past the end.
        TypeBlockSize(*panel, "512");
        EXPECT_EQ(panel->LenEdit()->text().toStdString(), "65583");
        Type(panel->LenEdit(), "1000");
        TypeBlockSize(*panel, "4096");
        EXPECT_EQ(panel->LenEdit()->text().toStdString(), "125") << "a part keeps its bytes";
        Type(panel->LenEdit(), "8198");
        EXPECT_TRUE(win.OkButton()->isEnabled());
        checked = true;
        Confirm(win);
    });
    auto part = std::dynamic_pointer_cast<BlockPartition>(SubRangeWin::Enter(disk, 0, false, nullptr, false));
    ASSERT_TRUE(checked);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->ByteOffset(), 0);
    // The partial last block counts in full here: 33579008 bytes, 512 more than the disk holds.
    // Whoever reads the part must expect the disk to end inside its last block.
    EXPECT_EQ(part->ByteLength(), 8198 * 4096);
    EXPECT_EQ(part->BlockCount(), 8198);
}

// A disk image of 1 MiB and 700 bytes whose last 700 bytes hold two unreadable sectors, chosen
// whole in 4096-byte blocks: its last block is the partial one, a count beyond it springs back,
// and a scan backwards reads it, finds it unreadable and names the disk's end.
TEST(SubRangeWin, TheWholeDiskInLargerBlocksEndsWithItsPartialLastBlock)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir dir;
    // 1049276 bytes: 2048 full sectors plus 700 bytes, which take one more sector and 188 bytes of
    // another. That gives the 2050 blocks of 512 bytes asserted below, and 257 blocks of 4096
    // bytes, the last holding 700 bytes.
    TestSupport::WriteFile(dir / "backing.img", OperationsTest::RandomBytes((1 << 20) + 700, 3));
    // Sectors 96 to 103 are exactly 4096-byte block 12 (96 / 8), and sectors 2048 and 2049 are the
    // partial block 256. These are the two blocks the scan must report.
    BadSectorDevice device(dir, dir / "backing.img", {"--bad=96:8", "--bad=2048:2"}, BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(device.Started()) << "the FUSE file system did not start";
    auto disk = device.AskedByTheTest([&] { return OperationsTest::ImageContainer(device.File(), 512, false); });
    ASSERT_TRUE(disk);
    ASSERT_EQ(disk->BlockCount(), 2050);

    WhileShown<SubRangeWin>([&](SubRangeWin& win) {
        SubRangeAndBlockSizeCtrl* panel = win.Panel();
        TypeBlockSize(*panel, "4096");
        EXPECT_EQ(panel->LenEdit()->text().toStdString(), "257");
        Type(panel->LenEdit(), "258");
        EXPECT_FALSE(win.OkButton()->isEnabled());
        panel->StartEdit()->setFocus();
        EXPECT_EQ(panel->LenEdit()->text().toStdString(), "257");
        Confirm(win);
    });
    auto part = SubRangeWin::Enter(disk, 0, false, nullptr, false);
    ASSERT_TRUE(part);
    ASSERT_EQ(part->BlockCount(), 257);

    auto logger = std::make_shared<FileLogger>(dir / "log.txt", true);
    auto task = ScanTest::RunScan(part, IntRange(0, 257), std::make_shared<BlockScanReporter>(*part, logger, false), false);
    const std::string end = "The disk ends 700 bytes into block 256; nothing past its end was read or written";
    // Two unreadable blocks, not sectors, are counted. Block 12 is the last one because a
    // backwards scan meets 256 first.
    EXPECT_EQ(task->Message(), "Read Errors: 2 (last at 12). " + end);
    logger->Close();
    EXPECT_EQ(ScanTest::Lines(dir / "log.txt"),
              (std::vector<std::string>{"Scan starting at block 256 (block size 4096)...", "unreadable 256",
                                        "unreadable 12", "Scan ended with block 0", end}));
}

// Lets the dialog offer two listed disks with different block sizes, so a test can tell which disk
// a new container was made for. The host is a static setting of ChooseDevicesWin: SetUp installs
// it and TearDown takes it out, or the next test would be offered these disks too.
class ChooseDevicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host->disks = {FakeDisk::Make(512, 100, "/dev/sda"), FakeDisk::Make(2048, 100, "/dev/sr0")};
        ChooseDevicesWin::SetDisksHost(host);
    }
    void TearDown() override { ChooseDevicesWin::SetDisksHost(nullptr); }
    std::shared_ptr<ListedDisks> host = std::make_shared<ListedDisks>();
};

TEST_F(ChooseDevicesTest, TheSourcesDiskRowHandsBackTheSourceItself)
{
    auto whole = std::make_shared<Container>(host->disks[0], 512);
    // The source is a partition on sda rather than the whole disk, so handing back the source
    // itself can be told from making a new container on the same disk.
    auto source = std::make_shared<BlockPartition>(whole, 512, 10 * 512, 512);
    std::shared_ptr<Container> src = source;
    std::shared_ptr<Container> dst;
    WhileShown<ChooseDevicesWin>([](ChooseDevicesWin& win) {
        EXPECT_EQ(win.SourcePop()->count(), 2);
        EXPECT_EQ(win.SourcePop()->currentText(), "/dev/sda");
        EXPECT_EQ(win.DestPop()->currentText(), "/dev/sda");
        win.OkButton()->click();
    });
    ASSERT_TRUE(ChooseDevicesWin::Enter(src, dst));
    EXPECT_EQ(src, source);
    // Both rows stood on the source's disk, and that row means the source container, partition and
    // all. The destination was null on entry and becomes the same pointer.
    EXPECT_EQ(dst, source);

    WhileShown<ChooseDevicesWin>([](ChooseDevicesWin& win) {
        // Row 1 is sr0, which is not the source's disk. Here a container is made for the whole
        // disk, with the disk's own block size of 2048 and its 100 blocks.
        win.SourcePop()->setCurrentIndex(1);
        win.DestPop()->setCurrentIndex(1);
        win.OkButton()->click();
    });
    src = source;
    dst = nullptr;
    ASSERT_TRUE(ChooseDevicesWin::Enter(src, dst));
    ASSERT_TRUE(src && dst);
    EXPECT_NE(src, dst) << "two containers on the same other disk";
    EXPECT_EQ(src->BaseDisk(), host->disks[1]);
    EXPECT_EQ(src->BlockSize(), 2048);
    EXPECT_EQ(src->BlockCount(), 100);
}

TEST_F(ChooseDevicesTest, CancelLeavesBothAndNoDiskDisablesOk)
{
    auto source = std::make_shared<Container>(host->disks[0], 512);
    std::shared_ptr<Container> src = source;
    std::shared_ptr<Container> dst;
    WhileShown<ChooseDevicesWin>([](ChooseDevicesWin& win) {
        win.SourcePop()->setCurrentIndex(1);
        win.CancelButton()->click();
    });
    EXPECT_FALSE(ChooseDevicesWin::Enter(src, dst));
    EXPECT_EQ(src, source);
    EXPECT_FALSE(dst);

    host->disks.clear();
    WhileShown<ChooseDevicesWin>([](ChooseDevicesWin& win) {
        EXPECT_FALSE(win.OkButton()->isEnabled());
        // accept() closes the dialog as OK would, past the disabled button. Enter must still
        // report no choice when there is no disk.
        win.accept();
    });
    EXPECT_FALSE(ChooseDevicesWin::Enter(src, dst));
    EXPECT_EQ(src, source);
}


// Opening the machine's disk hangs: the dialog shows at once, saying that it asks for the disks,
// with OK disabled; and Cancel ends it while the opening still hangs, which the main thread never
// waited for.
TEST(ChooseDevicesWin, ADiskThatHangsWhenOpenedIsAskedForBehindTheShownDialogAndCancelAnswers)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir dir;
    TestSupport::WriteFile(dir / "medium.img", std::string(64 * 512, 'm'));
    BadSectorDevice medium(dir, dir / "medium.img", {"--slow-stat=60000"}, BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
    // A main thread caught waiting on the medium is freed after a while, to see the test fail.
    medium.AnswerAfter(std::chrono::seconds(60));
    HungDeviceNode device(medium.mountPoint);
    ASSERT_TRUE(device.made) << "could not make " << device.node;
    // The real LocalDisks is needed here: ListedDisks hands out its list without opening anything.
    ChooseDevicesWin::SetDisksHost(std::make_shared<LocalDisks>());
    // Slowed once the medium has started and the node is made, then waited for, so that the dialog
    // below meets a medium that already hangs.
    medium.MakeStatSlow();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.StatsAreSlow(); }, std::chrono::seconds(30)));

    struct Seen {
        std::string source, destination;
        bool okEnabled;
    };
    // Also tells the timer that its work is done: once it is set, later ticks return at once and
    // no second click is queued.
    std::optional<Seen> seen;
    QTimer watch;
    // The dialog is cancelled once the opening hangs, or after a while, should it never hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Enter blocks the test below, so the watching is done from a timer that fires in the dialog's
    // event loop.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        ChooseDevicesWin* win = ChooseDevicesWin::Current();
        if (seen || !win || !win->isVisible() ||
            (medium.SlowStatsStarted() == 0 && std::chrono::steady_clock::now() < until))
            return;
        seen = Seen{win->SourcePop()->currentText().toStdString(), win->DestPop()->currentText().toStdString(),
                    win->OkButton()->isEnabled()};
        TestSupport::QueueUserClick(win->CancelButton());
    });
    watch.start(10);
    auto source = Disk(100);
    std::shared_ptr<Container> src = source, dst;
    EXPECT_FALSE(ChooseDevicesWin::Enter(src, dst));
    watch.stop();
    // Checked before MakeFast, which lets the hanging questions end and would spoil this count.
    EXPECT_EQ(medium.SlowStatsEnded(), 0u) << "the dialog waited for the medium";
    EXPECT_GT(medium.SlowStatsStarted(), 0u) << "the disk's node was not asked for";
    ASSERT_TRUE(seen) << "the dialog was not shown while the disk was opened";
    EXPECT_EQ(seen->source, "Asking for the list of disks\u2026");
    EXPECT_EQ(seen->destination, "Asking for the list of disks\u2026");
    EXPECT_FALSE(seen->okEnabled);
    EXPECT_EQ(src, source);
    EXPECT_FALSE(dst);
    ChooseDevicesWin::SetDisksHost(nullptr);
    // Order matters at the end: the medium must answer again before the threads still asking it
    // can finish, and they must finish before medium and dir are destroyed at the end of the test.
    medium.MakeFast();
    Thread::RunUntilIdle(5000);
}

} // namespace

