// The containers window over context rules held in the test: the tree by parent context, the
// expansion rules, namespace labels, display columns, the numbers from "startBlk" and "blkCount",
// and View opening a viewer on exactly a row's range.

#include "BrowsersFixture.h"

#include "browsers/ContainersWin.h"
#include "core/Globals.h"
#include "framework/MemoryBlock.h"
#include "localdisk/BlockMemory.h"
#include "model/Container.h"
#include "model/ExtentsCollection.h"
#include "model/IntRange.h"
#include "templates/parser/Parser.h"
#include "templates/parser/Templates.h"
#include "templates/scripts/ViewContext.h"
#include "widgets/HierListBox.h"

#include <QPushButton>

namespace {

// A root rule with seven partitions P0..P6, each a container of its own (P<i> holds the 4 disk
// blocks from block 10 i on; its display column "Kind" reads "v<i>"). Every partition gets the
// leaves L1..L4; P0 also L5. The leaves' column "KIND" (the same title in capitals) shows their
// partition's block count.
std::string Rules()
{
    std::string partitions;
    for (int i = 0; i < 7; ++i)
        partitions += "<child-context type=\"part\" label=\"P" + std::to_string(i) + "\"><code type=\"bool-expr\">Slot(" +
                      std::to_string(i) + ")</code>"
                      "<new-container extentsProp=\"ext\"/>"
                      "<add-property name=\"startBlk\"><code type=\"int-expr\">0</code></add-property>"
                      "<add-property name=\"idx\"><code type=\"str-expr\">PropStr(\"col\")</code></add-property>"
                      "<add-property name=\"blkCount\"><code type=\"int-expr\">4</code></add-property>"
                      "<display-column title=\"Kind\" valueProp=\"col\"/></child-context>";
    std::string leaves;
    for (int i = 1; i <= 5; ++i)
        leaves += "<child-context type=\"leaf\" label=\"L" + std::to_string(i) + "\"><code type=\"bool-expr\">" +
                  (i < 5 ? "True" : "PropStr(\"idx\") = \"v0\"") +
                  "</code><display-column title=\"KIND\" valueProp=\"blkCount\"/></child-context>";
    return "<templates><namespace id=\"m\" label=\"Maps\"><code type=\"global\">\n"
           "Function Slot(i As Integer) As Boolean\n"
           "  PropStr(\"col\") = \"v\" + Str(i)\n"
           "  PropStr(\"ext\") = Str(i * 5120) + \":2048\"\n"
           "  Return True\n"
           "End Function\n"
           "</code><context id=\"disk\" label=\"Disk\">" + partitions + "</context>"
           "<context id=\"part\" label=\"Partition\" forTypes=\"part\">" + leaves + "</context>"
           "<context id=\"leaf\" label=\"Leaf\" forTypes=\"leaf\"/></namespace></templates>";
}

class ContainersWinTest : public BrowsersFixture {
protected:
    void SetUp() override
    {
        BrowsersFixture::SetUp();
        Templates::Unload();
        Templates::Parser parser;
        std::string failure;
        parser.SetReportSink([&](const Templates::Parser::Report& report) { failure = report.explanation; });
        ASSERT_TRUE(parser.ParseText(Rules(), "t.xml")) << failure;
        auto disk = std::make_shared<BlockMemory>("local", "memdisk", std::make_shared<MemoryBlock>(128 * 512), 512);
        container = std::make_shared<Container>(disk, 512);
    }
    void TearDown() override
    {
        BrowsersFixture::TearDown();
        Templates::Unload();
    }

    static std::vector<std::string> Names(HierListBox* list)
    {
        std::vector<std::string> names;
        for (int row = 0; row < list->ListCount(); ++row)
            names.push_back(list->Cell(row, 0));
        return names;
    }

    std::shared_ptr<Container> container;
};

TEST_F(ContainersWinTest, TreeColumnsAndExpansion)
{
    ContainersWin* window = ContainersWin::ShowContainers(container);
    HierListBox* list = window->containerList;
    ASSERT_EQ(list->ColumnCount(), 5);
    EXPECT_EQ(list->Heading(4), "Kind");
    // The root with seven children is open; P0 with five children stays closed, the others with
    // four open at once.
    ASSERT_EQ(list->ListCount(), 1 + 1 + 6 * 5);
    std::vector<std::string> names = Names(list);
    names.resize(8);
    EXPECT_EQ(names, (std::vector<std::string>{"memdisk", "Maps: P0", "Maps: P1", "Maps: L1", "Maps: L2", "Maps: L3",
                                               "Maps: L4", "Maps: P2"}));
    EXPECT_TRUE(list->RowIsFolder(1));
    EXPECT_FALSE(list->Expanded(1));
    EXPECT_TRUE(list->Expanded(2));
    EXPECT_FALSE(list->RowIsFolder(3));
    EXPECT_EQ(list->RowDepth(3), 2);

    // Block size, block count and start (in blocks of the root's container) of P1.
    EXPECT_EQ(list->Cell(2, 1), "512");
    EXPECT_EQ(list->Cell(2, 2), "4");
    EXPECT_EQ(list->Cell(2, 3), "10 (*512)");
    EXPECT_EQ(list->Cell(2, 4), "v1");
    // The root has no range of its own and no display column.
    EXPECT_EQ(list->Cell(0, 2), Globals::BigNumStr(int64_t(128)));
    EXPECT_EQ(list->Cell(0, 3), "0 (*512)");
    EXPECT_EQ(list->Cell(0, 4), "");
    // A leaf's "KIND" fills the same column.
    EXPECT_EQ(list->Cell(3, 4), "4");

    // Opening P0 by hand lists its five leaves; closing and opening again gives the same rows.
    list->SetExpanded(1, true);
    ASSERT_EQ(list->ListCount(), 1 + 6 * 5 + 6);
    EXPECT_EQ(list->Cell(6, 0), "Maps: L5");
    list->SetExpanded(1, false);
    list->SetExpanded(1, true);
    EXPECT_EQ(list->Cell(6, 0), "Maps: L5");
    EXPECT_EQ(list->RowDepth(6), 2);
}

TEST_F(ContainersWinTest, ViewOpensAViewerOnEachSelectedRange)
{
    ContainersWin* window = ContainersWin::ShowContainers(container);
    HierListBox* list = window->containerList;
    EXPECT_FALSE(window->viewBut->isEnabled());
    EXPECT_EQ(window->CurrentContainer(), nullptr);
    EXPECT_TRUE(window->AffectedContainerProviders().empty());

    const int p1 = 2, p3 = 12;
    ASSERT_EQ(list->Cell(p3, 0), "Maps: P3");
    list->SetSelected(p1, true);
    list->SetSelected(p3, true);
    EXPECT_TRUE(window->viewBut->isEnabled());
    EXPECT_EQ(window->CurrentContainer(), nullptr) << "two rows selected";
    EXPECT_EQ(window->AffectedContainerProviders().size(), 2u);
    window->viewBut_Action();
    std::vector<BlockViewer*> viewers = Windows<BlockViewer>();
    ASSERT_EQ(viewers.size(), 2u);
    // Each viewer shows its partition's own container, blocks 0 to 3, which lie on the disk from
    // block 10 (P1) and block 30 (P3) on.
    std::vector<std::string> shown;
    for (BlockViewer* viewer : viewers) {
        EXPECT_EQ(viewer->LimitStartBlk(), 0);
        EXPECT_EQ(viewer->LimitEndBlk(), 4);
        const int64_t diskBlock = viewer->CurrentContainer()->PhysExtents(0, 1).AtOffset(0)->Offset() / 512;
        shown.push_back(viewer->ViewEnv()->Label() + "@" + std::to_string(diskBlock));
    }
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"P1@10", "P3@30"}));
}

// "startBlk" and "blkCount" come from the disk's data: numbers the container cannot map leave the
// start at 0 without a mark instead of failing the window.
TEST_F(ContainersWinTest, RangesTheContainerCannotMapShowStartZero)
{
    Templates::Unload();
    Templates::Parser parser;
    ASSERT_TRUE(parser.ParseText(
        "<templates><context id=\"disk\"><child-context type=\"part\" label=\"Bad\"><code type=\"bool-expr\">True</code>"
        "<add-property name=\"startBlk\"><code type=\"int-expr\">9223372036854775000</code></add-property>"
        "<add-property name=\"blkCount\"><code type=\"int-expr\">9223372036854775000</code></add-property>"
        "</child-context></context><context id=\"part\" forTypes=\"part\"/></templates>",
        "t.xml"));
    ContainersWin* window = ContainersWin::ShowContainers(container);
    HierListBox* list = window->containerList;
    ASSERT_EQ(list->ListCount(), 2);
    EXPECT_EQ(list->Cell(1, 0), "Bad");
    EXPECT_EQ(list->Cell(1, 2), Globals::BigNumStr(int64_t(9223372036854775000)));
    EXPECT_EQ(list->Cell(1, 3), "0 (*512)");
}

TEST_F(ContainersWinTest, NoRuleFindsAnythingInAnEmptyRegistry)
{
    Templates::Unload();
    ContainersWin* window = ContainersWin::ShowContainers(container);
    EXPECT_EQ(window->containerList->ListCount(), 0);
    EXPECT_EQ(window->containerList->ColumnCount(), 4);
    EXPECT_FALSE(window->viewBut->isEnabled());
}

} // namespace
