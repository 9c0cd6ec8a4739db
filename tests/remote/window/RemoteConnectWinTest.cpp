// The Remote Connection window on the offscreen platform, linked over 127.0.0.1 to a connection of
// the test that stands for the peer; the peer's user is scripted through the dialog responder.
#include "DialogAnswers.h"
#include "ProgramQuit.h"
#include "TestSupport.h"
#include "UserInput.h"
#include "RemoteTestSupport.h"
#include "WindowTestSupport.h"
#include "app/App.h"
#include "model/DataCache.h"
#include "model/IntRange.h"
#include "core/Globals.h"
#include "blockviewer/BlockViewer.h"
#include "browsers/DisksWin.h"
#include "model/DiskAccessor.h"
#include "model/Container.h"
#include "browsers/ContainersWin.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "platform/SmartPreferences.h"
#include "remote/RemoteDisk.h"
#include "remote/window/RemoteConnectWin.h"
#include "widgets/ProgressContainer.h"
#include "widgets/ProgressWin.h"
#include "widgets/SelectAllListBox.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTest>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <set>

#include <unistd.h>

using namespace RemoteTest;
using Button = Seams::DialogAnswer::Button;

namespace {

// The processes of a death test make their temporary folders inside this one, which goes with it:
// a process that ends by exit leaves its own behind.
class ChildTemporaryFolder {
public:
    ChildTemporaryFolder() : before(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "")
    {
        setenv("TMPDIR", folder.Path().c_str(), 1);
    }
    ~ChildTemporaryFolder()
    {
        if (before.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", before.c_str(), 1);
    }

private:
    TestSupport::TempDir folder;
    std::string before;
};

// A peer's script: the peer's user allows the list, which is list, and each disk request is
// answered with what reply gives for its payload.
ScriptedPeer::Script PeerServing(std::string list, std::function<std::string(const std::string& payload)> reply)
{
    return [list, reply](int32_t id, const std::string& payload) -> std::optional<std::pair<int32_t, std::string>> {
        switch (id) {
        case RemoteConnection::MsgGoodbye:
            return std::make_pair(102, std::string("ack"));
        case RemoteConnection::MsgAskDiskListPermission:
            return std::make_pair(203, std::string("yes"));
        case RemoteConnection::MsgDiskListRequest:
            return std::make_pair(202, list);
        case RemoteConnection::MsgDiskRequest:
            return std::make_pair(302, reply(payload));
        default:
            return std::nullopt;
        }
    };
}

class RemoteConnectWinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestSupport::AnswerDialogsFrom(shown, answers);
        window = RemoteConnectWin::Instance();
        window->show();
    }
    void TearDown() override
    {
        CloseAllWindows();
    }
    std::string Status() const { return window->statusTxt->text().toStdString(); }
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> texts;
        for (const auto& d : shown)
            texts.push_back(d.message + (d.explanation.empty() ? "" : " / " + d.explanation));
        return texts;
    }
    // Connects the window to a peer connection that serves one disk.
    void ConnectToPeer()
    {
        peerDisks->disks = {FakeDisk::Make(512, 2048, "/dev/peer0")};
        const int32_t port = FreePort();
        ASSERT_TRUE(peer->Start(false, "", port, QHostAddress::LocalHost));
        window->addrEdit->setText("127.0.0.1");
        window->portEdit->setText(QString::number(port));
        window->startBut->click();
        ASSERT_TRUE(PumpUntil([this] { return window->Connection()->IsConnected() && peer->IsConnected(); }));
    }

    // Connects the window to the scripted peer and opens the window of its disks; none when either
    // did not come.
    DisksWin* ShowPeersDisks(const ScriptedPeer& host)
    {
        window->addrEdit->setText("127.0.0.1");
        window->portEdit->setText(QString::number(host.Port()));
        window->startBut->click();
        if (!PumpUntil([&] { return window->Connection()->IsConnected() && host.Connected(); }))
            return nullptr;
        window->_RemoteShowDisks_Action();
        PumpUntil([&] { return window->RemoteDisksWindow() != nullptr; });
        return window->RemoteDisksWindow();
    }

    std::vector<Seams::DialogRequest> shown;
    std::deque<Button> answers;
    QPointer<RemoteConnectWin> window;
    std::shared_ptr<FakeHost> peerDisks = std::make_shared<FakeHost>();
    std::shared_ptr<RemoteConnection> peer = std::make_shared<RemoteConnection>(peerDisks);
};

} // namespace

TEST_F(RemoteConnectWinTest, FreshWindowAndItsRoles)
{
    EXPECT_EQ(window->windowTitle(), "Remote Connection");
    EXPECT_EQ(Status(), "not connected");
    EXPECT_TRUE(window->initiateBut->isChecked());
    EXPECT_EQ(window->portEdit->text(), "7250");
    EXPECT_TRUE(window->startBut->isEnabled());
    EXPECT_FALSE(window->stopBut->isEnabled());
    EXPECT_TRUE(window->addrEdit->isEnabled());
    window->listenBut->click();
    EXPECT_FALSE(window->addrEdit->isEnabled());
    EXPECT_EQ(RemoteConnectWin::Instance(), window.data()) << "one window at a time";
}

TEST_F(RemoteConnectWinTest, RefusedValuesStartNothing)
{
    const std::pair<const char*, const char*> rows[] = {
        {"1023", "Error: Port number must be between 1024 and 65535."},
        {"65536", "Error: Port number must be between 1024 and 65535."},
        {"abc", "Error: Port number must be between 1024 and 65535."},
    };
    for (const auto& [port, message] : rows) {
        shown.clear();
        window->portEdit->setText(port);
        window->startBut->click();
        EXPECT_EQ(Messages(), std::vector<std::string>{message}) << port;
        EXPECT_EQ(Status(), "not connected") << port;
    }
    shown.clear();
    window->portEdit->setText("7250");
    window->addrEdit->setText("");
    window->startBut->click();
    EXPECT_EQ(Messages(), std::vector<std::string>{"Error: You need to enter a remote address"});
}

TEST_F(RemoteConnectWinTest, ListeningThenStop)
{
    window->listenBut->click();
    window->portEdit->setText(QString::number(FreePort()));
    window->startBut->click();
    EXPECT_EQ(Status(), "waiting...");
    EXPECT_FALSE(window->startBut->isEnabled());
    EXPECT_TRUE(window->stopBut->isEnabled());
    const int beeps = Seams::BeepCount();
    window->Connection()->Start(false, "", FreePort());
    EXPECT_EQ(Seams::BeepCount(), beeps + 1) << "Start while listening only beeps";
    window->stopBut->click();
    EXPECT_EQ(Status(), "not connected");
    Pump(50);
    EXPECT_TRUE(shown.empty());
}

TEST_F(RemoteConnectWinTest, PeersDisksWindowOpensAndClosesWithTheConnection)
{
    ConnectToPeer();
    EXPECT_EQ(Status(), "connected to 127.0.0.1");
    answers = {Button::Action};
    ASSERT_TRUE(window->_RemoteShowDisks_Action());
    ASSERT_TRUE(PumpUntil([&] { return window->RemoteDisksWindow() != nullptr; }));
    QPointer<DisksWin> disks = window->RemoteDisksWindow();
    ASSERT_TRUE(disks);
    EXPECT_EQ(disks->windowTitle(), "Disks - Remote (127.0.0.1)");
    ASSERT_TRUE(PumpUntil([&] { return disks->driveList->ListCount() > 0; })) << "the list is filled on a thread of its own";
    ASSERT_EQ(disks->driveList->ListCount(), 1);
    EXPECT_EQ(disks->driveList->Cell(0, 0), "/dev/peer0");
    EXPECT_EQ(Messages(), std::vector<std::string>{
                              "The remote user (127.0.0.1) wants to see your list of disks. / If he wants to view the "
                              "contents of one of your disks or even modify it, you will be asked again for confirmation."});

    // The rows' details are asked for on a thread of their own once the window shows.
    ASSERT_TRUE(PumpUntil([&] { return !disks->Listing(); }));
    peer->Stop(); // the peer says goodbye
    ASSERT_TRUE(PumpUntil([&] { return !disks; }));
    EXPECT_EQ(Status(), "not connected");
    Pump(50);
    EXPECT_EQ(shown.size(), 1u) << "an announced end shows nothing";
}

TEST_F(RemoteConnectWinTest, RefusedListRequest)
{
    ConnectToPeer();
    answers = {Button::Cancel};
    window->_RemoteShowDisks_Action();
    ASSERT_TRUE(PumpUntil([&] { return shown.size() == 2; }));
    EXPECT_FALSE(window->RemoteDisksWindow());
    EXPECT_EQ(shown.back().message, "The host user rejected your request to see his disks");
}

// The host's user quits while the host asks whether this side may see its disks: the quit closes the
// question unanswered and ends the connection. This side is told that the connection ended, not
// that its request was rejected.
TEST_F(RemoteConnectWinTest, AHostThatQuitsWithItsQuestionOpenEndsTheRequestAsTheConnectionEnds)
{
    ConnectToPeer();
    Seams::SetDialogResponder([this](const Seams::DialogRequest& request) {
        shown.push_back(request);
        if (request.message.find("wants to see your list of disks") == std::string::npos)
            return Seams::DialogAnswer{};
        // The host's quit closes the question, then says goodbye (one process stands for both
        // copies here: the quit is the host's alone only until its question has returned).
        App::SetQuitting(true);
        QTimer::singleShot(0, peer.get(), [this] {
            App::SetQuitting(false);
            peer->Stop();
        });
        return Seams::DialogAnswer{Button::Cancel, {}};
    });
    window->_RemoteShowDisks_Action();
    ASSERT_TRUE(PumpUntil([&] { return shown.size() == 2; })) << ::testing::PrintToString(Messages());
    EXPECT_FALSE(window->RemoteDisksWindow());
    EXPECT_EQ(shown.back().message, "The connection ended before the host user answered your request to see his disks");
    EXPECT_FALSE(window->Connection()->IsConnected());
}

TEST_F(RemoteConnectWinTest, WaitForTheHostUsersConsentCanBeCancelled)
{
    // A host whose user does not answer yet.
    ScriptedPeer host;
    host.script = [](int32_t id, const std::string&) -> std::optional<std::pair<int32_t, std::string>> {
        if (id == RemoteConnection::MsgGoodbye)
            return std::make_pair(102, std::string("ack"));
        return std::nullopt;
    };
    window->addrEdit->setText("127.0.0.1");
    window->portEdit->setText(QString::number(host.Port()));
    window->startBut->click();
    ASSERT_TRUE(PumpUntil([&] { return window->Connection()->IsConnected() && host.Connected(); }));

    // The command returns at once: the program goes on while the wait shows its progress.
    ASSERT_TRUE(window->_RemoteShowDisks_Action());
    QPointer<ProgressWin> wait = window->ConsentWaitWindow();
    ASSERT_TRUE(wait);
    ASSERT_TRUE(PumpUntil([&] { return wait->isVisible(); }));
    ASSERT_TRUE(PumpUntil([&] { return !host.received.empty() && host.received.back().first == 203; }));
    EXPECT_EQ(host.received.back().second, "?");
    window->_RemoteShowDisks_Action();
    EXPECT_EQ(window->ConsentWaitWindow(), wait.data()) << "asked again, the same wait comes to the front";

    QPushButton* cancel = wait->Content()->CancelButton();
    ASSERT_TRUE(cancel->isVisible());
    EXPECT_EQ(cancel->text(), "Cancel");
    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return !wait || !wait->isVisible(); }));
    Pump(100);
    EXPECT_TRUE(shown.empty()) << "a cancelled wait shows no note";
    EXPECT_TRUE(window->Connection()->IsConnected());

    // The host user's late answer is told it came too late.
    host.Send(203, "yes");
    ASSERT_TRUE(PumpUntil([&] { return host.received.back() == std::make_pair(203, std::string("too late")); }));
    EXPECT_FALSE(window->RemoteDisksWindow());

    // Closing the window while it waits ends the wait and its progress window with it.
    window->_RemoteShowDisks_Action();
    wait = window->ConsentWaitWindow();
    ASSERT_TRUE(wait);
    answers = {Button::Action};
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window);
    ASSERT_TRUE(PumpUntil([&] { return !wait || !wait->isVisible(); }));
    Pump(100);
    EXPECT_EQ(Messages(), std::vector<std::string>{"Do you want to close the remote connection? / To keep the remote "
                                                   "connection, you need to keep this window open."})
        << "nothing after the closing";
}

// A peer that lists disks but has not told their block counts yet (it is busy, say): their rows have
// no size, and opening one opens its view at once, saying that it reads, instead of a note refusing
// it; once the peer tells the size, the view shows its first block and the row its size. The
// structure of such a disk opens once its size has come, its row saying meanwhile that it is read.
TEST_F(RemoteConnectWinTest, ADiskWhoseSizeHasNotComeOpensAViewThatWaitsForIt)
{
    RemoteConnectWin::ConnectApplication();
    struct Uninstall {
        ~Uninstall() { RemoteConnection::SetUserWait({}); }
    } uninstall;
    ScriptedPeer host;
    std::set<std::string> tellsCount; // the disks whose block count the peer tells
    host.script = PeerServing("d0\t/dev/d0\t0\rd1\t/dev/d1\t0", [&](const std::string& payload) -> std::string {
        if (payload.find("phblksiz") != std::string::npos)
            return "512";
        if (payload.find("phblkcnt") != std::string::npos)
            return std::string(tellsCount.count(payload.substr(0, payload.find('\r'))) ? "4" : "");
        if (payload.find("diskinf2") != std::string::npos)
            return "0\r0\r512\r";
        if (payload.find("readdata\r0\r512") != std::string::npos)
            return "ok-rd\r0\r" + std::string(512, 'z');
        return "";
    });
    DisksWin* disks = ShowPeersDisks(host);
    ASSERT_TRUE(disks) << "no window of the peer's disks";
    SelectAllListBox* list = disks->driveList;
    ASSERT_TRUE(PumpUntil([&] {
        return list->ListCount() == 2 && list->Cell(0, 3) != "reading\u2026" && list->Cell(1, 3) != "reading\u2026";
    }));
    ASSERT_EQ(list->Cell(0, 0), "/dev/d0");
    EXPECT_EQ(list->Cell(0, 2), "");
    EXPECT_EQ(list->Cell(1, 2), "");

    std::string waiting;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* viewer = qobject_cast<BlockViewer*>(w); viewer && viewer->isVisible() && waiting.empty()) {
                waiting = viewer->windowTitle().toStdString();
                tellsCount.insert("/dev/d0");
            }
    });
    watch.start(20);
    const QPoint at = list->visualItemRect(list->RowItem(0)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    watch.stop();
    EXPECT_EQ(waiting, "Remote (127.0.0.1) d0 (reading\u2026)");
    BlockViewer* viewer = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* v = qobject_cast<BlockViewer*>(w); v && v->isVisible())
            viewer = v;
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->ReadCopy());
    EXPECT_EQ(viewer->ReadCopy()->ToString(), std::string(512, 'z'));
    EXPECT_EQ(viewer->windowTitle().toStdString().find("reading"), std::string::npos);
    EXPECT_EQ(list->Cell(0, 2), Globals::SizeBlkStr(4, 512));

    // The structure of the other disk, whose size has not come either.
    list->SetSelected(0, false);
    list->SetSelected(1, true);
    std::string rowSaid;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (rowSaid.empty() && !list->Cell(1, 2).empty()) {
            rowSaid = list->Cell(1, 2);
            tellsCount.insert("/dev/d1");
        }
    });
    watch.start(20);
    disks->_DiskViewStructure_Action();
    watch.stop();
    EXPECT_EQ(rowSaid, "reading\u2026");
    EXPECT_EQ(list->Cell(1, 2), Globals::SizeBlkStr(4, 512));
    bool structureShown = false;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* c = qobject_cast<ContainersWin*>(w); c && c->isVisible() && c->TheContainer()->BaseDisk()->LocalName() == "/dev/d1")
            structureShown = true;
    EXPECT_TRUE(structureShown);
    EXPECT_TRUE(shown.empty()) << shown.front().message;
}

// The view of a peer's disk whose size has not come, closed while it waits for it, gives the wait
// up: the peer is asked nothing more on the main context once the view has gone.
TEST_F(RemoteConnectWinTest, ClosingTheViewThatWaitsForAPeersDiskSizeAsksThePeerNothingMore)
{
    RemoteConnectWin::ConnectApplication();
    struct Uninstall {
        ~Uninstall() { RemoteConnection::SetUserWait({}); }
    } uninstall;
    ScriptedPeer host;
    bool viewShown = false, viewClosed = false;
    int countsAskedAfterClose = 0;
    const auto views = [] {
        std::vector<BlockViewer*> shownViews;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* viewer = qobject_cast<BlockViewer*>(w); viewer && viewer->isVisible())
                shownViews.push_back(viewer);
        return shownViews;
    };
    host.script = PeerServing("d0\t/dev/d0\t0", [&](const std::string& payload) -> std::string {
        if (payload.find("phblksiz") != std::string::npos)
            return "512";
        if (payload.find("diskinf2") != std::string::npos)
            return "0\r0\r512\r";
        if (payload.find("phblkcnt") == std::string::npos)
            return "";
        if (viewClosed) {
            ++countsAskedAfterClose;
        } else if (viewShown) {
            // The view's wait has just asked: it is closed before the wait asks again.
            for (BlockViewer* viewer : views())
                viewer->close();
            viewClosed = true;
        }
        return ""; // the peer never tells the block count
    });
    DisksWin* disks = ShowPeersDisks(host);
    ASSERT_TRUE(disks) << "no window of the peer's disks";
    SelectAllListBox* list = disks->driveList;
    ASSERT_TRUE(PumpUntil([&] { return list->ListCount() == 1 && !disks->Listing(); }));
    ASSERT_EQ(list->Cell(0, 2), "");

    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] { viewShown = viewShown || !views().empty(); });
    watch.start(10);
    const QPoint at = list->visualItemRect(list->RowItem(0)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    watch.stop();
    ASSERT_TRUE(viewClosed) << "the view's wait ended before it was closed";
    EXPECT_EQ(countsAskedAfterClose, 0) << "the size was asked for again after the view had gone";
    EXPECT_EQ(list->Cell(0, 2), "");
}

// A change notice of a peer's disk whose size has not come (the peer is busy) is handled on the
// main context as often as not (the connection posts the peer's own there): it asks the peer
// nothing, and the row's fiber reads the disk again, asking for its size there.
TEST_F(RemoteConnectWinTest, AChangeOfAPeersDiskWhoseSizeHasNotComeAsksThePeerNothingOnTheMainContext)
{
    ScriptedPeer host;
    bool noticeUnderWay = false;
    std::vector<std::string> askedMeanwhile; // the peer's commands asked while a notice was handled
    int contentAsked = 0;
    host.script = PeerServing("d0\t/dev/d0\t0", [&](const std::string& payload) -> std::string {
        if (noticeUnderWay)
            askedMeanwhile.push_back(payload);
        if (payload.find("phblksiz") != std::string::npos)
            return "512";
        if (payload.find("diskinf2") != std::string::npos) {
            ++contentAsked;
            return "0\r0\r512\r";
        }
        return ""; // no block count: the peer does not tell it
    });
    DisksWin* disks = ShowPeersDisks(host);
    ASSERT_TRUE(disks) << "no window of the peer's disks";
    SelectAllListBox* list = disks->driveList;
    ASSERT_TRUE(PumpUntil([&] { return list->ListCount() == 1 && !disks->Listing(); }));
    ASSERT_EQ(list->Cell(0, 2), "") << "the peer told the disk's size";
    const std::shared_ptr<DiskAccessor> disk = std::any_cast<std::shared_ptr<DiskAccessor>>(list->CellTag(0, 0));

    // A change of the map's first block, then of the whole disk.
    for (const std::optional<IntRange>& changed : {std::optional<IntRange>(IntRange(0, 512)), std::optional<IntRange>()}) {
        SCOPED_TRACE(changed ? "a change of block 0" : "a change of the whole disk");
        const int contentAskedBefore = contentAsked;
        noticeUnderWay = true;
        DataCache::NotifyChunkChange(*disk, changed);
        noticeUnderWay = false;
        EXPECT_EQ(askedMeanwhile, std::vector<std::string>()) << "the notice waited for the peer";
        askedMeanwhile.clear();
        ASSERT_TRUE(PumpUntil([&] { return !disks->Listing(); }));
        // A disk without a size has no map blocks to change; the whole disk is read again.
        EXPECT_EQ(contentAsked, contentAskedBefore + (changed ? 0 : 1));
    }
}

TEST_F(RemoteConnectWinTest, ListenAddressIsChosenAndRemembered)
{
    App::Prefs().SetValue(RemoteConnectWin::kListenAddressKey, std::string("any"));
    CloseAllWindows();
    window = RemoteConnectWin::Instance();
    window->show();
    QComboBox* menu = window->listenAddrMenu;
    EXPECT_EQ(menu->currentText(), "All interfaces");
    EXPECT_EQ(menu->itemText(1), "Loopback (127.0.0.1)");
    EXPECT_EQ(window->listenNoteTxt->text(), "Any computer that can reach this one can connect (the default).");
    EXPECT_FALSE(menu->isEnabled()) << "used only when listening";
    window->listenBut->click();
    ASSERT_TRUE(menu->isEnabled());

    // Whether the listener holds the port on every address shows in whether 127.0.0.2 can still take it.
    struct Row {
        int keyDowns;
        const char* stored;
        const char* note;
        bool otherAddressFree;
    };
    const Row rows[] = {
        {1, "127.0.0.1", "Only programs on this computer can connect.", true},
        {-1, "any", "Any computer that can reach this one can connect (the default).", false},
    };
    for (const Row& row : rows) {
        menu->setFocus();
        QTest::keyClick(menu, row.keyDowns > 0 ? Qt::Key_Down : Qt::Key_Up);
        EXPECT_EQ(App::Prefs().TextValue(RemoteConnectWin::kListenAddressKey, ""), row.stored);
        EXPECT_EQ(window->listenNoteTxt->text(), row.note);
        const int32_t port = FreePort();
        window->portEdit->setText(QString::number(port));
        window->startBut->click();
        ASSERT_EQ(Status(), "waiting...") << row.stored;
        EXPECT_FALSE(menu->isEnabled());
        QTcpServer other;
        EXPECT_EQ(other.listen(QHostAddress("127.0.0.2"), quint16(port)), row.otherAddressFree) << row.stored;
        other.close();
        window->stopBut->click();
    }

    // A new window starts with the address chosen last.
    QTest::keyClick(menu, Qt::Key_Down);
    CloseAllWindows();
    window = RemoteConnectWin::Instance();
    EXPECT_EQ(window->listenAddrMenu->currentText(), "Loopback (127.0.0.1)");
}

TEST_F(RemoteConnectWinTest, VanishedPeerIsReportedAfterTheEvent)
{
    ConnectToPeer();
    peer.reset();
    ASSERT_TRUE(PumpUntil([&] { return !shown.empty(); }));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Connection failed: / Lost connection"});
    EXPECT_EQ(Status(), "not connected");
    EXPECT_TRUE(window->startBut->isEnabled());
}

// Nothing listens at the port connected to: the note says that nothing answered there, naming the
// address and the port, not that a connection was lost.
TEST_F(RemoteConnectWinTest, ARefusedConnectionSaysThatNothingAnsweredThere)
{
    const int32_t port = FreePort();
    window->addrEdit->setText("127.0.0.1");
    window->portEdit->setText(QString::number(port));
    window->startBut->click();
    ASSERT_TRUE(PumpUntil([&] { return !shown.empty(); }));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Connection failed: / Nothing answered at 127.0.0.1, port " +
                                                   std::to_string(port) + " (the connection was refused)"});
    EXPECT_EQ(Status(), "not connected");
    EXPECT_TRUE(window->startBut->isEnabled());
}

TEST_F(RemoteConnectWinTest, ClosingWhileConnectedAsksFirst)
{
    ConnectToPeer();
    answers = {Button::Cancel};
    window->close();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(Messages(), std::vector<std::string>{"Do you want to close the remote connection? / To keep the remote "
                                                   "connection, you need to keep this window open."});
    EXPECT_TRUE(window->Connection()->IsConnected());
    answers = {Button::Action};
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window);
    ASSERT_TRUE(PumpUntil([&] { return peer->IsIdle(); }));
}

// Quitting while this window shows a note or asks a question, as the user does with Ctrl+Q while
// it is open: the window goes at once, and the dialog with it, and the program ends cleanly. Each
// row runs in a process of its own, whose end is the program's.
TEST_F(RemoteConnectWinTest, QuittingWhileANoteOrAQuestionIsOpenEndsTheProgramCleanly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ChildTemporaryFolder childTemp;
    struct Row {
        const char* name;
        bool connected;
        std::function<void(RemoteConnectWin*)> open;
    } rows[] = {
        // "The host user did not reply to your request. Try again." is such a note.
        {"note", false, [](RemoteConnectWin* w) { w->deferTimer_Action(); }},
        {"question on closing", true, [](RemoteConnectWin* w) { w->close(); }},
        // Start goes on once its refusal has been told.
        {"refusal of an empty address", false,
         [](RemoteConnectWin* w) {
             w->addrEdit->setText("");
             w->startBut->click();
         }},
        {"refusal of a port", false,
         [](RemoteConnectWin* w) {
             w->portEdit->setText("80");
             w->startBut->click();
         }},
        // The question to this computer's user comes from the thread that serves the peer, and the
        // window goes with the connection it holds.
        {"question for the peer", true,
         [this](RemoteConnectWin*) { peer->Socket().SendMessage(RemoteConnection::MsgAskDiskListPermission, "?"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(
            {
                alarm(30);
                if (row.connected)
                    ConnectToPeer();
                Seams::SetDialogResponder({}); // the real dialogs, as the user sees them
                QTimer quitter;
                QObject::connect(&quitter, &QTimer::timeout, [&quitter] {
                    if (!qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                        return;
                    quitter.stop();
                    App::Quit();
                });
                quitter.start(20);
                QTimer::singleShot(0, window, [this, &row] { row.open(window); });
                const int code = QApplication::exec();
                std::exit(code == 0 && !window ? 0 : 3);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

namespace {

std::optional<std::pair<int32_t, std::string>> ListsOneDiskAndAnswersNoRequest(int32_t id, const std::string&)
{
    if (id == RemoteConnection::MsgDiskListRequest)
        return std::make_pair(202, std::string("d0\t/dev/d0\t0"));
    if (id == RemoteConnection::MsgGoodbye)
        return std::make_pair(102, std::string("ack"));
    return std::nullopt; // every disk request waits
}

} // namespace

// Quitting while a request of a peer's disk made on the main context waits in its modal window: the
// quit ends the connection and takes the window that holds it along, and the request, whose wait
// returns afterwards, still has the connection it used. The program ends cleanly.
TEST(RemoteUserWait, QuittingWhileARequestWaitsInItsModalWindowEndsTheProgramCleanly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ChildTemporaryFolder childTemp;
    EXPECT_EXIT(
        {
            alarm(30);
            RemoteConnectWin::ConnectApplication();
            ScriptedPeer host;
            host.script = ListsOneDiskAndAnswersNoRequest;
            QPointer<RemoteConnectWin> window = RemoteConnectWin::Instance();
            window->show();
            window->addrEdit->setText("127.0.0.1");
            window->portEdit->setText(QString::number(host.Port()));
            window->startBut->click();
            PumpUntil([&] { return window->Connection()->IsConnected() && host.Connected(); });
            std::vector<std::shared_ptr<DiskAccessor>> disks;
            window->Connection()->FindDisks(disks);
            if (disks.size() != 1)
                std::exit(4);
            std::shared_ptr<DiskAccessor> disk = disks[0];
            QTimer quitter;
            QObject::connect(&quitter, &QTimer::timeout, [&quitter] {
                if (!ShownWait())
                    return;
                quitter.stop();
                // The windows that close go inside the wait's own event loop.
                TestSupport::QuitWhileAsked();
            });
            quitter.start(20);
            QTimer::singleShot(0, [disk] { disk->PhysBlockCount(); });
            const int code = QApplication::exec();
            std::exit(code == 0 && !window ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// A request made on the main context (one that no window hands to a cooperative thread) waits there. A read that
// the peer's user has not allowed yet waits in a window of its own, whose Cancel ends
// it: the read fails saying so, and the reply the peer's user allows later is not taken for the
// answer to the next request. A request answered at once shows no window.
TEST(RemoteUserWait, AReadWaitingForThePeersUserWaitsInAWindowWhoseCancelEndsIt)
{
    RemoteConnectWin::ConnectApplication();
    struct Uninstall {
        ~Uninstall() { RemoteConnection::SetUserWait({}); }
    } uninstall;
    ScriptedPeer peer;
    int heldReads = 0; // reads whose reply waits for the peer's user
    bool allowLate = false;
    peer.script = [&](int32_t id, const std::string& payload) -> std::optional<std::pair<int32_t, std::string>> {
        if (id != RemoteConnection::MsgDiskRequest)
            return std::nullopt;
        if (payload.find("readdata") != std::string::npos) {
            ++heldReads;
            return std::nullopt;
        }
        if (allowLate) // the held read's reply comes just before this request's
            peer.Send(RemoteConnection::MsgDiskReply, "ok-rd\r0\r" + std::string(512, 'x'));
        return std::make_pair(int32_t(RemoteConnection::MsgDiskReply), std::string("512"));
    };
    std::shared_ptr<RemoteConnection> client = peer.ConnectClient();
    ASSERT_TRUE(client->IsConnected());
    RemoteDisk disk("peer0", "/dev/peer0", false, client);

    std::vector<std::string> modalTitles;
    bool clicked = false;
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        ProgressWin* window = ShownWait();
        if (!window || clicked)
            return;
        modalTitles.push_back(window->windowTitle().toStdString());
        clicked = true;
        QTest::mouseClick(window->Content()->CancelButton(), Qt::LeftButton);
    });
    clicker.start(20);
    MemoryBlock block(512);
    EXPECT_FALSE(disk.ReadData(0, 512, &block, 0));
    EXPECT_EQ(modalTitles, std::vector<std::string>{RemoteConnection::kMayAskTitle});
    EXPECT_EQ(disk.LastErrorMsg(), RemoteConnection::kWaitCancelled);
    EXPECT_EQ(heldReads, 1);
    EXPECT_EQ(ShownWait(), nullptr);

    // The peer's user allows the read late: that reply is dropped.
    clicked = false;
    modalTitles.clear();
    allowLate = true;
    EXPECT_EQ(disk.PhysBlockSize(), 512);
    EXPECT_TRUE(modalTitles.empty()) << "a request answered at once showed a window";
    CloseAllWindows();
}

// A read that waits for the peer's user shuts out only the window it was asked from: a click on
// another window, made while the wait's window shows, is answered before the Cancel clicked after it
// ends the wait.
TEST(RemoteUserWait, AWaitForThePeersUserIsModalToItsOwnWindowOnly)
{
    RemoteConnectWin::ConnectApplication();
    struct Uninstall {
        ~Uninstall() { RemoteConnection::SetUserWait({}); }
    } uninstall;
    ScriptedPeer peer;
    peer.script = [](int32_t, const std::string&) -> std::optional<std::pair<int32_t, std::string>> {
        return std::nullopt; // the peer's user is never done
    };
    std::shared_ptr<RemoteConnection> client = peer.ConnectClient();
    ASSERT_TRUE(client->IsConnected());
    RemoteDisk disk("peer0", "/dev/peer0", false, client);

    QPushButton other{"Other"};
    QWidget owner;
    other.resize(120, 40);
    owner.resize(240, 120);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    owner.show();
    owner.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&owner));

    QPointer<ProgressWin> wait;
    bool overOwner = false;
    std::optional<bool> answeredDuringWait;
    QObject::connect(&other, &QPushButton::clicked, [&] { answeredDuringWait = wait && wait->isVisible(); });
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (wait || !(wait = ShownWait()))
            return;
        overOwner = wait->windowModality() == Qt::WindowModal && wait->parentWidget() == &owner;
        TestSupport::QueueUserClick(&other);
        TestSupport::QueueUserClick(wait->Content()->CancelButton());
    });
    watcher.start(20);
    MemoryBlock block(512);
    EXPECT_FALSE(disk.ReadData(0, 512, &block, 0));
    EXPECT_EQ(disk.LastErrorMsg(), RemoteConnection::kWaitCancelled);
    EXPECT_TRUE(overOwner) << "the wait's window is not modal to the window the user acted in";
    EXPECT_EQ(answeredDuringWait, std::optional<bool>(true)) << "a click on another window waited for the peer";
    CloseAllWindows();
}

// The window of a wait on the main context says what this side knows: the peer may be asking its
// user only before the first read, or the first modification, of a disk; otherwise it has simply
// not answered yet. Every wait here is cancelled.
TEST(RemoteUserWait, ItsTitleSaysThePeersUserMayBeAskedOnlyWhenThatMayBeSo)
{
    RemoteConnectWin::ConnectApplication();
    struct Uninstall {
        ~Uninstall() { RemoteConnection::SetUserWait({}); }
    } uninstall;
    ScriptedPeer peer;
    bool answerNextRead = true;
    peer.script = [&](int32_t id, const std::string& payload) -> std::optional<std::pair<int32_t, std::string>> {
        if (id != RemoteConnection::MsgDiskRequest || payload.find("readdata") == std::string::npos || !answerNextRead)
            return std::nullopt; // held
        answerNextRead = false;
        return std::make_pair(int32_t(RemoteConnection::MsgDiskReply), "ok-rd\r0\r" + std::string(512, 'x'));
    };
    std::shared_ptr<RemoteConnection> client = peer.ConnectClient();
    ASSERT_TRUE(client->IsConnected());
    RemoteDisk readBefore("peer0", "/dev/peer0", false, client), fresh("peer1", "/dev/peer1", false, client);
    MemoryBlock block(512);
    ASSERT_TRUE(readBefore.ReadData(0, 512, &block, 0)) << readBefore.LastErrorMsg();

    std::vector<std::string> titles;
    QTimer clicker;
    CancelModalWaits(clicker, titles);
    const std::pair<const char*, std::function<void()>> waits[] = {
        {"the block count", [&] { readBefore.PhysBlockCount(); }},
        {"a read of a disk read before", [&] { readBefore.ReadData(0, 512, &block, 0); }},
        {"the first read of a disk", [&] { fresh.ReadData(0, 512, &block, 0); }},
        {"enabling writing", [&] { fresh.EnableWriting(); }},
    };
    const std::vector<std::string> expected = {RemoteConnection::kNoAnswerTitle, RemoteConnection::kNoAnswerTitle,
                                               RemoteConnection::kMayAskTitle, RemoteConnection::kMayAskTitle};
    for (size_t i = 0; i < std::size(waits); ++i) {
        titles.clear();
        waits[i].second();
        ASSERT_FALSE(titles.empty()) << waits[i].first;
        EXPECT_EQ(titles.front(), expected[i]) << waits[i].first;
    }
    CloseAllWindows();
}
