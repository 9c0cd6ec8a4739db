// The block viewer's Template tab with a small template held in the test: "Auto-Template" choosing
// the tab, "Show Hidden", selections passed both ways between the hex view and the template view,
// Select All while the template view has the focus, and links followed inside the viewer's range.

#include "ProgramQuit.h"
#include "TestSupport.h"
#include "app/App.h"
#include "blockviewer/BlockViewer.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "hexedit/HexBlockViewer.h"
#include "hexedit/HexEditCanvas.h"
#include "localdisk/BlockMemory.h"
#include "model/Container.h"
#include "platform/SmartPreferences.h"
#include "templates/parser/Parser.h"
#include "templates/parser/Template.h"
#include "templates/parser/Templates.h"
#include "templates/view/TemplateView.h"
#include "widgets/HierListBox.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QTabBar>

#include "ViewerTestSupport.h"

#include <gtest/gtest.h>

namespace {

// "magic" (a 32-bit number that makes the template match), a hidden 16-bit field and a 32-bit
// block number that links to its block.
const char* const kTemplates = R"(<templates><endianness type="little-endian">
<template id="rec" label="Record"><structure>
  <element id="magic" label="magic" type="uint32"/>
  <element id="secret" label="secret" type="uint16" view="hidden"/>
  <element id="next" label="next" type="uint32" link="*"/>
</structure>
<match kind="content"><code type="bool-expr">Data_uint32(0) = 1296912971</code></match></template>
</endianness></templates>)";

class BlockViewerTemplateTest : public ::testing::Test {
protected:
    FileWorkOffTheMainThread fileWork; // the check boxes store the settings as in the program
    void SetUp() override
    {
        Templates::Unload();
        Templates::Parser parser;
        ASSERT_TRUE(parser.ParseText(kTemplates, "t.xml"));
        SetPrefs(false, false);
        bytes = std::make_shared<MemoryBlock>(kBlocks * 512);
        bytes->SetUInt32(0, 1296912971);
        bytes->SetUInt16(4, 7);
        bytes->SetUInt32(6, 5);
        container = std::make_shared<Container>(std::make_shared<BlockMemory>("local", "memdisk", bytes, 512), 512);
        Seams::SetBeepSilent(true);
    }

    void TearDown() override
    {
        CloseAllViewers();
        SetPrefs(false, false);
        Templates::Unload();
    }

    static void SetPrefs(bool autoTemplate, bool showHidden)
    {
        App::Prefs().SetValue("AutoChooseTemplate", autoTemplate);
        App::Prefs().SetValue("ShowHidden", showHidden);
    }

    static std::vector<std::string> Labels(BlockViewer* viewer)
    {
        std::vector<std::string> labels;
        for (int row = 0; row < viewer->tmplView->lb->ListCount(); ++row)
            labels.push_back(viewer->tmplView->lb->Cell(row, 1));
        return labels;
    }

    static constexpr int64_t kBlocks = 8;
    std::shared_ptr<MemoryBlock> bytes;
    std::shared_ptr<Container> container;
};

TEST_F(BlockViewerTemplateTest, AutoTemplateChoosesTheTabAndShowHiddenListsHiddenRows)
{
    BlockViewer* viewer = BlockViewer::ShowBlocks(container, PartitionContext(), false);
    EXPECT_EQ(viewer->TabPanel1->currentIndex(), 0) << "Auto-Template off: the Hex tab";
    EXPECT_TRUE(viewer->tmplView->HasMatchingTemplate());

    viewer->autoTmplChk->setChecked(true);
    EXPECT_EQ(viewer->TabPanel1->currentIndex(), 1);
    EXPECT_EQ(Labels(viewer), (std::vector<std::string>{"magic", "next"}));
    viewer->showHiddenChk->setChecked(true);
    EXPECT_EQ(Labels(viewer), (std::vector<std::string>{"magic", "secret", "next"}));
    EXPECT_EQ(viewer->BlockHistory().size(), 1u) << "showing the block again records nothing";

    // A block no template matches: the Hex tab, and the Template tab names no template, since the
    // one chosen for the block before does not suit this one. A template the user chose in the
    // pop-up stays, on such a block too.
    viewer->SetBlock(1, -1);
    EXPECT_EQ(viewer->TabPanel1->currentIndex(), 0);
    EXPECT_FALSE(viewer->tmplView->HasMatchingTemplate());
    EXPECT_FALSE(viewer->tmplView->CurrentTemplate());
    EXPECT_EQ(viewer->tmplView->infoTxt->text().toStdString(), "no suitable template found");
    viewer->SetBlock(0, -1);
    ASSERT_EQ(viewer->tmplView->templatePopup->count(), 1);
    ASSERT_EQ(viewer->tmplView->templatePopup->currentIndex(), 0);
    emit viewer->tmplView->templatePopup->activated(0); // the user picks the item shown
    viewer->SetBlock(1, -1);
    ASSERT_TRUE(viewer->tmplView->CurrentTemplate());
    EXPECT_EQ(viewer->tmplView->CurrentTemplate()->ID(), "rec");
    EXPECT_EQ(viewer->tmplView->infoTxt->text().toStdString(), "Record");
}

TEST_F(BlockViewerTemplateTest, SelectionsPassBothWays)
{
    BlockViewer* viewer = BlockViewer::ShowBlocks(container, PartitionContext(), true);
    ASSERT_EQ(viewer->TabPanel1->currentIndex(), 1);
    HierListBox* list = viewer->tmplView->lb;
    HexEditCanvas* canvas = viewer->hexView->hexCanvas();

    // A hex selection selects the rows of its bytes.
    viewer->hexView_Selected(6, 4);
    EXPECT_TRUE(list->RowItem(1)->isSelected());
    EXPECT_FALSE(list->RowItem(0)->isSelected());
    const std::string lengthText = viewer->selLenTxt->text().toStdString();

    // A row selected in the list selects its bytes in the hex view; the panel keeps its texts.
    list->SetListIndex(0);
    EXPECT_EQ(canvas->SelectionStart(), 0);
    EXPECT_EQ(canvas->SelectionLength(), 4);
    EXPECT_EQ(viewer->selLenTxt->text().toStdString(), lengthText);

    // Select All with the focus in the list selects the rows and their span.
    viewer->show();
    viewer->activateWindow();
    viewer->tmplView->SetFocus();
    ASSERT_TRUE(viewer->tmplView->HasFocus());
    EXPECT_TRUE(viewer->_EditSelectAll_Action());
    EXPECT_EQ(canvas->SelectionStart(), 0);
    EXPECT_EQ(canvas->SelectionLength(), 10);
}

// A link's block number comes from the disk's data: the viewer goes there within its range.
TEST_F(BlockViewerTemplateTest, LinksOpenTheirBlockInsideTheRange)
{
    struct {
        uint32_t value;
        int64_t shown;
        int beeps;
    } cases[] = {{5, 5, 0}, {0xFFFFFFFF, kBlocks - 1, 1}};
    for (const auto& c : cases) {
        bytes->SetUInt32(6, c.value);
        BlockViewer* viewer = BlockViewer::ShowBlocks(container, PartitionContext(), true);
        TemplateView* view = viewer->tmplView;
        const int beeps = Seams::BeepCount();
        view->lb->SetListIndex(1);
        view->lb_CellClick(1, 2);
        view->lb_DoubleClick();
        EXPECT_EQ(viewer->CurrentBlockNumber(), c.shown) << c.value;
        EXPECT_EQ(Seams::BeepCount() - beeps, c.beeps) << c.value;
        EXPECT_EQ(viewer->BlockHistory(), (std::vector<int64_t>{0, c.shown})) << c.value;
        viewer->close();
    }
}

} // namespace

// A template whose script raises a note as its rows are built, and the program quits while that note is
// open (the user's Ctrl+Q): the note waits until the rows are built, so that the viewer its event
// loop takes along is not in the middle of them. The rows are built while the user is served, so
// the note may come before the viewer's opening has returned.
TEST_F(BlockViewerTemplateTest, QuittingWhileANoteOfTheTemplateIsOpenComesAfterItsRows)
{
    Templates::Unload();
    Templates::Parser parser;
    ASSERT_TRUE(parser.ParseText(R"(<templates><endianness type="little-endian">
<template id="sw" label="Printing"><structure>
  <element id="said" label="said" type="uint32"><summary><code type="str-function">Print "a note of the template"
Return "summary"</code></summary></element>
  <element id="after" label="after" type="uint32"/>
</structure>
<match kind="content"><code type="bool-expr">Data_uint32(0) = 1296912971</code></match></template>
</endianness></templates>)",
                                 "t.xml"));
    std::vector<std::string> asked;
    std::vector<std::string> rowsWhenAsked;
    Seams::SetDialogResponder([&](const Seams::DialogRequest& request) {
        asked.push_back(request.message);
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* shown = qobject_cast<BlockViewer*>(window))
                rowsWhenAsked = Labels(shown);
        TestSupport::QuitWhileAsked();
        return Seams::DialogAnswer{};
    });
    const QPointer<BlockViewer> viewer = BlockViewer::ShowBlocks(container, PartitionContext(), true);
    TestSupport::ServeUntil([&] { return !asked.empty(); }, std::chrono::seconds(10));
    Seams::SetDialogResponder({});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "a note of the template");
    ASSERT_FALSE(rowsWhenAsked.empty()) << "the note came before the rows";
    EXPECT_EQ(rowsWhenAsked.back(), "after") << "the note came while the rows were built";
    EXPECT_FALSE(viewer) << "the quit took the viewer along once its rows were built";
    App::SetQuitting(false);
}
