// The block viewer on a real block device whose reads of one sector take seconds: while it waits
// for that sector the event loop runs on, serving the user's clicks too, and the block is shown
// once its read returns. Another navigation or closing the viewer meanwhile gives the pending read
// up.

#include "../operations/BadSectorDevice.h"
#include "../operations/ClickWhileHung.h"
#include "../operations/HungMedium.h"
#include "../templates/parser/ShippedTemplates.h"
#include "DialogAnswers.h"
#include "TestSupport.h"
#include "UserInput.h"
#include "ViewerTestSupport.h"

#include "blockviewer/BlockViewer.h"
#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "framework/MemoryBlock.h"
#include "hexedit/HexBlockViewer.h"
#include "hexedit/HexEditCanvas.h"
#include "localdisk/BlockMemory.h"
#include "localdisk/LocalDevice.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/NotificationReceiver.h"
#include "templates/view/TemplateView.h"
#include "widgets/HierListBox.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The slow sector, 1 MiB into the disk (far from the readahead of the first block's read), and how
// long each read of it sleeps: long enough that a loaded machine's delays cannot be taken for it.
constexpr int64_t kSlowBlock = 2048;
constexpr int kSlowMs = 5000;

class BlockViewerSlowDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
        Seams::SetBeepSilent(true);
        TestSupport::AnswerDialogsFrom(dialogs, answers);
        std::mt19937 gen(7);
        bytes.resize(4 << 20);
        for (char& c : bytes)
            c = char(gen() & 0xFF);
        image = dir / "backing.img";
        TestSupport::WriteFile(image, bytes);
        device = std::make_unique<BadSectorDevice>(
            dir, image, QStringList{QString("--slow=%1:1:%2").arg(kSlowBlock).arg(kSlowMs)});
        ASSERT_FALSE(device->loop.empty()) << "the FUSE file could not be attached to a loop device";
        disk = std::make_shared<LocalDevice>(device->loop.substr(5));
        ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); })) << disk->LastErrorMsg();
        viewer = BlockViewer::ShowBlocks(std::make_shared<Container>(disk, 512), PartitionContext(), false);
        ASSERT_TRUE(viewer);
        ASSERT_EQ(viewer->CurrentBlockNumber(), 0);
    }

    void TearDown() override
    {
        CloseAllViewers();
        if (disk)
            disk->Close();
        // A read given up still sleeps in its worker: the device goes once it has returned.
        Thread::RunUntilIdle(5000);
        device.reset();
    }

    std::string Block(int64_t block) const { return bytes.substr(size_t(block) * 512, 512); }

    // Runs a step once, when the viewer hears its disk changed and before its block is read again.
    struct OnHearingTheChange : NotificationReceiver {
        std::function<void()> step;
        void Notify(int32_t id, const std::any&) override
        {
            if (id == 1 && step)
                std::exchange(step, nullptr)();
        }
    };

    // Has `step` run when the viewer hears its disk changed, before its block is read again: what
    // a wait that serves the user then delivers comes during the re-read, however loaded the
    // machine is.
    void WhenTheViewerHearsTheChange(std::function<void()> step)
    {
        hearing.step = std::move(step);
        viewer->ReadCopy()->TrackChanges(&hearing, 1, 2, "test");
    }

    // A button in a window of its own, with a user's click on it queued as the viewer hears its
    // disk changed: the click is waiting before the re-read starts, and only a wait that serves the
    // user delivers it before the re-read ends.
    std::unique_ptr<QPushButton> QueueClickOnAnotherWindow(const std::function<void()>& onClick)
    {
        auto other = std::make_unique<QPushButton>("Other");
        other->resize(120, 40);
        other->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(other.get()));
        QObject::connect(other.get(), &QPushButton::clicked, onClick);
        WhenTheViewerHearsTheChange([button = other.get()] { TestSupport::QueueUserClick(button); });
        return other;
    }

    // Shows the slow block, then has another program write it full of the letter behind the
    // device's back; the block's new bytes.
    std::string ChangeSlowBlockBehindTheDevice(char letter)
    {
        viewer->SetBlock(kSlowBlock, -1);
        EXPECT_TRUE(viewer && viewer->CurrentBlockNumber() == kSlowBlock);
        const std::string changed(512, letter);
        std::fstream backing(image, std::ios::in | std::ios::out | std::ios::binary);
        backing.seekp(kSlowBlock * 512);
        backing.write(changed.data(), std::streamsize(changed.size()));
        backing.close();
        EXPECT_FALSE(backing.fail()) << "the backing image could not be written";
        return changed;
    }

    // Empties the device's page cache, so that the re-read meets the slow sector whatever read
    // the block meanwhile, and posts the change notice; whether the re-read reached the slow
    // sector.
    bool NoticeTheChange()
    {
        EXPECT_FALSE(DiskImages::Tool("blockdev").empty()) << "blockdev is missing (util-linux)";
        EXPECT_EQ(DiskImages::RunTool({"blockdev", "--flushbufs", device->loop}), 0);
        const size_t before = device->SlowReadsStarted();
        DataCache::NotifyChunkChange(*disk, std::nullopt);
        return device->SlowReadsStarted() > before;
    }

    // Whether the slow sector's read has returned since `before` reads of it had.
    bool SlowReadReturnedSince(size_t before) { return device->SlowReadsEnded() > before; }

    // Shows the slow block, with work queued for the event loop to run meanwhile; what the viewer
    // showed when the work ran and whether the slow read had returned by then.
    struct Meanwhile {
        bool ran = false;
        bool afterTheRead = true;
        int64_t shown = -1;
    };
    Meanwhile ShowSlowBlock(const std::function<void()>& work)
    {
        Meanwhile meanwhile;
        const size_t before = device->SlowReadsEnded();
        QTimer::singleShot(0, viewer, [&, before] {
            meanwhile.ran = true;
            meanwhile.afterTheRead = SlowReadReturnedSince(before);
            meanwhile.shown = viewer->CurrentBlockNumber();
            work();
        });
        viewer->SetBlock(kSlowBlock, -1);
        returnedAfterTheRead = SlowReadReturnedSince(before);
        return meanwhile;
    }

    TestSupport::TempDir dir;
    std::string bytes;
    std::filesystem::path image;
    std::unique_ptr<BadSectorDevice> device;
    std::shared_ptr<LocalDevice> disk;
    QPointer<BlockViewer> viewer;
    std::vector<Seams::DialogRequest> dialogs;
    std::deque<Seams::DialogAnswer::Button> answers;
    bool returnedAfterTheRead = false;
    OnHearingTheChange hearing;
};

TEST_F(BlockViewerSlowDisk, WhileASlowSectorIsReadEventsAreServedAndTheBlockIsShownWhenItReturns)
{
    const Meanwhile meanwhile = ShowSlowBlock([] {});
    ASSERT_TRUE(meanwhile.ran) << "no event was served while the slow sector was read";
    EXPECT_FALSE(meanwhile.afterTheRead) << "the queued call waited for the read";
    EXPECT_EQ(meanwhile.shown, 0) << "the slow block was shown before its read returned";
    EXPECT_TRUE(returnedAfterTheRead) << "the read did not meet the slow sector";
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->CurrentBlockNumber(), kSlowBlock);
    EXPECT_TRUE(viewer->EditedCopy()->ToString() == Block(kSlowBlock));
    EXPECT_EQ(viewer->BlockHistory(), (std::vector<int64_t>{0, kSlowBlock}));
    EXPECT_TRUE(dialogs.empty());
}

// The click is queued as the window system queues the user's: a wait that served only timers and
// sockets would leave it for after the read.
TEST_F(BlockViewerSlowDisk, AClickOnAnotherWindowIsServedWhileTheReadHangs)
{
    auto memory = std::make_shared<BlockMemory>("Test", "Other", std::make_shared<MemoryBlock>(size_t(8 * 512)), 512);
    QPointer<BlockViewer> other =
        BlockViewer::ShowBlocks(std::make_shared<Container>(memory, 0), PartitionContext(), false);
    ASSERT_TRUE(other);
    QTabBar* tabs = other->TabPanel1;
    ASSERT_GE(tabs->count(), 2);
    const int target = tabs->currentIndex() == 0 ? 1 : 0;
    struct Served {
        int64_t slowViewerShowed = -1;
        bool slowViewerTookEdits = true;
    };
    std::optional<Served> served;
    QObject::connect(tabs, &QTabBar::currentChanged, other, [&] {
        served = Served{viewer->CurrentBlockNumber(), viewer->hexView->isEnabled()};
    });
    const Meanwhile meanwhile = ShowSlowBlock([&] { TestSupport::QueueUserClick(tabs, tabs->tabRect(target).center()); });
    ASSERT_TRUE(meanwhile.ran);
    ASSERT_TRUE(served) << "the click was lost";
    EXPECT_EQ(served->slowViewerShowed, 0) << "the click waited for the hung read";
    // Edits made meanwhile to the block on screen would be overwritten by the block being read.
    EXPECT_FALSE(served->slowViewerTookEdits) << "the block on screen could be edited while another was read";
    ASSERT_TRUE(viewer && other);
    EXPECT_EQ(tabs->currentIndex(), target);
    EXPECT_EQ(viewer->CurrentBlockNumber(), kSlowBlock);
    EXPECT_TRUE(viewer->hexView->isEnabled());
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(BlockViewerSlowDisk, ANavigationWhileTheReadIsPendingShowsOnlyTheNewBlock)
{
    const Meanwhile meanwhile = ShowSlowBlock([this] { viewer->SetBlock(5, -1); });
    ASSERT_TRUE(meanwhile.ran);
    EXPECT_FALSE(returnedAfterTheRead) << "the superseded read was waited for";
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->CurrentBlockNumber(), 5);
    EXPECT_TRUE(viewer->EditedCopy()->ToString() == Block(5));
    EXPECT_TRUE(viewer->windowTitle().contains("Blk 5 ")) << viewer->windowTitle().toStdString();
    EXPECT_EQ(viewer->BlockHistory(), (std::vector<int64_t>{0, 5}));
    EXPECT_TRUE(dialogs.empty()) << "a read given up was reported: " << dialogs[0].message;
}

TEST_F(BlockViewerSlowDisk, ClosingTheViewerWhileTheReadIsPendingGivesTheReadUp)
{
    const Meanwhile meanwhile = ShowSlowBlock([this] { viewer->close(); });
    ASSERT_TRUE(meanwhile.ran);
    EXPECT_FALSE(returnedAfterTheRead) << "the closed viewer waited for its read";
    EXPECT_TRUE(dialogs.empty()) << "a read given up was reported: " << dialogs[0].message;
    if (viewer) {
        EXPECT_FALSE(viewer->isVisible());
        EXPECT_FALSE(viewer->EditedCopy()) << "the closed viewer showed the block";
    }
}

// A change notice has the viewer read its block again: on a slow disk the windows go on answering
// meanwhile, and the notice returns with the new bytes shown.
TEST_F(BlockViewerSlowDisk, AClickIsAnsweredWhileTheBlockIsReadAgainAfterItsDiskChanged)
{
    const std::string changed = ChangeSlowBlockBehindTheDevice('N');
    bool reading = false;
    std::optional<bool> answeredWhileReading;
    const auto other = QueueClickOnAnotherWindow([&] { answeredWhileReading = reading; });
    reading = true;
    const bool metTheSlowSector = NoticeTheChange();
    reading = false;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!answeredWhileReading && Clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    ASSERT_TRUE(answeredWhileReading) << "the click was lost";
    EXPECT_TRUE(*answeredWhileReading) << "the click waited for the slow read";
    EXPECT_TRUE(metTheSlowSector) << "the notice did not read the slow sector";
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->CurrentBlockNumber(), kSlowBlock);
    EXPECT_TRUE(viewer->EditedCopy()->ToString() == changed) << "the viewer does not show the new bytes";
    EXPECT_TRUE(viewer->hexView->isEnabled());
    EXPECT_TRUE(dialogs.empty());
}

// Typing into the block while it is read again is an edit like any other: the new bytes do not
// silently replace it, the user is asked, and Keep Changes keeps it. The typing comes between the
// viewer's hearing of the change and the re-read's end, where a wait that serves the user puts it.
TEST_F(BlockViewerSlowDisk, TypingDuringTheReReadIsKeptOrAskedAbout)
{
    ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); })) << disk->LastErrorMsg();
    ChangeSlowBlockBehindTheDevice('K');
    viewer->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
    HexEditCanvas* canvas = viewer->hexView->hexCanvas();
    bool typed = false;
    WhenTheViewerHearsTheChange([&] {
        typed = true;
        canvas->setFocus();
        canvas->SetSelection(5, 0);
        QTest::keyClicks(canvas, "41");
    });
    answers = {Seams::DialogAnswer::Button::Cancel};
    EXPECT_TRUE(NoticeTheChange()) << "the notice did not read the slow sector";
    ASSERT_TRUE(typed);
    ASSERT_TRUE(viewer);
    ASSERT_EQ(dialogs.size(), 1u) << "the edit made during the re-read was replaced without a word";
    EXPECT_EQ(dialogs[0].message, "This block has changed on disk. Do you want to abandon or keep your changes here?");
    EXPECT_EQ(viewer->EditedCopy()->ToString()[5], 'A');
    EXPECT_TRUE(viewer->IsDirty());
}

// What the user does during the re-read may post another notice or close the viewer.
TEST_F(BlockViewerSlowDisk, ANoticeDuringTheReReadReturnsOnceTheNewBytesAreIn)
{
    const std::string changed = ChangeSlowBlockBehindTheDevice('M');
    std::optional<bool> innerShowedNewBytes;
    const auto other = QueueClickOnAnotherWindow([&] {
        DataCache::NotifyChunkChange(*disk, std::nullopt);
        innerShowedNewBytes = viewer && viewer->EditedCopy() && viewer->EditedCopy()->ToString() == changed;
    });
    ASSERT_TRUE(NoticeTheChange()) << "the notice did not read the slow sector";
    ASSERT_TRUE(innerShowedNewBytes) << "no event was served during the re-read";
    EXPECT_TRUE(*innerShowedNewBytes) << "the second notice returned before the new bytes were in";
    ASSERT_TRUE(viewer);
    EXPECT_TRUE(viewer->EditedCopy()->ToString() == changed);
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(BlockViewerSlowDisk, ClosingTheViewerDuringTheReReadGivesItUp)
{
    ChangeSlowBlockBehindTheDevice('C');
    bool ran = false;
    const auto other = QueueClickOnAnotherWindow([&] {
        ran = true;
        viewer->close();
    });
    const size_t before = device->SlowReadsEnded();
    // Closed at once, the viewer may give its re-read up before the read reaches the device.
    NoticeTheChange();
    ASSERT_TRUE(ran);
    EXPECT_FALSE(SlowReadReturnedSince(before)) << "the closed viewer's block was still waited for";
    EXPECT_TRUE(dialogs.empty());
}

// A viewer of block 1 of a disk whose writes hang, with its byte 5 typed over as 'A' (edited):
// a Save then waits on the medium. Dialogs are answered and recorded in dialogs.
struct EditedOnHungMedium {
    void Open()
    {
        REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
        Seams::SetDesktopFolder(desktop.Path().string());
        Seams::SetBeepSilent(true);
        TestSupport::AnswerDialogsFrom(dialogs, answers);
        userWindow.show(); // the program keeps a window of its own open, as a user's always does
        ASSERT_TRUE(hung.device.Started()) << "the FUSE file system did not start";
        disk = std::make_shared<LocalFile>(hung.device.File(), false, 512);
        ASSERT_TRUE(hung.device.AskedByTheTest([&] { return disk->Open() && disk->EnableWriting(); }))
            << disk->LastErrorMsg();
        viewer = BlockViewer::ShowBlocks(std::make_shared<Container>(disk, 512), PartitionContext(), false);
        ASSERT_TRUE(viewer);
        viewer->SetBlock(1, -1);
        canvas = viewer->hexView->hexCanvas();
        viewer->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
        canvas->setFocus();
        canvas->SetSelection(5, 0);
        QTest::keyClicks(canvas, "41");
        edited[5] = 'A';
        ASSERT_EQ(viewer->EditedCopy()->ToString(), edited);
    }

    TestSupport::TempDir desktop;
    std::vector<Seams::DialogRequest> dialogs;
    std::deque<Seams::DialogAnswer::Button> answers;
    QWidget userWindow;
    HungMedium hung{Hang::Writes, std::string(8 * 512, 'j')};
    std::shared_ptr<LocalFile> disk;
    QPointer<BlockViewer> viewer;
    HexEditCanvas* canvas = nullptr;
    std::string edited = std::string(512, 'j');
};

} // namespace

// Saving on a disk whose writes hang: the windows go on answering while the write waits, the save
// under way keeps its buffers (Save and typing are refused meanwhile), and once the medium answers
// the block on disk holds the edit and the viewer shows it clean.
TEST(BlockViewerHungWrite, SaveLeavesTheEventsServedAndKeepsItsBlockUntilWritten)
{
    EditedOnHungMedium e;
    e.Open();
    if (::testing::Test::HasFatalFailure())
        return;
    HungMedium& hung = e.hung;
    const QPointer<BlockViewer>& viewer = e.viewer;
    HexEditCanvas* canvas = e.canvas;
    const std::string& edited = e.edited;
    const std::vector<Seams::DialogRequest>& dialogs = e.dialogs;
    const std::shared_ptr<LocalFile>& disk = e.disk;

    // Checked from the event loop once the write hangs: with a save that waits on the main thread
    // these run only after the medium has answered.
    bool checked = false;
    size_t endedWhenServed = 0;
    int beepsOnSecondSave = 0;
    std::string bytesAfterTyping;
    bool saveEnabled = true, revertEnabled = true, blockFieldEnabled = true;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (checked || hung.Started() == 0)
            return;
        checked = true;
        endedWhenServed = hung.Ended();
        saveEnabled = viewer->saveBut->isEnabled();
        revertEnabled = viewer->revertBut->isEnabled();
        blockFieldEnabled = viewer->blkEdit->isEnabled();
        const int beeps = Seams::BeepCount();
        viewer->saveBut_Action();
        beepsOnSecondSave = Seams::BeepCount() - beeps;
        canvas->SetSelection(6, 0);
        QTest::keyClicks(canvas, "42");
        bytesAfterTyping = viewer->EditedCopy()->ToString();
        hung.device.MakeFast();
    });
    poll.start(10);
    viewer->saveBut->click();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return checked; }, std::chrono::seconds(90)));
    poll.stop();
    EXPECT_EQ(endedWhenServed, 0u) << "the events waited for the medium";
    EXPECT_FALSE(saveEnabled);
    EXPECT_FALSE(revertEnabled);
    EXPECT_FALSE(blockFieldEnabled);
    EXPECT_EQ(beepsOnSecondSave, 1) << "a second save during the first";
    EXPECT_EQ(bytesAfterTyping, edited) << "typing changed the bytes being saved";
    ASSERT_TRUE(viewer);
    EXPECT_TRUE(dialogs.empty()) << (dialogs.empty() ? "" : dialogs[0].message + ": " + dialogs[0].explanation);
    EXPECT_EQ(TestSupport::ReadFile(hung.dir / "medium.img").substr(512, 512), edited);
    EXPECT_FALSE(viewer->IsDirty());
    EXPECT_EQ(viewer->EditedCopy()->ToString(), edited);
    EXPECT_FALSE(viewer->saveBut->isEnabled());
    EXPECT_TRUE(viewer->blkEdit->isEnabled());
    EXPECT_TRUE(viewer->hexView->isEnabled());
    viewer->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    disk->Close();
    Thread::RunUntilIdle(5000);
}

// Closing the viewer while its Save's write hangs: the window closes before the medium answers,
// the one write already with the system lands once it does, and none follows it.
TEST(BlockViewerHungWrite, ClosingTheViewerWhileItsSaveHangsClosesItAndWritesNothingMore)
{
    EditedOnHungMedium e;
    e.Open();
    if (::testing::Test::HasFatalFailure())
        return;
    BadSectorDevice& device = e.hung.device;
    size_t issued = 0;
    std::optional<bool> closedBeforeTheMedium;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (closedBeforeTheMedium || device.SlowWritesStarted() == 0)
            return;
        issued = device.WritesAsked();
        e.viewer->close();
        closedBeforeTheMedium = (!e.viewer || !e.viewer->isVisible()) && device.SlowWritesEnded() == 0;
        device.MakeFast();
    });
    poll.start(10);
    e.viewer->saveBut->click();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return closedBeforeTheMedium.has_value(); }, std::chrono::seconds(90)));
    poll.stop();
    EXPECT_TRUE(*closedBeforeTheMedium) << "closing waited for the write";
    EXPECT_EQ(issued, 1u);
    ASSERT_TRUE(device.ReleaseAndSettle(std::chrono::seconds(30))) << "the program went on asking the medium";
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return device.WritesLanded() >= issued; }, std::chrono::seconds(30)));
    EXPECT_EQ(device.WritesAsked(), issued) << "a write reached the medium after the viewer closed";
    EXPECT_EQ(TestSupport::ReadFile(e.hung.dir / "medium.img").substr(512, 512), e.edited);
    EXPECT_TRUE(e.dialogs.empty()) << e.dialogs[0].message;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    device.AskedByTheTest([&] { e.disk->Close(); });
    Thread::RunUntilIdle(5000);
}

namespace {

// The shipped templates, and disk images made by the real tools: a GPT with one partition at block
// 2048, or an MBR whose extended partition at block 4096 holds a logical one.
class BlockViewerHungMap : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
        REQUIRE_TOOLS("sgdisk", "sfdisk");
        ASSERT_SHIPPED_LOADS();
        Seams::SetBeepSilent(true);
        TestSupport::AnswerDialogsFrom(dialogs, answers);
    }
    void TearDown() override { Templates::Unload(); }

    static std::filesystem::path GptImage(const TestSupport::TempDir& dir)
    {
        const std::filesystem::path image = DiskImages::MakeBlankImage(dir, "gpt.img", 8 << 20);
        EXPECT_EQ(DiskImages::RunTool({"sgdisk", "-n", "1:2048:+1M", "-t", "1:0700", image.string()}), 0);
        return image;
    }
    static std::filesystem::path MbrImage(const TestSupport::TempDir& dir)
    {
        const std::filesystem::path image = DiskImages::MakeBlankImage(dir, "mbr.img", 8 << 20);
        TestSupport::WriteFile(dir / "layout", "label: dos\n2048,2048,83\n4096,8192,5\n6144,2048,83\n");
        EXPECT_EQ(DiskImages::RunToolWithInput({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", image.string()},
                                               dir / "layout"),
                  0);
        return image;
    }

    std::vector<Seams::DialogRequest> dialogs;
    std::deque<Seams::DialogAnswer::Button> answers;
};

} // namespace

// The Template tab reads the disk behind the block it shows (the map a GPT disk's first block
// leads to, the volumes in its partitions, an extended partition's boot records): with those reads
// hung, block 0 is on screen, the tab says it is reading, every window answers, and the tab fills
// in once the medium answers. A GPT as an image file hung from its second block on, and as a loop
// device whose first 64 KiB (read whole with the first block) answer, hung from the first
// partition on; an MBR hung from its extended partition's first boot record on.
TEST_F(BlockViewerHungMap, TheTemplateTabReadsWhileTheWindowsAnswerAndFillsInOnceTheMediumAnswers)
{
    const struct {
        const char* name;
        std::filesystem::path (*image)(const TestSupport::TempDir& dir);
        BadSectorDevice::Attach attach;
        int64_t hungFrom;
    } cases[] = {
        {"GPT, image file", GptImage, BadSectorDevice::Attach::FileOnly, 1},
        {"GPT, loop device", GptImage, BadSectorDevice::Attach::LoopDevice, 2048},
        {"MBR with a logical partition, image file", MbrImage, BadSectorDevice::Attach::FileOnly, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir;
        const std::filesystem::path image = c.image(dir);
        BadSectorDevice device(dir, image, {QString("--slow=%1:100000:60000").arg(c.hungFrom)}, c.attach);
        ASSERT_TRUE(device.Started()) << "the FUSE file system did not start";
        std::shared_ptr<DiskAccessor> disk;
        if (c.attach == BadSectorDevice::Attach::LoopDevice)
            disk = std::make_shared<LocalDevice>(device.loop.substr(5));
        else
            disk = std::make_shared<LocalFile>(device.File(), false, 512);
        ASSERT_TRUE(device.AskedByTheTest([&] { return disk->Open(); })) << disk->LastErrorMsg();
        QPointer<BlockViewer> viewer;
        int64_t shownMeanwhile = -1;
        QString tabSaidMeanwhile;
        const SeenWhileHung seen = ClickWhileHung(
            device,
            [&] {
                auto container = std::make_shared<Container>(disk, 512);
                viewer = BlockViewer::ShowBlocks(container, ViewContext::NewPartition(container), true);
            },
            [&] {
                for (QWidget* window : QApplication::topLevelWidgets())
                    if (auto* opening = qobject_cast<BlockViewer*>(window)) {
                        shownMeanwhile = opening->CurrentBlockNumber();
                        tabSaidMeanwhile = opening->tmplView->infoTxt->text();
                    }
            });
        EXPECT_TRUE(seen.beforeTheAnswer) << "the click waited for the medium";
        EXPECT_TRUE(seen.menuOpened);
        EXPECT_EQ(shownMeanwhile, 0) << "block 0 was not on screen while the templates read";
        EXPECT_EQ(tabSaidMeanwhile.toStdString(), "reading\u2026");
        ASSERT_TRUE(viewer);
        TemplateView* tab = viewer->tmplView;
        EXPECT_TRUE(tab->HasMatchingTemplate());
        EXPECT_TRUE(tab->CurrentTemplate());
        EXPECT_GT(tab->lb->ListCount(), 0);
        EXPECT_TRUE(tab->lb->isEnabled() && tab->templatePopup->isEnabled());
        EXPECT_NE(tab->infoTxt->text().toStdString(), "reading\u2026");
        EXPECT_EQ(viewer->TabPanel1->currentIndex(), 1) << "the tab did not follow the match";
        EXPECT_TRUE(dialogs.empty()) << dialogs[0].message;
        CloseAllViewers();
        disk->Close();
        Thread::RunUntilIdle(5000);
    }
}

// A view of a GPT disk whose every request the medium tells: showing blocks, moving on, following
// a change of the disk (as at the end of every writing command, at its Abort too), choosing
// another template and opening the rows read the disk on workers alone. The FUSE file system fails
// the test for every request the main thread makes.
TEST_F(BlockViewerHungMap, TheTemplateTabNeverAsksTheMediumOnTheMainThread)
{
    TestSupport::TempDir dir;
    const std::filesystem::path image = GptImage(dir);
    BadSectorDevice device(dir, image, {}, BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(device.Started()) << "the FUSE file system did not start";
    auto disk = std::make_shared<LocalFile>(device.File(), false, 512);
    ASSERT_TRUE(device.AskedByTheTest([&] { return disk->Open(); })) << disk->LastErrorMsg();
    auto container = std::make_shared<Container>(disk, 512);
    const QPointer<BlockViewer> viewer = BlockViewer::ShowBlocks(container, ViewContext::NewPartition(container), true);
    ASSERT_TRUE(viewer);
    TemplateView* tab = viewer->tmplView;
    EXPECT_TRUE(tab->HasMatchingTemplate());
    for (const int64_t block : {1, 2, 2048, 0})
        viewer->SetBlock(block, -1);
    // The change is told from a command's thread, whose reads go to workers.
    Thread writer([&] {
        BlockingCall::Scope offMainThread([] { return false; });
        DataCache::NotifyChunkChange(*disk, std::nullopt);
    });
    writer.Run();
    ASSERT_TRUE(Thread::RunUntilIdle(30000));
    // The containers are found again once the event loop runs.
    QCoreApplication::processEvents();
    ASSERT_TRUE(Thread::RunUntilIdle(30000));
    ASSERT_TRUE(viewer);
    ASSERT_GT(tab->templatePopup->count(), 1);
    tab->templatePopup->setCurrentIndex(tab->templatePopup->currentIndex() == 0 ? 1 : 0);
    tab->templatePopup->setCurrentIndex(tab->templatePopup->findText(QString::fromUtf8("\u2022"), Qt::MatchStartsWith));
    for (int row = 0; row < tab->lb->ListCount() && row < 200; ++row)
        if (tab->lb->RowIsFolder(row) && !tab->lb->Expanded(row))
            tab->lb->SetExpanded(row, true);
    EXPECT_GT(tab->lb->ListCount(), 0);
    EXPECT_TRUE(dialogs.empty()) << dialogs[0].message;
    CloseAllViewers();
    disk->Close();
    Thread::RunUntilIdle(5000);
}
