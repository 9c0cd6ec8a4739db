// Two running copies on 127.0.0.1: a serving process (remote_peer_child) with a disk-image file
// made by mkfs.fat, and this process as its peer, through the real windows.
#include "../../operations/BadSectorDevice.h"
#include "DialogAnswers.h"
#include "RemoteTestSupport.h"
#include "UserInput.h"
#include "app/UITools.h"
#include "WindowTestSupport.h"
#include "TestSupport.h"
#include "blockviewer/BlockViewer.h"
#include "core/ProgressReports.h"
#include "browsers/ContainerOperations.h"
#include "browsers/ContainersWin.h"
#include "browsers/DisksWin.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "hexedit/HexBlockViewer.h"
#include "hexedit/HexEditCanvas.h"
#include "localdisk/LocalFile.h"
#include "localdisk/window/EnablingWriteWin.h"
#include "model/GlobalsDisks.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "operations/BlockIteratorTask.h"
#include "operations/scan/BlockScanReporter.h"
#include "operations/scan/FileLogger.h"
#include "partitions/DiskPartitions.h"
#include "partitions/window/PartitionListWin.h"
#include "remote/window/RemoteConnectWin.h"
#include "templates/scripts/ViewContext.h"
#include "widgets/ProgressContainer.h"
#include "widgets/ProgressWin.h"
#include "widgets/HierListBox.h"
#include "widgets/SelectAllListBox.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <deque>

using namespace RemoteTest;

namespace {

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_TOOLS("mkfs.fat");
        TestSupport::AnswerDialogsFrom(shown, answers);
        image = dir / "served.img";
        ASSERT_EQ(TestSupport::Run({"mkfs.fat", "-C", image.string(), "1024"}), 0);
        original = TestSupport::ReadFile(image);
    }
    void TearDown() override
    {
        CloseAllWindows();
        StopChild();
    }
    void StopChild()
    {
        if (child.state() != QProcess::NotRunning) {
            child.write("quit\n");
            if (!child.waitForFinished(5000)) {
                child.kill();
                child.waitForFinished(5000);
            }
            output += child.readAllStandardOutput().toStdString();
        }
        // The serving copy's own work is checked as this copy's is.
        const size_t waited = output.find("main thread waited: ");
        EXPECT_EQ(waited, std::string::npos)
            << "the serving copy " << output.substr(std::min(waited, output.size()));
    }
    // Starts the serving copy and connects this copy's window to it.
    void StartAndConnect(const QStringList& extra = {})
    {
        port = FreePort();
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(REMOTE_PEER_CHILD, QStringList{QString::fromStdString(image.string()),
                                                   QString::fromStdString(desktop.Path().string()),
                                                   QString::number(port)} + extra);
        ASSERT_TRUE(WaitForLine("ready")) << output;
        window = RemoteConnectWin::Instance();
        window->show();
        window->addrEdit->setText("127.0.0.1");
        window->portEdit->setText(QString::number(port));
        window->startBut->click();
        ASSERT_TRUE(PumpUntil([this] { return window->Connection()->IsConnected(); }));
    }
    bool WaitForLine(const std::string& line, int milliseconds = 10000)
    {
        return PumpUntil(
            [&] {
                output += child.readAllStandardOutput().toStdString();
                return output.find(line + "\n") != std::string::npos;
            },
            milliseconds);
    }
    std::shared_ptr<DiskAccessor> PeersDisk()
    {
        window->_RemoteShowDisks_Action();
        PumpUntil([this] { return window->RemoteDisksWindow() != nullptr; });
        DisksWin* disks = window->RemoteDisksWindow();
        if (!disks)
            return nullptr;
        EXPECT_EQ(disks->windowTitle(), "Disks - Remote (127.0.0.1)");
        // The rows are filled on threads of their own: each says it is being read until then.
        PumpUntil([disks] {
            const SelectAllListBox* list = disks->driveList;
            return list->ListCount() > 0 && list->Cell(0, 3).find("reading\u2026") == std::string::npos;
        });
        // The serving copy lists its image alone, none of this machine's devices.
        EXPECT_EQ(disks->driveList->ListCount(), 1);
        for (int row = 0; row < disks->driveList->ListCount(); ++row)
            if (disks->driveList->Cell(row, 0).rfind("served.img", 0) == 0)
                return std::any_cast<std::shared_ptr<DiskAccessor>>(disks->driveList->CellTag(row, 0));
        return nullptr;
    }

    // The windows' hooks as the program installs them, taken out again when the test ends.
    struct WindowHooks {
        WindowHooks()
        {
            RemoteConnectWin::ConnectApplication();
            ContainerOperations::ConnectApplication();
            Globals::SetEnableWritingRunner(&EnablingWriteWin::EnableWriting);
        }
        ~WindowHooks()
        {
            // Without the disk commands, a window test that closes the last window later does not
            // start the quit's save of the settings, whose end would land in the test after it.
            App::SetDiskCommands({});
            RemoteConnection::SetUserWait({});
            RemoteConnection::SetShownHere({});
            Globals::SetEnableWritingRunner({});
        }
    };

    // The partitions view opens the partition list, as in the program, until the test ends.
    struct PartitionListOpener {
        PartitionListOpener()
        {
            ContainerOperations::SetViewOpener(ContainerOperations::ViewModePartitions,
                                               [](std::shared_ptr<Container> container) { PartitionListWin::Open(container); });
        }
        ~PartitionListOpener() { ContainerOperations::SetViewOpener(ContainerOperations::ViewModePartitions, nullptr); }
    };

    // A window beside the test's, clicked as the user clicks: while it runs, a click is queued as
    // the window system queues the user's whenever none waits, and the longest time from a queued
    // click to its handling is kept (a click still waiting counts with the time it has waited).
    // A click is answered within a few milliseconds; the toolkit held them for seconds.
    struct ClickProbe {
        static constexpr qint64 kAnsweredMs = 2500;
        QPushButton other{"Other"};
        QElapsedTimer clock;
        QTimer clicker;
        qint64 queuedAt = -1, longest = 0;
        int answered = 0;
        // Runs at every turn of the clicker, before its click.
        std::function<void()> eachTurn;
        // Runs as each click is handled.
        std::function<void()> onAnswer;

        bool Start()
        {
            other.resize(120, 40);
            other.show();
            if (!QTest::qWaitForWindowExposed(&other))
                return false;
            clock.start();
            QObject::connect(&other, &QPushButton::clicked, [this] {
                longest = std::max(longest, clock.elapsed() - queuedAt);
                queuedAt = -1;
                ++answered;
                if (onAnswer)
                    onAnswer();
            });
            QObject::connect(&clicker, &QTimer::timeout, [this] {
                if (eachTurn)
                    eachTurn();
                if (queuedAt >= 0) {
                    longest = std::max(longest, clock.elapsed() - queuedAt);
                    return;
                }
                queuedAt = clock.elapsed();
                TestSupport::QueueUserClick(&other);
            });
            clicker.start(50);
            return true;
        }
        void ServeFor(qint64 milliseconds)
        {
            const qint64 end = clock.elapsed() + milliseconds;
            TestSupport::ServeUntil([&] { return clock.elapsed() >= end; }, std::chrono::milliseconds(milliseconds + 30000));
        }
    };

    // The serving copy's second disk: a copy of its image on the suite's FUSE file system, whose
    // sectors named by slow ("--slow=<first>:<count>:<ms>") hang far longer than any test waits. The
    // serving copy lets go of the file before its file system goes.
    struct HungFolder {
        TestSupport::TempDir folder;
    };
    struct HungCopy : HungFolder, BadSectorDevice {
        HungCopy(EndToEnd& test, const QString& slow)
            : BadSectorDevice(folder, Written(folder, test.original), {slow}, BadSectorDevice::Attach::FileOnly), test(test)
        {
        }
        ~HungCopy() { test.StopChild(); }
        static std::filesystem::path Written(const TestSupport::TempDir& folder, const std::string& bytes)
        {
            TestSupport::WriteFile(folder / "hung.img", bytes);
            return folder / "hung.img";
        }
        EndToEnd& test;
    };
    // Starts the serving copy with the hung copy beside its image and connects to it.
    void StartAndConnect(const HungCopy& hung, const QStringList& extra = {})
    {
        ASSERT_TRUE(hung.Started()) << "the FUSE file system did not start";
        StartAndConnect(extra + QStringList{QString::fromStdString(hung.File().string())});
    }
    // The visible window of that kind; none.
    template <class Window>
    static Window* Shown()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<Window*>(w); window && window->isVisible())
                return window;
        return nullptr;
    }
    // Clicks and double-clicks the row of the list, as the user opens a disk's view.
    static void DoubleClickRow(SelectAllListBox* list, int row)
    {
        const QPoint at = list->visualItemRect(list->RowItem(row)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    }
    // Opens the peer's disks window and waits until the hung copy is listed there with its size:
    // its row, or -1 when that did not come within the bound.
    int ListedHungRow(std::chrono::seconds bound)
    {
        window->_RemoteShowDisks_Action();
        if (!TestSupport::ServeUntil([&] { return window->RemoteDisksWindow() != nullptr; }, bound))
            return -1;
        const QPointer<DisksWin> disks = window->RemoteDisksWindow();
        int row = -1;
        const auto listed = [&] {
            if (!disks)
                return false;
            const SelectAllListBox* list = disks->driveList;
            for (row = 0; row < list->ListCount() && list->Cell(row, 0).rfind("dravik-test-disk", 0) != 0; ++row) {
            }
            return row < list->ListCount() && !list->Cell(row, 2).empty();
        };
        return TestSupport::ServeUntil(listed, bound) ? row : -1;
    }
    // Starts the serving copy with the hung copy beside its image, connects, and lists its disks:
    // the hung copy's row (ListedHungRow), or -1.
    int ConnectAndListHung(const HungCopy& hung, std::chrono::seconds bound, const QStringList& extra = {})
    {
        StartAndConnect(hung, extra);
        return HasFatalFailure() ? -1 : ListedHungRow(bound);
    }

    TestSupport::TempDir dir, desktop;
    std::filesystem::path image;
    std::string original;
    std::vector<Seams::DialogRequest> shown;
    std::deque<Seams::DialogAnswer::Button> answers;
    QProcess child;
    std::string output;
    int32_t port = 0;
    QPointer<RemoteConnectWin> window;
};

} // namespace

TEST_F(EndToEnd, ReadWriteJournaledAndRollBackOnThePeer)
{
    StartAndConnect();
    std::shared_ptr<DiskAccessor> disk = PeersDisk();
    ASSERT_TRUE(disk) << output;
    EXPECT_TRUE(WaitForLine("asked: The remote user (127.0.0.1) wants to see your list of disks."));
    auto blocks = std::make_shared<Container>(disk, 512);
    std::shared_ptr<DataCache> boot = blocks->ReadBlocks(0, 1);
    ASSERT_TRUE(boot) << disk->LastErrorMsg();
    EXPECT_EQ(boot->ToString(), original.substr(0, 512));

    const bool enabled = disk->EnableWriting();
    WaitForLine("", 100);
    ASSERT_TRUE(enabled) << disk->LastErrorMsg() << output;
    const std::string edited(512, '\r');
    ASSERT_TRUE(blocks->WriteBlocks(0, MemoryBlock::FromString(edited))) << disk->LastErrorMsg();
    ASSERT_TRUE(WaitForLine("changed " + disk->LocalName() + " 0 512")) << output;
    EXPECT_EQ(TestSupport::ReadFile(image).substr(0, 512), edited);
    EXPECT_EQ(TestSupport::ReadFile(image).substr(512), original.substr(512));

    child.write("rollback\n");
    ASSERT_TRUE(WaitForLine("rolled back 1")) << output;
    EXPECT_TRUE(TestSupport::ReadFile(image) == original) << "the image is back byte for byte";
    EXPECT_TRUE(shown.empty()) << shown.front().message;
}

TEST_F(EndToEnd, ServingProcessKilledMidRead)
{
    StartAndConnect({"slow-reads"});
    std::shared_ptr<DiskAccessor> disk = PeersDisk();
    ASSERT_TRUE(disk) << output;
    // The serving copy's user takes his time over the read; the process dies meanwhile.
    QTimer::singleShot(500, [this] { child.kill(); });
    MemoryBlock block{512};
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(disk->ReadData(0, 512, &block, 0));
    EXPECT_LT(timer.elapsed(), 10000) << "no hang";
    EXPECT_EQ(disk->LastErrorMsg(), "no connection exists");
    ASSERT_TRUE(PumpUntil([this] { return !shown.empty(); }));
    EXPECT_EQ(shown[0].message, "Connection failed:");
    EXPECT_EQ(shown[0].explanation, "Lost connection");
    EXPECT_FALSE(window->RemoteDisksWindow()) << "the peer's disks window closed";
}

// Viewing a peer's disk whose serving copy's user takes his time over the first read: the view
// opens at once, saying it is reading, and no window waits over every other meanwhile; the block
// shows once the user has allowed the read.
TEST_F(EndToEnd, ViewingAPeersDiskWhileItsUserTakesHisTimeOpensTheViewReading)
{
    const WindowHooks hooks;
    StartAndConnect({"slow-reads"});
    std::shared_ptr<DiskAccessor> disk = PeersDisk();
    ASSERT_TRUE(disk) << output;
    DisksWin* disks = window->RemoteDisksWindow();
    for (int row = 0; row < disks->driveList->ListCount(); ++row)
        disks->driveList->SetSelected(row, disks->driveList->Cell(row, 0).rfind("served.img", 0) == 0);
    std::vector<std::string> waits;
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        ProgressWin* wait = ShownWait();
        if (!wait || !waits.empty())
            return;
        waits.push_back(wait->windowTitle().toStdString());
        QTest::mouseClick(wait->Content()->CancelButton(), Qt::LeftButton);
    });
    clicker.start(20);
    const auto viewTitle = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle().startsWith("Remote (127.0.0.1) served.img"))
                return w->windowTitle().toStdString();
        return std::string();
    };
    std::string firstTitle;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (firstTitle.empty())
            firstTitle = viewTitle();
    });
    watch.start(10);
    QTest::mouseClick(disks->viewBut, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return !firstTitle.empty(); }, 15000)) << "no view opened";
    EXPECT_NE(firstTitle.find("reading\u2026"), std::string::npos) << firstTitle;
    EXPECT_TRUE(PumpUntil([&] { return viewTitle().find("reading") == std::string::npos; }, 15000))
        << "the block did not show once the read was allowed: " << viewTitle();
    EXPECT_TRUE(waits.empty()) << waits.front();
    EXPECT_TRUE(shown.empty()) << shown.front().message;
}

// A served image whose length is no whole number of blocks: this copy sees the bytes of its last,
// partial block as the serving copy's own view does, and a write that runs past its end is refused
// without a byte of the image changing.
class PartialLastBlock : public EndToEnd, public ::testing::WithParamInterface<int64_t> {};

TEST_P(PartialLastBlock, IsReadToItsEndAndNotWrittenPastIt)
{
    const int64_t length = GetParam();
    std::string content(size_t(length), '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + i / 509);
    TestSupport::WriteFile(image, content);
    StartAndConnect();
    std::shared_ptr<DiskAccessor> disk = PeersDisk();
    ASSERT_TRUE(disk) << output;
    EXPECT_EQ(disk->ByteSize(), length);

    auto local = std::make_shared<LocalFile>(image, false, 512);
    ASSERT_TRUE(TestSupport::Own([&] { return local->Open(); }));
    auto hostsView = std::make_shared<Container>(local, 512);
    auto blocks = std::make_shared<Container>(disk, 512);
    const int64_t last = length / 512;
    for (int32_t count : {int32_t(1), int32_t(std::min<int64_t>(last + 1, 2048))}) {
        std::shared_ptr<DataCache> seen = blocks->ReadBlocks(last + 1 - count, count);
        ASSERT_TRUE(seen) << count << ": " << disk->LastErrorMsg();
        std::shared_ptr<DataCache> hosts = TestSupport::Own([&] { return hostsView->ReadBlocks(last + 1 - count, count); });
        ASSERT_TRUE(hosts);
        EXPECT_EQ(seen->ToString(), content.substr(size_t((last + 1 - count) * 512))) << count;
        EXPECT_TRUE(seen->ToString() == hosts->ToString()) << count;
    }

    const bool enabled = disk->EnableWriting();
    WaitForLine("", 100);
    ASSERT_TRUE(enabled) << disk->LastErrorMsg() << output;
    EXPECT_FALSE(blocks->WriteBlocks(last, MemoryBlock::FromString(std::string(512, 'w'))));
    const MemoryBlock pastEnd = MemoryBlock::FromString("12345");
    EXPECT_FALSE(disk->WriteData(length - 4, &pastEnd, 0, 5, true));
    EXPECT_TRUE(TestSupport::ReadFile(image) == content) << "nothing written, the length kept";
    const MemoryBlock tail = MemoryBlock::FromString("1234");
    EXPECT_TRUE(disk->WriteData(length - 4, &tail, 0, 4, true)) << disk->LastErrorMsg();
    EXPECT_TRUE(TestSupport::ReadFile(image) == content.substr(0, size_t(length - 4)) + "1234");
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, PartialLastBlock, ::testing::Values(int64_t(1000), int64_t(8 << 20) + 300),
                         [](const ::testing::TestParamInfo<int64_t>& info) { return std::to_string(info.param) + "Bytes"; });

// The serving copy shares a disk-image file whose first 64 sectors hang far longer than the test
// waits (the FUSE file system of the tests), beside its healthy image. It answers each disk's
// requests on their own, and the list beside them. This copy's windows answer and say what they
// know: every row with its size, the healthy row with its details while the hung row says it is
// being read, the hung disk's view open at once saying so, the healthy disk's view showing its
// first block while the other disk hangs, and a refresh that lists both disks while the hung read
// still waits. No window waits modally.
TEST_F(EndToEnd, AServedDiskThatHangsLeavesThisCopysWindowsAnswering)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    constexpr int kHangMs = 120000;
    constexpr auto kBound = std::chrono::seconds(25);
    const WindowHooks hooks;
    HungCopy hung(*this, QString("--slow=0:64:%1").arg(kHangMs));
    std::vector<std::string> modal;
    QTimer watch;
    CancelModalWaits(watch, modal);
    const auto serveUntil = [&](const std::function<bool()>& done) { return TestSupport::ServeUntil(done, kBound); };

    StartAndConnect(hung);
    window->_RemoteShowDisks_Action();
    ASSERT_TRUE(serveUntil([&] { return window->RemoteDisksWindow() != nullptr; })) << output;
    const QPointer<DisksWin> disks = window->RemoteDisksWindow();
    SelectAllListBox* list = disks->driveList;
    const auto rowOf = [&](const std::string& name) {
        for (int row = 0; row < list->ListCount(); ++row)
            if (list->Cell(row, 0).rfind(name, 0) == 0)
                return row;
        return -1;
    };
    int hungRow = -1, healthyRow = -1;
    ASSERT_TRUE(serveUntil([&] {
        hungRow = rowOf("dravik-test-disk");
        healthyRow = rowOf("served.img");
        return hungRow >= 0 && healthyRow >= 0 && !list->Cell(hungRow, 2).empty() &&
               !list->Cell(healthyRow, 2).empty() && hung.SlowReadsStarted() > 0;
    })) << "the disks were not listed with their sizes";
    EXPECT_EQ(list->ListCount(), 2);
    // The serving copy answers each disk by its tags, so this copy asks about its disks side by
    // side: the healthy disk's details come while the hung one's are still being read.
    const auto reading = [&](int row) {
        return list->Cell(row, 3) == "reading\u2026" || list->Cell(row, 3) == "not answering (reading\u2026)";
    };
    EXPECT_TRUE(serveUntil([&] { return !reading(healthyRow); }))
        << "the healthy disk's details waited behind the hung one's: " << list->Cell(healthyRow, 3);
    EXPECT_TRUE(reading(hungRow)) << list->Cell(hungRow, 3);
    EXPECT_EQ(hung.SlowReadsEnded(), 0u);

    // Double-clicks the row and closes the first view that shows as wanted; false when none did, or
    // it did not close.
    const auto viewRow = [&](int row, const std::function<bool(BlockViewer*)>& wanted) {
        bool shown = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* viewer = qobject_cast<BlockViewer*>(w);
                if (shown || !viewer || !viewer->isVisible() || !wanted(viewer))
                    continue;
                shown = true;
                viewer->close();
            }
        });
        poll.start(10);
        const QPoint at = list->visualItemRect(list->RowItem(row)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        if (!serveUntil([&] { return shown; }))
            return false;
        return serveUntil([] {
            const QWidgetList windows = QApplication::topLevelWidgets();
            return std::none_of(windows.begin(), windows.end(),
                                [](QWidget* w) { return qobject_cast<BlockViewer*>(w) && w->isVisible(); });
        });
    };
    // A double-click opens the hung disk's view at once, reading; it closes while it reads.
    std::optional<std::pair<std::string, bool>> seen; // its title, and whether the hung read had ended
    ASSERT_TRUE(viewRow(hungRow, [&](BlockViewer* viewer) {
        seen.emplace(viewer->windowTitle().toStdString(), hung.SlowReadsEnded() > 0);
        return true;
    })) << "no view of the hung disk showed and closed";
    EXPECT_FALSE(seen->second) << "the view showed only once the hung read had returned";
    EXPECT_NE(seen->first.find("reading\u2026"), std::string::npos) << seen->first;

    // The healthy disk's view shows its first block while the hung disk's details are still being
    // asked for: the serving copy has not given that request up (it would, once this copy stops
    // waiting for it and says that the disk is not answering).
    std::optional<std::string> hungRowWhenShown;
    ASSERT_TRUE(viewRow(healthyRow, [&](BlockViewer* viewer) {
        if (!viewer->windowTitle().contains("served.img") || viewer->windowTitle().contains("reading\u2026"))
            return false;
        hungRowWhenShown = list->Cell(hungRow, 3);
        return true;
    })) << "the healthy disk's view showed no block, or did not close";
    EXPECT_TRUE(*hungRowWhenShown == "reading\u2026" || *hungRowWhenShown == "not answering (reading\u2026)")
        << "the healthy disk's block showed only once the other disk's request was given up: " << *hungRowWhenShown;

    // Refresh: a click on another window, queued behind the user's click on Refresh, is answered,
    // and the list comes while the hung read still waits.
    QPushButton other{"Other"};
    other.resize(120, 40);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    std::optional<bool> answeredWhileListing;
    QObject::connect(&other, &QPushButton::clicked,
                     [&] { answeredWhileListing = disks && disks->Listing(); });
    ASSERT_TRUE(disks->refreshBut->isEnabled());
    TestSupport::QueueUserClick(disks->refreshBut);
    TestSupport::QueueUserClick(&other);
    ASSERT_TRUE(serveUntil([&] { return answeredWhileListing.has_value(); })) << "the click was not answered";
    EXPECT_TRUE(*answeredWhileListing) << "the click waited for the refresh's list";
    // The refresh has asked for the list by now (its click came first); it comes, the hung disk's
    // details still waiting.
    ASSERT_TRUE(serveUntil([&] {
        return disks && window->Connection()->ListAnswered() && rowOf("dravik-test-disk") >= 0 && rowOf("served.img") >= 0;
    })) << "the refresh did not list both disks: " << list->ListCount() << " rows, hint: "
        << (disks ? disks->infoTxt->text().toStdString() : "");
    EXPECT_EQ(list->ListCount(), 2);
    EXPECT_TRUE(disks->infoTxt->isHidden()) << disks->infoTxt->text().toStdString();
    EXPECT_TRUE(modal.empty()) << modal.front();
    EXPECT_EQ(hung.SlowReadsEnded(), 0u);
}

// The serving copy's user takes longer to allow the first read of its disk than a read waits for
// its answer. The containers window and the partition list of that disk, opened meanwhile, show at
// once and say that they wait for the other computer, whose user may be asked; no window waits over
// every other, and a click elsewhere is answered. Once the user has allowed the read, both show
// what the disk holds: the late consent is honoured (the answers that come after the reads gave up
// have both read again), and no note says the disk cannot be read.
TEST_F(EndToEnd, ViewsOfAPeersDiskOpenAtOnceWhileItsUserIsAskedAndTakeALateConsent)
{
    const WindowHooks hooks;
    const PartitionListOpener opener;
    REQUIRE_TOOLS("sgdisk");
    // A disk with a GPT map of one partition from block 2048 on.
    TestSupport::WriteFile(image, std::string(4 << 20, '\0'));
    ASSERT_EQ(TestSupport::Run({"sgdisk", "-n", "1:2048:0", image.string()}), 0);
    // Past the 30 seconds a read waits for its answer.
    StartAndConnect({"read-consent-after=33"});
    std::shared_ptr<DiskAccessor> disk = PeersDisk();
    ASSERT_TRUE(disk) << output;
    const QPointer<DisksWin> disks = window->RemoteDisksWindow();
    disks->driveList->SetSelected(0, true);
    std::vector<std::string> modal;
    QTimer watch;
    CancelModalWaits(watch, modal);
    QPushButton other{"Other"};
    other.resize(120, 40);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    const auto allowed = [this] {
        output += child.readAllStandardOutput().toStdString();
        return output.find("answered: The remote user (127.0.0.1) wants to read from") != std::string::npos;
    };
    struct Seen {
        std::string note;
        bool afterConsent = false;
    };
    std::optional<Seen> containersSeen, partitionsSeen;
    std::optional<bool> clickAnsweredAfterConsent;
    QObject::connect(&other, &QPushButton::clicked, [&] {
        if (!clickAnsweredAfterConsent)
            clickAnsweredAfterConsent = allowed();
    });
    QPointer<ContainersWin> containers;
    QPointer<PartitionListWin> partitions;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible())
                continue;
            // A window shows before it says what it waits for: it is seen once it says so, or
            // once the read was allowed, whichever comes first.
            auto* c = qobject_cast<ContainersWin*>(w);
            if (c && !containersSeen && (!c->problemTxt->isHidden() || allowed())) {
                containers = c;
                containersSeen = Seen{c->problemTxt->isHidden() ? "" : c->problemTxt->text().toStdString(), allowed()};
                // The partition list of the same disk, while the containers window still waits.
                QTimer::singleShot(0, [&] {
                    ContainerOperations::doView(ContainerOperations::ProviderOfWindow(disks),
                                                ContainerOperations::ViewModePartitions);
                });
            }
            auto* p = qobject_cast<PartitionListWin*>(w);
            if (p && !partitionsSeen && (!p->problemTxt->isHidden() || allowed())) {
                partitions = p;
                partitionsSeen = Seen{p->problemTxt->isHidden() ? "" : p->problemTxt->text().toStdString(), allowed()};
                TestSupport::QueueUserClick(&other);
            }
        }
    });
    poll.start(20);
    QTimer::singleShot(0, [&] { disks->_DiskViewStructure_Action(); });
    ASSERT_TRUE(TestSupport::ServeUntil(
        [&] { return containersSeen && partitionsSeen && clickAnsweredAfterConsent && allowed(); },
        std::chrono::seconds(90)))
        << "containers window seen " << containersSeen.has_value() << ", partition list seen "
        << partitionsSeen.has_value() << ", click answered " << clickAnsweredAfterConsent.has_value() << "\n"
        << output;
    poll.stop();
    EXPECT_FALSE(containersSeen->afterConsent) << "the containers window showed only once the read was allowed";
    EXPECT_NE(containersSeen->note.find("Waiting for the other computer"), std::string::npos) << containersSeen->note;
    EXPECT_FALSE(partitionsSeen->afterConsent) << "the partition list showed only once the read was allowed";
    EXPECT_NE(partitionsSeen->note.find("may first be asking its user"), std::string::npos) << partitionsSeen->note;
    EXPECT_FALSE(*clickAnsweredAfterConsent) << "a click elsewhere waited for the consent";
    EXPECT_TRUE(modal.empty()) << modal.front();
    // Both windows show what the disk holds once the reads are answered: the answers that come
    // after their reads gave up have them read again.
    ASSERT_TRUE(TestSupport::ServeUntil(
        [&] {
            return containers && partitions && !containers->containerList->isHidden() &&
                   containers->problemTxt->isHidden() && !partitions->Map()->Busy() &&
                   !partitions->infoTxt->text().isEmpty() && partitions->problemTxt->isHidden();
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(containers->problemTxt->isHidden());
    EXPECT_TRUE(partitions->problemTxt->isHidden()) << partitions->problemTxt->text().toStdString();
    ASSERT_GT(partitions->theList->ListCount(), 0);
    EXPECT_EQ(partitions->theList->Cell(0, 1), "2048") << partitions->infoTxt->text().toStdString();
    for (const Seams::DialogRequest& request : shown)
        ADD_FAILURE() << "shown: " << request.message << " / " << request.explanation;
}

// The serving copy shares a disk whose first sectors hang far longer than the test waits, beside
// its healthy image, and is busy with the hung one as soon as it lists its disks. Every click on
// this copy, queued as the window system queues the user's, is answered at once: from before the
// list of disks arrives, while the rows wait for the hung disk's details, and around a Refresh.
TEST_F(EndToEnd, ClicksAreAnsweredAtOnceWhileAPeersListArrivesAndRefreshes)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const WindowHooks hooks;
    HungCopy hung(*this, QString("--slow=0:64:%1").arg(120000));
    StartAndConnect(hung);
    ClickProbe clicks;
    ASSERT_TRUE(clicks.Start());
    window->_RemoteShowDisks_Action();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return window->RemoteDisksWindow() != nullptr; }, std::chrono::seconds(20)));
    const QPointer<DisksWin> disks = window->RemoteDisksWindow();
    clicks.ServeFor(8000);
    ASSERT_TRUE(disks);
    EXPECT_TRUE(disks->Listing()) << "the hung disk's details came";
    EXPECT_LT(clicks.longest, ClickProbe::kAnsweredMs) << "a click waited while the list arrived";
    const int before = clicks.answered;
    clicks.longest = 0;
    TestSupport::QueueUserClick(disks->refreshBut);
    clicks.ServeFor(8000);
    EXPECT_LT(clicks.longest, ClickProbe::kAnsweredMs) << "a click waited around the refresh";
    EXPECT_GT(clicks.answered, before);
    EXPECT_EQ(hung.SlowReadsEnded(), 0u);
}

// The serving copy shares a disk whose last sector alone hangs, far longer than the test waits.
// View Structure (Ctrl+D, typed as the user types it) and the partition list of that disk open at
// once and show what the disk holds: neither needs its last sector, and no read of theirs asks
// where exactly the disk ends. Every click elsewhere is answered meanwhile.
TEST_F(EndToEnd, ViewsOfAPeersDiskWhoseLastSectorHangsOpenAtOnce)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const WindowHooks hooks;
    const PartitionListOpener opener;
    const int64_t lastSector = int64_t(original.size() / 512) - 1;
    HungCopy hung(*this, QString("--slow=%1:1:%2").arg(lastSector).arg(300000));
    StartAndConnect(hung);
    const int row = ListedHungRow(std::chrono::seconds(20));
    ASSERT_GE(row, 0) << "the hung disk was not listed with its size: " << output;
    const QPointer<DisksWin> disks = window->RemoteDisksWindow();
    SelectAllListBox* list = disks->driveList;
    list->SetSelected(row, true);

    ClickProbe clicks;
    const QElapsedTimer& clock = clicks.clock;
    std::vector<std::string> modal;
    struct Seen {
        qint64 at = -1;
        std::string note;
    };
    std::optional<Seen> containersSeen, partitionsSeen;
    QPointer<ContainersWin> containers;
    QPointer<PartitionListWin> partitions;
    qint64 asked = -1;
    clicks.eachTurn = [&] {
        if (QWidget* over = QApplication::activeModalWidget())
            modal.push_back(over->windowTitle().toStdString());
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible())
                continue;
            if (auto* c = qobject_cast<ContainersWin*>(w); c && !containersSeen) {
                containersSeen = Seen{clock.elapsed(), ""};
                containers = c;
                // The partition list of the same disk.
                asked = clock.elapsed();
                QTimer::singleShot(0, [&] {
                    ContainerOperations::doView(ContainerOperations::ProviderOfWindow(disks),
                                                ContainerOperations::ViewModePartitions);
                });
            }
            if (auto* p = qobject_cast<PartitionListWin*>(w); p && !partitionsSeen) {
                partitionsSeen = Seen{clock.elapsed(), ""};
                partitions = p;
            }
        }
    };
    ASSERT_TRUE(clicks.Start());
    disks->activateWindow();
    const qint64 typed = clock.elapsed();
    TestSupport::QueueUserKey(list, Qt::Key_D, Qt::ControlModifier);
    const bool bothSeen = TestSupport::ServeUntil(
        [&] {
            return containers && partitions && !containers->containerList->isHidden() && !partitions->Map()->Busy() &&
                   !partitions->infoTxt->text().isEmpty();
        },
        std::chrono::seconds(40));
    TestSupport::ServeUntil([] { return false; }, std::chrono::seconds(3));
    clicks.clicker.stop();
    ASSERT_TRUE(bothSeen && containersSeen && partitionsSeen)
        << "containers window seen " << containersSeen.has_value() << ", partition list seen "
                          << partitionsSeen.has_value() << ", said: "
                          << (shown.empty() ? std::string() : shown.front().message + " " + shown.front().explanation);
    EXPECT_LT(containersSeen->at - typed, ClickProbe::kAnsweredMs)
        << "View Structure opened only once the last sector was read";
    EXPECT_LT(partitionsSeen->at - asked, ClickProbe::kAnsweredMs)
        << "the partition list opened only once the last sector was read";
    EXPECT_TRUE(containers->problemTxt->isHidden()) << containers->problemTxt->text().toStdString();
    EXPECT_TRUE(partitions->problemTxt->isHidden()) << partitions->problemTxt->text().toStdString();
    EXPECT_LT(clicks.longest, ClickProbe::kAnsweredMs) << "a click waited for the hung sector";
    EXPECT_TRUE(modal.empty()) << modal.front();
    EXPECT_EQ(hung.SlowReadsEnded(), 0u);
}

// A command of the partition list writes the map of the serving copy's disk, whose user takes his
// time to allow writing. Meanwhile every click on this copy, queued as the window system queues
// the user's, is answered at once; no window waits over the others, and one says that the command
// waits for the other computer. Once writing is allowed the command ends as on a disk of this
// machine. With Cancel pressed in that window instead, the command ends at once for good: nothing
// is written, also after the other user has allowed writing, and nothing says it failed.
class MapCommandOnAPeersDisk : public EndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(MapCommandOnAPeersDisk, WaitsForItsUserBesideTheOtherWindows)
{
    const bool cancels = GetParam();
    REQUIRE_TOOLS("sgdisk");
    const WindowHooks hooks;
    TestSupport::WriteFile(image, std::string(4 << 20, '\0'));
    ASSERT_EQ(TestSupport::Run({"sgdisk", "-n", "1:2048:0", image.string()}), 0);
    const std::string before = TestSupport::ReadFile(image);
    constexpr int kConsentSeconds = 8;
    StartAndConnect({QString("write-consent-after=%1").arg(kConsentSeconds)});
    std::shared_ptr<DiskAccessor> disk = PeersDisk();
    ASSERT_TRUE(disk) << output;
    const QPointer<DisksWin> disks = window->RemoteDisksWindow();
    disks->driveList->SetSelected(0, true);
    const QPointer<PartitionListWin> partitions =
        PartitionListWin::Open(ContainerOperations::ProviderOfWindow(disks)->CurrentContainer());
    ASSERT_TRUE(TestSupport::ServeUntil(
        [&] { return partitions && !partitions->Map()->Busy() && partitions->theList->ListCount() > 0; },
        std::chrono::seconds(20)));
    const auto asked = [this] {
        output += child.readAllStandardOutput().toStdString();
        return output.find("asked: The remote user (127.0.0.1) wants to modify") != std::string::npos;
    };
    const auto allowed = [this] {
        output += child.readAllStandardOutput().toStdString();
        return output.find("answered: The remote user (127.0.0.1) wants to modify") != std::string::npos;
    };

    ClickProbe clicks;
    int answeredWhileAsked = 0;
    clicks.onAnswer = [&] {
        if (asked() && !allowed())
            ++answeredWhileAsked;
    };
    std::vector<std::string> modal;
    std::string waitSaid;
    QPointer<ProgressWin> waitWin;
    clicks.eachTurn = [&] {
        if (QWidget* over = QApplication::activeModalWidget())
            modal.push_back(over->windowTitle().toStdString());
        if (asked() && !allowed())
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->windowTitle().contains("waiting for the other computer")) {
                    waitSaid = w->windowTitle().toStdString();
                    waitWin = qobject_cast<ProgressWin*>(w);
                }
        if (cancels && waitWin && waitWin->isVisible() && !waitWin->Content()->Reports()->WasStopped())
            TestSupport::QueueUserClick(waitWin->Content()->CancelButton());
    };
    ASSERT_TRUE(clicks.Start());
    bool commandEnded = false;
    QTimer::singleShot(0, partitions, [&] {
        partitions->HandleMenuCommand("DiskFixGPTchecksums");
        commandEnded = true;
    });
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return commandEnded && allowed(); }, std::chrono::seconds(40)))
        << "command ended " << commandEnded << "\n" << output;
    // What a late answer could still do has come by now.
    TestSupport::ServeUntil([] { return false; }, std::chrono::seconds(2));
    clicks.clicker.stop();
    EXPECT_LT(clicks.longest, ClickProbe::kAnsweredMs) << "a click waited for the other computer's user";
    EXPECT_GT(answeredWhileAsked, 0);
    EXPECT_TRUE(modal.empty()) << modal.front();
    EXPECT_NE(waitSaid.find("Fixing the GPT checksums"), std::string::npos) << waitSaid;
    std::vector<std::string> messages;
    for (const Seams::DialogRequest& request : shown)
        messages.push_back(request.message);
    if (cancels) {
        EXPECT_EQ(messages, std::vector<std::string>{"Enable Writing?"});
        EXPECT_TRUE(TestSupport::ReadFile(image) == before) << "the map was written after Cancel";
        EXPECT_FALSE(disk->CanWrite());
    } else {
        EXPECT_EQ(messages, (std::vector<std::string>{"Enable Writing?", "Checksum fix was successful"}));
        EXPECT_FALSE(TestSupport::ReadFile(image) == before) << "the map was not written";
    }
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return partitions && !partitions->Map()->Busy(); },
                                        std::chrono::seconds(20)));
    EXPECT_EQ(partitions->theList->Cell(0, 1), "2048") << partitions->infoTxt->text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, MapCommandOnAPeersDisk, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Cancelled" : "Allowed"; });

// A view of the serving copy's disk reads a block that hangs there far longer than the test waits:
// when the serving copy stops its connection, or dies, the read ends at once, and the view no
// longer says that it is reading but that there is no connection.
class HungBlockView : public EndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(HungBlockView, EndsReadingWhenTheServingCopyLeaves)
{
    const bool stops = GetParam();
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    constexpr int64_t kHungBlock = 700;
    constexpr auto kBound = std::chrono::seconds(20);
    const WindowHooks hooks;
    std::vector<std::string> modal;
    QTimer watch;
    CancelModalWaits(watch, modal);
    const auto serveUntil = [&](const std::function<bool()>& done) { return TestSupport::ServeUntil(done, kBound); };
    const auto view = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* viewer = qobject_cast<BlockViewer*>(w); viewer && viewer->isVisible())
                return viewer;
        return static_cast<BlockViewer*>(nullptr);
    };

    {
        HungCopy hung(*this, QString("--slow=%1:1:300000").arg(kHungBlock));
        output.clear();
        StartAndConnect(hung);
        window->_RemoteShowDisks_Action();
        ASSERT_TRUE(serveUntil([&] { return window->RemoteDisksWindow() != nullptr; })) << output;
        SelectAllListBox* list = window->RemoteDisksWindow()->driveList;
        int row = -1;
        ASSERT_TRUE(serveUntil([&] {
            for (row = 0; row < list->ListCount() && list->Cell(row, 0).rfind("dravik-test-disk", 0) != 0; ++row) {
            }
            return row < list->ListCount() && !list->Cell(row, 2).empty() &&
                   list->Cell(row, 3).find("reading") == std::string::npos;
        })) << "the disk was not listed with its details";
        const std::string diskName = list->Cell(row, 0);
        const QPoint at = list->visualItemRect(list->RowItem(row)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        ASSERT_TRUE(serveUntil([&] { return view() && !view()->windowTitle().contains("reading"); }))
            << "the view did not show its first block";
        // The view reads the hung block, serving events; once it says so, the serving copy leaves.
        const QPointer<BlockViewer> viewer = view();
        bool left = false;
        QTimer leave;
        QObject::connect(&leave, &QTimer::timeout, [&] {
            if (left || !viewer || hung.SlowReadsStarted() == 0 || !viewer->windowTitle().contains("reading"))
                return;
            left = true;
            if (stops)
                child.write("stop\n");
            else
                child.kill();
        });
        leave.start(10);
        QTimer::singleShot(0, viewer, [viewer] { viewer->SetBlock(kHungBlock, -1); });
        ASSERT_TRUE(serveUntil([&] { return left; })) << "the view did not read the hung block";
        EXPECT_TRUE(serveUntil([&] { return !view() || !view()->windowTitle().contains("reading"); }))
            << "the view still reads: " << (view() ? view()->windowTitle().toStdString() : "");
        leave.stop();
        // The view, when it stays, says why its block did not come. A killed copy whose thread
        // waits on the hung file cannot end until that read returns: its connection stays open
        // meanwhile, and this copy's wait ends at its time-out, naming the disk.
        const auto said = std::find_if(shown.begin(), shown.end(), [](const Seams::DialogRequest& r) {
            return r.message == "Error reading block " + std::to_string(kHungBlock) + ":";
        });
        // A copy that stops says goodbye, which is answered while the view waits: the end is no
        // lost connection.
        if (stops) {
            EXPECT_TRUE(std::none_of(shown.begin(), shown.end(),
                                     [](const Seams::DialogRequest& r) { return r.message == "Connection failed:"; }))
                << "the goodbye was taken for a lost connection";
        }
        if (view()) {
            ASSERT_NE(said, shown.end()) << "the view did not say why its read ended";
            if (stops || said->explanation == "no connection exists")
                EXPECT_EQ(said->explanation, "no connection exists");
            else
                EXPECT_EQ(said->explanation, "no data received: " + diskName +
                                                 " on the other computer has not answered for 30 s");
        }
    }
    EXPECT_TRUE(modal.empty()) << modal.front();
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, HungBlockView, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Stops" : "IsKilled"; });

// A scan, and a copy to a new image file, of the serving copy's disk when that copy is killed,
// stops sharing, or ejects the disk halfway through: the command ends as at its Abort, and its end
// note (and a scan's log) says that the connection ended, or the disk left, at the block it had
// reached: a scan that the blocks from there on were not read, a copy how many blocks it wrote. No
// block is called unreadable: only the medium says that.
struct LeavingPeer {
    enum class How { Stops, IsKilled, Ejects } how; // what the serving copy does
    bool copies;                                    // a copy; else a scan
};

class CommandOnAPeersDisk : public EndToEnd, public ::testing::WithParamInterface<LeavingPeer> {};

TEST_P(CommandOnAPeersDisk, EndsWhenTheConnectionEndsAndCallsNoBlockUnreadable)
{
    const auto [how, copies] = GetParam();
    constexpr int64_t kLeaveAt = 1024;
    // The blocks from there on lie beyond what the command has asked for ahead by then: the disk
    // has to be asked for them.
    constexpr int64_t kBlocks = kLeaveAt + 2 * int64_t(RemoteConnection::kMaxReadsAhead) * 64;
    std::filesystem::resize_file(image, kBlocks * 512);
    original = TestSupport::ReadFile(image);
    const auto bound = std::chrono::seconds(20);
    StartAndConnect();
    std::shared_ptr<DiskAccessor> disk = PeersDisk();
    ASSERT_TRUE(disk) << output;
    auto blocks = std::make_shared<Container>(disk, 512);
    ASSERT_EQ(blocks->BlockCount(), kBlocks);

    // The command's progress: when it is about to read the block, the serving copy leaves, and the
    // command goes on once this copy has seen the connection end.
    struct LeavingAt : ProgressReports {
        int64_t last = -1;
        bool ended = false;
        std::function<void()> leave;
        explicit LeavingAt(std::function<void()> leave) : leave(std::move(leave)) {}
        bool IsClosing() override { return ended; }
        bool SetProgress(double, double, int32_t, int64_t block, bool finished, const std::string&, bool) override
        {
            if (!finished)
                last = block;
            if (!finished && block >= kLeaveAt && leave)
                std::exchange(leave, nullptr)();
            ended = ended || finished;
            return !ended;
        }
        bool WasStopped() override { return false; }
    };
    auto progress = std::make_shared<LeavingAt>([&] {
        const auto until = std::chrono::steady_clock::now() + bound;
        if (how == LeavingPeer::How::Ejects) {
            child.write("eject\n");
            while (output.find("ejected\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
                Thread::Sleep(10);
                output += child.readAllStandardOutput().toStdString();
            }
            return;
        }
        if (how == LeavingPeer::How::Stops) {
            child.write("stop\n");
        } else {
            child.kill();
            child.waitForFinished(5000);
        }
        while (window && window->Connection()->IsConnected() && std::chrono::steady_clock::now() < until)
            Thread::Sleep(10);
    });
    const auto log = dir / "scan.txt";
    const auto copy = dir / "copy.img";
    std::shared_ptr<Container> destination;
    if (copies) {
        auto file = std::make_shared<LocalFile>(copy, true, 512);
        ASSERT_TRUE(TestSupport::Own([&] { return file->Open(); })) << file->LastErrorMsg();
        destination = std::make_shared<Container>(file, 0);
    }
    auto command = std::make_shared<BlockIteratorTask>(
        blocks, IntRange(0, kBlocks), destination, progress, 64 * 512,
        copies ? nullptr
               : std::make_shared<BlockScanReporter>(*blocks, std::make_shared<FileLogger>(log, true), true),
        false, true);
    command->Start();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return command->HasFinished(); }, bound)) << output;
    EXPECT_TRUE(command->WasStopped());
    EXPECT_EQ(command->ErrorCount(), 0) << command->Message();
    // Where the command stood once it learnt that the disk had gone: the block it was about to
    // read, or the next one after it when another window's request learnt it first.
    const std::string prefix = (how == LeavingPeer::How::Ejects ? disk->LocalShortName() + " was ejected on the other computer"
                                                                : std::string("The connection to Remote (127.0.0.1) ended")) +
                               " at block ";
    const std::string message = command->Message();
    ASSERT_TRUE(message.starts_with(prefix)) << message;
    const int64_t at = std::stoll(message.substr(prefix.size()));
    EXPECT_GE(at, kLeaveAt);
    EXPECT_LE(at, progress->last + 64);
    const std::string ended = prefix + std::to_string(at);
    if (copies) {
        // The chunk read last may be on its way to the file as the disk leaves (another window's
        // request may learn it first): its write is given up then, and told as such.
        const std::string written = ended + ": " + std::to_string(at) + " blocks were written";
        EXPECT_TRUE(message == written || message.starts_with(written + "; blocks " + std::to_string(at) + " to "))
            << message;
        const std::string held = TestSupport::ReadFile(copy);
        EXPECT_TRUE(held.size() >= size_t(at * 512) && held.size() <= size_t((at + 64) * 512) &&
                    original.compare(0, held.size(), held) == 0)
            << "the copy holds what was read";
        return;
    }
    const std::string note = ended + ": blocks " + std::to_string(at) + " to " + std::to_string(kBlocks - 1) +
                             " were not read";
    EXPECT_EQ(command->Message(), note);
    const std::string written = TestSupport::ReadFile(log);
    EXPECT_NE(written.find("Scan was aborted with block " + std::to_string(at) + "\n" + note + "\n"), std::string::npos)
        << written;
    EXPECT_EQ(written.find("unreadable"), std::string::npos) << written;
}

std::string LeavingPeerName(const ::testing::TestParamInfo<LeavingPeer>& info)
{
    const char* how[] = {"WhenItStops", "WhenItIsKilled", "WhenItEjectsTheDisk"};
    return std::string(info.param.copies ? "Copy" : "Scan") + how[int(info.param.how)];
}

using How = LeavingPeer::How;
INSTANTIATE_TEST_SUITE_P(EndToEnd, CommandOnAPeersDisk,
                         ::testing::Values(LeavingPeer{How::Stops, false}, LeavingPeer{How::IsKilled, false},
                                           LeavingPeer{How::Ejects, false}, LeavingPeer{How::Stops, true},
                                           LeavingPeer{How::IsKilled, true}, LeavingPeer{How::Ejects, true}),
                         LeavingPeerName);

// A write to the serving copy's disk whose medium hangs there: once its time is up it is told as a
// write that may or may not have taken place, with the reason, not as one that failed; when the
// medium answers, the block lands and this copy hears that it changed.
TEST_F(EndToEnd, AWriteThePeerDoesNotAnswerInTimeIsToldAsOneThatMayHaveTakenPlace)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    HungCopy hung(*this, "--slow-write=1:1:600000");
    const int row = ConnectAndListHung(hung, bound);
    ASSERT_GE(row, 0) << output;
    auto disk = std::any_cast<std::shared_ptr<DiskAccessor>>(window->RemoteDisksWindow()->driveList->CellTag(row, 0));
    auto blocks = std::make_shared<Container>(disk, 512);
    const std::string bytes(512, 'w');
    std::optional<bool> written;
    bool uncertain = false;
    std::string why;
    Thread writer([&] {
        const bool ok = disk->EnableWriting() && blocks->WriteBlocks(1, MemoryBlock::FromString(bytes));
        uncertain = disk->LastWriteUncertain();
        why = disk->LastErrorMsg();
        written = ok;
    });
    writer.Run();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return written.has_value(); }, bound)) << output;
    EXPECT_FALSE(*written);
    EXPECT_EQ(hung.SlowWritesEnded(), 0u) << "the medium answered before the write's time was up";
    EXPECT_TRUE(uncertain) << why;
    EXPECT_EQ(why, disk->LocalName() + " on the other computer has not answered for 5 s");

    output.clear();
    hung.MakeFast();
    EXPECT_TRUE(WaitForLine("changed " + disk->LocalName() + " 512 512", 20000)) << output;
    EXPECT_EQ(hung.AskedByTheTest([&] { return TestSupport::ReadFile(hung.File()).substr(512, 512); }), bytes);
}

// Save in a view of the serving copy's disk whose write hangs there: once the write's time is up,
// the note says that the block may or may not have been written, and why, and the edits stay.
// When the medium answers and the block lands, the view shows the block as the disk now holds it,
// and the edits are no longer pending.
TEST_F(EndToEnd, ASaveThePeerDoesNotAnswerInTimeIsSettledWhenTheBlockLands)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    const WindowHooks hooks;
    QWidget userWindow; // the program keeps a window of its own open, as a user's always does
    userWindow.show();
    HungCopy hung(*this, "--slow-write=1:1:600000");
    const int row = ConnectAndListHung(hung, bound);
    ASSERT_GE(row, 0) << output;
    auto disk = std::any_cast<std::shared_ptr<DiskAccessor>>(window->RemoteDisksWindow()->driveList->CellTag(row, 0));
    std::optional<bool> enabled;
    Thread enabling([&] { enabled = disk->EnableWriting(); });
    enabling.Run();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return enabled.has_value(); }, bound) && *enabled) << output;
    auto blocks = std::make_shared<Container>(disk, 512);
    const QPointer<BlockViewer> viewer = BlockViewer::ShowBlocks(blocks, ViewContext::NewPartition(blocks), false);
    ASSERT_TRUE(viewer);
    QTimer::singleShot(0, viewer, [viewer] { viewer->SetBlock(1, -1); });
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return viewer && viewer->CurrentBlockNumber() == 1; }, bound));
    viewer->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
    HexEditCanvas* canvas = viewer->hexView->hexCanvas();
    canvas->setFocus();
    canvas->SetSelection(5, 0);
    QTest::keyClicks(canvas, "41");
    std::string edited = original.substr(512, 512);
    edited[5] = 'A';
    ASSERT_EQ(viewer->EditedCopy()->ToString(), edited);

    shown.clear();
    viewer->saveBut->click();
    const auto told = [&] {
        return std::find_if(shown.begin(), shown.end(),
                            [](const Seams::DialogRequest& r) { return r.message.starts_with("Block 1 "); });
    };
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return told() != shown.end(); }, bound))
        << (shown.empty() ? "no note" : shown.back().message + ": " + shown.back().explanation);
    EXPECT_EQ(hung.SlowWritesEnded(), 0u) << "the medium answered before the write's time was up";
    EXPECT_EQ(told()->message, "Block 1 may or may not have been written to " + disk->LocalName());
    EXPECT_EQ(told()->explanation, disk->LocalName() + " on the other computer has not answered for 5 s");
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->EditedCopy()->ToString(), edited) << "the edits stay";

    hung.MakeFast();
    EXPECT_TRUE(TestSupport::ServeUntil([&] { return viewer && !viewer->IsDirty(); }, bound))
        << "the view did not learn that the block landed";
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->ReadCopy()->ToString(), edited);
    EXPECT_FALSE(viewer->saveBut->isEnabled());
    EXPECT_EQ(hung.AskedByTheTest([&] { return TestSupport::ReadFile(hung.File()).substr(512, 512); }), edited);
    viewer->close();
}

// The view of the serving copy's disk whose first sectors hang, and its containers window, wait for
// the other computer, when a note opens (any note: its event loop nests above theirs) and the
// serving copy stops meanwhile. The end of the connection ends both waits at once, while the note
// is still open: the view no longer says that it reads, and the containers window no longer that
// it waits for the other computer.
TEST_F(EndToEnd, TheEndOfTheConnectionEndsItsWaitsWhileANoteIsOpen)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    constexpr auto kBound = std::chrono::seconds(25);
    const WindowHooks hooks;
    HungCopy hung(*this, QString("--slow=0:64:%1").arg(300000));
    const int row = ConnectAndListHung(hung, kBound);
    ASSERT_GE(row, 0) << "the hung disk was not listed with its size: " << output;
    const QPointer<DisksWin> disks = window->RemoteDisksWindow();
    SelectAllListBox* list = disks->driveList;

    const auto viewer = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* v = qobject_cast<BlockViewer*>(w); v && v->isVisible())
                return v;
        return static_cast<BlockViewer*>(nullptr);
    };
    const auto containers = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* c = qobject_cast<ContainersWin*>(w); c && c->isVisible())
                return c;
        return static_cast<ContainersWin*>(nullptr);
    };
    const auto viewReads = [&] { return viewer() && viewer()->windowTitle().contains("reading"); };
    const auto containersWait = [&] {
        return containers() && !containers()->problemTxt->isHidden() &&
               containers()->problemTxt->text().contains("Waiting for the other computer");
    };
    // Seen while the note was open, once the serving copy had been told to stop.
    struct Seen {
        bool viewRead = true;
        bool containersWaited = true;
        std::string title, note;
    };
    std::optional<Seen> seen;
    std::vector<std::string> told;
    Seams::SetDialogResponder([&](const Seams::DialogRequest& request) {
        told.push_back(request.message + " " + request.explanation);
        if (request.message != "Any note")
            return Seams::DialogAnswer{};
        // The note is open: its event loop serves until both waits have ended, or the bound.
        child.write("stop\n");
        TestSupport::ServeUntil([&] { return !viewReads() && !containersWait(); }, kBound);
        seen = Seen{viewReads(), containersWait(), viewer() ? viewer()->windowTitle().toStdString() : "",
                    containers() ? containers()->problemTxt->text().toStdString() : ""};
        return Seams::DialogAnswer{};
    });
    // The steps go on from the event loops the waits nest, as the user's would.
    int step = 0;
    QTimer steps;
    QObject::connect(&steps, &QTimer::timeout, [&] {
        if (step == 0 && viewReads() && hung.SlowReadsStarted() > 0) {
            step = 1;
            QTimer::singleShot(0, [&] { disks->_DiskViewStructure_Action(); });
        } else if (step == 1 && containersWait()) {
            step = 2;
            QTimer::singleShot(0, [] { UITools::ShowMsg(nullptr, "Any note", ""); });
        }
    });
    steps.start(20);
    QTimer::singleShot(0, [&] {
        const QPoint at = list->visualItemRect(list->RowItem(row)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    });
    TestSupport::ServeUntil([&] { return seen.has_value(); }, kBound * 3);
    steps.stop();
    TestSupport::AnswerDialogsFrom(shown, answers);
    ASSERT_TRUE(seen) << "no note was opened while both windows waited (step " << step << ")";
    EXPECT_FALSE(seen->viewRead) << "the view still read while the note was open: " << seen->title;
    EXPECT_FALSE(seen->containersWaited) << "the containers window still waited while the note was open: " << seen->note;
    EXPECT_EQ(hung.SlowReadsEnded(), 0u);
}

// The serving copy stops answering (its process is stopped) while a view of its disk reads a block:
// at its time-out the view says that the other computer did not answer, keeping the block it
// showed. The serving copy goes on, and its answer, which comes late, fills the view all the same.
TEST_F(EndToEnd, AViewWhoseReadTheOtherComputerAnswersLateShowsItsBlockAfterAll)
{
    const WindowHooks hooks;
    std::string content = original;
    for (size_t i = 5 * 512; i < 6 * 512; ++i)
        content[i] = char('A' + i % 26);
    TestSupport::WriteFile(image, content);
    StartAndConnect();
    std::shared_ptr<DiskAccessor> disk = PeersDisk();
    ASSERT_TRUE(disk) << output;
    auto blocks = std::make_shared<Container>(disk, 512);
    const QPointer<BlockViewer> viewer = BlockViewer::ShowBlocks(blocks, ViewContext::NewPartition(blocks), false);
    ASSERT_TRUE(viewer && viewer->ReadCopy()) << disk->LastErrorMsg();
    const std::string firstTitle = viewer->windowTitle().toStdString();
    ASSERT_EQ(firstTitle.find("reading"), std::string::npos) << firstTitle;

    const qint64 pid = child.processId();
    ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);
    const std::shared_ptr<void> resume(nullptr, [pid](void*) { ::kill(pid_t(pid), SIGCONT); });
    QTimer::singleShot(0, viewer, [viewer] { viewer->SetBlock(5, -1); });
    const auto told = [&] {
        return std::find_if(shown.begin(), shown.end(),
                            [](const Seams::DialogRequest& r) { return r.message == "Error reading block 5:"; });
    };
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return told() != shown.end(); }, std::chrono::seconds(90)))
        << "the view's read did not end at its time-out";
    EXPECT_NE(told()->explanation.find("on the other computer has not answered for 30 s"), std::string::npos)
        << told()->explanation << "\nthe serving copy said:\n" << output;
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->CurrentBlockNumber(), 0);
    EXPECT_EQ(viewer->windowTitle().toStdString(), firstTitle) << "the title names the block on screen";

    ASSERT_EQ(::kill(pid_t(pid), SIGCONT), 0);
    EXPECT_TRUE(TestSupport::ServeUntil([&] { return viewer && viewer->CurrentBlockNumber() == 5; },
                                        std::chrono::seconds(30)))
        << "the late answer did not fill the view: " << (viewer ? viewer->windowTitle().toStdString() : "");
    ASSERT_TRUE(viewer && viewer->ReadCopy());
    EXPECT_TRUE(viewer->ReadCopy()->ToString() == content.substr(5 * 512, 512));
    EXPECT_EQ(viewer->windowTitle().toStdString().find("reading"), std::string::npos);
    EXPECT_EQ(viewer->BlockHistory(), (std::vector<int64_t>{0, 5}));
}

// The view of the serving copy's disk whose first sectors hang says over its empty views what it
// waits for, as the containers window does, and its title names the peer's disk. Once the serving
// copy stops, the view no longer says that it waits, and its title still names the peer's disk.
TEST_F(EndToEnd, AViewOfAPeersDiskSaysWhatItWaitsForAndNamesThePeerAfterTheEnd)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    constexpr auto kBound = std::chrono::seconds(25);
    const WindowHooks hooks;
    HungCopy hung(*this, QString("--slow=0:64:%1").arg(300000));
    const int row = ConnectAndListHung(hung, kBound);
    ASSERT_GE(row, 0) << "the hung disk was not listed with its size: " << output;
    SelectAllListBox* list = window->RemoteDisksWindow()->driveList;
    const std::string peersDisk =
        "Remote (127.0.0.1) " + std::any_cast<std::shared_ptr<DiskAccessor>>(list->CellTag(row, 0))->LocalShortName();
    // Seen from the event loops the view's wait nests: what it said while it waited, and its title
    // once it no longer waits after the serving copy stopped.
    struct Waiting {
        std::string title, note, expectedNote;
    };
    std::optional<Waiting> waiting;
    std::optional<std::string> afterTheEnd;
    bool noteHiddenAfterTheEnd = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        BlockViewer* viewer = Shown<BlockViewer>();
        if (!viewer)
            return;
        if (!waiting && !viewer->waitTxt->isHidden()) {
            waiting = Waiting{viewer->windowTitle().toStdString(), viewer->waitTxt->text().toStdString(),
                              Globals::ReadingNote(viewer->CurrentContainer().get())};
            child.write("stop\n");
        } else if (waiting && !afterTheEnd && !viewer->windowTitle().contains("reading")) {
            afterTheEnd = viewer->windowTitle().toStdString();
            noteHiddenAfterTheEnd = viewer->waitTxt->isHidden();
        }
    });
    poll.start(20);
    QTimer::singleShot(0, [&] { DoubleClickRow(list, row); });
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return afterTheEnd.has_value(); }, kBound * 2))
        << "the view " << (waiting ? "still reads after the end" : "did not say what it waits for");
    poll.stop();
    EXPECT_EQ(waiting->title.rfind(peersDisk + " : ", 0), 0u) << waiting->title;
    EXPECT_NE(waiting->title.find("reading\u2026"), std::string::npos) << waiting->title;
    EXPECT_EQ(waiting->note, waiting->expectedNote);
    EXPECT_NE(waiting->note.find("It may first be asking its user"), std::string::npos) << waiting->note;
    EXPECT_EQ(afterTheEnd->rfind(peersDisk + " : ", 0), 0u) << "the title no longer names the peer's disk: " << *afterTheEnd;
    EXPECT_TRUE(noteHiddenAfterTheEnd);
    EXPECT_EQ(hung.SlowReadsEnded(), 0u);
}

// The serving copy's user refuses every read of its disk whose first sectors hang far longer than
// the test waits. A view of that disk and its containers window open while the serving copy is still
// busy with the disk's details; they are closed before their reads come up there. The serving copy's
// user is not asked about the reads given up, only about the read that this copy makes after them.
TEST_F(EndToEnd, ReadsGivenUpAreNotPutToTheOtherUser)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    constexpr auto kBound = std::chrono::seconds(25);
    const WindowHooks hooks;
    HungCopy hung(*this, QString("--slow=0:64:%1").arg(300000));
    const int row = ConnectAndListHung(hung, kBound, {"refuse-reads"});
    ASSERT_GE(row, 0) << "the hung disk was not listed with its size: " << output;
    const QPointer<DisksWin> disks = window->RemoteDisksWindow();
    SelectAllListBox* list = disks->driveList;
    const auto disk = std::any_cast<std::shared_ptr<DiskAccessor>>(list->CellTag(row, 0));
    std::vector<std::string> modal;
    QTimer watch;
    CancelModalWaits(watch, modal);

    // Both windows wait for their reads, which the serving copy has not come to yet; then they close.
    // The steps go on from the event loops the waits nest.
    int step = 0;
    QElapsedTimer bothWaiting;
    QTimer steps;
    QObject::connect(&steps, &QTimer::timeout, [&] {
        BlockViewer* viewer = Shown<BlockViewer>();
        ContainersWin* containers = Shown<ContainersWin>();
        if (step == 0 && viewer && !viewer->waitTxt->isHidden()) {
            step = 1;
            QTimer::singleShot(0, [&] { disks->_DiskViewStructure_Action(); });
        } else if (step == 1 && containers && !containers->problemTxt->isHidden()) {
            step = 2;
            bothWaiting.start();
        } else if (step == 2 && bothWaiting.elapsed() > 1000 && viewer && containers) {
            step = 3;
            viewer->close();
            containers->close();
        }
    });
    steps.start(20);
    QTimer::singleShot(0, [&] { DoubleClickRow(list, row); });
    ASSERT_TRUE(TestSupport::ServeUntil(
        [&] { return step == 3 && !Shown<BlockViewer>() && !Shown<ContainersWin>(); }, kBound))
        << "both windows did not wait and close (step " << step << ")";
    steps.stop();

    // A read of this copy, once the serving copy has given the disk's details up: its user is asked
    // about that one alone.
    std::optional<bool> read;
    Thread reader([&] {
        MemoryBlock block{512};
        read = disk->ReadData(0, 512, &block, 0);
    });
    reader.Run();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return read.has_value(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(*read);
    EXPECT_EQ(disk->LastErrorMsg(), "The host did not authorize you to read his disk");
    const std::string question = "The remote user (127.0.0.1) wants to read from disk ";
    ASSERT_TRUE(PumpUntil([&] {
        output += child.readAllStandardOutput().toStdString();
        return output.find("answered: " + question) != std::string::npos;
    })) << output;
    size_t asked = 0;
    for (size_t at = output.find("asked: " + question); at != std::string::npos;
         at = output.find("asked: " + question, at + 1))
        ++asked;
    EXPECT_EQ(asked, 1u) << "the serving copy's user was asked about reads given up:\n" << output;
    EXPECT_TRUE(modal.empty()) << modal.front();
    EXPECT_EQ(hung.SlowReadsEnded(), 0u);
}

// The serving copy's user has the question about the first read of its disk open, the program
// serving meanwhile, while a view of that disk and its containers window wait for their reads, up
// to their time-out. Their reads, given up then, are still awaited for a late answer while the
// windows stay; once both windows are closed they are withdrawn: when the serving copy's user
// refuses the read asked about, he is not asked about the containers window's read that waited
// behind it, only about the read that this copy makes after them.
TEST_F(EndToEnd, ReadsGivenUpAtTheirTimeOutAreWithdrawnWhenTheirWindowsClose)
{
    constexpr auto kBound = std::chrono::seconds(90);
    const WindowHooks hooks;
    const std::filesystem::path other = dir / "other.img";
    TestSupport::WriteFile(other, original);
    StartAndConnect({"refuse-reads", "hold-first-read-question", QString::fromStdString(other.string())});
    ASSERT_FALSE(HasFatalFailure());
    window->_RemoteShowDisks_Action();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return window->RemoteDisksWindow() != nullptr; }, kBound)) << output;
    const QPointer<DisksWin> disks = window->RemoteDisksWindow();
    SelectAllListBox* list = disks->driveList;
    int row = -1, otherRow = -1;
    ASSERT_TRUE(TestSupport::ServeUntil([&] {
        for (int r = 0; r < list->ListCount(); ++r)
            if (!list->Cell(r, 2).empty())
                (list->Cell(r, 0).rfind("served.img", 0) == 0 ? row : otherRow) = r;
        return row >= 0 && otherRow >= 0;
    }, kBound)) << "both disks were not listed with their sizes";
    const auto otherDisk = std::any_cast<std::shared_ptr<DiskAccessor>>(list->CellTag(otherRow, 0));
    const auto disk = std::any_cast<std::shared_ptr<DiskAccessor>>(list->CellTag(row, 0));
    std::vector<std::string> modal;
    QTimer watch;
    CancelModalWaits(watch, modal);

    // Both windows wait for their reads until these time out; the steps go on from the event loops
    // the waits nest.
    const auto viewWaits = [] { return Shown<BlockViewer>() && !Shown<BlockViewer>()->waitTxt->isHidden(); };
    const auto containersWait = [] {
        return Shown<ContainersWin>() && !Shown<ContainersWin>()->problemTxt->isHidden() &&
               Shown<ContainersWin>()->problemTxt->text().contains("Waiting for the other computer");
    };
    int step = 0;
    QTimer steps;
    QObject::connect(&steps, &QTimer::timeout, [&] {
        if (step == 0 && viewWaits()) {
            step = 1;
            QTimer::singleShot(0, [&] { disks->_DiskViewStructure_Action(); });
        } else if (step == 1 && containersWait()) {
            step = 2;
        } else if (step == 2 && !viewWaits() && !containersWait()) {
            step = 3;
        }
    });
    steps.start(20);
    QTimer::singleShot(0, [&] { DoubleClickRow(list, row); });
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return step == 3; }, kBound))
        << "both windows did not wait for their reads until these timed out (step " << step << ")";
    steps.stop();
    ASSERT_TRUE(Shown<BlockViewer>() && Shown<ContainersWin>());
    ASSERT_TRUE(window->Connection()->AwaitsLateAnswers()) << "the reads given up are awaited while their windows stay";
    Shown<BlockViewer>()->close();
    Shown<ContainersWin>()->close();
    EXPECT_TRUE(TestSupport::ServeUntil([&] { return !window->Connection()->AwaitsLateAnswers(); }, kBound))
        << "the reads given up are still awaited once their windows closed";

    // A request about the other disk, which the serving copy takes after the withdrawals that went
    // before it; then its user refuses the read asked about, and this copy reads again.
    ASSERT_TRUE(window->Connection()->ReadAhead(*otherDisk, 0, 512));
    ASSERT_TRUE(WaitForLine("request " + otherDisk->LocalName() + " readdata")) << output;
    child.write("answer\n");
    std::optional<bool> readAgain;
    Thread reader([&] {
        MemoryBlock block{512};
        readAgain = disk->ReadData(0, 512, &block, 0);
    });
    reader.Run();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return readAgain.has_value(); }, kBound));
    EXPECT_FALSE(*readAgain);
    EXPECT_EQ(disk->LastErrorMsg(), "The host did not authorize you to read his disk");
    const std::string question = "The remote user (127.0.0.1) wants to read from disk " + disk->LocalName();
    ASSERT_TRUE(PumpUntil([&] {
        output += child.readAllStandardOutput().toStdString();
        size_t answered = 0;
        for (size_t at = output.find("answered: " + question); at != std::string::npos;
             at = output.find("answered: " + question, at + 1))
            ++answered;
        return answered >= 2;
    })) << output;
    size_t asked = 0;
    for (size_t at = output.find("asked: " + question + "\n"); at != std::string::npos;
         at = output.find("asked: " + question + "\n", at + 1))
        ++asked;
    EXPECT_EQ(asked, 2u) << "the serving copy's user was asked about a read given up:\n" << output;
    EXPECT_TRUE(modal.empty()) << modal.front();
}
