// The firmware window on iPod images made here: the rows of both lists, a directory rewritten on
// disk, a header broken on disk, viewing an image's blocks, and the roads into the window.
#include "../../operations/BadSectorDevice.h"
#include "../../operations/ClickWhileHung.h"
#include "DialogAnswers.h"
#include "DiskImages.h"
#include "iPodImages.h"

#include "app/App.h"
#include "blockviewer/BlockViewer.h"
#include "browsers/ContainerOperations.h"
#include "core/Globals.h"
#include "filesystems/iPodFwDirEntry.h"
#include "filesystems/iPodFwFS.h"
#include "filesystems/window/FwFSWin.h"
#include "filesystems/window/GlobalsView.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/LocalFile.h"
#include "model/BlockPartition.h"
#include "model/DataCache.h"
#include "model/GlobalsDisks.h"
#include "partitions/DiskPartitions.h"
#include "partitions/iPodDevice.h"
#include "widgets/SelectAllListBox.h"

#include <QApplication>
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace iPodImages;
using Button = Seams::DialogAnswer::Button;

std::vector<std::string> Row(ListBox* list, int row)
{
    std::vector<std::string> cells;
    for (int c = 0; c < list->ColumnCount(); ++c)
        cells.push_back(list->Cell(row, c));
    return cells;
}

std::vector<std::string> Column(ListBox* list, int column)
{
    std::vector<std::string> cells;
    for (int r = 0; r < list->ListCount(); ++r)
        cells.push_back(list->Cell(r, column));
    return cells;
}

class FwFSWinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Seams::SetDesktopFolder(dir.Path().string());
        TestSupport::AnswerDialogsFrom(dialogs, answers);
    }

    void TearDown() override
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<FwFSWin*>(w) || qobject_cast<BlockViewer*>(w)) {
                answers.assign(4, Button::Alternate);
                w->close();
            }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        App::SetQuitting(false);
    }

    // The device image, opened as one container of 512-byte blocks.
    std::shared_ptr<Container> Device(const std::string& name, int16_t version = 3)
    {
        const std::filesystem::path file = dir / name;
        WriteMBRDevice(file, version);
        disk = std::make_shared<LocalFile>(file, false, 512);
        if (!TestSupport::Own([&] { return disk->Open(); }))
            return nullptr;
        return std::make_shared<Container>(disk, 512);
    }

    FwFSWin* OpenFirmware(std::shared_ptr<Container> device)
    {
        // The test's way to the file system; the window's own reading is the program's.
        iPodDevice pod(device);
        if (!TestSupport::Own([&] { return pod.Open(); }))
            return nullptr;
        return FwFSWin::ShowImages(pod.FirmwareFS());
    }

    // The newest block viewer shows blocks 61 and 62 of the firmware partition (the image "disk").
    void ExpectDiskImageViewed()
    {
        BlockViewer* viewer = NewestViewer();
        ASSERT_TRUE(viewer);
        auto range = std::dynamic_pointer_cast<BlockPartition>(viewer->CurrentContainer());
        ASSERT_TRUE(range);
        EXPECT_EQ(range->ByteOffset(), 61 * 512);
        EXPECT_EQ(range->ByteLength(), 2 * 512);
        EXPECT_EQ(range->BlockCount(), 2);
    }

    BlockViewer* NewestViewer()
    {
        BlockViewer* found = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* v = qobject_cast<BlockViewer*>(w); v && v->isVisible())
                found = v;
        return found;
    }

    TestSupport::TempDir dir;
    std::vector<Seams::DialogRequest> dialogs;
    std::deque<Button> answers;
    std::shared_ptr<LocalFile> disk;
};

TEST_F(FwFSWinTest, RowsShowEveryFieldAboveAndTheNamedImagesBelow)
{
    for (int16_t version : {0, 1, 2, 3}) {
        SCOPED_TRACE(version);
        FwFSWin* win = OpenFirmware(Device("v" + std::to_string(version) + ".img", version));
        ASSERT_TRUE(win);
        EXPECT_EQ(win->windowTitle().toStdString(),
                  "Firmware Files of " + Globals::DiskDescription(win->FileSystem()->Partition().get()));
        const int32_t filesOffset = win->FileSystem()->FilesBlockOffset();
        ListBox* raw = win->rawList;
        // Four top-level entries; the first is a folder expanded at once over its two loaders and
        // the code part of its own image.
        ASSERT_EQ(raw->ListCount(), 8);
        EXPECT_TRUE(raw->RowIsFolder(0));
        EXPECT_TRUE(raw->Expanded(0));
        EXPECT_EQ(Row(raw, 0), (std::vector<std::string>{
                                   "ATA!", "soso", "0", "$4400 (blk " + Globals::IntStr(34 + filesOffset) + ")",
                                   "$2800 (10.0 KiB, 20 blks)", "0", "$1000 (blk 8)", "$DEADBEEF", "7", "$10"}));
        EXPECT_EQ(Column(raw, 1),
                  (std::vector<std::string>{"soso", "soso0", "log01", "log12", "soso@", "disk", "rsrc", ""}));
        EXPECT_EQ(raw->RowDepth(1), 1);
        EXPECT_FALSE(raw->RowIsFolder(1)); // a sub-entry is never a folder, though it repeats its parent
        EXPECT_EQ(raw->Cell(7, 0), "ATA!"); // the nameless entry has its raw row
        EXPECT_EQ(raw->Cell(6, 0), "xxxx");

        // Below: only valid, named entries; sizes in the partition's blocks.
        ListBox* brief = win->briefList;
        EXPECT_EQ(Column(brief, 0), (std::vector<std::string>{"soso", "soso0", "log01", "log12", "soso@", "disk"}));
        EXPECT_EQ(brief->Cell(5, 1), "1 KB (2 * 512)");
        EXPECT_EQ(brief->Cell(3, 1), "2 KB (4 * 512)");
        const auto entry = std::any_cast<std::shared_ptr<iPodFwDirEntry>>(brief->CellTag(5, 1));
        EXPECT_EQ(brief->Cell(5, 2), entry->UserInfo());
        EXPECT_EQ(std::any_cast<int32_t>(brief->CellTag(5, 0)), 1); // its place in the directory
        win->close();
    }
}

TEST_F(FwFSWinTest, FolderRowsExpandAnewAndHeadingsNeverSort)
{
    FwFSWin* win = OpenFirmware(Device("d.img"));
    ASSERT_TRUE(win);
    ListBox* brief = win->briefList;
    brief->SetExpanded(0, false);
    EXPECT_EQ(brief->ListCount(), 2);
    brief->SetExpanded(0, true);
    EXPECT_EQ(Column(brief, 0), (std::vector<std::string>{"soso", "soso0", "log01", "log12", "soso@", "disk"}));
    // A click on a heading changes neither the order nor the headings.
    brief->header()->sectionClicked(0);
    EXPECT_EQ(brief->SortedColumn(), -1);
    EXPECT_EQ(brief->Cell(5, 0), "disk");
}

TEST_F(FwFSWinTest, ADirectoryWrittenOnDiskShowsAtTheNextTickKeepingTheSelection)
{
    std::shared_ptr<Container> device = Device("w.img");
    FwFSWin* win = OpenFirmware(device);
    ASSERT_TRUE(win);
    QPointer<FwFSWin> guard(win);
    win->rawList->SetListIndex(4);
    win->briefList->SetListIndex(1);

    // A fifth entry written into the directory block through the disk, journaled.
    ASSERT_TRUE(TestSupport::Own([&] { return disk->EnableWriting(); }));
    const int64_t dirBlock = kFwStart + 33;
    std::shared_ptr<DataCache> block = TestSupport::Own([&] { return device->ReadBlockAt(dirBlock); });
    ASSERT_TRUE(block);
    MemoryBlock bytes = *block;
    bytes.SetStringValue(160, Entry("!ATAwen ", 90 * 512, 512).ToString());
    ASSERT_TRUE(TestSupport::Own([&] { return device->WriteBlocks(dirBlock, bytes); }));
    win->timerAction();
    ASSERT_TRUE(guard);
    EXPECT_EQ(win->rawList->ListCount(), 9);
    EXPECT_EQ(win->rawList->Cell(8, 1), " new");
    EXPECT_EQ(win->rawList->ListIndex(), 4);
    EXPECT_EQ(win->briefList->ListIndex(), 1);

    // A write that breaks the header leaves the last good lists in place.
    std::shared_ptr<DataCache> head = TestSupport::Own([&] { return device->ReadBlockAt(kFwStart); });
    MemoryBlock broken = *head;
    broken.SetStringValue(256, "xxxx");
    ASSERT_TRUE(TestSupport::Own([&] { return device->WriteBlocks(kFwStart, broken); }));
    win->timerAction();
    EXPECT_EQ(win->rawList->ListCount(), 9);
    EXPECT_EQ(win->rawList->Cell(8, 1), " new");
}

TEST_F(FwFSWinTest, ViewOpensExactlyTheImagesBlocks)
{
    std::shared_ptr<Container> device = Device("v.img");
    FwFSWin* win = OpenFirmware(device);
    ASSERT_TRUE(win);
    const int beeps = Seams::BeepCount();

    // No control with the focus: nothing at all.
    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win));
    win->rawList->clearFocus();
    win->doView();
    EXPECT_EQ(Seams::BeepCount(), beeps);
    EXPECT_FALSE(NewestViewer());
    // The next tick gives the focus to the raw list.
    win->timerAction();
    EXPECT_EQ(win->focusWidget(), win->rawList);

    // The focused list without a selected row beeps.
    win->briefList->setFocus();
    win->briefList->SetListIndex(-1);
    win->doView();
    EXPECT_EQ(Seams::BeepCount(), beeps + 1);

    // A double-click in the brief list views the image: "disk", blocks 61 and 62 of the partition.
    win->briefList->SetListIndex(5);
    win->listDoubleClicked(win->briefList);
    ExpectDiskImageViewed();
    BlockViewer* viewer = NewestViewer();
    ASSERT_TRUE(viewer);
    auto range = std::dynamic_pointer_cast<BlockPartition>(viewer->CurrentContainer());
    ASSERT_TRUE(range);
    const std::string onDisk = TestSupport::ReadFile(dir / "v.img").substr(size_t((kFwStart + 61) * 512), 512);
    EXPECT_EQ(TestSupport::Own([&] { return range->ReadBlockAt(0); })->ToString(), onDisk);

    // The raw list's double-click opens nothing and starts no edit; an invalid entry beeps.
    viewer->close();
    win->rawList->setFocus();
    win->rawList->SetListIndex(6);
    win->listDoubleClicked(win->rawList);
    EXPECT_FALSE(NewestViewer());
    win->doView();
    EXPECT_EQ(Seams::BeepCount(), beeps + 2);
    EXPECT_FALSE(NewestViewer());
    EXPECT_FALSE(win->listDropFile((dir / "v.img").string()));
}

TEST_F(FwFSWinTest, TheViewButtonFollowsTheSelectionOfTheFocusedList)
{
    FwFSWin* win = OpenFirmware(Device("b.img"));
    ASSERT_TRUE(win);
    win->rawList->setFocus();
    win->rawList->SetListIndex(-1);
    win->updateControls();
    EXPECT_FALSE(win->viewBut->isEnabled());
    win->rawList->SetListIndex(2);
    EXPECT_TRUE(win->viewBut->isEnabled());
    win->rawList->SetSelected(3, true);
    EXPECT_FALSE(win->viewBut->isEnabled());
}

TEST_F(FwFSWinTest, ClickingViewActsOnTheListThatHadTheFocusAndEveryColumnIsReachable)
{
    std::shared_ptr<Container> device = Device("click.img");
    FwFSWin* win = OpenFirmware(device);
    ASSERT_TRUE(win);
    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win));
    // "disk", blocks 61 and 62 of the partition; the click moves the focus to the button.
    win->briefList->setFocus();
    win->briefList->SetListIndex(5);
    ASSERT_TRUE(win->viewBut->isEnabled());
    QTest::mouseClick(win->viewBut, Qt::LeftButton);
    ExpectDiskImageViewed();
    if (BlockViewer* viewer = NewestViewer())
        viewer->close();

    // The raw list's ten columns: wider than the list, they scroll into view.
    QCoreApplication::processEvents();
    QHeaderView* header = win->rawList->header();
    const int last = header->count() - 1;
    ASSERT_EQ(last, 9);
    EXPECT_GT(header->sectionSize(last), 0);
    if (header->length() > win->rawList->viewport()->width()) {
        EXPECT_TRUE(win->rawList->horizontalScrollBar()->isVisible());
        win->rawList->horizontalScrollBar()->setValue(win->rawList->horizontalScrollBar()->maximum());
    }
    EXPECT_LE(header->sectionViewportPosition(last) + header->sectionSize(last), win->rawList->viewport()->width());
}

TEST_F(FwFSWinTest, OneWindowPerFileSystemAndClosedWindowsAreGone)
{
    std::shared_ptr<Container> device = Device("o.img");
    iPodDevice pod(device);
    ASSERT_TRUE(TestSupport::Own([&] { return pod.Open(); }));
    FwFSWin* first = FwFSWin::ShowImages(pod.FirmwareFS());
    EXPECT_EQ(FwFSWin::ShowImages(pod.FirmwareFS()), first);
    EXPECT_EQ(FwFSWin::OpenWindows(), std::vector<FwFSWin*>{first});
    // Another request on the same disk brings its own file system and its own window.
    FwFSWin* second = OpenFirmware(device);
    EXPECT_NE(second, first);
    first->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(FwFSWin::OpenWindows(), std::vector<FwFSWin*>{second});
    // The window held the file system: its entries stay valid while it lives.
    FwFSWin* again = FwFSWin::ShowImages(pod.FirmwareFS());
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(again->rawList->ListCount(), 8);
}

TEST_F(FwFSWinTest, TheFirmwareViewOfDevices)
{
    // An iPod MBR and an iPod Apple map open the window; a plain MBR disk says there is none.
    ContainerOperations::subView(Device("mbr.img"), ContainerOperations::ViewModeFirmware, 0);
    ASSERT_EQ(FwFSWin::OpenWindows().size(), 1u);
    EXPECT_EQ(FwFSWin::OpenWindows()[0]->rawList->ListCount(), 8);

    WriteAppleMapDevice(dir / "apm.img");
    ContainerOperations::subView(DiskImages::OpenImage(dir / "apm.img"), ContainerOperations::ViewModeFirmware, 0);
    ASSERT_EQ(FwFSWin::OpenWindows().size(), 2u);
    EXPECT_EQ(FwFSWin::OpenWindows()[1]->rawList->Cell(5, 1), "disk");

    MemoryBlock plain(2000 * 512);
    DiskPartitions::MBR_Entry{0, 0x0B, 63, 1000}.Write(plain, 0);
    plain.SetUInt16(510, 0xAA55);
    TestSupport::WriteFile(dir / "plain.img", plain.ToString());
    ContainerOperations::subView(DiskImages::OpenImage(dir / "plain.img"), ContainerOperations::ViewModeFirmware, 0);
    EXPECT_EQ(FwFSWin::OpenWindows().size(), 2u);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].message, "No iPod firmware partition found");
}

TEST_F(FwFSWinTest, TheDeviceViewTriesFirmwareUnlessAltIsHeld)
{
    std::shared_ptr<Container> device = Device("dv.img");
    auto partition = std::make_shared<BlockPartition>(device, kFwStart * 512, kFwBlocks * 512, 512);
    Globals::ViewBlockDevice(partition);
    EXPECT_EQ(FwFSWin::OpenWindows().size(), 1u);
    EXPECT_FALSE(NewestViewer());
    Seams::SetKeyboardModifiers([] { return Seams::Modifiers{false, false, true, false}; });
    Globals::ViewBlockDevice(partition);
    EXPECT_EQ(FwFSWin::OpenWindows().size(), 1u);
    EXPECT_TRUE(NewestViewer());
}

} // namespace

// Disk > View iPod FwFS on a device whose reads hang: from its second block on (the firmware
// partition's header and directory, read as the partition is found), or from the images' blocks
// on (what the rows say of each image). The window shows at once saying it reads, every window
// answers meanwhile, and the window shows its rows once the medium answers.
TEST_F(FwFSWinTest, TheFirmwareViewReadsTheDiskWhileTheWindowsAnswer)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    for (const int64_t hungFrom : {kFwStart + 34, int64_t(1)}) {
        SCOPED_TRACE(hungFrom);
        App::SetQuitting(false); // the window of the case before was the last one
        TestSupport::TempDir medium;
        WriteMBRDevice(medium / "ipod.img", 3);
        BadSectorDevice device(medium, medium / "ipod.img", {QString("--slow=%1:100000:60000").arg(hungFrom)},
                               BadSectorDevice::Attach::FileOnly);
        ASSERT_TRUE(device.Started()) << "the FUSE file system did not start";
        auto file = std::make_shared<LocalFile>(device.File(), false, 512);
        ASSERT_TRUE(device.AskedByTheTest([&] { return file->Open(); })) << file->LastErrorMsg();
        // The window shows at once, saying it reads, whichever read hangs.
        QString titleWhileHung;
        const SeenWhileHung seen = ClickWhileHung(
            device,
            [&] {
                ContainerOperations::subView(std::make_shared<Container>(file, 512),
                                             ContainerOperations::ViewModeFirmware, 0);
            },
            [&] {
                const std::vector<FwFSWin*> open = FwFSWin::OpenWindows();
                titleWhileHung = open.size() == 1 && open[0]->isVisible() ? open[0]->windowTitle() : "no window";
            });
        EXPECT_TRUE(titleWhileHung.endsWith(QString::fromUtf8(" (reading\u2026)"))) << titleWhileHung.toStdString();
        EXPECT_TRUE(seen.beforeTheAnswer) << "the click waited for the medium";
        EXPECT_TRUE(seen.menuOpened);
        ASSERT_EQ(FwFSWin::OpenWindows().size(), 1u) << (dialogs.empty() ? "" : dialogs[0].message);
        FwFSWin* window = FwFSWin::OpenWindows()[0];
        EXPECT_EQ(window->rawList->ListCount(), 8);
        EXPECT_EQ(Column(window->briefList, 0),
                  (std::vector<std::string>{"soso", "soso0", "log01", "log12", "soso@", "disk"}));
        EXPECT_FALSE(window->windowTitle().contains("reading"));
        EXPECT_TRUE(dialogs.empty()) << dialogs[0].message;
        window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        file->Close();
        Thread::RunUntilIdle(5000);
    }
}
