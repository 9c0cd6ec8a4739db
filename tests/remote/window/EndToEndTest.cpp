// Two running copies on 127.0.0.1: a serving process (remote_peer_child) with a disk-image file
// made by mkfs.fat, and this process as its peer, through the real windows.
#include "DialogAnswers.h"
#include "RemoteTestSupport.h"
#include "WindowTestSupport.h"
#include "TestSupport.h"
#include "browsers/ContainerOperations.h"
#include "browsers/DisksWin.h"
#include "framework/Seams.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "remote/window/RemoteConnectWin.h"
#include "widgets/ProgressContainer.h"
#include "widgets/ProgressWin.h"
#include "widgets/SelectAllListBox.h"

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <deque>

using namespace RemoteTest;

namespace {

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveTool("mkfs.fat"))
            GTEST_SKIP() << "mkfs.fat is not installed";
        TestSupport::AnswerDialogsFrom(shown, answers);
        image = dir / "served.img";
        ASSERT_EQ(TestSupport::Run({"mkfs.fat", "-C", image.string(), "1024"}), 0);
        original = TestSupport::ReadFile(image);
    }
    void TearDown() override
    {
        CloseAllWindows();
        if (child.state() != QProcess::NotRunning) {
            child.write("quit\n");
            if (!child.waitForFinished(5000))
                child.kill();
        }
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
        // The serving copy lists its image alone, none of this machine's devices.
        EXPECT_EQ(disks->driveList->ListCount(), 1);
        for (int row = 0; row < disks->driveList->ListCount(); ++row)
            if (disks->driveList->Cell(row, 0).rfind("served.img", 0) == 0)
                return std::any_cast<std::shared_ptr<DiskAccessor>>(disks->driveList->CellTag(row, 0));
        return nullptr;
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
    EXPECT_EQ(disk->LastErrorMsg(), "no data received");
    ASSERT_TRUE(PumpUntil([this] { return !shown.empty(); }));
    EXPECT_EQ(shown[0].message, "Connection failed:");
    EXPECT_EQ(shown[0].explanation, "Lost connection");
    EXPECT_FALSE(window->RemoteDisksWindow()) << "the peer's disks window closed";
}

// Viewing a peer's disk reads it on the main context; the serving copy's user takes his time over
// the read. Meanwhile the read waits in a modal window whose Cancel ends it.
TEST_F(EndToEnd, ViewingAPeersDiskWhileItsUserTakesHisTimeWaitsInAWindowWithCancel)
{
    RemoteConnectWin::ConnectApplication();
    struct Uninstall {
        ~Uninstall() { RemoteConnection::SetUserWait({}); }
    } uninstall;
    ContainerOperations::ConnectApplication();
    StartAndConnect({"slow-reads"});
    std::shared_ptr<DiskAccessor> disk = PeersDisk();
    ASSERT_TRUE(disk) << output;
    DisksWin* disks = window->RemoteDisksWindow();
    for (int row = 0; row < disks->driveList->ListCount(); ++row)
        disks->driveList->SetSelected(row, disks->driveList->Cell(row, 0).rfind("served.img", 0) == 0);
    std::vector<std::string> waits;
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        auto* wait = qobject_cast<ProgressWin*>(QApplication::activeModalWidget());
        if (!wait || !wait->isVisible() || !waits.empty())
            return;
        waits.push_back(wait->windowTitle().toStdString());
        QTest::mouseClick(wait->Content()->CancelButton(), Qt::LeftButton);
    });
    clicker.start(20);
    QTest::mouseClick(disks->viewBut, Qt::LeftButton);
    // The view opens all the same; its block is read on a thread of its own.
    EXPECT_TRUE(PumpUntil([] {
        const QWidgetList windows = QApplication::topLevelWidgets();
        return std::any_of(windows.begin(), windows.end(), [](QWidget* w) {
            return w->isVisible() && w->windowTitle().startsWith("Remote (127.0.0.1) served.img");
        });
    }, 15000));
    EXPECT_EQ(waits, std::vector<std::string>{"Waiting for the remote user to allow access to the disk"});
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
    ASSERT_TRUE(local->Open());
    auto hostsView = std::make_shared<Container>(local, 512);
    auto blocks = std::make_shared<Container>(disk, 512);
    const int64_t last = length / 512;
    for (int32_t count : {int32_t(1), int32_t(std::min<int64_t>(last + 1, 2048))}) {
        std::shared_ptr<DataCache> seen = blocks->ReadBlocks(last + 1 - count, count);
        ASSERT_TRUE(seen) << count << ": " << disk->LastErrorMsg();
        std::shared_ptr<DataCache> hosts = hostsView->ReadBlocks(last + 1 - count, count);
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
