// The block viewer's disc-dump tab on real media and on edited blocks, its two check boxes with
// their stored preferences, the selection panel and the dragging of its values as block numbers.

#include "TestSupport.h"
#include "app/App.h"
#include "app/MenuBar1.h"
#include "blockviewer/BlockViewer.h"
#include "blockviewer/DiscDump.h"
#include "framework/Seams.h"
#include "hexedit/HexBlockViewer.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "platform/SmartPreferences.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTest>

#include "ViewerTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Context handed to most viewers in these tests; the selection panel test passes a null context
// instead.
const std::shared_ptr<ViewContext> kPartition = PartitionContext();

// Shared set-up for the tab tests. Each test gets new temporary folders and its own list of dialog
// messages, because GoogleTest builds a fresh fixture object for every test.
class BlockViewerTabsTest : public ::testing::Test {
protected:
    FileWorkOffTheMainThread fileWork; // the check boxes store the settings as in the program
    void SetUp() override
    {
        Seams::SetDesktopFolder(desktop.Path().string());
        Seams::SetBeepSilent(true);
        // Dialogs are answered at once with the alternate button, so a test never waits for a
        // person. The lambda keeps a pointer to the fixture and may run only while the fixture
        // exists.
        Seams::SetDialogResponder([this](const Seams::DialogRequest& request) {
            notes.push_back(request.message);
            return Seams::DialogAnswer{Seams::DialogAnswer::Button::Alternate, {}};
        });
    }

    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the viewers close while the
        // temporary folders behind their images still exist.
        CloseAllViewers();
    }

    // Writes the bytes to a new image file, opens it as a disk and wraps it in a container with
    // the same block size. The running number in the file name keeps the images apart when one
    // test opens two of them.
    std::shared_ptr<Container> ImageOf(const std::string& bytes, int32_t blockSize)
    {
        const auto path = dir / ("disk" + std::to_string(images++) + ".img");
        TestSupport::WriteFile(path, bytes);
        auto disk = std::make_shared<LocalFile>(path, false, blockSize);
        // A non-fatal check is needed here, since GoogleTest's ASSERT macros only compile in
        // functions returning void.
        EXPECT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
        return std::make_shared<Container>(disk, blockSize);
    }

    static std::string Dump(BlockViewer* viewer) { return viewer->dumpEdit->toPlainText().toStdString(); }
    static std::string Text(QLabel* label) { return label->text().toStdString(); }

    TestSupport::TempDir dir, desktop;
    int images = 0;
    std::vector<std::string> notes;
};

} // namespace

TEST_F(BlockViewerTabsTest, DumpOfAUdfImageInItsOwnBlockSize)
{
    std::string udf;
    const std::filesystem::path packed = TestSupport::TestDataDir() / "util-linux" / "images-fs" / "udf.img.xz";
    ASSERT_SAMPLE_EXISTS(packed);
    ASSERT_EQ(TestSupport::Run({"xz", "-dc", packed.string()}, &udf), 0) << packed;
    BlockViewer* viewer = BlockViewer::ShowBlocks(ImageOf(udf, 2048), kPartition, false);
    viewer->SetBlock(256, -1);
    viewer->_BlockViewDump_Action();
    // With 2048-byte blocks, block 256 begins at byte 524288. The expected text is made straight
    // from those bytes of the image, so this also proves that the viewer read the right block.
    EXPECT_EQ(Dump(viewer), DiscDump::Udf(MemoryBlock(udf.data() + 256 * 2048, 2048)));
    EXPECT_NE(Dump(viewer).find("Main Volume Descriptor Sequence Extent: length 32768, location 32"),
              std::string::npos);
    // Going to another block while the dump tab is in front makes its dump at once.
    viewer->SetBlock(16, -1);
    EXPECT_NE(Dump(viewer).find("Standard Identifier: \"CD001\""), std::string::npos);
}

TEST_F(BlockViewerTabsTest, DumpFallsBackToIsoAndIsMadeOncePerBlock)
{
    BlockViewer* viewer = BlockViewer::ShowBlocks(ImageOf(std::string(4 * 2048, '\0'), 2048), kPartition, false);
    viewer->_BlockViewDump_Action();
    EXPECT_EQ(Dump(viewer), DiscDump::Iso(MemoryBlock(2048)));

    // Edits not yet saved appear in a dump made after them, not in one made before.
    viewer->_BlockViewAsHex_Action();
    // The hex tab must be in front for this move. With the dump tab in front, going to block 1
    // would make its dump at once, before the edit below.
    viewer->SetBlock(1, -1);
    // The literal is split because a hex escape takes in every hex digit that follows, and C, D, 0
    // and 1 all are. The length 7 counts the type byte 1, the five letters and digits, and the
    // closing byte 1.
    viewer->EditedCopy()->SetStringValue(0, std::string("\x01" "CD001\x01", 7));
    viewer->_BlockViewDump_Action();
    EXPECT_NE(Dump(viewer).find("  Volume Descriptor Type: 1 (Primary Volume Descriptor)\n"), std::string::npos);
    // The type byte becomes 2 after the dump of block 1 was made. Switching tabs away and back
    // must still show type 1, as the dump is kept for as long as the block stays the same.
    viewer->EditedCopy()->SetUInt8(0, 2);
    viewer->_BlockViewAsHex_Action();
    viewer->_BlockViewDump_Action();
    EXPECT_NE(Dump(viewer).find("Type: 1 (Primary"), std::string::npos);
    EXPECT_EQ(viewer->dumpEdit->textCursor().position(), 0);
}

TEST_F(BlockViewerTabsTest, ATabClickLeavesTheFocusInTheBlockField)
{
    BlockViewer* viewer = BlockViewer::ShowBlocks(ImageOf(std::string(4 * 512, 'x'), 512), kPartition, false);
    // Qt reports a focus widget only for the active window, so the viewer has to be active before
    // focus is checked.
    QApplication::setActiveWindow(viewer);
    viewer->blkEdit->setFocus();
    viewer->TabPanel1->setCurrentIndex(2);
    EXPECT_EQ(QApplication::focusWidget(), viewer->blkEdit);
    viewer->hexView->SetFocus();
    // Tab 2 is already current, so this call changes nothing. The detour through tab 0 makes the
    // next switch a real one, which moves the focus from the hex view into the dump text.
    viewer->TabPanel1->setCurrentIndex(2);
    viewer->TabPanel1->setCurrentIndex(0);
    viewer->TabPanel1->setCurrentIndex(2);
    EXPECT_EQ(QApplication::focusWidget(), viewer->dumpEdit);
}

TEST_F(BlockViewerTabsTest, CheckBoxesAreStoredAndReadByNewViewers)
{
    std::shared_ptr<Container> container = ImageOf(std::string(4 * 512, 'x'), 512);
    BlockViewer* first = BlockViewer::ShowBlocks(container, kPartition, false);
    EXPECT_FALSE(first->autoTmplChk->isChecked());
    EXPECT_FALSE(first->showHiddenChk->isChecked());
    first->showHiddenChk->setChecked(true);
    first->autoTmplChk->setChecked(true);
    // The default passed is the opposite of the expected value, so a missing entry would fail the
    // check. The later check for false passes true for the same reason.
    EXPECT_TRUE(App::Prefs().BoolValue("ShowHidden", false));
    EXPECT_TRUE(App::Prefs().BoolValue("AutoChooseTemplate", false));
    BlockViewer* second = BlockViewer::ShowBlocks(container, kPartition, false);
    EXPECT_TRUE(second->showHiddenChk->isChecked());
    EXPECT_TRUE(second->autoTmplChk->isChecked());
    // A change in one viewer leaves the other's boxes as they are.
    second->showHiddenChk->setChecked(false);
    EXPECT_TRUE(first->showHiddenChk->isChecked());
    EXPECT_FALSE(App::Prefs().BoolValue("ShowHidden", true));
    // ShowHidden is already stored as false, so this leaves both settings off, the state the first
    // two expectations of this test rely on.
    first->autoTmplChk->setChecked(false);
}

TEST_F(BlockViewerTabsTest, SelectionPanelFollowsTheHexView)
{
    // 800 blocks make 513 a valid block number for the drop further down.
    std::string bytes(800 * 512, '\0');
    bytes[0x1F0] = 1;
    bytes[0x1F1] = 2;
    BlockViewer* viewer = BlockViewer::ShowBlocks(ImageOf(bytes, 512), nullptr, false);
    HexEditCanvas* canvas = viewer->hexView->hexCanvas();
    // Packs four visibility flags into one string: the delimiter first, then the prefixes of the
    // three values.
    auto labels = [&] {
        return std::to_string(viewer->selDelimTxt->isVisible()) + std::to_string(viewer->valuePrefixTxt1[0]->isVisible()) +
               std::to_string(viewer->valuePrefixTxt1[1]->isVisible()) +
               std::to_string(viewer->valuePrefixTxt1[2]->isVisible());
    };
    canvas->SetSelection(0x1F0, 2);
    EXPECT_EQ(Text(viewer->selOffsetTxt), "1F0");
    EXPECT_EQ(Text(viewer->selLenTxt), "2");
    // Bytes 01 02 read as little-endian 0x0201, which is 513, and as big-endian 0x0102, which is
    // 258. The third value is their CRC-32 in hexadecimal.
    EXPECT_EQ(Text(viewer->valueTxt1[0]), "513");
    EXPECT_EQ(Text(viewer->valueTxt1[1]), "258");
    EXPECT_EQ(Text(viewer->valueTxt1[2]), "$B6CC4292");
    EXPECT_EQ(labels(), "1111");

    // Eight bytes give no integer here, so the two middle prefixes disappear while the delimiter
    // and the checksum's prefix stay.
    canvas->SetSelection(0x1EC, 8);
    EXPECT_EQ(Text(viewer->valueTxt1[0]), "");
    EXPECT_EQ(labels(), "1001");
    canvas->_EditSelectAll_Action();
    EXPECT_EQ(Text(viewer->selOffsetTxt), "0");
    // Offset and length are shown in hexadecimal: 200 is the whole 512-byte block.
    EXPECT_EQ(Text(viewer->selLenTxt), "200");
    // An empty selection clears every field, even the offset 3.
    canvas->SetSelection(3, 0);
    EXPECT_EQ(Text(viewer->selOffsetTxt) + Text(viewer->selLenTxt) + Text(viewer->valueTxt1[2]), "");
    EXPECT_EQ(labels(), "0000");

    // A selection the viewer makes itself leaves the panel alone; the pointer's offset follows it.
    canvas->SetSelection(0x1F0, 2);
    viewer->hexView->SetSelection(0, 4);
    EXPECT_EQ(Text(viewer->valueTxt1[0]), "513");
    viewer->hexView->MouseOver(496);
    EXPECT_EQ(Text(viewer->offsetTxt), "1F0");
    viewer->hexView->MouseOver(-1);
    EXPECT_EQ(Text(viewer->offsetTxt), "");

    // The value fields carry their text as a block number to any viewer's block field.
    BlockViewer* other = BlockViewer::ShowBlocks(ImageOf(bytes, 512), nullptr, false);
    // The caller owns the returned mime data, hence the unique_ptr.
    std::unique_ptr<QMimeData> le(viewer->BlockNumberData(0));
    ASSERT_TRUE(le->hasFormat(BlockViewer::BlockNumberMimeType()));
    EXPECT_EQ(le->data(BlockViewer::BlockNumberMimeType()).toStdString(), "513");
    other->blkEdit_DropObject(le->data(BlockViewer::BlockNumberMimeType()).toStdString());
    EXPECT_EQ(other->CurrentBlockNumber(), 513);
    const int beeps = Seams::BeepCount();
    std::unique_ptr<QMimeData> crc(viewer->BlockNumberData(2));
    EXPECT_FALSE(other->blkEdit_DropObject(crc->data(BlockViewer::BlockNumberMimeType()).toStdString()));
    // Clearing the selection empties the value fields, so the next drop carries an empty text.
    // Both it and the checksum must be refused with one beep each, leaving the other viewer on
    // block 513.
    canvas->SetSelection(0, 0);
    std::unique_ptr<QMimeData> empty(viewer->BlockNumberData(1));
    EXPECT_FALSE(other->blkEdit_DropObject(empty->data(BlockViewer::BlockNumberMimeType()).toStdString()));
    EXPECT_EQ(Seams::BeepCount(), beeps + 2);
    EXPECT_EQ(other->CurrentBlockNumber(), 513);
}

TEST_F(BlockViewerTabsTest, EditCopyAndSelectAllFromTheMenuActOnTheDumpText)
{
    BlockViewer* viewer = BlockViewer::ShowBlocks(ImageOf(std::string(8 * 2048, '\0'), 2048), kPartition, false);
    viewer->_BlockViewDump_Action();
    ASSERT_FALSE(Dump(viewer).empty());
    viewer->activateWindow();
    // Window activation is asynchronous, so the test waits for it before giving the dump text the
    // focus the menu commands depend on.
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
    viewer->dumpEdit->setFocus();
    MenuBar1& bar = MenuBar1::Shared();
    bar.UpdateEnabling();
    EXPECT_FALSE(bar.FindItem("EditCut")->isEnabled()) << "the dump is read-only";
    EXPECT_FALSE(bar.FindItem("EditPaste")->isEnabled());
    ASSERT_TRUE(bar.FindItem("EditSelectAll")->isEnabled());
    bar.FindItem("EditSelectAll")->trigger();
    // Copy depends on a selection, so the menu state is refreshed after Select All and before Copy
    // is triggered.
    bar.UpdateEnabling();
    bar.FindItem("EditCopy")->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), Dump(viewer));
}
