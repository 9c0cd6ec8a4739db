// The journal window on a journaled disk-image file, and the whole road: attach an image, view it
// from the disks window, edit and save a block, open the journal window and restore the entry
// (behind a progress window whose Abort stops the restore).

#include "../operations/BadSectorDevice.h"
#include "../operations/ClickWhileHung.h"
#include "../operations/window/HungFileAbort.h"
#include "BrowsersFixture.h"
#include "HungWriteRestore.h"
#include "UserInput.h"
#include "app/MenuBar1.h"
#include "browsers/ContainerOperations.h"
#include "browsers/DisksWin.h"
#include "framework/BlockingCall.h"
#include "framework/MemoryBlock.h"
#include "framework/Thread.h"
#include "journal/JournalLocation.h"
#include "journal/JournalRecords.h"
#include "journal/window/GlobalsJournal.h"
#include "journal/window/JournalWin.h"
#include "localdisk/LocalDisks.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "widgets/ProgressContainer.h"
#include "widgets/ProgressPlainWin.h"
#include "widgets/SelectAllListBox.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

namespace {

class JournalWinTest : public BrowsersFixture {
protected:
    void SetUp() override
    {
        BrowsersFixture::SetUp();
        image = dir / "j.img";
        TestSupport::WriteFile(image, std::string(16 * 512, 'o'));
        disk = std::make_shared<LocalFile>(image, false, 512);
        ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
    }

    // A journaled write of `count` blocks from block `block` on, from a cooperative thread.
    void WriteFromThread(int64_t block, char byte, int count = 1)
    {
        auto container = std::make_shared<Container>(disk, 512);
        bool written = false;
        Thread writer([&] {
            // As a command writes: its transfers go to workers.
            BlockingCall::Scope offMainThread([] { return false; });
            written = container->WriteBlocks(block, MemoryBlock::FromString(std::string(size_t(count) * 512, byte)));
        });
        writer.Run();
        Thread::RunUntilIdle(30000);
        ASSERT_TRUE(written) << disk->LastErrorMsg();
    }

    // A disk of `blocks` blocks whose journal holds as many block entries after its session's
    // comment: a walk over it lasts far longer than one turn of the scheduler.
    void UseLongJournal(int blocks)
    {
        UseWritableDisk(blocks);
        if (!HasFatalFailure())
            WriteFromThread(0, 'L', blocks);
    }

    // A writable disk of `blocks` blocks in place of the small one.
    void UseWritableDisk(int blocks)
    {
        disk->Close();
        image = dir / "big.img";
        TestSupport::WriteFile(image, std::string(size_t(blocks) * 512, 'o'));
        disk = std::make_shared<LocalFile>(image, false, 512);
        ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
        ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); })) << disk->LastErrorMsg();
    }

    // The journal window on the disk, made by Show Journal and maybe not shown yet.
    JournalWin* JournalWindow() const
    {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* journal = dynamic_cast<JournalWin*>(window); journal && journal->Disk() == disk)
                return journal;
        return nullptr;
    }

    // Opens the journal window on the disk as Show Journal does and waits until its list is read:
    // the list fills on a cooperative thread while the windows go on answering the user.
    void ShowJournal()
    {
        Globals::ManageShowJournal(disk, true);
        WaitForList();
    }
    // Generous: a journal of 100,000 entries lists in seconds at rest, many times that on a busy machine.
    static void WaitForList() { ASSERT_TRUE(Thread::RunUntilIdle(120000)) << "the journal was not listed"; }

    // The blocks of the journal's entries as a journal window opened afresh lists them; window: that one.
    std::vector<std::string> BlocksListedAfresh(JournalWin*& window)
    {
        ShowJournal();
        const std::vector<JournalWin*> windows = Windows<JournalWin>();
        EXPECT_EQ(windows.size(), 1u);
        window = windows.empty() ? nullptr : windows[0];
        std::vector<std::string> listed;
        if (window)
            for (const std::string& block : Column(window->theList, 2))
                if (!block.empty())
                    listed.push_back(block);
        return listed;
    }

    static std::vector<std::string> Column(const SelectAllListBox* list, int column)
    {
        std::vector<std::string> cells;
        for (int row = 0; row < list->ListCount(); ++row)
            cells.push_back(list->Cell(row, column));
        return cells;
    }

    // From now on the medium's answers about its file hang; a window of the program's beside the
    // journal's is shown, and a click on it records whether they had come by then.
    void HangStatsWatchingClicks(BadSectorDevice& medium)
    {
        medium.MakeStatSlow();
        ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.StatsAreSlow(); }, std::chrono::seconds(20)));
        other.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
        QObject::connect(&other, &QPushButton::clicked,
                         [this, &medium] { clickAfterTheFileAnswered = medium.SlowStatsEnded() > 0; });
    }

    // Two entries in the disk's journal, whose file then moves onto the FUSE file system (the
    // Desktop keeps a link to it); the journal window lists them all selected, the file's answers
    // about itself begin to hang, and the window's Restore is clicked: the restore waits on the
    // file when this returns.
    struct HungRestore {
        TestSupport::TempDir mediumDir;
        std::unique_ptr<BadSectorDevice> medium;
        JournalWin* window = nullptr;
    };
    void StartRestoreWhileTheJournalHangs(HungRestore& restore)
    {
        const TestSupport::TempDir& mediumDir = restore.mediumDir;
        std::unique_ptr<BadSectorDevice>& medium = restore.medium;
        JournalWin*& window = restore.window;
        REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
        ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); })) << disk->LastErrorMsg();
        WriteFromThread(3, 'A');
        WriteFromThread(5, 'B');
        const std::filesystem::path journal = *Globals::DefaultJournalFile(disk->LocalShortName());
        disk->Close();
        TestSupport::WriteFile(mediumDir / "medium.img", TestSupport::ReadFile(journal));
        std::filesystem::remove(journal);
        medium = std::make_unique<BadSectorDevice>(mediumDir, mediumDir / "medium.img", QStringList{"--slow-stat=60000"},
                                                   BadSectorDevice::Attach::FileOnly);
        ASSERT_TRUE(medium->Started()) << "the FUSE file system did not start";
        std::filesystem::create_symlink(medium->File(), journal);
        disk = std::make_shared<LocalFile>(image, false, 512);
        // Made writable here, which takes the journal on the file system.
        ASSERT_TRUE(medium->AskedByTheTest([&] { return disk->Open() && disk->EnableWriting(); })) << disk->LastErrorMsg();
        ShowJournal();
        ASSERT_EQ(Windows<JournalWin>().size(), 1u);
        window = Windows<JournalWin>()[0];
        ASSERT_EQ(window->theList->ListCount(), 3);
        for (int row = 0; row < window->theList->ListCount(); ++row)
            window->theList->SetSelected(row, true);
        HangStatsWatchingClicks(*medium);
        if (HasFatalFailure())
            return;
        QTest::mouseClick(window->restoreBut, Qt::LeftButton);
        ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium->SlowStatsStarted() > 0; }, std::chrono::seconds(20)))
            << "the restore did not reach the journal's file";
    }

    // The journal window's restore's progress window, when one shows.
    static ProgressPlainWin* RestoreProgress()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* p = qobject_cast<ProgressPlainWin*>(w);
                p && p->isVisible() && p->windowTitle().startsWith("Restore from Journal onto "))
                return p;
        return nullptr;
    }

    std::filesystem::path image;
    std::shared_ptr<LocalFile> disk;
    QPushButton other{"Other"};
    std::optional<bool> clickAfterTheFileAnswered;
};

} // namespace

TEST_F(JournalWinTest, DiskWithoutJournalSaysSoAndOffersTheFileChoice)
{
    ShowJournal();
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Disk has no journal"}));
    const std::vector<JournalWin*> windows = Windows<JournalWin>();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->windowTitle().toStdString(), "Journal of " + disk->LocalName());
    EXPECT_EQ(windows[0]->theList->ListCount(), 0);
    EXPECT_TRUE(windows[0]->openBut->isEnabled());
    EXPECT_FALSE(windows[0]->viewBut->isEnabled());
    EXPECT_FALSE(windows[0]->restoreBut->isEnabled());
}

TEST_F(JournalWinTest, RowsFollowTheJournalAndViewRestoreAct)
{
    ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); })) << disk->LastErrorMsg();
    WriteFromThread(3, 'A');
    Globals::ManageShowJournal(disk, true);
    ShowJournal();
    const std::vector<JournalWin*> windows = Windows<JournalWin>();
    ASSERT_EQ(windows.size(), 1u) << "Show Journal twice gives one window";
    JournalWin* window = windows[0];
    SelectAllListBox* list = window->theList;
    using V = std::vector<std::string>;
    EXPECT_EQ(Column(list, 0), (V{"1", "2"}));
    EXPECT_EQ(Column(list, 2), (V{"", "3"}));
    EXPECT_EQ(Column(list, 3), (V{"Starting new session", ""}));
    EXPECT_FALSE(list->Cell(1, 1).empty());
    EXPECT_FALSE(window->openBut->isEnabled());

    // A write from a cooperative thread adds its row at once.
    WriteFromThread(5, 'B');
    EXPECT_EQ(Column(list, 2), (V{"", "3", "5"}));

    // Only a comment selected: nothing to view or restore.
    list->SetSelected(0, true);
    EXPECT_FALSE(window->viewBut->isEnabled());
    EXPECT_FALSE(window->restoreBut->isEnabled());
    list->SetSelected(1, true);
    EXPECT_FALSE(window->viewBut->isEnabled());
    EXPECT_TRUE(window->restoreBut->isEnabled());
    list->SetListIndex(1);
    EXPECT_TRUE(window->viewBut->isEnabled());

    window->viewBut_Action();
    const std::vector<BlockViewer*> viewers = Windows<BlockViewer>();
    ASSERT_EQ(viewers.size(), 1u);
    EXPECT_EQ(viewers[0]->EditedCopy()->ToString(), std::string(512, 'o')) << "the saved block";
    EXPECT_FALSE(viewers[0]->CurrentContainer()->CanWrite());
    EXPECT_FALSE(viewers[0]->CurrentContainer()->CanEnableWriting());

    window->restoreBut_Action();
    ASSERT_TRUE(Thread::RunUntilIdle(10000)) << "the restore did not end";
    EXPECT_EQ(TestSupport::ReadFile(image).substr(3 * 512, 512), std::string(512, 'o'));
    EXPECT_EQ(TestSupport::ReadFile(image).substr(5 * 512, 512), std::string(512, 'B'));
    EXPECT_TRUE(std::find(Messages().begin(), Messages().end(), "Restore failed") == Messages().end());
}

TEST_F(JournalWinTest, SortingByBlockPutsCommentsLast)
{
    ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); })) << disk->LastErrorMsg();
    WriteFromThread(9, 'A');
    WriteFromThread(2, 'B');
    ShowJournal();
    JournalWin* window = Windows<JournalWin>().at(0);
    // The list box's ascending direction puts the largest key at the top.
    window->theList->Sort(2, true);
    EXPECT_EQ(Column(window->theList, 2), (std::vector<std::string>{"9", "2", ""}));
    window->theList->Sort(2, false);
    EXPECT_EQ(Column(window->theList, 2), (std::vector<std::string>{"", "2", "9"}));
    WriteFromThread(4, 'C');
    EXPECT_EQ(Column(window->theList, 2), (std::vector<std::string>{"", "2", "4", "9"}));
}

TEST_F(JournalWinTest, HeadingClickOnInformationOrAnEmptyListKeepsRowsAndMarker)
{
    auto click = [](SelectAllListBox* list, int column) {
        QHeaderView* header = list->header();
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                                 header->height() / 2));
    };
    ShowJournal();
    JournalWin* empty = Windows<JournalWin>().at(0);
    click(empty->theList, 1);
    EXPECT_EQ(empty->theList->SortedColumn(), -1);
    EXPECT_FALSE(empty->theList->header()->isSortIndicatorShown()) << "no heading marked before the first sort";
    empty->close();

    ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); })) << disk->LastErrorMsg();
    WriteFromThread(9, 'A');
    WriteFromThread(2, 'B');
    ShowJournal();
    JournalWin* window = Windows<JournalWin>().at(0);
    SelectAllListBox* list = window->theList;
    click(list, 2);
    ASSERT_EQ(list->SortedColumn(), 2);
    const Qt::SortOrder order = list->header()->sortIndicatorOrder();
    const std::vector<std::string> rows = Column(list, 0);
    click(list, 3);
    EXPECT_EQ(Column(list, 0), rows);
    EXPECT_EQ(list->SortedColumn(), 2);
    EXPECT_EQ(list->header()->sortIndicatorSection(), 2);
    EXPECT_EQ(list->header()->sortIndicatorOrder(), order);
}

TEST_F(JournalWinTest, EndToEndThroughTheMenus)
{
    const std::string original = TestSupport::ReadFile(image);
    auto host = std::make_shared<LocalDisks>();
    TestSupport::TempDir emptySys;
    Seams::SetSysfsRoot(emptySys.Path().string());
    auto* disks = new DisksWin(false);
    disks->ShowDisks(host);
    std::filesystem::path other = dir / "e2e.img";
    TestSupport::WriteFile(other, original);
    ASSERT_TRUE(Attach(disks, other, false));
    disks->driveList->SetSelected(0, true);
    disks->activateWindow();
    QApplication::setActiveWindow(disks);
    MenuBar1& bar = MenuBar1::Shared();
    bar.UpdateEnabling();
    ASSERT_TRUE(bar.FindItem("DiskViewBlocks")->isEnabled());
    ASSERT_TRUE(bar.Dispatch("DiskViewBlocks"));
    ASSERT_EQ(Windows<BlockViewer>().size(), 1u);
    BlockViewer* viewer = Windows<BlockViewer>()[0];

    // Make Writable from the menu with the viewer in front, then edit and save block 2.
    QApplication::setActiveWindow(viewer);
    viewer->activateWindow();
    bar.UpdateEnabling();
    ASSERT_TRUE(bar.FindItem("DiskMakeWritable")->isEnabled());
    ASSERT_TRUE(bar.Dispatch("DiskMakeWritable"));
    ASSERT_TRUE(viewer->CurrentContainer()->CanWrite());
    viewer->SetBlock(2, -1);
    viewer->EditedCopy()->SetUInt8(0, uint8_t('Z'));
    viewer->hexView_Modified();
    viewer->saveBut_Action();
    ASSERT_EQ(TestSupport::ReadFile(other)[2 * 512], 'Z') << ::testing::PrintToString(Messages());

    // Show Journal from the menu with the viewer in front, then restore the entry of block 2.
    bar.UpdateEnabling();
    ASSERT_TRUE(bar.FindItem("DiskShowJournal")->isEnabled());
    ASSERT_TRUE(bar.Dispatch("DiskShowJournal"));
    WaitForList();
    ASSERT_EQ(Windows<JournalWin>().size(), 1u);
    JournalWin* journal = Windows<JournalWin>()[0];
    int blockRow = -1;
    for (int row = 0; row < journal->theList->ListCount(); ++row)
        if (journal->theList->Cell(row, 2) == "2")
            blockRow = row;
    ASSERT_GE(blockRow, 0);
    journal->theList->SetListIndex(blockRow);
    journal->restoreBut_Action();
    ASSERT_TRUE(Thread::RunUntilIdle(10000)) << "the restore did not end";
    EXPECT_EQ(TestSupport::ReadFile(other), original);
    EXPECT_EQ(viewer->EditedCopy()->ToString(), original.substr(2 * 512, 512)) << "the viewer follows the disk";
}

// The restore writes behind its progress window; Abort, clicked after a few blocks, stops it, and
// the journal then lists exactly the entries of the blocks it did not write back.
TEST_F(JournalWinTest, AnAbortedRestoreLeavesTheJournalListingExactlyTheBlocksNotWrittenBack)
{
    // Enough blocks that Abort comes while they are being written, each waited for on a worker.
    constexpr int kBlocks = 512;
    UseWritableDisk(kBlocks);
    if (HasFatalFailure())
        return;
    WriteFromThread(0, 'W', kBlocks);
    ShowJournal();
    ASSERT_EQ(Windows<JournalWin>().size(), 1u);
    JournalWin* window = Windows<JournalWin>()[0];
    for (int row = 0; row < window->theList->ListCount(); ++row)
        window->theList->SetSelected(row, true);
    ASSERT_TRUE(window->restoreBut->isEnabled());
    QTest::mouseClick(window->restoreBut, Qt::LeftButton);

    ProgressPlainWin* progress = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<ProgressPlainWin*>(w); p && p->isVisible() && p->windowTitle().startsWith("Restore from Journal onto "))
            progress = p;
    ASSERT_TRUE(progress) << "the restore shows its progress";
    EXPECT_FALSE(window->restoreBut->isEnabled()) << "a second restore could start meanwhile";
    const auto restored = [&] {
        const std::string bytes = TestSupport::ReadFile(image);
        std::vector<std::string> blocks;
        for (int block = 0; block < kBlocks; ++block)
            if (bytes.substr(size_t(block) * 512, 512) == std::string(512, 'o'))
                blocks.push_back(std::to_string(block));
        return blocks;
    };
    // Abort is clicked at the first report of the restore's progress after its third block (the
    // blocks go back in order), however quickly the writes go: the report reads the clock.
    bool clicked = false;
    std::ifstream third(image, std::ios::binary);
    Seams::SetClock([&]() -> int64_t {
        std::string block(512, '\0');
        if (!clicked && third.seekg(2 * 512).read(block.data(), 512) && block == std::string(512, 'o')) {
            clicked = true;
            QTest::mouseClick(progress->Content()->CancelButton(), Qt::LeftButton);
        }
        third.clear();
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    });
    struct SteadyClockAgain {
        ~SteadyClockAgain() { Seams::SetClock({}); }
    } steadyClockAgain;
    ASSERT_TRUE(Thread::RunUntilIdle(30000)) << "the restore did not end";
    Seams::SetClock({});
    ASSERT_TRUE(clicked) << "the restore ended before its third block was back";

    const std::vector<std::string> written = restored();
    EXPECT_GE(written.size(), 3u);
    EXPECT_LT(written.size(), size_t(kBlocks)) << "Abort did not stop the restore";
    // What the journal says, as a window opened afresh lists it.
    window->close();
    delete window;
    const std::vector<std::string> listed = BlocksListedAfresh(window);
    ASSERT_TRUE(window);
    for (const std::string& block : written)
        EXPECT_TRUE(std::find(listed.begin(), listed.end(), block) == listed.end())
            << "block " << block << " was written back but its entry is still listed";
    EXPECT_EQ(listed.size() + written.size(), size_t(kBlocks)) << ::testing::PrintToString(listed);
    // The note tells the stop and how far it came, no failure.
    const auto note = std::find_if(dialogs.begin(), dialogs.end(),
                                   [](const Seams::DialogRequest& d) { return d.message == "The restore was stopped."; });
    ASSERT_NE(note, dialogs.end()) << ::testing::PrintToString(Messages());
    EXPECT_EQ(note->explanation, "The restore was stopped after " + std::to_string(written.size()) + " of " +
                                     std::to_string(kBlocks) + " blocks.");
}

// Show Journal of a disk whose journal file does not answer: the command waits behind a window
// with Abort that says what it waits for, a click queued meanwhile is answered before the file
// answers, and Abort ends the command quietly while the file still hangs.
TEST_F(JournalWinTest, ShowJournalOfAJournalThatHangsAnswersMeanwhileAndIsGivenUpAtAbort)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir mediumDir;
    TestSupport::WriteFile(mediumDir / "medium.img", std::string(512, 'j'));
    BadSectorDevice slowMedium(mediumDir, mediumDir / "medium.img", {"--slow-stat=60000"},
                               BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(slowMedium.Started()) << "the FUSE file system did not start";
    // The disk's journal on the Desktop leads to the file whose attributes hang.
    std::filesystem::create_symlink(slowMedium.File(), *Globals::DefaultJournalFile(disk->LocalShortName()));
    HangStatsWatchingClicks(slowMedium);
    if (HasFatalFailure())
        return;
    // The command's wait is looked at, and its Abort clicked, from inside that wait.
    std::optional<std::string> body;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* progress = qobject_cast<ProgressPlainWin*>(w);
            if (body || !progress || !progress->isVisible() ||
                progress->windowTitle().toStdString() != "Open Journal of " + disk->LocalName())
                continue;
            body = HungFileAbort::WaitingFor(*progress->Content());
            TestSupport::QueueUserClick(progress->Content()->CancelButton());
        }
    });
    poll.start(10);
    TestSupport::QueueUserClick(&other);
    Globals::ManageShowJournal(disk, true);
    poll.stop();

    ASSERT_TRUE(clickAfterTheFileAnswered.has_value()) << "the click was not answered";
    EXPECT_FALSE(*clickAfterTheFileAnswered) << "the click waited for the journal file";
    ASSERT_TRUE(body.has_value()) << "no window with Abort while the journal file hung";
    EXPECT_EQ(*body, "Reading the journal of " + disk->LocalName() + "\u2026");
    EXPECT_EQ(slowMedium.SlowStatsEnded(), 0u) << "Abort waited for the journal file";
    EXPECT_TRUE(Windows<JournalWin>().empty()) << "a window given up stayed";
    EXPECT_TRUE(Messages().empty()) << Messages().front();
}

// View of a saved block whose bytes in the journal's file do not answer (the file on the FUSE file
// system, hung in the middle of the saved bytes, which the listing never reads): every window
// answers meanwhile, and the viewer shows the saved block once the file answers. Blocks of 4 KiB,
// so that the saved bytes hold whole sectors of their own.
TEST_F(JournalWinTest, ViewOfASavedBlockWhoseJournalHangsAnswersMeanwhileAndShowsItOnceTheFileAnswers)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    disk->Close();
    image = dir / "big.img";
    const std::string saved(4096, 'Q');
    TestSupport::WriteFile(image, std::string(4 * 4096, 'o') + saved + std::string(3 * 4096, 'o'));
    disk = std::make_shared<LocalFile>(image, false, 4096);
    ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
    ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); })) << disk->LastErrorMsg();
    WriteFromThread(32, 'B', 8); // the 4 KiB block 4
    const std::filesystem::path journal = *Globals::DefaultJournalFile(disk->LocalShortName());
    disk->Close();
    const std::string bytes = TestSupport::ReadFile(journal);
    const size_t at = bytes.find(saved);
    ASSERT_NE(at, std::string::npos) << "the journal holds no saved block";
    TestSupport::TempDir mediumDir;
    TestSupport::WriteFile(mediumDir / "medium.img", bytes);
    std::filesystem::remove(journal);
    BadSectorDevice medium(mediumDir, mediumDir / "medium.img", {QString("--slow=%1:1:60000").arg(at / 512 + 2)},
                           BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
    std::filesystem::create_symlink(medium.File(), journal);
    disk = std::make_shared<LocalFile>(image, false, 4096);
    ASSERT_TRUE(medium.AskedByTheTest([&] { return disk->Open() && disk->EnableWriting(); })) << disk->LastErrorMsg();
    ShowJournal();
    ASSERT_EQ(Windows<JournalWin>().size(), 1u);
    JournalWin* window = Windows<JournalWin>()[0];
    ASSERT_EQ(Column(window->theList, 2), (std::vector<std::string>{"", "4"}));
    window->theList->SetListIndex(1);
    ASSERT_TRUE(window->viewBut->isEnabled());
    bool viewEnabledMeanwhile = true;
    const SeenWhileHung seen = ClickWhileHung(
        medium, [&] { window->viewBut->click(); }, [&] { viewEnabledMeanwhile = window->viewBut->isEnabled(); });
    EXPECT_TRUE(seen.beforeTheAnswer) << "the click waited for the journal's file";
    EXPECT_TRUE(seen.menuOpened);
    EXPECT_FALSE(viewEnabledMeanwhile) << "View could be clicked again while the saved block was read";
    const std::vector<BlockViewer*> viewers = Windows<BlockViewer>();
    ASSERT_EQ(viewers.size(), 1u);
    EXPECT_EQ(viewers[0]->EditedCopy()->ToString(), saved) << "the saved block";
    EXPECT_TRUE(window->viewBut->isEnabled());
    EXPECT_TRUE(Messages().empty()) << Messages().front();
    for (BlockViewer* viewer : viewers)
        viewer->close();
    delete window;
    medium.AskedByTheTest([&] { disk->Close(); });
}

// The journal window's restore while the journal's file stops answering: the windows answer the
// user meanwhile, and Abort ends the restore, told as a stop, while the file still hangs.
TEST_F(JournalWinTest, ARestoreWhoseJournalHangsLeavesTheWindowsAnsweringAndIsGivenUpAtAbort)
{
    HungRestore restore;
    StartRestoreWhileTheJournalHangs(restore);
    if (HasFatalFailure())
        return;
    BadSectorDevice& slowMedium = *restore.medium;
    JournalWin* window = restore.window;
    TestSupport::QueueUserClick(&other);
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return clickAfterTheFileAnswered.has_value(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(*clickAfterTheFileAnswered) << "the click waited for the journal's file";
    QPointer<ProgressPlainWin> progress = RestoreProgress();
    ASSERT_TRUE(progress) << "the restore shows no window with Abort";
    TestSupport::QueueUserClick(progress->Content()->CancelButton());
    EXPECT_TRUE(TestSupport::ServeUntil([&] { return !progress || !progress->isVisible(); }, std::chrono::seconds(20)))
        << "Abort did not end the restore";
    const auto told = [this] {
        const std::vector<std::string> messages = Messages();
        return std::find(messages.begin(), messages.end(), "The restore was stopped.") != messages.end();
    };
    EXPECT_TRUE(TestSupport::ServeUntil(told, std::chrono::seconds(20))) << ::testing::PrintToString(Messages());
    EXPECT_EQ(slowMedium.SlowStatsEnded(), 0u) << "Abort waited for the journal's file";
    delete window;
}

// The disk is closed while its restore waits on the journal's hung file, and the wait then ends,
// given up at Abort or answered: the restore ends on the file it held, nothing it waits on having
// been freed under it.
TEST_F(JournalWinTest, ADiskClosedWhileItsRestoreWaitsOnTheJournalLeavesTheRestoreItsFile)
{
    for (const bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "given up" : "answered");
        HungRestore restore;
        StartRestoreWhileTheJournalHangs(restore);
        if (HasFatalFailure())
            return;
        BadSectorDevice* medium = restore.medium.get();
        JournalWin* window = restore.window;
        QPointer<ProgressPlainWin> progress = RestoreProgress();
        ASSERT_TRUE(progress) << "the restore shows no window";
        disk->Close();
        if (abort)
            TestSupport::QueueUserClick(progress->Content()->CancelButton());
        else
            medium->MakeFast();
        EXPECT_TRUE(
            TestSupport::ServeUntil([&] { return !progress || !progress->isVisible(); }, std::chrono::seconds(20)))
            << "the restore did not end";
        medium->MakeFast();
        delete window;
        // The next round begins with a disk and journal of its own.
        std::filesystem::remove(*Globals::DefaultJournalFile(disk->LocalShortName()));
        disk = std::make_shared<LocalFile>(image, false, 512);
        ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
        other.disconnect();
    }
}

// The restore onto a disk whose writes hang: Abort, clicked while the first block's write hangs,
// ends the restore, told as a stop, before the disk answers; nothing is written after it (the
// write already with the system may land), and the journal keeps both blocks' entries, the one
// being written at the Abort among them: it may or may not be back.
TEST_F(JournalWinTest, ARestoreWhoseWriteHangsIsGivenUpAtAbortAndWritesNothingAfterIt)
{
    HungWriteRestore restore;
    disk->Close();
    restore.Start();
    if (HasFatalFailure())
        return;
    disk = restore.disk;
    BadSectorDevice& medium = *restore.medium;
    JournalWin* window = restore.window;
    QPointer<ProgressPlainWin> progress = RestoreProgress();
    ASSERT_TRUE(progress) << "the restore shows no window with Abort";
    TestSupport::QueueUserClick(progress->Content()->CancelButton());
    // The hung write's own end is the clock.
    while (progress && progress->isVisible() && medium.SlowWritesEnded() == 0)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(medium.SlowWritesEnded(), 0u) << "Abort waited for the write";
    const auto told = [this] {
        const std::vector<std::string> messages = Messages();
        return std::find(messages.begin(), messages.end(), "The restore was stopped.") != messages.end();
    };
    EXPECT_TRUE(TestSupport::ServeUntil(told, std::chrono::seconds(20))) << ::testing::PrintToString(Messages());
    EXPECT_EQ(medium.SlowWritesEnded(), 0u) << "the restore's end waited for the write";

    restore.NothingWrittenAfter("Abort");
    delete window;
    EXPECT_EQ(BlocksListedAfresh(window), (std::vector<std::string>{"3", "5"}));
    delete window;
    restore.CloseDisk();
}

// Opened from a window in the screen's lower right corner, the journal window stays wholly on
// the screen: beside that window as far as the room allows.
TEST_F(JournalWinTest, OpensWhollyOnTheScreenOfTheWindowInFront)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect room = screen->availableGeometry();
    QWidget front;
    front.resize(300, 200);
    front.move(room.bottomRight() - QPoint(250, 150));
    front.show();
    QCoreApplication::processEvents();
    ShowJournal();
    const std::vector<JournalWin*> windows = Windows<JournalWin>();
    ASSERT_EQ(windows.size(), 1u);
    const QRect placed = windows[0]->frameGeometry();
    EXPECT_TRUE(room.contains(placed)) << placed.x() << "," << placed.y() << " " << placed.width() << "x" << placed.height();
    EXPECT_EQ(placed.bottomRight(), room.bottomRight());
}

// A long journal is listed while the windows answer the user: a click, queued as the window system
// queues the user's once the first rows are in, is served before the list is full, and the list
// then fills up wholly. Closing the window while the list is read ends the reading.
TEST_F(JournalWinTest, AClickIsAnsweredWhileALongJournalIsListed)
{
    constexpr int kBlocks = 20000;
    UseLongJournal(kBlocks);
    if (HasFatalFailure())
        return;
    QPushButton other("Other");
    other.resize(120, 40);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    int listedAtClick = -1;
    QObject::connect(&other, &QPushButton::clicked, [&] {
        JournalWin* window = JournalWindow();
        listedAtClick = window ? window->theList->ListCount() : -1;
    });
    // Not user input: it runs in any event pass, also in one that holds user input back.
    QTimer clickOnceListing;
    bool queued = false;
    QObject::connect(&clickOnceListing, &QTimer::timeout, [&] {
        JournalWin* window = JournalWindow();
        if (queued || !window || window->theList->ListCount() == 0)
            return;
        queued = true;
        TestSupport::QueueUserClick(&other);
    });
    clickOnceListing.start(0);

    Globals::ManageShowJournal(disk, true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (listedAtClick < 0 && std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (Thread::RunRound() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    clickOnceListing.stop();
    ASSERT_TRUE(queued) << "the list never began to fill";
    ASSERT_GE(listedAtClick, 0) << "the click was lost";
    EXPECT_LT(listedAtClick, kBlocks + 1) << "the click waited for the whole list";

    QPointer<JournalWin> window = JournalWindow();
    ASSERT_TRUE(window);
    WaitForList();
    EXPECT_EQ(window->theList->ListCount(), kBlocks + 1);
    EXPECT_EQ(window->theList->Cell(kBlocks, 2), std::to_string(kBlocks - 1));

    // A window closed while it reads its list: the reading ends with the window.
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(window);
    Globals::ManageShowJournal(disk, true);
    window = JournalWindow();
    ASSERT_TRUE(window);
    while (window->theList->ListCount() == 0)
        Thread::RunRound();
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window) << "the closed window stays";
    EXPECT_TRUE(Thread::RunUntilIdle(30000)) << "the reading went on after the window closed";
}

// A write's change notice costs the writer nothing while the list follows the journal: the write
// of many blocks returns before its entries are all listed, a second write while they are being
// listed asks for one more pass, and the list ends as the newest journal is.
TEST_F(JournalWinTest, AWriteIsNotHeldUpByTheListingAndTheListEndsWithTheNewestJournal)
{
    constexpr int kBlocks = 2000;
    UseWritableDisk(kBlocks);
    if (HasFatalFailure())
        return;
    WriteFromThread(3, 'A');
    ShowJournal();
    JournalWin* window = JournalWindow();
    ASSERT_TRUE(window);
    ASSERT_EQ(window->theList->ListCount(), 2);

    auto container = std::make_shared<Container>(disk, 512);
    int listedWhenWritten = -1;
    Thread writer([&] {
        BlockingCall::Scope offMainThread([] { return false; });
        if (container->WriteBlocks(0, MemoryBlock::FromString(std::string(size_t(kBlocks) * 512, 'W'))))
            listedWhenWritten = window->theList->ListCount();
    });
    writer.Run();
    while (writer.IsRunning())
        Thread::RunRound();
    ASSERT_GE(listedWhenWritten, 0) << disk->LastErrorMsg();
    EXPECT_LT(listedWhenWritten, 2 + kBlocks) << "the write waited for its entries to be listed";

    // One more write while the list is still being read.
    ASSERT_LT(window->theList->ListCount(), 2 + kBlocks);
    bool secondWritten = false;
    Thread second([&] {
        BlockingCall::Scope offMainThread([] { return false; });
        secondWritten = container->WriteBlocks(7, MemoryBlock::FromString(std::string(512, 'S')));
    });
    second.Run();
    WaitForList();
    EXPECT_TRUE(secondWritten) << "the listing made the write fail: " << disk->LastErrorMsg();
    const std::vector<std::string> blocks = Column(window->theList, 2);
    ASSERT_EQ(blocks.size(), size_t(3 + kBlocks));
    EXPECT_EQ(blocks[1], "3");
    EXPECT_EQ(blocks[2], "0");
    EXPECT_EQ(blocks[1 + kBlocks], std::to_string(kBlocks - 1));
    EXPECT_EQ(blocks.back(), "7");
    std::vector<std::string> numbers = Column(window->theList, 0);
    EXPECT_EQ(numbers.back(), std::to_string(3 + kBlocks)) << "rows were listed twice or left out";
}

// A journal of any length is listed while the user is answered: the window says how far the listing
// has come, and a click queued while it lists is answered well before the listing ends. The
// journal's entries are written straight into its file, as many as a long session leaves.
TEST_F(JournalWinTest, AHugeJournalIsListedWhileTheUserIsAnsweredAndTheWindowSaysHowFar)
{
    constexpr int kBlocks = 100000;
    disk->Close();
    image = dir / "huge.img";
    { std::ofstream(image, std::ios::binary); }
    std::filesystem::resize_file(image, uint64_t(kBlocks) * 512);
    disk = std::make_shared<LocalFile>(image, false, 512);
    ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
    {
        std::string bytes = JournalFileHead::ForDisk(disk->LocalName(), 512).Bytes();
        const std::string now = JournalFormat::TimeStampNow();
        JournalFormat::AppendMarkerEntry(bytes, "Starting new session", now);
        const std::string block(512, 'J');
        for (int k = 0; k < kBlocks; ++k)
            JournalFormat::AppendBlockEntry(bytes, int64_t(bytes.size()), k, reinterpret_cast<const uint8_t*>(block.data()),
                                            512, now);
        TestSupport::WriteFile(desktop.Path() / "Journal for huge.img.Tovrin", bytes);
    }
    QPushButton other("Other");
    other.resize(120, 40);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    using Clock = std::chrono::steady_clock;
    Clock::time_point queuedAt{};
    std::optional<double> answeredAfter;
    int listedAtClick = -1;
    QObject::connect(&other, &QPushButton::clicked, [&] {
        answeredAfter = std::chrono::duration<double>(Clock::now() - queuedAt).count();
        JournalWin* window = JournalWindow();
        listedAtClick = window ? window->theList->ListCount() : -1;
    });
    // Not user input: it runs in any event pass. Once a few thousand rows are in, the user clicks,
    // and the progress the window shows then is noted.
    QString progressShown;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        JournalWin* window = JournalWindow();
        if (!window || window->theList->ListCount() < 5000 || queuedAt != Clock::time_point{})
            return;
        for (QLabel* label : window->findChildren<QLabel*>())
            if (label->isVisible() && label->text().startsWith("Listing"))
                progressShown = label->text();
        queuedAt = Clock::now();
        TestSupport::QueueUserClick(&other);
    });
    watch.start(0);

    Globals::ManageShowJournal(disk, true);
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (!answeredAfter && Clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (Thread::RunRound() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    watch.stop();
    ASSERT_TRUE(answeredAfter) << "the click was lost";
    EXPECT_LT(*answeredAfter, 1.0) << "the click waited for the listing";
    EXPECT_LT(listedAtClick, kBlocks + 1) << "the click waited for the whole list";
    EXPECT_TRUE(progressShown.contains(QString(" of ~"))) << "the window did not say how far it had come: "
                                                         << progressShown.toStdString();

    QPointer<JournalWin> window = JournalWindow();
    ASSERT_TRUE(window);
    WaitForList();
    EXPECT_EQ(window->theList->ListCount(), kBlocks + 1);
    EXPECT_EQ(window->theList->Cell(kBlocks, 2), std::to_string(kBlocks - 1));
    for (QLabel* label : window->findChildren<QLabel*>())
        EXPECT_FALSE(label->isVisible() && label->text().startsWith("Listing")) << "the listing still shows as running";
}
