// Quitting while block operations run: the Quit command and SIGTERM stop every operation, which
// says so in the log, its progress window closes without a note nobody would read, and the
// program goes on to quit; an operation that has ended and only shows its end note is not waited
// for; a program that simply ends meanwhile exits without hanging.

#include "../OperationsTestSupport.h"
#include "TestSupport.h"

#include "app/App.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "operations/BlockIteratorTask.h"
#include "operations/window/BlockCommands.h"
#include "widgets/ProgressPlainWin.h"

#include <QApplication>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct AppTestAccess {
    static void Reset() { App::ResetForTest(); }
};

namespace {

using OperationsTest::RecordingProcessor;

// A processor that takes a while over every block (so the operations are still running when the
// quit comes, however fast the machine) and has something to ask at the end of the run.
class AskingProcessor : public RecordingProcessor {
public:
    void CheckBlock(const std::shared_ptr<Container>& source, int64_t firstBlock, int64_t blockCount,
                    const std::shared_ptr<DataCache>& data, bool isForward, bool& stop) override
    {
        RecordingProcessor::CheckBlock(source, firstBlock, blockCount, data, isForward, stop);
        Thread::Sleep(1);
    }
    void ScanFinished(const std::shared_ptr<Container>& source, int64_t block, bool wasAborted) override
    {
        RecordingProcessor::ScanFinished(source, block, wasAborted);
        Seams::DialogRequest request;
        request.message = "Scan finished.";
        answer = Seams::AskUser(request).button;
    }
    Seams::DialogAnswer::Button answer = Seams::DialogAnswer::Button::Action;
};

bool AnyProgressWindowVisible()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<ProgressPlainWin*>(w) && w->isVisible())
            return true;
    return false;
}

class QuitDuringOperation : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = dir / "disk.img";
        TestSupport::WriteFile(image, OperationsTest::RandomBytes(8 << 20, 11));
        TestSupport::WriteFile(dir / "copy.img", std::string(8 << 20, '\0'));
        Seams::SetDialogResponder([this](const Seams::DialogRequest& request) {
            asked.push_back(request.message);
            return Seams::DialogAnswer{};
        });
        Seams::SetLogSink([this](Seams::LogLevel, const std::string& line) { logged.push_back(line); });
        BlockCommands::Connect(nullptr); // real progress windows
        App::DiskCommands commands;
        commands.stopOperations = &BlockCommands::StopForQuit;
        App::SetDiskCommands(commands);
    }
    void TearDown() override
    {
        App::SetDiskCommands({});
        BlockIteratorTask::SetProgressWindowMaker(nullptr);
        AppTestAccess::Reset();
        Thread::RunUntilIdle(5000);
    }

    // A scan and a copy that take a block per step, so both are still running when the quit comes.
    void StartBoth()
    {
        auto source = OperationsTest::ImageContainer(image, 512, false);
        auto destDisk = std::make_shared<LocalFile>(dir / "copy.img", false, 512);
        ASSERT_TRUE(TestSupport::Own([&] { return destDisk->Open() && destDisk->EnableWriting(); })) << destDisk->LastErrorMsg();
        auto dest = std::make_shared<Container>(destDisk, 512);
        ASSERT_TRUE(source);
        scan = std::make_shared<BlockIteratorTask>(source, IntRange(0, source->BlockCount()), nullptr, nullptr, 512,
                                                   processor, false, true);
        copy = std::make_shared<BlockIteratorTask>(source, IntRange(0, source->BlockCount()), dest, nullptr, 512,
                                                   std::make_shared<AskingProcessor>(), false, true);
        scan->Start();
        copy->Start();
        for (int i = 0; i < 20; ++i)
            Thread::YieldNow();
        ASSERT_EQ(BlockIteratorTask::RunningCount(), 2);
        ASSERT_TRUE(AnyProgressWindowVisible());
    }

    bool WaitForTheEnd()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((!scan->HasFinished() || !copy->HasFinished() || AnyProgressWindowVisible()) &&
               std::chrono::steady_clock::now() < until) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (Thread::RunRound() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return scan->HasFinished() && copy->HasFinished() && !AnyProgressWindowVisible();
    }

    int StoppedLines() const
    {
        int n = 0;
        for (const std::string& line : logged)
            if (line.find("because Dravik is quitting") != std::string::npos)
                ++n;
        return n;
    }

    TestSupport::TempDir dir;
    std::filesystem::path image;
    std::shared_ptr<AskingProcessor> processor = std::make_shared<AskingProcessor>();
    std::shared_ptr<BlockIteratorTask> scan, copy;
    std::vector<std::string> asked;
    std::vector<std::string> logged;
};

// The two ways the user quits: the Quit command, and the desktop's SIGTERM.
struct QuitWay {
    const char* name;
    std::function<void()> quit;
};
const std::vector<QuitWay>& QuitWays()
{
    static const std::vector<QuitWay> ways = {{"File > Quit", [] { App::Quit(); }},
                                              {"SIGTERM", [] { std::raise(SIGTERM); }}};
    return ways;
}

} // namespace

TEST_F(QuitDuringOperation, QuitAndTerminationStopEveryOperationAndSaySo)
{
    App::QuitOnTermination();
    for (const QuitWay& r : QuitWays()) {
        SCOPED_TRACE(r.name);
        AppTestAccess::Reset();
        scan.reset(); // lets go of the last row's disks and their journals
        copy.reset();
        processor = std::make_shared<AskingProcessor>();
        asked.clear();
        logged.clear();
        StartBoth();
        r.quit();
        ASSERT_TRUE(WaitForTheEnd()) << "the operations did not end: scan " << scan->HasFinished() << " copy "
                                     << copy->HasFinished() << " windows " << AnyProgressWindowVisible() << " log "
                                     << (logged.empty() ? "" : logged.back());
        EXPECT_TRUE(scan->WasStopped());
        EXPECT_TRUE(copy->WasStopped());
        EXPECT_TRUE(processor->aborted) << "the scan's processor hears of the stop";
        EXPECT_EQ(processor->answer, Seams::DialogAnswer::Button::Cancel) << "its question is withheld";
        EXPECT_TRUE(asked.empty()) << "no dialog while quitting: " << asked.front();
        EXPECT_EQ(StoppedLines(), 2);
        EXPECT_TRUE(App::QuitRequested());
        EXPECT_EQ(BlockIteratorTask::RunningCount(), 0);
    }
}

// The scan has ended and its end note is open, left there by the user, when the quit comes: the
// note goes with its window and the quit does not wait for the operation.
TEST_F(QuitDuringOperation, AnEndNoteLeftOpenGoesWithTheQuit)
{
    App::QuitOnTermination();
    // The disk ends inside its last block: the scan's end note says so.
    const std::filesystem::path odd = dir / "odd.img";
    TestSupport::WriteFile(odd, std::string((8 << 20) + 700, 'o'));
    const auto endNote = [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        return box && box->isVisible() && box->text().startsWith("The disk ends 188 bytes into block 16385") ? box
                                                                                                            : nullptr;
    };
    for (const QuitWay& r : QuitWays()) {
        SCOPED_TRACE(r.name);
        AppTestAccess::Reset();
        logged.clear();
        Seams::SetDialogResponder({}); // the real note, as the user sees it
        auto source = OperationsTest::ImageContainer(odd, 512, false);
        ASSERT_TRUE(source);
        scan = std::make_shared<BlockIteratorTask>(source, IntRange(0, source->BlockCount()), nullptr, nullptr, 0,
                                                   nullptr, false, true);
        scan->Start();
        ASSERT_TRUE(TestSupport::ServeUntil([&] { return endNote() != nullptr; }, std::chrono::seconds(30)))
            << "the scan's end note did not open";
        r.quit();
        EXPECT_TRUE(TestSupport::ServeUntil([&] { return scan->HasFinished() && App::QuitRequested(); },
                                            std::chrono::seconds(30)));
        EXPECT_EQ(endNote(), nullptr) << "the note outlived the quit";
        EXPECT_FALSE(AnyProgressWindowVisible());
        for (const std::string& line : logged)
            EXPECT_EQ(line.find("still running when Dravik quit"), std::string::npos) << "the quit waited: " << line;
        scan.reset();
    }
}

TEST_F(QuitDuringOperation, AProgramThatEndsWhileAnOperationRunsExitsCleanly)
{
    // main returns (or exit is called) with the scan still running and its processor about to
    // ask something: the program ends instead of spinning in a destructor. The child starts
    // afresh, so that its exit leaves this program's home folder alone. It makes its temporary
    // folders (its home, its images, the journal it writes as it ends) inside this test's, which
    // goes with the test once the child has ended.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::filesystem::path childTemp = dir / "child";
    std::filesystem::create_directories(childTemp);
    struct TempFolderForChild {
        explicit TempFolderForChild(const std::filesystem::path& folder)
        {
            if (const char* value = std::getenv("TMPDIR"))
                before = value;
            setenv("TMPDIR", folder.c_str(), 1);
        }
        ~TempFolderForChild()
        {
            if (before)
                setenv("TMPDIR", before->c_str(), 1);
            else
                unsetenv("TMPDIR");
        }
        std::optional<std::string> before;
    } tempFolder(childTemp);
    EXPECT_EXIT(
        {
            alarm(30);
            // The ended program leaves its journals claimed: they go to a folder of their own.
            Seams::SetDesktopFolder(dir.Path().string());
            StartBoth();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
