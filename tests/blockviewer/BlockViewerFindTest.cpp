// Finding in a block viewer: the shown block from the selection on, then the other blocks in the
// find thread behind a progress sheet; fixed offsets, case, edits, unsaved edits elsewhere, Abort,
// auto-repeat to the end of the range, read errors and containers of two extents.

#include "FakeDisk.h"
#include "FindDialogScript.h"
#include "TestSupport.h"
#include "UserInput.h"
#include "app/App.h"
#include "app/MenuBar1.h"
#include "blockviewer/BlockViewer.h"
#include "framework/Seams.h"
#include "hexedit/HexBlockViewer.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/ExtentsCollection.h"
#include "core/FindParams.h"
#include "model/StaticExtentsMapping.h"
#include "widgets/ProgressContainer.h"
#include "widgets/ProgressSheetWin.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QPointer>
#include <QTabBar>
#include <QTimer>
#include <QTest>

#include "ViewerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Button = Seams::DialogAnswer::Button;
using Entry = FindDialogScript::Entry;
using TestSupport::ServeUntil;
constexpr int64_t kBlocks = 40;
constexpr int64_t kBlockSize = 512;

struct Match {
    int64_t block;
    int32_t offset;
    int32_t length;
    bool operator==(const Match&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Match& m)
{
    return os << "{block " << m.block << ", offset " << m.offset << ", length " << m.length << "}";
}

class BlockViewerFindTest : public ::testing::Test {
protected:
    FileWorkOffTheMainThread fileWork; // the check boxes store the settings as in the program
    void SetUp() override
    {
        Seams::SetDesktopFolder(desktop.Path().string());
        Seams::SetBeepSilent(true);
        Seams::SetDialogResponder([this](const Seams::DialogRequest& request) {
            dialogs.push_back(request);
            Seams::DialogAnswer answer;
            answer.button = answer_;
            return answer;
        });
        bytes.assign(size_t(kBlocks * kBlockSize), '.');
    }

    void TearDown() override
    {
        answer_ = Button::Alternate; // "Don't save" for viewers left with edits
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* viewer = qobject_cast<BlockViewer*>(window))
                viewer->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        App::SetQuitting(false);
    }

    void Put(int64_t block, int32_t offset, const std::string& data)
    {
        bytes.replace(size_t(block * kBlockSize + offset), data.size(), data);
    }

    // A real image file holding the bytes put so far.
    std::shared_ptr<Container> Image()
    {
        const auto path = dir / ("disk" + std::to_string(images++) + ".img");
        TestSupport::WriteFile(path, bytes);
        auto disk = std::make_shared<LocalFile>(path, false, int32_t(kBlockSize));
        EXPECT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
        return std::make_shared<Container>(disk, kBlockSize);
    }

    BlockViewer* View(std::shared_ptr<Container> container, int64_t block,
                      std::shared_ptr<ViewContext> context = nullptr)
    {
        BlockViewer* viewer = BlockViewer::ShowBlocks(std::move(container), context, false);
        viewer->SetBlock(block, -1);
        return viewer;
    }

    static void Select(BlockViewer* viewer, int32_t start, int32_t length)
    {
        viewer->hexView->hexCanvas()->SetSelection(start, length);
    }

    static Match Selected(BlockViewer* viewer)
    {
        HexEditCanvas* canvas = viewer->hexView->hexCanvas();
        return {viewer->CurrentBlockNumber(), canvas->SelectionStart(), canvas->SelectionLength()};
    }

    void Find(BlockViewer* viewer, Entry entry)
    {
        script.Then(FindDialogScript::Enter(entry));
        viewer->_DiskFind_Action();
    }

    std::vector<std::string> Notes()
    {
        std::vector<std::string> texts;
        for (const auto& d : dialogs)
            texts.push_back(d.message + (d.explanation.empty() ? "" : " / " + d.explanation));
        dialogs.clear();
        return texts;
    }

    // The viewers on screen, oldest first, after every queued step of a chain has run.
    std::vector<BlockViewer*> Viewers()
    {
        for (int i = 0; i < 100; ++i)
            QCoreApplication::processEvents();
        std::vector<BlockViewer*> open;
        for (const QPointer<BlockViewer>& viewer : shownViewers.list)
            if (viewer && viewer->isVisible())
                open.push_back(viewer);
        return open;
    }

    // Every viewer in the order in which it was first shown.
    struct ShownViewers : QObject {
        std::vector<QPointer<BlockViewer>> list;
        ShownViewers() { qApp->installEventFilter(this); }
        ~ShownViewers() override { qApp->removeEventFilter(this); }
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            auto* viewer = qobject_cast<BlockViewer*>(watched);
            if (viewer && event->type() == QEvent::Show &&
                std::find(list.begin(), list.end(), viewer) == list.end())
                list.emplace_back(viewer);
            return false;
        }
    } shownViewers;

    TestSupport::TempDir dir, desktop;
    std::string bytes;
    int images = 0;
    FindDialogScript script;
    std::vector<Seams::DialogRequest> dialogs;
    Button answer_ = Button::Action;
};

// Answers the next progress sheet shown with a press on its Abort button.
class AbortSheet : public QObject {
public:
    AbortSheet() { qApp->installEventFilter(this); }
    ~AbortSheet() override { qApp->removeEventFilter(this); }
    bool shown = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* sheet = qobject_cast<ProgressSheetWin*>(watched);
        if (sheet && event->type() == QEvent::Show && !shown) {
            shown = true;
            // Abort as soon as the sheet shows: the search must stop at its next report.
            if (sheet->Content())
                sheet->Content()->CancelButton()->click();
        }
        return false;
    }
};

} // namespace

TEST_F(BlockViewerFindTest, ForwardAndReverseStartPositions)
{
    Put(3, 10, "NEEDLE");
    Put(3, 100, "NEEDLE");
    Put(5, 20, "NEEDLE");
    BlockViewer* viewer = View(Image(), 3);
    EXPECT_FALSE(viewer->FindDataAvailable());

    Find(viewer, {.text = "NEEDLE"});
    EXPECT_EQ(Selected(viewer), (Match{3, 10, 6}));
    EXPECT_TRUE(viewer->FindDataAvailable());
    viewer->_DiskFindAgain_Action(); // from the end of the selected match
    EXPECT_EQ(Selected(viewer), (Match{3, 100, 6}));
    viewer->_DiskFindAgain_Action(); // on in the find thread
    EXPECT_EQ(Selected(viewer), (Match{5, 20, 6}));
    viewer->_DiskFindAgainReverse_Action(); // block 4 holds none; the last match of block 3 counts
    EXPECT_EQ(Selected(viewer), (Match{3, 100, 6}));
    viewer->_DiskFindAgainReverse_Action(); // ends before the selection's start
    EXPECT_EQ(Selected(viewer), (Match{3, 10, 6}));
    viewer->_DiskFindAgainReverse_Action();
    EXPECT_EQ(Notes(), std::vector<std::string>{"Not found"});
    EXPECT_EQ(Selected(viewer), (Match{3, 10, 6}));
    // The stored search keeps its own direction.
    EXPECT_FALSE(viewer->LastFindParams()->reverseScan);
    EXPECT_EQ(viewer->BlockHistory(), (std::vector<int64_t>{0, 3, 5, 3}));
}

TEST_F(BlockViewerFindTest, EdgesOfTheRange)
{
    Put(0, 0, "NEEDLE");
    BlockViewer* viewer = View(Image(), kBlocks - 1);
    Find(viewer, {.text = "NEEDLE"}); // forward from the last block: nothing left to search
    EXPECT_EQ(Notes(), std::vector<std::string>{"Not found"});
    viewer->SetBlock(0, -1);
    viewer->_DiskFindAgainReverse_Action(); // the caret at 0 of the first block: nothing before it
    EXPECT_EQ(Notes(), std::vector<std::string>{"Not found"});
    EXPECT_EQ(Selected(viewer), (Match{0, 0, 0}));
}

TEST_F(BlockViewerFindTest, FixedOffsetCaseAndHex)
{
    Put(3, 0, "needle");
    Put(3, 50, "needle");
    Put(7, 0, "needle");
    Put(9, 50, "NEEDLE");
    BlockViewer* viewer = View(Image(), 3);
    Select(viewer, 0, 2); // the selection ends after offset 0: block 3 is not tested there
    Find(viewer, {.text = "needle", .useOffset = true, .offset = "0"});
    EXPECT_EQ(Selected(viewer), (Match{7, 0, 6}));

    // Without case, letters match either way; hex digits stand for exact bytes, whatever the box.
    viewer->SetBlock(8, -1);
    Find(viewer, {.text = "needle", .caseMatters = false});
    EXPECT_EQ(Selected(viewer), (Match{9, 50, 6}));
    viewer->SetBlock(8, -1);
    Find(viewer, {.hex = true, .text = "6E 65 65 64 6C 65", .caseMatters = false});
    EXPECT_EQ(Notes(), std::vector<std::string>{"Not found"});
    EXPECT_EQ(viewer->CurrentBlockNumber(), 8);
}

TEST_F(BlockViewerFindTest, AMatchStraddlingTwoBlocksIsNotFound)
{
    Put(8, int32_t(kBlockSize - 3), "NEE");
    Put(9, 0, "DLE");
    BlockViewer* viewer = View(Image(), 2);
    Find(viewer, {.text = "NEEDLE"});
    EXPECT_EQ(Notes(), std::vector<std::string>{"Not found"});
    EXPECT_EQ(viewer->CurrentBlockNumber(), 2);
    // The search has ended: the viewer closes at once, its find thread ending with it.
    EXPECT_TRUE(viewer->close());
}

TEST_F(BlockViewerFindTest, EditsOfTheShownBlockAndOfOtherBlocks)
{
    Put(12, 34, "NEEDLE");
    BlockViewer* viewer = View(Image(), 2);
    // The unsaved edit of the shown block takes part in the search.
    viewer->EditedCopy()->SetStringValue(200, "NEEDLE");
    viewer->hexView_Modified();
    Find(viewer, {.text = "NEEDLE"});
    EXPECT_EQ(Selected(viewer), (Match{2, 200, 6}));
    EXPECT_TRUE(viewer->IsDirty());
    // Showing the block again to select the match is refused while it holds edits.
    EXPECT_EQ(Notes(), std::vector<std::string>{"Block is modified - Save or Revert first"});
    // A match elsewhere is only named while the edits stay.
    viewer->_DiskFindAgain_Action();
    EXPECT_EQ(Notes(), std::vector<std::string>{"Found in block 12 at offset 34"});
    EXPECT_EQ(viewer->CurrentBlockNumber(), 2);
    EXPECT_TRUE(viewer->IsDirty());
}

TEST_F(BlockViewerFindTest, AutoTemplateBoxShowsAMatchOnTheHexTab)
{
    Put(6, 1, "NEEDLE");
    BlockViewer* viewer = View(Image(), 1, PartitionContext());
    viewer->autoTmplChk->setChecked(true);
    viewer->TabPanel1->setCurrentIndex(2);
    Find(viewer, {.text = "NEEDLE"});
    EXPECT_EQ(Selected(viewer), (Match{6, 1, 6}));
    EXPECT_EQ(viewer->TabPanel1->currentIndex(), 0);
    viewer->autoTmplChk->setChecked(false);
}

TEST_F(BlockViewerFindTest, FindAgainBothWaysIsOfferedFromTheFirstConfirmedDialog)
{
    BlockViewer* viewer = View(Image(), 0);
    viewer->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
    // The menu bar's own enabling for the viewer in front, as before a menu opens or a shortcut fires.
    auto enabled = [viewer] {
        viewer->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(viewer));
        MenuBar1::Shared().UpdateEnabling();
        return std::pair(MenuBar1::Shared().FindItem("DiskFindAgain")->isEnabled(),
                         MenuBar1::Shared().FindItem("DiskFindAgainReverse")->isEnabled());
    };
    EXPECT_EQ(enabled(), std::pair(false, false)) << "no search yet";
    script.Then(FindDialogScript::Enter({.text = "x"}, false));
    viewer->_DiskFind_Action();
    EXPECT_FALSE(viewer->FindDataAvailable());
    EXPECT_EQ(enabled(), std::pair(false, false)) << "a cancelled dialog gives nothing to repeat";
    viewer->_DiskFindAgain_Action(); // nothing to repeat: no dialog, no search
    viewer->_DiskFindAgainReverse_Action();
    EXPECT_EQ(script.shows, 1);
    EXPECT_TRUE(Notes().empty());
    Find(viewer, {.text = "x"});
    EXPECT_EQ(enabled(), std::pair(true, true));
}

// Ctrl+G typed by the user runs Find Again as the menu item does, also once a search has gone on
// into the next block behind its progress window: each press goes on to the next match.
TEST_F(BlockViewerFindTest, FindAgainTypedGoesOnToTheNextMatchAcrossBlocks)
{
    bytes.assign(1000, '\0');
    BlockViewer* viewer = View(Image(), 0);
    Select(viewer, 464, 16);
    Find(viewer, {.hex = true, .text = std::string(32, '0')});
    // The window system gives the keys back to the viewer as the Find dialog ends.
    viewer->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
    std::vector<Match> found{Selected(viewer)};
    for (int press = 0; press < 5; ++press) {
        TestSupport::QueueUserKey(viewer, Qt::Key_G, Qt::ControlModifier);
        ServeUntil([&] { return Selected(viewer) != found.back() || !dialogs.empty(); }, std::chrono::seconds(20));
        found.push_back(Selected(viewer));
    }
    EXPECT_EQ(found, (std::vector<Match>{{0, 480, 16}, {0, 496, 16}, {1, 0, 16}, {1, 16, 16}, {1, 32, 16}, {1, 48, 16}}));
    EXPECT_TRUE(Notes().empty());
}

TEST_F(BlockViewerFindTest, AbortLeavesTheViewerAndFindAgain)
{
    auto disk = FakeDisk::Make(kBlockSize, kBlocks);
    disk->SetBlocksPerSearch(1);
    BlockViewer* viewer = View(std::make_shared<Container>(disk, kBlockSize), 4);
    AbortSheet abort;
    Find(viewer, {.hex = true, .text = "00 11 22 33 44 55 66 77 88"});
    EXPECT_TRUE(abort.shown);
    EXPECT_TRUE(Notes().empty());
    EXPECT_EQ(viewer->CurrentBlockNumber(), 4);
    EXPECT_TRUE(viewer->FindDataAvailable());
    viewer->EnableMenuItems();
    EXPECT_TRUE(MenuBar1::Shared().FindItem("DiskFindAgain")->isEnabled());
    // The thread stopped at its next report: it did not search on to the end.
    size_t finds = 0;
    for (const FakeDisk::Call& call : disk->calls)
        finds += call.kind == FakeDisk::Call::Kind::Find;
    EXPECT_LT(finds, size_t(kBlocks - 5));
}

TEST_F(BlockViewerFindTest, AReadErrorIsReportedWithItsBlock)
{
    auto disk = FakeDisk::Make(kBlockSize, kBlocks);
    disk->SetBytes(20 * kBlockSize + 5, "NEEDLE");
    disk->FailReads(9 * kBlockSize + 100, 1, "Input/output error");
    BlockViewer* viewer = View(std::make_shared<Container>(disk, kBlockSize), 3);
    Find(viewer, {.text = "NEEDLE"});
    EXPECT_EQ(Notes(), std::vector<std::string>{"Error reading block 9: / Input/output error"});
    EXPECT_EQ(viewer->CurrentBlockNumber(), 3);
    viewer->SetBlock(30, -1);
    viewer->_DiskFindAgainReverse_Action();
    EXPECT_EQ(Selected(viewer), (Match{20, 5, 6}));
    viewer->_DiskFindAgainReverse_Action();
    EXPECT_EQ(Notes(), std::vector<std::string>{"Error reading block 9: / Input/output error"});
}

TEST_F(BlockViewerFindTest, TheSearchGoesOnAcrossTheExtentsOfAContainer)
{
    // Container blocks 0-9 lie on disk blocks 10-19, blocks 10-19 on disk blocks 30-39.
    auto disk = FakeDisk::Make(kBlockSize, kBlocks);
    auto extents = std::make_shared<ExtentsCollection>();
    extents->Add(10 * kBlockSize, 10 * kBlockSize);
    extents->Add(30 * kBlockSize, 10 * kBlockSize);
    auto whole = std::make_shared<Container>(disk, kBlockSize);
    auto split = std::make_shared<Container>(whole, std::make_shared<StaticExtentsMapping>(extents), kBlockSize);
    ASSERT_EQ(split->BlockCount(), 20);
    disk->SetBytes(12 * kBlockSize + 7, "NEEDLE");  // container block 2
    disk->SetBytes(25 * kBlockSize + 7, "NEEDLE");  // between the extents: never searched
    disk->SetBytes(35 * kBlockSize + 70, "NEEDLE"); // container block 15

    BlockViewer* viewer = View(split, 3);
    Find(viewer, {.text = "NEEDLE"});
    EXPECT_EQ(Selected(viewer), (Match{15, 70, 6}));
    viewer->_DiskFindAgainReverse_Action();
    EXPECT_EQ(Selected(viewer), (Match{2, 7, 6}));
    viewer->_DiskFindAgainReverse_Action();
    EXPECT_EQ(Notes(), std::vector<std::string>{"Not found"});
}

TEST_F(BlockViewerFindTest, AutoRepeatRunsToTheEndOfTheRange)
{
    // The viewed range is blocks 2 to 9; the match in block 1 lies outside it.
    for (int64_t block : {1, 4, 6, 9})
        Put(block, int32_t(block), "NEEDLE");
    std::shared_ptr<Container> container = Image();
    BlockViewer* first = View(container, 2, PartitionContext(2, 8));
    Find(first, {.text = "NEEDLE", .autoRepeat = true});
    std::vector<BlockViewer*> viewers = Viewers();
    ASSERT_EQ(viewers.size(), 3u);
    EXPECT_EQ(Selected(viewers[0]), (Match{4, 4, 6}));
    EXPECT_EQ(Selected(viewers[1]), (Match{6, 6, 6}));
    EXPECT_EQ(Selected(viewers[2]), (Match{9, 9, 6}));
    EXPECT_TRUE(viewers[2]->FindDataAvailable());
    EXPECT_TRUE(Notes().empty()); // the chain ended at the range's end, not with "Not found"

    // Backwards from the last viewer the chain runs down to the range's first block.
    viewers[2]->_DiskFindAgainReverse_Action();
    viewers = Viewers();
    ASSERT_EQ(viewers.size(), 5u);
    EXPECT_EQ(Selected(viewers[2]), (Match{6, 6, 6}));
    EXPECT_EQ(Selected(viewers[3]), (Match{4, 4, 6}));
    EXPECT_EQ(viewers[4]->CurrentBlockNumber(), 3);
    EXPECT_EQ(Notes(), std::vector<std::string>{"Not found"});
}

TEST_F(BlockViewerFindTest, AltHeldAsAMatchIsShownEndsAutoRepeat)
{
    Put(4, 0, "NEEDLE");
    Put(6, 0, "NEEDLE");
    BlockViewer* viewer = View(Image(), 0);
    Seams::SetKeyboardModifiers([] {
        Seams::Modifiers m;
        m.alt = true;
        return m;
    });
    Find(viewer, {.text = "NEEDLE", .autoRepeat = true});
    EXPECT_EQ(Viewers().size(), 1u);
    EXPECT_EQ(Selected(viewer), (Match{4, 0, 6}));
}
