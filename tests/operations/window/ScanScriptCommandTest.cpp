// The Scan command in script mode with the real script runner: a scan started from a block viewer
// lists its blocks in a Scan Results window bound to that viewer; a script that does not compile
// is refused with its message.

#include "DialogDriving.h"
#include "TestSupport.h"

#include "app/App.h"
#include "app/ContainerProvision.h"
#include "blockviewer/BlockViewer.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "operations/window/BlockListWin.h"
#include "operations/window/ScanBlocksWin.h"
#include "operations/window/ScanCommand.h"
#include "operations/window/ScanScriptCommand.h"
#include "platform/SmartPreferences.h"
#include "templates/scripts/ViewContext.h"
#include "widgets/ListBox.h"

#include <QPushButton>

#include <gtest/gtest.h>

namespace {

// Drives the scan command from its dialog to its results. The fixture builds a 32-block image with
// three marked blocks, records dialog messages and connects the script runner, and each test then
// stores its script and settings in the shared preferences before starting the scan. The provider
// hands the scan a viewer's container and window, so the results can be traced back to that
// viewer. The scan is finished by running the threads until idle, and only then are windows,
// messages and the log checked.
class ViewerProvider : public ContainerProvision {
public:
    explicit ViewerProvider(BlockViewer* v) : viewer(v) {}
    std::shared_ptr<Container> CurrentContainer() override { return viewer->CurrentContainer(); }
    std::vector<std::shared_ptr<ContainerProvision>> AffectedContainerProviders() override { return {}; }
    int64_t CurrentBlockNumber() override { return 0; }
    QWidget* Window() override { return viewer; }
    // Not owned; the tests leave the viewer open until TearDown closes it.
    BlockViewer* viewer;
};

class ScriptScanCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(logs);
        std::string bytes(32 * 512, '\0');
        // Only the first byte of a marked block differs from zero: block 17 starts at byte 17 *
        // 512 = 8704.
        for (int block : {3, 17, 30})
            bytes[size_t(block) * 512] = 'B';
        TestSupport::WriteFile(dir / "disk.img", bytes);
        auto disk = std::make_shared<LocalFile>(dir / "disk.img", false, 512);
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
        container = std::make_shared<Container>(disk, 512);
        Seams::SetDialogResponder([this](const Seams::DialogRequest& request) {
            messages.push_back(request.message);
            return Seams::DialogAnswer{};
        });
        ScanScriptCommand::Connect();
    }
    void TearDown() override
    {
        ScanCommand::SetScriptRunnerMaker(nullptr);
        for (QWidget* window : QApplication::topLevelWidgets())
            if (qobject_cast<BlockViewer*>(window) || qobject_cast<BlockListWin*>(window))
                window->close();
        // A window that deletes itself on close does so by a deferred delete, which must be
        // dispatched here or it could still be found by the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The quitting flag is application-wide, so it is put back for the next test.
        App::SetQuitting(false);
    }
    void UseScript(const std::string& text)
    {
        TestSupport::WriteFile(script, text);
        SmartPreferences& prefs = App::Prefs();
        prefs.SetValue("ScanMode", 2);
        prefs.SetValue("LogFileMode", 1);
        prefs.SetValue("ScanReverse", false);
        prefs.SetValue("LogFolder", logs.string());
        prefs.SetValue("ScanScriptFile", script.string());
    }
    static BlockListWin* Results()
    {
        // The top-level list includes hidden windows, hence the visibility check; null means no
        // results are showing.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* list = qobject_cast<BlockListWin*>(window); list && list->isVisible())
                return list;
        return nullptr;
    }

    // Must stay declared before the two paths below, whose initialisers use it.
    TestSupport::TempDir dir;
    std::filesystem::path logs = dir / "logs";
    std::filesystem::path script = dir / "marked.vxs";
    std::shared_ptr<Container> container;
    std::vector<std::string> messages;
};

TEST_F(ScriptScanCommand, ListedBlocksOpenResultsBoundToTheViewerTheScanCameFrom)
{
    // &H42 is 'B', so blocks 3, 17 and 30 are listed; the finishing call is tested first and
    // writes a log line instead.
    UseScript("If IsFinishingCall() Then\n"
              "  LogWriteLine(\"done at \" + Str(FinishingBlockNumber()))\n"
              "ElseIf Data_uint8(0) = &H42 Then\n"
              "  LogBlock(CurrentBlockNumber(), \"marked\")\n"
              "End If\n");
    BlockViewer* viewer = BlockViewer::ShowBlocks(container, ViewContext::NewPartition(container), false);
    WhileShown<ScanBlocksWin>([](ScanBlocksWin& win) { win.OkButton()->click(); });
    ScanCommand::doDiskScan(std::make_shared<ViewerProvider>(viewer));
    ASSERT_TRUE(Thread::RunUntilIdle(20000));
    // The message is evaluated only on failure, so front() is never called on an empty vector.
    EXPECT_TRUE(messages.empty()) << messages.front();
    BlockListWin* results = Results();
    ASSERT_TRUE(results) << "the first listed block opens the window";
    ASSERT_EQ(results->theList->ListCount(), 3);
    // Rows count from zero, so row 1 is the second marked block.
    EXPECT_EQ(results->theList->Cell(1, 0), "17");
    EXPECT_EQ(results->theList->Cell(1, 1), "marked");
    EXPECT_EQ(results->TargetViewer(), viewer);
    // The exact match also shows that listed blocks leave no line in the log; 31 is the last of
    // blocks 0 to 31.
    EXPECT_EQ(TestSupport::ReadFile(logs / "Scan disk.img.txt"), "done at 31\n");
}

TEST_F(ScriptScanCommand, AScriptThatDoesNotCompileIsRefusedWithItsMessage)
{
    // A four-byte read depends on byte order, which this script never states; the one-byte read in
    // the other test does not.
    UseScript("If Data_uint32(0) = 0 Then AbortScan\n");
    BlockViewer* viewer = BlockViewer::ShowBlocks(container, ViewContext::NewPartition(container), false);
    WhileShown<ScanBlocksWin>([](ScanBlocksWin& win) {
        win.OkButton()->click();
        // The dialog comes back after the refusal and has to be cancelled for the command to end.
        WhileShown<ScanBlocksWin>([](ScanBlocksWin& again) { again.CancelButton()->click(); });
    });
    ScanCommand::doDiskScan(std::make_shared<ViewerProvider>(viewer));
    ASSERT_TRUE(Thread::RunUntilIdle(20000));
    // Comparing the whole vector also proves the message was shown just once.
    EXPECT_EQ(messages, std::vector<std::string>{"Script invalid: endianness must be specified"});
    EXPECT_FALSE(Results());
}

} // namespace
