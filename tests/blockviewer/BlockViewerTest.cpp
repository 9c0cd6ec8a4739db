// The block viewer on disk-image files made here: showing blocks, the title, the block range,
// navigation and history, editing, saving, reverting, the close guard and outside changes.

#include "DialogAnswers.h"
#include "FakeDisk.h"
#include "ProgramQuit.h"
#include "TestSupport.h"
#include "app/App.h"
#include "model/GlobalsDisks.h"
#include "app/MenuBar1.h"
#include "blockviewer/BlockViewer.h"
#include "templates/view/TemplateView.h"
#include "framework/Seams.h"
#include "hexedit/HexBlockViewer.h"
#include "journal/JournalFile.h"
#include "journal/JournalIterator.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "widgets/ScrollBar64.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include "ViewerTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Button = Seams::DialogAnswer::Button;
// The image is 800 * 512 = 409600 bytes long. The tests spell this size out in expected titles
// ("of 800"), in clamped ranges and as the last block 799, so a change here means changing those
// literals too.
constexpr int64_t kBlocks = 800;

// Block i of the image: its number in the first eight bytes, then the byte 'a' + i % 26.
std::string BlockBytes(int64_t block)
{
    // The fill letter repeats every 26 blocks: block 5 and block 31 both hold 'f'. Only the number
    // in front tells such blocks apart, so a comparison of whole blocks also catches a jump to the
    // wrong one.
    std::string bytes(512, char('a' + block % 26));
    // The number is stored low byte first: block 300 (0x12C) begins with 0x2C, 0x01 and six zero
    // bytes. Tests that compare a fill letter therefore use an offset of 8 or more.
    for (int i = 0; i < 8; ++i)
        bytes[size_t(i)] = char((uint64_t(block) >> (8 * i)) & 0xFF);
    return bytes;
}

// Fixture with a fresh image file and a disk object on it for each test. The disk is opened
// without writing enabled, so a test that saves has to call EnableWriting first. Dialogs are
// answered from the answers queue and logged in dialogs, and viewers opened through View are
// closed again in TearDown.
class BlockViewerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The seams are set before the first viewer exists, so no dialog or beep of a test reaches
        // the real desktop.
        Seams::SetDesktopFolder(desktop.Path().string());
        Seams::SetBeepSilent(true);
        TestSupport::AnswerDialogsFrom(dialogs, answers);
        std::string bytes;
        for (int64_t b = 0; b < kBlocks; ++b)
            bytes += BlockBytes(b);
        image = dir / "disk.img";
        TestSupport::WriteFile(image, bytes);
        disk = std::make_shared<LocalFile>(image, false, 512);
        // The image must be completely written before this point, because the disk is opened on
        // the finished file. A failed open ends the test here, before a viewer is made.
        ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
    }

    void TearDown() override
    {
        // Viewers that closed themselves during the test have turned their QPointer null and are
        // skipped. The others are closed here, so that none stays open into the next test.
        for (QPointer<BlockViewer>& viewer : viewers) {
            if (!viewer)
                continue;
            // Alternate is the "Don't save" answer of the close question, so a viewer left with
            // edits closes without writing. Assigning also throws away answers the test did not
            // use, which would otherwise be given first.
            answers.assign(4, Button::Alternate);
            viewer->close();
        }
        // Qt does not deliver deferred deletions from a plain processEvents call, so they are sent
        // explicitly. Without this, closed viewers could outlive the test together with their hold
        // on the disk.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        // Tests that quit the program leave the quitting flag set, and it is cleared here for the
        // tests that follow.
        App::SetQuitting(false);
    }

    // Each call makes a new container over the same disk. With a block size of 1024 the image has
    // 400 blocks, each covering two physical ones. The FindViewer test relies on the object being
    // new: a viewer is found through a container other than the one it was opened with.
    std::shared_ptr<Container> Whole(int64_t blockSize = 512) { return std::make_shared<Container>(disk, blockSize); }

    // Opens a viewer and registers it for TearDown. Without a container it shows the whole disk in
    // 512-byte blocks, and without a context the viewer has the Hex tab alone.
    BlockViewer* View(std::shared_ptr<ViewContext> context = nullptr, bool startOnTemplate = false,
                      std::shared_ptr<Container> container = nullptr)
    {
        BlockViewer* viewer = BlockViewer::ShowBlocks(container ? container : Whole(), context, startOnTemplate);
        viewers.emplace_back(viewer);
        return viewer;
    }

    // A start without a count only chooses the first block shown, and the range stays the whole
    // disk. A count confines the viewer to that many blocks.
    static std::shared_ptr<ViewContext> Partition(std::optional<int64_t> start = std::nullopt,
                                                  std::optional<int64_t> count = std::nullopt)
    {
        return PartitionContext(start, count);
    }

    static int64_t Shown(BlockViewer* viewer) { return viewer->CurrentBlockNumber(); }
    // Reads the viewer's edited copy, so unsaved edits are included. DiskBlock gives what is
    // really in the file.
    static std::string ShownBytes(BlockViewer* viewer) { return viewer->EditedCopy()->ToString(); }

    // Changes the edited copy directly and then calls the handler for a modification, which
    // updates the viewer's state. Because no key goes through the hex view, this also works on a
    // disk where writing is not enabled, as the failed-save tests need.
    static void Edit(BlockViewer* viewer, size_t offset, char byte)
    {
        viewer->EditedCopy()->SetUInt8(offset, uint8_t(byte));
        viewer->hexView_Modified();
    }

    // Setting the text alone does not move the viewer; the Return key does. The text is taken as
    // given, blanks included, so a test can check how the field reads them.
    static void Type(BlockViewer* viewer, const std::string& text)
    {
        viewer->blkEdit->setText(QString::fromStdString(text));
        QTest::keyClick(viewer->blkEdit, Qt::Key_Return);
    }

    // Reads the whole file again on each call and does not ask the disk object, so what it returns
    // was really written. The block must lie within the file, since substr throws for a start
    // beyond the end.
    std::string DiskBlock(int64_t block) { return TestSupport::ReadFile(image).substr(size_t(block) * 512, 512); }

    std::vector<std::string> Messages()
    {
        std::vector<std::string> texts;
        for (const auto& d : dialogs)
            texts.push_back(d.message);
        return texts;
    }

    // The folders are declared first and so destroyed last, after the fixture has let go of the
    // disk whose image lies in one of them.
    TestSupport::TempDir dir, desktop;
    std::filesystem::path image;
    std::shared_ptr<LocalFile> disk;
    // Guarded pointers, because a viewer may be deleted while the test still runs, by closing or
    // by a quit. The order is the order of opening, which some tests index into.
    std::vector<QPointer<BlockViewer>> viewers;
    std::vector<Seams::DialogRequest> dialogs;
    // Answers for the dialogs to come, filled by a test before the step that raises them. One
    // raised while a different viewer is saving takes its answer from here as well.
    std::deque<Button> answers;
};

// ---------------------------------------------------------------------------------------------
// Opening and showing

TEST_F(BlockViewerTest, TitleNamesBlockRangeAndPlaceOnTheDisk)
{
    struct Case {
        const char* name;
        std::shared_ptr<ViewContext> context;
        int64_t blockSize;
        int64_t block;
        std::string title;
    };
    // Expected texts combine the place on the disk with the place in the range. Block 5 starts at
    // 5 * 512 = 2560 = $A00. In the range of 4 blocks from block 2, block 3 has index 1, so its
    // offset is $600 on the disk but $200 in the range. With 1024-byte blocks, block 399 covers
    // physical blocks 798 and 799 and starts at 399 * 1024 = $63C00.
    const std::string disk = "Local file disk.img";
    const std::vector<Case> cases = {
        {"whole disk", nullptr, 512, 5, disk + " - Blk 5 (of 800*512) ([5] of 800), ofs $A00 ($A00)"},
        {"range of a context", Partition(2, 4), 512, 3,
         disk + " : Partition - Blk 3 (1 of 4*512) ([3] of 800), ofs $600 ($200)"},
        {"start only", Partition(7), 512, 7, disk + " : Partition - Blk 7 (of 800*512) ([7] of 800), ofs $E00 ($E00)"},
        {"two physical blocks a block", nullptr, 1024, 399,
         disk + " - Blk 399 (of 400*1024) ([798-799] of 800), ofs $63C00 ($63C00)"},
    };
    for (const Case& c : cases) {
        BlockViewer* viewer = View(c.context, false, Whole(c.blockSize));
        // The move is explicit because a viewer without a context opens on block 0, and the range
        // of the second case opens on block 2.
        viewer->SetBlock(c.block, -1);
        EXPECT_EQ(viewer->windowTitle().toStdString(), c.title) << c.name;
        EXPECT_EQ(Shown(viewer), c.block) << c.name;
    }
}

// Compares three ways of opening: without a context there is one tab, with one there are three,
// and the last argument decides whether Hex (index 0) or Template (index 1) comes first. With
// nothing selected, the panel's offset and value texts are empty.
TEST_F(BlockViewerTest, NewViewerShowsItsFirstBlockWithItsTabs)
{
    BlockViewer* plain = View();
    EXPECT_TRUE(plain->isVisible());
    EXPECT_EQ(plain->TabPanel1->count(), 1) << "no context: Hex alone";
    EXPECT_EQ(ShownBytes(plain), BlockBytes(0));
    EXPECT_EQ(plain->blkEdit->text(), "0");
    EXPECT_FALSE(plain->saveBut->isEnabled());
    EXPECT_FALSE(plain->revertBut->isEnabled());
    EXPECT_TRUE(plain->selOffsetTxt->text().isEmpty());
    EXPECT_TRUE(plain->valueTxt1[0]->text().isEmpty());

    BlockViewer* hex = View(Partition());
    EXPECT_EQ(hex->TabPanel1->count(), 3);
    EXPECT_EQ(hex->TabPanel1->currentIndex(), 0);
    EXPECT_TRUE(hex->hexView->isVisible());

    BlockViewer* tmpl = View(Partition(), true);
    EXPECT_EQ(tmpl->TabPanel1->currentIndex(), 1) << "start on Template even without a matching template";
    EXPECT_TRUE(tmpl->tmplView->isVisible());
    EXPECT_FALSE(tmpl->hexView->isVisible());
    EXPECT_EQ(tmpl->tmplView->infoTxt->text(), "Not available") << "no templates loaded";
    // The view commands must switch tabs on a viewer that started on Template too, although its
    // hex view was hidden until now.
    tmpl->_BlockViewDump_Action();
    EXPECT_TRUE(tmpl->dumpEdit->isVisible());
    tmpl->_BlockViewAsHex_Action();
    EXPECT_TRUE(tmpl->hexView->isVisible());
}

// A number outside the range moves to the nearest end and beeps instead of being refused. The
// range of 4 blocks from block 2 ends before block 6, so "9" leads to 5 and "0" to 2, each with
// one beep.
TEST_F(BlockViewerTest, ContextRangeConfinesTheViewerAndIsClampedToTheContainer)
{
    BlockViewer* viewer = View(Partition(2, 4));
    EXPECT_EQ(Shown(viewer), 2);
    EXPECT_EQ(viewer->blockScroller->Minimum(), 2);
    EXPECT_EQ(viewer->blockScroller->Maximum(), 5);
    const int beeps = Seams::BeepCount();
    Type(viewer, "9");
    EXPECT_EQ(Shown(viewer), 5);
    EXPECT_EQ(Seams::BeepCount(), beeps + 1);
    Type(viewer, "0");
    EXPECT_EQ(Shown(viewer), 2);
    EXPECT_EQ(Seams::BeepCount(), beeps + 2);

    struct Case {
        std::shared_ptr<ViewContext> context;
        int64_t start, end, shown;
    };
    // The end is exclusive. A count reaching too far is cut: 795 + 10 = 805 becomes 800. A start
    // past the disk gives the empty range 800 to 800. For a start of -4 the start becomes 0 first
    // and the count is taken from there, giving 0 to 2. With INT64_MAX as the count, start plus
    // count would not fit in 64 bits, yet the end must still come out as 800.
    const std::vector<Case> cases = {
        {Partition(7), 0, kBlocks, 7},
        {Partition(std::nullopt, 3), 0, 3, 0},
        {Partition(795, 10), 795, kBlocks, 795},
        {Partition(900, 10), kBlocks, kBlocks, kBlocks},
        {Partition(-4, 2), 0, 2, 0},
        {Partition(1, INT64_MAX), 1, kBlocks, 1},
    };
    for (const Case& c : cases) {
        BlockViewer* v = View(c.context);
        EXPECT_EQ(v->LimitStartBlk(), c.start);
        EXPECT_EQ(v->LimitEndBlk(), c.end);
        EXPECT_EQ(Shown(v), c.shown);
    }
    // The third viewer from the end belongs to the case {900, 10}. A case added after that one
    // shifts it, and this index has to follow.
    BlockViewer* empty = viewers[viewers.size() - 3];
    EXPECT_EQ(empty->EditedCopy()->Size(), 0u) << "an empty range shows an empty buffer";
    EXPECT_NE(empty->windowTitle().indexOf("Blk 800 (0 of 0*512)"), -1) << empty->windowTitle().toStdString();
}

// Showing the current block again must leave the user's selection of 8 bytes at offset 40 alone,
// while a move to another block resets both the selection and the scroll position to the start.
TEST_F(BlockViewerTest, ShowingTheSameBlockAgainKeepsTheHexPosition)
{
    BlockViewer* viewer = View();
    viewer->SetBlock(4, -1);
    viewer->hexView->hexCanvas()->SetSelection(40, 8);
    viewer->autoTmplChk->setChecked(false);
    viewer->SetBlock(4, -1);
    EXPECT_EQ(viewer->hexView->hexCanvas()->SelectionStart(), 40);
    EXPECT_EQ(viewer->hexView->hexCanvas()->SelectionLength(), 8);
    viewer->SetBlock(5, -1);
    EXPECT_EQ(viewer->hexView->hexCanvas()->SelectionStart(), 0);
    EXPECT_EQ(viewer->hexView->hexCanvas()->SelectionLength(), 0);
    EXPECT_EQ(viewer->hexView->hexCanvas()->GetTopLine(), 0);
}

TEST_F(BlockViewerTest, ReadErrorKeepsTheBlockShownAndItsTitle)
{
    BlockViewer* viewer = View();
    viewer->SetBlock(9, -1);
    const QString title = viewer->windowTitle();
    // The file shrinks under the viewer: block 10 is gone.
    std::filesystem::resize_file(image, 10 * 512);
    // The container was made while the file had 800 blocks, so block 10 still passes the range
    // check and the failure comes from the read itself. The viewer may replace its block, title
    // and history only after a read that succeeded.
    viewer->SetBlock(10, -1);
    EXPECT_EQ(Shown(viewer), 9);
    EXPECT_EQ(ShownBytes(viewer), BlockBytes(9));
    EXPECT_EQ(viewer->blkEdit->text(), "9");
    EXPECT_EQ(viewer->windowTitle(), title);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].message, "Error reading block 10:");
    EXPECT_FALSE(dialogs[0].explanation.empty());
    // The failed block 10 is not recorded, so going back later cannot lead to a block that was
    // never shown.
    EXPECT_EQ(viewer->BlockHistory(), (std::vector<int64_t>{0, 9}));
}

// A null context matches a viewer whatever context it has, whereas a given context must agree with
// the viewer's own. The block size must agree too: the same disk in blocks of 1024 finds nothing.
TEST_F(BlockViewerTest, FindViewerGivesTheFrontMostMatch)
{
    BlockViewer* first = View(Partition());
    EXPECT_EQ(BlockViewer::FindViewer(*Whole(), nullptr), first);
    EXPECT_EQ(BlockViewer::FindViewer(*Whole(), Partition()), first);
    EXPECT_EQ(BlockViewer::FindViewer(*Whole(), std::make_shared<ViewContext>("fat", "FAT", nullptr)), nullptr);
    EXPECT_EQ(BlockViewer::FindViewer(*Whole(1024), nullptr), nullptr);
    BlockViewer* second = View(Partition());
    second->activateWindow();
    // Front-most depends on window activation, which the window system reports with a delay.
    // Asking before the second window is active could still give the first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(second));
    EXPECT_EQ(BlockViewer::FindViewer(*Whole(), Partition()), second);
}

// ---------------------------------------------------------------------------------------------
// Navigation and history

TEST_F(BlockViewerTest, HistoryRecordsMovesAndBackForwardWalkIt)
{
    struct Case {
        const char* name;
        std::vector<std::string> steps; // a number: SetBlock; "<" back, ">" forward, "+" next
        std::vector<int64_t> history;
        int32_t position;
        int64_t shown;
    };
    // The viewer opens on block 5, which is the first entry. In the third case 6 and 7 make {5, 6,
    // 7}, two steps back reach position 0, and the move to 9 then cuts 6 and 7 off and appends
    // itself, leaving {5, 9} at position 1. Back and forward change the position only, not the
    // list.
    const std::vector<Case> cases = {
        {"opening", {}, {5}, 0, 5},
        {"two on, two back", {"+", "+", "<", "<"}, {5, 6, 7}, 0, 5},
        {"a new move drops the forward part", {"6", "7", "<", "<", "9"}, {5, 9}, 1, 9},
        {"visited again is recorded again", {"6", "5"}, {5, 6, 5}, 2, 5},
        {"an immediate repeat is not", {"5", "5"}, {5}, 0, 5},
        {"back and forward", {"6", "7", "<", ">"}, {5, 6, 7}, 2, 7},
        {"forward at the end beeps", {">"}, {5}, 0, 5},
        {"next on the last block", {"799", "+"}, {5, 799}, 1, 799},
    };
    for (const Case& c : cases) {
        // The context gives a start but no count, so the steps can reach the whole disk, up to
        // block 799.
        BlockViewer* viewer = View(Partition(5));
        for (const std::string& step : c.steps) {
            if (step == "<")
                viewer->_BlockViewBack_Action();
            else if (step == ">")
                viewer->_BlockViewForward_Action();
            else if (step == "+")
                viewer->_DiskNextBlock_Action();
            else
                viewer->SetBlock(std::stoll(step), -1);
        }
        EXPECT_EQ(viewer->BlockHistory(), c.history) << c.name;
        EXPECT_EQ(viewer->BlockHistoryIdx(), c.position) << c.name;
        EXPECT_EQ(Shown(viewer), c.shown) << c.name;
    }
    const int beeps = Seams::BeepCount();
    // The last case's viewer stands on the newest of its two entries, so there is nothing to go
    // forward to. The action returns false and beeps exactly once.
    EXPECT_FALSE(viewers.back()->_BlockViewForward_Action());
    EXPECT_EQ(Seams::BeepCount(), beeps + 1);
}

TEST_F(BlockViewerTest, BackThatIsRefusedLeavesThePosition)
{
    BlockViewer* viewer = View();
    viewer->SetBlock(3, -1);
    // An unsaved edit blocks each way of leaving the block. The history position may change only
    // together with the block shown; otherwise Back would point at entry 0 while block 3 is still
    // on screen.
    Edit(viewer, 100, 'Z');
    EXPECT_FALSE(viewer->_BlockViewBack_Action());
    EXPECT_EQ(viewer->BlockHistoryIdx(), 1);
    EXPECT_EQ(Shown(viewer), 3);
    EXPECT_EQ(Messages(), std::vector<std::string>{"Block is modified - Save or Revert first"});
    viewer->_DiskNextBlock_Action();
    EXPECT_EQ(viewer->BlockHistory(), (std::vector<int64_t>{0, 3})) << "a refused move records nothing";
}

// The field takes hexadecimal as 0x, $ or a trailing h, and decimal plain or with a trailing d, in
// either letter case for hex digits and with blanks around the number. All six texts mean 31.
TEST_F(BlockViewerTest, BlockFieldReadsNumbersAndKeys)
{
    BlockViewer* viewer = View();
    for (const char* text : {"0x1F", "1Fh", "$1f", "31d", "31", " 31 "}) {
        // Going back to block 0 each time makes sure that the 31 seen afterwards comes from this
        // text and not from the one before.
        viewer->SetBlock(0, -1);
        Type(viewer, text);
        EXPECT_EQ(Shown(viewer), 31) << text;
    }
    // Numbers beyond 64 bits are refused rather than wrapped or saturated.
    for (const char* text : {"99999999999999999999", "0x10000000000000000", "$8000000000000000"}) {
        // The three texts exceed a signed 64-bit number in different ways. 0x10000000000000000 is
        // 2^64 and would wrap to 0, and $8000000000000000 is 2^63 and would turn negative. Each
        // must leave block 31 shown and beep once.
        const int beeps = Seams::BeepCount();
        Type(viewer, text);
        EXPECT_EQ(Shown(viewer), 31) << text;
        EXPECT_EQ(Seams::BeepCount(), beeps + 1) << text;
    }
    Type(viewer, "31");
    // Plus and Minus in the field move by one block: from 31 to 32, then twice back to 30.
    QTest::keyClick(viewer->blkEdit, Qt::Key_Plus);
    EXPECT_EQ(Shown(viewer), 32);
    EXPECT_EQ(viewer->blkEdit->text(), "32") << "the key never reaches the text";
    QTest::keyClick(viewer->blkEdit, Qt::Key_Minus);
    QTest::keyClick(viewer->blkEdit, Qt::Key_Minus);
    EXPECT_EQ(Shown(viewer), 30);
}

TEST_F(BlockViewerTest, DroppedBlockNumbers)
{
    BlockViewer* viewer = View();
    viewer->SetBlock(40, -1);
    struct Case {
        const char* data;
        int64_t shown;
        bool beep;
    };
    // The cases build on one another, since a refused text leaves the block of the case before:
    // 1e30 and inf still show 7 because "7.9" went there. Fractions are cut off and not rounded,
    // and exponents are read, so "3e2" is block 300.
    const std::vector<Case> cases = {
        {"abc", 40, true}, {"0", 0, false}, {" 12 ", 12, false}, {"7.9", 7, false},
        {"1e30", 7, true}, {"inf", 7, true}, {"3e2", 300, false},
    };
    for (const Case& c : cases) {
        const int beeps = Seams::BeepCount();
        viewer->blkEdit_DropObject(c.data);
        EXPECT_EQ(Shown(viewer), c.shown) << c.data;
        EXPECT_EQ(Seams::BeepCount() > beeps, c.beep) << c.data;
    }
}

// Setting the bar to 11 twice records one move. SetBlock also moves the bar to 20, and if that
// change were taken for a move by the user, the block would be recorded a second time. The
// expected four entries are 0, 10, 11 and 20.
TEST_F(BlockViewerTest, ScrollBarMovesAreRecorded)
{
    BlockViewer* viewer = View();
    viewer->blockScroller->SetValue(10);
    viewer->blockScroller->SetValue(11);
    viewer->blockScroller->SetValue(11);
    EXPECT_EQ(Shown(viewer), 11);
    EXPECT_EQ(viewer->BlockHistory(), (std::vector<int64_t>{0, 10, 11}));
    viewer->SetBlock(20, -1);
    EXPECT_EQ(viewer->blockScroller->Value(), 20);
    EXPECT_EQ(viewer->BlockHistory().size(), 4u) << "the viewer's own scroll bar update is no move";
}

// Tab goes round from the block field to the hex digits, to the text column and back to the field.
// The key handlers return true when they have dealt with the key themselves and false to leave it
// to the usual focus handling.
TEST_F(BlockViewerTest, TabCyclesBlockFieldAndHexColumns)
{
    BlockViewer* viewer = View(Partition());
    viewer->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
    HexEditCanvas* canvas = viewer->hexView->hexCanvas();
    viewer->blkEdit->setFocus();
    QTest::keyClick(viewer->blkEdit, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), canvas);
    EXPECT_FALSE(canvas->TextIsFocus());
    EXPECT_TRUE(viewer->hexView_KeyDown("\t"));
    EXPECT_TRUE(canvas->TextIsFocus());
    EXPECT_TRUE(viewer->hexView_KeyDown("\t"));
    EXPECT_EQ(QApplication::focusWidget(), viewer->blkEdit);

    // The handler asks the seam for the modifiers, so Shift is supplied there instead of with a
    // key event. It is taken away again before the next Tab, which would otherwise go backwards.
    Seams::SetKeyboardModifiers([] { return Seams::Modifiers{true, false, false, false}; });
    EXPECT_TRUE(viewer->blkEdit_KeyDown("\t"));
    EXPECT_TRUE(canvas->TextIsFocus()) << "Shift-Tab goes the other way";
    Seams::SetKeyboardModifiers(nullptr);

    // An edit disables the block field. The focus is in the text column at this point, so the next
    // Tab would land on the field and has to go on to the hex digits.
    Edit(viewer, 0, 'Q');
    EXPECT_TRUE(viewer->hexView_KeyDown("\t"));
    EXPECT_EQ(QApplication::focusWidget(), canvas) << "the disabled block field is skipped";
    EXPECT_FALSE(canvas->TextIsFocus());

    // Reverting makes the block clean and the field usable again, so the false below is due to the
    // Template tab and not to a disabled field.
    viewer->revertBut_Action();
    viewer->_BlockViewAsTmpl_Action();
    EXPECT_FALSE(viewer->blkEdit_KeyDown("\t")) << "on the Template tab Tab moves as usual";
}

// ---------------------------------------------------------------------------------------------
// Menus, controls and layout

TEST_F(BlockViewerTest, EnablingPassAndHistorySubmenu)
{
    BlockViewer* viewer = View(Partition(5));
    viewer->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
    MenuBar1& bar = MenuBar1::Shared();
    auto enabled = [&](const char* name) { return bar.FindItem(name)->isEnabled(); };
    // Collects the submenu's texts from top to bottom and marks the checked entry, the current
    // position, with a star. The submenu follows the viewer only after UpdateEnabling, which has
    // to run before each reading.
    auto entries = [&] {
        std::vector<std::string> texts;
        for (QAction* a : bar.FindItem("BlockViewHistory")->menu()->actions())
            texts.push_back(a->text().toStdString() + (a->isChecked() ? "*" : ""));
        return texts;
    };
    bar.UpdateEnabling();
    EXPECT_FALSE(enabled("BlockViewBack"));
    EXPECT_FALSE(enabled("BlockViewForward"));
    EXPECT_FALSE(enabled("DiskSaveChanges"));
    for (const char* name : {"BlockViewAsHex", "BlockViewAsTmpl", "BlockViewDump", "DiskNextBlock",
                             "DiskPreviousBlock", "BlockViewHistory", "FileClose"})
        EXPECT_TRUE(enabled(name)) << name;
    EXPECT_EQ(entries(), std::vector<std::string>{"5*"});

    viewer->SetBlock(9, -1);
    viewer->SetBlock(2, -1);
    bar.UpdateEnabling();
    // The list runs from newest to oldest, so the history {5, 9, 2} reads 2, 9, 5. Going back
    // moves the mark to 9 and leaves the order as it is.
    EXPECT_EQ(entries(), (std::vector<std::string>{"2*", "9", "5"}));
    EXPECT_TRUE(enabled("BlockViewBack"));
    EXPECT_FALSE(enabled("BlockViewForward"));
    EXPECT_TRUE(bar.Dispatch("BlockViewBack"));
    bar.UpdateEnabling();
    EXPECT_EQ(entries(), (std::vector<std::string>{"2", "9*", "5"}));
    EXPECT_TRUE(enabled("BlockViewForward"));
    // The last entry is the oldest one. Choosing it sets the position to 0, as repeated Back
    // would, and does not record a new move to block 5.
    bar.FindItem("BlockViewHistory")->menu()->actions().back()->trigger();
    EXPECT_EQ(Shown(viewer), 5);
    EXPECT_EQ(viewer->BlockHistoryIdx(), 0);

    Edit(viewer, 10, 'x');
    bar.UpdateEnabling();
    EXPECT_TRUE(enabled("DiskSaveChanges"));
    // Offset 10 lies behind the block number, so the old byte is the fill letter 'f'. Whether the
    // copy is modified is judged by its contents, and the move to block 6 below is allowed again.
    Edit(viewer, 10, BlockBytes(5)[10]);
    bar.UpdateEnabling();
    EXPECT_FALSE(enabled("DiskSaveChanges")) << "typing the old byte back makes the copy clean";
    EXPECT_TRUE(bar.Dispatch("DiskNextBlock"));
    EXPECT_EQ(Shown(viewer), 6);

    // Select All belongs to what has the focus: the block field's text, as its own Ctrl+A, or the
    // hex view's bytes.
    viewer->blkEdit->setFocus();
    // Keeps the hex selection's length, so that Select All in the field can be shown to leave the
    // hex view untouched.
    const int32_t selected = viewer->hexView->hexCanvas()->SelectionLength();
    bar.UpdateEnabling();
    EXPECT_TRUE(enabled("EditSelectAll"));
    EXPECT_TRUE(bar.Dispatch("EditSelectAll"));
    EXPECT_EQ(viewer->blkEdit->selectedText(), viewer->blkEdit->text());
    EXPECT_EQ(viewer->hexView->hexCanvas()->SelectionLength(), selected);
    viewer->hexView->hexCanvas()->setFocus();
    bar.UpdateEnabling();
    EXPECT_TRUE(enabled("EditSelectAll"));
    EXPECT_TRUE(bar.Dispatch("EditSelectAll"));
    EXPECT_EQ(viewer->hexView->hexCanvas()->SelectionLength(), 512);
}

TEST_F(BlockViewerTest, ControlsFollowTheWindowByTheirLocks)
{
    BlockViewer* viewer = View();
    // Pending layout work must be done before the places are measured, and again after the resize.
    // Otherwise old geometry would be compared.
    QCoreApplication::processEvents();
    struct Place {
        QWidget* control;
        int x, y, w, h;
    };
    auto placeOf = [](QWidget* w) { return Place{w, w->x(), w->y(), w->width(), w->height()}; };
    const std::vector<Place> before = {placeOf(viewer->saveBut), placeOf(viewer->revertBut),
                                       placeOf(viewer->hexView), placeOf(viewer->blockScroller),
                                       placeOf(viewer->selOffsetTxt), placeOf(viewer->blkEdit)};
    viewer->resize(viewer->width() + 100, viewer->height() + 50);
    QCoreApplication::processEvents();
    // Expected changes of x, y, width and height when the window grows by 100 and 50, in the order
    // of the controls above. The Save button follows both edges, the Revert button only the bottom
    // one, the hex view grows both ways, the scroll bar moves down and widens, the offset text
    // follows the right edge, and the block field stays put.
    const int expected[][4] = {{100, 50, 0, 0}, {0, 50, 0, 0}, {0, 0, 100, 50},
                               {0, 50, 100, 0}, {100, 0, 0, 0}, {0, 0, 0, 0}};
    for (size_t i = 0; i < before.size(); ++i) {
        const Place now = placeOf(before[i].control);
        EXPECT_EQ(now.x - before[i].x, expected[i][0]) << i;
        EXPECT_EQ(now.y - before[i].y, expected[i][1]) << i;
        EXPECT_EQ(now.w - before[i].w, expected[i][2]) << i;
        EXPECT_EQ(now.h - before[i].h, expected[i][3]) << i;
    }
    EXPECT_GE(viewer->minimumWidth(), 345);
    EXPECT_EQ(viewer->maximumWidth(), 32000);
}

// ---------------------------------------------------------------------------------------------
// Editing and saving

TEST_F(BlockViewerTest, SaveWritesJournaledAndShowsTheBlockReadAnew)
{
    ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); }));
    BlockViewer* viewer = View();
    viewer->SetBlock(7, -1);
    Edit(viewer, 20, 'X');
    EXPECT_TRUE(viewer->saveBut->isEnabled());
    // While the block is modified, the field and the scroll bar are off, so the user cannot leave
    // it by them. Saving turns the field on again.
    EXPECT_FALSE(viewer->blkEdit->isEnabled());
    EXPECT_FALSE(viewer->blockScroller->isEnabled());
    viewer->saveBut->click();
    EXPECT_TRUE(dialogs.empty());
    std::string expected = BlockBytes(7);
    expected[20] = 'X';
    EXPECT_EQ(DiskBlock(7), expected);
    EXPECT_EQ(ShownBytes(viewer), expected);
    EXPECT_FALSE(viewer->saveBut->isEnabled());
    EXPECT_FALSE(viewer->revertBut->isEnabled());
    EXPECT_TRUE(viewer->blkEdit->isEnabled());
    // The block is read anew after the save, but this is no move and adds no entry.
    EXPECT_EQ(viewer->BlockHistory(), (std::vector<int64_t>{0, 7}));

    // The journal holds the block as it was; rolling it back restores the disk and the clean
    // viewer follows without a question.
    auto iterator = disk->Journal()->NewIterator();
    ASSERT_TRUE(iterator);
    JournalEntryInfo entry;
    bool error = false;
    std::vector<int64_t> ids;
    while (iterator->GetNextEntry(entry, error))
        if (entry.blockNumber == 7)
            ids.push_back(entry.id);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(disk->Journal()->RetrieveBlock(ids[0])->ToString(), BlockBytes(7));
    ASSERT_TRUE(TestSupport::Own([&] { return disk->Journal()->Rollback(ids, true); }));
    EXPECT_EQ(DiskBlock(7), BlockBytes(7));
    EXPECT_EQ(ShownBytes(viewer), BlockBytes(7));
    EXPECT_TRUE(dialogs.empty());
}

// Another program wrote the block without a notice reaching this viewer: the save compares
// first and asks instead of overwriting that change.
TEST_F(BlockViewerTest, SaveDoesNotOverwriteABlockChangedOnDiskMeanwhile)
{
    ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); }));
    for (Button answer : {Button::Cancel, Button::Action}) {
        SCOPED_TRACE(answer == Button::Cancel ? "Keep Changes" : "Abandon");
        BlockViewer* viewer = View();
        viewer->SetBlock(3, -1);
        Edit(viewer, 0, 'E');
        std::string outside = DiskBlock(3);
        outside[100] = 'O';
        {
            // Opened for both reading and writing, because an output stream opened for writing
            // alone would empty the image. The bytes go to the file behind the disk object's back,
            // so no notice of the change is sent.
            std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(3 * 512);
            file.write(outside.data(), 512);
        }
        dialogs.clear();
        // Exactly one answer is supplied for exactly one question. After Keep Changes the second
        // save must go through without asking again, which the dialog count below confirms.
        answers.assign(1, answer);
        EXPECT_FALSE(viewer->_DiskSaveChanges_Action() == false);
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].message,
                  "This block has changed on disk. Do you want to abandon or keep your changes here?");
        EXPECT_EQ(DiskBlock(3), outside) << "nothing is written over the other change";
        if (answer == Button::Action) {
            EXPECT_FALSE(viewer->IsDirty());
            EXPECT_EQ(ShownBytes(viewer), outside);
        } else {
            // The edits stay, now against the new bytes; saving again overwrites them knowingly.
            EXPECT_TRUE(viewer->IsDirty());
            EXPECT_EQ(ShownBytes(viewer)[0], 'E');
            viewer->saveBut->click();
            EXPECT_FALSE(viewer->IsDirty());
            EXPECT_EQ(DiskBlock(3)[0], 'E');
            EXPECT_EQ(dialogs.size(), 1u);
        }
        viewer->close();
    }
}

// Writing was never enabled on this disk, so the save fails with a note. The edits and the Save
// button must survive, since the same viewer saves the same edits once writing is enabled.
TEST_F(BlockViewerTest, FailedSaveKeepsTheEditsAndCanBeRetried)
{
    BlockViewer* viewer = View();
    viewer->SetBlock(3, -1);
    Edit(viewer, 0, 'E');
    // The action returns true although nothing was written, so its result says nothing about the
    // save. IsDirty and the file do.
    EXPECT_FALSE(viewer->_DiskSaveChanges_Action() == false);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].message, "Error while writing to disk.img (" + dir.Path().string() + ")");
    EXPECT_EQ(dialogs[0].explanation, "writing is not enabled");
    EXPECT_EQ(ShownBytes(viewer)[0], 'E');
    EXPECT_TRUE(viewer->IsDirty());
    EXPECT_TRUE(viewer->saveBut->isEnabled());
    EXPECT_EQ(DiskBlock(3), BlockBytes(3));

    ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); }));
    viewer->saveBut->click();
    EXPECT_FALSE(viewer->IsDirty());
    EXPECT_EQ(DiskBlock(3)[0], 'E');
}

// The system refuses the write of an image that was made immutable after writing was enabled
// (chattr +i): the note gives the system's reason, and the edits stay to be saved again.
TEST_F(BlockViewerTest, ASaveTheSystemRefusesSaysTheSystemsReason)
{
    REQUIRE_TOOLS("chattr");
    ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); }));
    BlockViewer* viewer = View();
    viewer->SetBlock(3, -1);
    Edit(viewer, 0, 'E');
    ASSERT_EQ(TestSupport::Run({"chattr", "+i", image.string()}), 0) << "the file system takes no immutable flag";
    // Takes the immutable flag away in a destructor, so that it goes even when an ASSERT leaves
    // the test early. An image that is still immutable could not be deleted with its folder.
    struct Mutable {
        std::string path;
        ~Mutable() { TestSupport::Run({"chattr", "-i", path}); }
    } mutableAgain{image.string()};
    EXPECT_FALSE(viewer->_DiskSaveChanges_Action() == false);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].message, "Error while writing to disk.img (" + dir.Path().string() + ")");
    // The explanation must contain the system's text for EPERM. The check for "EOF" rules out that
    // the refused write is described as an end of file.
    EXPECT_NE(dialogs[0].explanation.find(std::strerror(EPERM)), std::string::npos) << dialogs[0].explanation;
    EXPECT_EQ(dialogs[0].explanation.find("EOF"), std::string::npos) << dialogs[0].explanation;
    EXPECT_TRUE(viewer->IsDirty());
    EXPECT_EQ(DiskBlock(3), BlockBytes(3));
}

// The program quits while the save's note or question is open (the user's Ctrl+Q): the viewer goes
// with it, and nothing of it is touched once the dialog has returned.
TEST_F(BlockViewerTest, QuittingWhileTheSavesNoteOrQuestionIsOpenTouchesTheViewerNoMore)
{
    struct Row {
        const char* name;
        bool writable;
        bool changedOutside;
        const char* message;
    };
    // The order matters: the first row needs a disk without writing enabled, and the second
    // enables it on the same disk object, where it stays on.
    const Row rows[] = {
        {"note", false, false, "Error while writing to disk.img ("},
        {"question", true, true, "This block has changed on disk. Do you want to abandon or keep your changes here?"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.writable) {
            ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); }));
        }
        // A guarded pointer, because the viewer is expected to be deleted inside the save call
        // below. The last checks can then ask whether it is gone without touching it.
        QPointer<BlockViewer> viewer = View();
        viewer->SetBlock(3, -1);
        Edit(viewer, 0, 'E');
        if (row.changedOutside) {
            std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
            // Changes byte 100 of block 3 only, at offset 1636 of the file, while the edit is on
            // byte 0. The two changes differ, so the save has to ask.
            file.seekp(3 * 512 + 100);
            file.put('O');
        }
        std::vector<std::string> asked;
        Seams::SetDialogResponder([&asked](const Seams::DialogRequest& request) {
            // The quit asks about the edits: the user lets them go.
            if (request.message == "Data has been modified")
                return Seams::DialogAnswer{Button::Alternate, {}};
            asked.push_back(request.message);
            // The quit runs while the save action is still waiting for its answer, so the viewer
            // is destroyed below a call of its own method. After the answer returns, that method
            // must not use the viewer again.
            TestSupport::QuitWhileAsked();
            return Seams::DialogAnswer{Button::Cancel, {}};
        });
        viewer->_DiskSaveChanges_Action();
        // Puts the fixture's responder back before the round ends, because the one above refers to
        // the local variable asked.
        TestSupport::AnswerDialogsFrom(dialogs, answers);
        ASSERT_EQ(asked.size(), 1u);
        // Tests for a beginning, not for the whole text: the note's message goes on with the
        // image's folder, which differs from run to run.
        EXPECT_EQ(asked[0].rfind(row.message, 0), 0u) << asked[0];
        EXPECT_FALSE(viewer) << "the quit took the viewer along";
        EXPECT_EQ(DiskBlock(3)[0], BlockBytes(3)[0]) << "nothing was written";
        App::SetQuitting(false);
    }
}

// A copy of 511 bytes is refused before anything is written, as the unchanged block on the disk
// shows. Revert restores the length as well as the contents, from 600 bytes back to 512, and after
// that the viewer may move on.
TEST_F(BlockViewerTest, CopyOfAnotherLengthIsNotSavedAndRevertRestoresIt)
{
    ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); }));
    BlockViewer* viewer = View();
    viewer->EditedCopy()->Resize(511);
    viewer->hexView_Modified();
    const int beeps = Seams::BeepCount();
    viewer->saveBut->click();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].message, "Data has wrong size.");
    EXPECT_EQ(dialogs[0].explanation, "Has 511 bytes\nNeeds 512 bytes");
    EXPECT_EQ(Seams::BeepCount(), beeps + 1);
    EXPECT_EQ(DiskBlock(0), BlockBytes(0));

    // An insertion made the copy longer: Revert gives back the block as read.
    viewer->EditedCopy()->Resize(600);
    viewer->revertBut->click();
    EXPECT_FALSE(viewer->IsDirty());
    EXPECT_EQ(ShownBytes(viewer), BlockBytes(0));
    viewer->_DiskNextBlock_Action();
    EXPECT_EQ(Shown(viewer), 1);
}

// An image whose length is no whole number of blocks: its last block shows the bytes the image
// has, no byte past its end can be typed into, and saving writes up to the last byte only.
TEST_F(BlockViewerTest, TheLastPartialBlockShowsAndSavesTheImagesOwnBytes)
{
    const auto shortImage = dir / "short.img";
    // 512 + 488 = 1000 bytes. The block count is rounded up to 2, and the second block shows just
    // its 488 bytes, without filling.
    std::string bytes = BlockBytes(0) + BlockBytes(1).substr(0, 488);
    TestSupport::WriteFile(shortImage, bytes);
    auto file = std::make_shared<LocalFile>(shortImage, false, 512);
    ASSERT_TRUE(TestSupport::Own([&] { return file->Open(); }));
    ASSERT_TRUE(TestSupport::Own([&] { return file->EnableWriting(); }));
    auto container = std::make_shared<Container>(file, 512);
    ASSERT_EQ(container->BlockCount(), 2);
    BlockViewer* viewer = View(nullptr, false, container);
    viewer->SetBlock(1, -1);
    EXPECT_EQ(ShownBytes(viewer), bytes.substr(512));
    EXPECT_TRUE(dialogs.empty());
    HexEditCanvas* canvas = viewer->hexView->hexCanvas();

    viewer->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
    canvas->setFocus();
    // The bytes have offsets 0 to 487, so 488 is the place right after the last one. Two hex
    // digits typed there must neither change a byte nor lengthen the copy.
    canvas->SetSelection(488, 0);
    QTest::keyClicks(canvas, "41");
    EXPECT_FALSE(viewer->IsDirty()) << "typing past the last byte";
    EXPECT_EQ(ShownBytes(viewer), bytes.substr(512));
    canvas->SetSelection(487, 0);
    QTest::keyClicks(canvas, "41");
    EXPECT_TRUE(viewer->IsDirty());
    viewer->saveBut->click();
    EXPECT_TRUE(dialogs.empty()) << (dialogs.empty() ? "" : dialogs[0].message + ": " + dialogs[0].explanation);
    // Typing 41 at offset 487 of block 1 changes byte 512 + 487 = 999 of the file to 0x41, 'A'.
    // The comparison with the whole file also shows that it has not grown to 1024 bytes.
    bytes[999] = 'A';
    EXPECT_FALSE(viewer->IsDirty());
    EXPECT_TRUE(TestSupport::ReadFile(shortImage) == bytes) << "the image keeps its length";
    EXPECT_EQ(ShownBytes(viewer), bytes.substr(512));
}

TEST_F(BlockViewerTest, ReloadFailureOfAnotherBufferLeavesTheSaveClean)
{
    ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); }));
    BlockViewer* viewer = View();
    viewer->SetBlock(799, -1);
    // A second disk object on the same file gets the same notices; closed, it cannot read again.
    auto closed = std::make_shared<LocalFile>(image, false, 512);
    ASSERT_TRUE(TestSupport::Own([&] { return closed->Open(); }));
    auto other = TestSupport::Own([&] { return std::make_shared<Container>(closed, 512)->ReadBlockAt(799); });
    ASSERT_TRUE(other);
    other->TrackChanges(nullptr, 0, 0, "test");
    closed->Close();
    Edit(viewer, 9, 'W');
    viewer->saveBut->click();
    EXPECT_EQ(DiskBlock(799)[9], 'W');
    EXPECT_TRUE(dialogs.empty()) << dialogs.front().message;
    EXPECT_TRUE(other->ReloadFailure()) << "the failure stays with the buffer that could not read";
    EXPECT_FALSE(viewer->IsDirty());
    EXPECT_FALSE(viewer->saveBut->isEnabled());
}

TEST_F(BlockViewerTest, OwnBlockUnreadableAfterTheWriteIsSaidOnceTheWriteIsDone)
{
    auto fake = FakeDisk::Make(512, 16);
    BlockViewer* viewer = View(nullptr, false, std::make_shared<Container>(fake, 512));
    viewer->SetBlock(4, -1);
    Edit(viewer, 0, 'W');
    // Reads of block 4 fail only from here on, after the viewer has shown it. The save's write
    // succeeds and the reading afterwards fails, so the viewer reports a read error once and yet
    // counts as saved.
    fake->FailReads(4 * 512, 512, "unreadable");
    viewer->saveBut->click();
    EXPECT_EQ(fake->BytesAt(4 * 512, 1), "W");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].message, "Error reading block 4:");
    EXPECT_EQ(dialogs[0].explanation, "unreadable");
    EXPECT_FALSE(viewer->IsDirty());
}

TEST_F(BlockViewerTest, MenuShortcutsAndEditCommandsReachTheBlockField)
{
    MenuBar1& bar = MenuBar1::Shared();
    // The application's shortcuts for the two commands, taken away again at the end.
    bar.SetShortcut("DiskNextBlock", "Cmd+Right");
    bar.SetShortcut("DiskPreviousBlock", "Cmd+Left");
    // The menu bar is shared by the whole program, so shortcuts left behind would reach other
    // tests. The destructor clears them even when an ASSERT ends this test early.
    struct Restore {
        ~Restore()
        {
            MenuBar1::Shared().SetShortcut("DiskNextBlock", "");
            MenuBar1::Shared().SetShortcut("DiskPreviousBlock", "");
        }
    } restore;
    BlockViewer* viewer = View();
    viewer->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
    ASSERT_EQ(QApplication::focusWidget(), viewer->blkEdit) << "where the focus is when a viewer opens";
    // A line edit uses Ctrl+Right itself to move by words. The menu's shortcut has to win while
    // the field has the focus, so two presses lead to block 2.
    QTest::keyClick(viewer->blkEdit, Qt::Key_Right, Qt::ControlModifier);
    QTest::keyClick(viewer->blkEdit, Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(Shown(viewer), 2);
    QTest::keyClick(viewer->blkEdit, Qt::Key_Left, Qt::ControlModifier);
    EXPECT_EQ(Shown(viewer), 1);

    // Edit commands chosen from the menu act on the focused field.
    auto choose = [&](const char* item) {
        bar.UpdateEnabling();
        EXPECT_TRUE(bar.FindItem(item)->isEnabled()) << item;
        bar.FindItem(item)->trigger();
    };
    // Emptied first, so that "123" can only have come from the Copy command.
    QGuiApplication::clipboard()->clear();
    viewer->blkEdit->setText("123");
    viewer->blkEdit->selectAll();
    choose("EditCopy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "123");
    choose("EditCut");
    EXPECT_EQ(viewer->blkEdit->text(), "");
    choose("EditPaste");
    choose("EditPaste");
    // Cut emptied the field, so two pastes give "123123". The text is not a block number until
    // Return is pressed, and block 1 stays shown.
    EXPECT_EQ(viewer->blkEdit->text(), "123123");
    EXPECT_EQ(Shown(viewer), 1) << "the field's commands leave the hex view alone";
}

TEST_F(BlockViewerTest, CloseGuardAnswers)
{
    struct Case {
        const char* name;
        Button answer;
        bool writable;
        bool staysOpen;
        char onDisk;
    };
    // Only "save" changes the file's first byte to 'S' and only "don't save" closes with the edits
    // lost. A save that fails must keep the viewer open, as Cancel does, or the edits would vanish
    // without having been written.
    const std::vector<Case> cases = {
        {"cancel", Button::Cancel, true, true, 'a'},
        {"save fails", Button::Action, false, true, 'a'},
        {"save", Button::Action, true, false, 'S'},
        {"don't save", Button::Alternate, true, false, 'a'},
    };
    for (const Case& c : cases) {
        // One writer of the image at a time: the disk of the last case, whose viewer may still be
        // open, gives up writing first.
        disk->Close();
        // The image is filled with 'a' here, block numbers included, so the first byte of block 0
        // tells whether the 'S' was written.
        TestSupport::WriteFile(image, std::string(kBlocks * 512, 'a'));
        disk = std::make_shared<LocalFile>(image, false, 512);
        ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
        if (c.writable) {
            ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); }));
        }
        QPointer<BlockViewer> viewer = View();
        Edit(viewer, 0, 'S');
        dialogs.clear();
        answers = {c.answer};
        viewer->_FileClose_Action();
        // A viewer that closed is deleted by a posted event. Delivering it here lets the check
        // below see either a null pointer or a viewer that is still visible.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_FALSE(dialogs.empty()) << c.name;
        EXPECT_EQ(dialogs[0].message, "Data has been modified") << c.name;
        EXPECT_EQ(dialogs[0].alternateCaption, "&Don't save") << c.name;
        EXPECT_EQ(!viewer.isNull() && viewer->isVisible(), c.staysOpen) << c.name;
        EXPECT_EQ(DiskBlock(0)[0], c.onDisk) << c.name;
    }
    dialogs.clear();
    QPointer<BlockViewer> clean = View();
    clean->_FileClose_Action();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(clean.isNull());
    EXPECT_TRUE(dialogs.empty()) << "a clean viewer closes without a question";
}

// ---------------------------------------------------------------------------------------------
// Outside changes

TEST_F(BlockViewerTest, TwoViewersOnOneBlock)
{
    ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); }));
    BlockViewer* a = View();
    BlockViewer* b = View();
    a->SetBlock(12, -1);
    b->SetBlock(12, -1);

    // A clean viewer takes the other's save silently.
    Edit(b, 30, '1');
    b->saveBut->click();
    EXPECT_EQ(ShownBytes(a)[30], '1');
    EXPECT_TRUE(dialogs.empty());

    // Different edits: the stop dialog; Keep Changes keeps them, Revert then shows the other's.
    Edit(a, 31, 'A');
    Edit(b, 32, '2');
    // The answer is for viewer a's question, which is raised while viewer b is saving.
    answers = {Button::Cancel};
    b->saveBut->click();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].icon, "stop");
    EXPECT_EQ(dialogs[0].message, "This block has changed on disk. Do you want to abandon or keep your changes here?");
    EXPECT_EQ(dialogs[0].actionCaption, "Abandon");
    EXPECT_EQ(dialogs[0].cancelCaption, "Keep Changes");
    EXPECT_EQ(ShownBytes(a)[31], 'A');
    EXPECT_TRUE(a->IsDirty());
    // Revert goes back to the block as it now is on the disk, not to what a had read at first: b's
    // '2' appears at 32 and byte 31 is the fill letter 'm' again.
    a->revertBut->click();
    EXPECT_EQ(ShownBytes(a)[32], '2');
    EXPECT_EQ(ShownBytes(a)[31], BlockBytes(12)[31]);

    // Abandon takes the new bytes.
    dialogs.clear();
    Edit(a, 33, 'A');
    Edit(b, 34, '3');
    answers = {Button::Action};
    b->saveBut->click();
    EXPECT_EQ(dialogs.size(), 1u);
    EXPECT_FALSE(a->IsDirty());
    EXPECT_EQ(ShownBytes(a)[34], '3');
    EXPECT_EQ(ShownBytes(a)[33], BlockBytes(12)[33]);

    // Identical edits: no question, the other becomes clean.
    dialogs.clear();
    // Once b has saved, the disk holds just what a's copy holds. With no difference left there is
    // nothing to ask, and a counts as clean.
    Edit(a, 35, '4');
    Edit(b, 35, '4');
    b->saveBut->click();
    EXPECT_TRUE(dialogs.empty());
    EXPECT_FALSE(a->IsDirty());
}

TEST_F(BlockViewerTest, EnablingWritingMakesACleanViewerWriteable)
{
    BlockViewer* viewer = View();
    viewer->SetBlock(2, -1);
    // Writing is enabled after the viewer has read its block. The open viewer must become editable
    // without showing the block again.
    ASSERT_TRUE(Globals::ManageEnableWriting(*disk, false, nullptr));
    viewer->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
    HexEditCanvas* canvas = viewer->hexView->hexCanvas();
    canvas->setFocus();
    const int beeps = Seams::BeepCount();
    // A single hex digit is enough to modify the block. The beep count stays the same, so the key
    // was not refused.
    QTest::keyClicks(canvas, "4");
    EXPECT_EQ(Seams::BeepCount(), beeps) << "the hex view takes the typing";
    EXPECT_TRUE(viewer->IsDirty());

    // A viewer opened on a writable disk takes typing on its first block.
    BlockViewer* second = View();
    second->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(second));
    second->hexView->hexCanvas()->setFocus();
    QTest::keyClicks(second->hexView->hexCanvas(), "4");
    EXPECT_EQ(Seams::BeepCount(), beeps);
    EXPECT_TRUE(second->IsDirty());
}

TEST_F(BlockViewerTest, WindowIsSizedForSixteenBytesALine)
{
    BlockViewer* viewer = View();
    // Zero is expected here: for sixteen byte columns the canvas asks for no further width in a
    // new viewer.
    EXPECT_EQ(viewer->hexView->hexCanvas()->AddPixelsForByteColumns(16), 0);
}

} // namespace
