/*
 * Drives the scan results window with synthetic clicks and keys and checks which block viewer
 * shows the chosen block. Each test gets a fresh container over a zero-filled image, opens a
 * results list with three known blocks, and then acts on its rows. Windows are found by walking
 * the application's top-level widgets, so whatever a test leaves open would be seen by the next
 * one, and teardown closes it. Ctrl is simulated through a fixture field rather than through the
 * mouse events.
 */
#include "TestSupport.h"

#include "app/App.h"
#include "blockviewer/BlockViewer.h"
#include "framework/Seams.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "operations/ScanResultsList.h"
#include "operations/window/BlockListWin.h"
#include "templates/scripts/ViewContext.h"
#include "widgets/ListBox.h"

#include <QApplication>
#include <QHeaderView>
#include <QTest>

#include <gtest/gtest.h>

#include <any>

namespace {

class BlockListWinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Seams::SetBeepSilent(true);
        // The lambda reads the field at each call, so a test presses or releases Ctrl just by
        // changing modifiers.
        Seams::SetKeyboardModifiers([this] { return modifiers; });
        const auto path = dir / "disk.img";
        // 64 sectors of 512 bytes give blocks 0 to 63, so the listed blocks 5, 9 and 40 all lie
        // inside the image.
        TestSupport::WriteFile(path, std::string(64 * 512, '\0'));
        auto disk = std::make_shared<LocalFile>(path, false, 512);
        // A fatal failure here leaves container null, but googletest then skips the test body and
        // still runs TearDown.
        ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); })) << path;
        container = std::make_shared<Container>(disk, 512);
    }

    void TearDown() override
    {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (qobject_cast<BlockViewer*>(window) || qobject_cast<BlockListWin*>(window))
                window->close();
        // Deferred deletions normally wait for an event loop, and none is running between tests,
        // so they are delivered by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        App::SetQuitting(false);
    }

    // A shown results window listing blocks 5, 9 and 40.
    BlockListWin* Listing(BlockViewer* startedFrom)
    {
        results = BlockListWin::Open(startedFrom, container);
        BlockListWin* window = nullptr;
        // The new window is recognised by its target viewer and its still empty list. The search
        // must therefore come before the rows are added: an earlier listing for the same viewer
        // already has three rows and is passed over.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* list = qobject_cast<BlockListWin*>(w); list && list->TargetViewer() == startedFrom && list->theList->ListCount() == 0)
                window = list;
        for (int64_t block : {5, 9, 40})
            results->AddBlock(block, "block " + std::to_string(block));
        return window;
    }
    static void DoubleClickRow(BlockListWin* window, int row)
    {
        // The first click of a double-click selects the row, as on a screen.
        ListBox* list = window->theList;
        // Item rectangles are in viewport coordinates, which is why the clicks go to the viewport
        // and not to the list itself.
        const QPoint at = list->visualItemRect(list->RowItem(row)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    }
    static int ViewerCount()
    {
        // Visibility is checked because a closed viewer stays among the top-level widgets until it
        // is deleted.
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<BlockViewer*>(w) && w->isVisible())
                ++n;
        return n;
    }

    // Declared first and so destroyed last, after the container and the results have let go of the
    // image inside it.
    TestSupport::TempDir dir;
    std::shared_ptr<Container> container;
    std::shared_ptr<ScanResultsList> results;
    Seams::Modifiers modifiers;
};

TEST_F(BlockListWinTest, RowsCarryTheirBlockNumbers)
{
    BlockListWin* window = Listing(nullptr);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle().toStdString(), "Scan Results");
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(253, 230));
    EXPECT_EQ(window->theList->Heading(0), "Block Number");
    EXPECT_EQ(window->theList->Heading(1), "Description");
    EXPECT_GE(window->theList->ColumnWidth(0), 80);
    EXPECT_GE(window->theList->ColumnWidth(0), window->theList->header()->sectionSizeHint(0))
        << "the heading is not cut";
    results->AddBlock(9, "again");
    ASSERT_EQ(window->theList->ListCount(), 4) << "the same block logged twice gives two rows";
    EXPECT_EQ(window->theList->Cell(3, 0), "9");
    EXPECT_EQ(window->theList->Cell(3, 1), "again");
    // The cast throws unless the tag holds exactly an int64_t, so this pins the tag's type as well
    // as its value.
    EXPECT_EQ(std::any_cast<int64_t>(window->theList->RowTag(2)), 40);

    window->resize(400, 300);
    EXPECT_EQ(window->theList->size(), QSize(400, 300)) << "the list fills the window";
    EXPECT_TRUE(results->IsOpen());
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(results->IsOpen()) << "a closed window is no longer a list to add to";
}

TEST_F(BlockListWinTest, ChoosingARowShowsItInTheViewerTheScanCameFrom)
{
    BlockViewer* origin = BlockViewer::ShowBlocks(container, ViewContext::NewPartition(container), false);
    BlockListWin* window = Listing(origin);
    ASSERT_TRUE(window);
    DoubleClickRow(window, 1);
    EXPECT_EQ(origin->CurrentBlockNumber(), 9);
    EXPECT_EQ(ViewerCount(), 1);

    // Return on the selected row; the viewer's closed: another one opens and is reused.
    origin->close();
    // The closed viewer's pending deletion is carried out before Return is pressed, so the window
    // has to manage without its original target.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    window->theList->SetListIndex(2);
    QTest::keyClick(window->theList, Qt::Key_Return);
    BlockViewer* opened = window->TargetViewer();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->CurrentBlockNumber(), 40);
    DoubleClickRow(window, 0);
    EXPECT_EQ(window->TargetViewer(), opened);
    EXPECT_EQ(opened->CurrentBlockNumber(), 5);
    EXPECT_EQ(ViewerCount(), 1);
}

TEST_F(BlockListWinTest, WithoutAViewerItFindsAnOpenOneOfTheContainer)
{
    BlockViewer* open = BlockViewer::ShowBlocks(container, ViewContext::NewPartition(container), false);
    BlockListWin* window = Listing(nullptr);
    DoubleClickRow(window, 2);
    EXPECT_EQ(window->TargetViewer(), open);
    EXPECT_EQ(open->CurrentBlockNumber(), 40);
}

TEST_F(BlockListWinTest, CtrlOpensANewViewerThatIsThenReused)
{
    BlockViewer* origin = BlockViewer::ShowBlocks(container, ViewContext::NewPartition(container), false);
    BlockListWin* window = Listing(origin);
    modifiers.control = true;
    for (int row : {0, 1, 2})
        DoubleClickRow(window, row);
    // The origin plus one viewer for each of the three double-clicks; the selecting click that
    // precedes each one must not open any.
    EXPECT_EQ(ViewerCount(), 4);
    BlockViewer* last = window->TargetViewer();
    EXPECT_EQ(last->CurrentBlockNumber(), 40);
    modifiers.control = false;
    // Without Ctrl the choice goes to the viewer opened last, not back to the origin, which still
    // shows block 0.
    DoubleClickRow(window, 0);
    EXPECT_EQ(window->TargetViewer(), last);
    EXPECT_EQ(last->CurrentBlockNumber(), 5);
    EXPECT_EQ(origin->CurrentBlockNumber(), 0);
}

TEST_F(BlockListWinTest, TwoWindowsKeepTheirOwnViewers)
{
    BlockViewer* first = BlockViewer::ShowBlocks(container, ViewContext::NewPartition(container), false);
    BlockViewer* second = BlockViewer::ShowBlocks(container, ViewContext::NewPartition(container), false);
    BlockListWin* one = Listing(first);
    BlockListWin* two = Listing(second);
    // Both viewers show the same container, so only the window's own target can decide which of
    // them moves.
    DoubleClickRow(one, 0);
    DoubleClickRow(two, 1);
    EXPECT_EQ(first->CurrentBlockNumber(), 5);
    EXPECT_EQ(second->CurrentBlockNumber(), 9);
}

TEST_F(BlockListWinTest, NoSelectedRowBeeps)
{
    BlockViewer* origin = BlockViewer::ShowBlocks(container, ViewContext::NewPartition(container), false);
    BlockListWin* window = Listing(origin);
    window->theList->SetListIndex(-1);
    // Beeps are compared with this starting count, as the counter may already hold earlier ones.
    const int before = Seams::BeepCount();
    // Three rows end well above y = 200 in the list, so the double-click hits no item and the
    // selection stays cleared.
    QTest::mouseDClick(window->theList->viewport(), Qt::LeftButton, {}, QPoint(20, 200));
    EXPECT_EQ(Seams::BeepCount(), before + 1) << "a double-click below the rows";
    QTest::keyClick(window->theList, Qt::Key_Return);
    EXPECT_EQ(Seams::BeepCount(), before + 2);
    EXPECT_EQ(origin->CurrentBlockNumber(), 0);
}

} // namespace
