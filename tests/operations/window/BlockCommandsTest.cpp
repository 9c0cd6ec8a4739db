// The Disk-menu commands that write block ranges, back up used blocks and restore backups, driven
// as the menu runs them: their questions, the disk they name, and a backup or restore that answers
// the user while it runs.

#include "../BadSectorDevice.h"
#include "../HungMedium.h"
#include "../OperationsTestSupport.h"
#include "../../templates/parser/ShippedTemplates.h"
#include "DialogDriving.h"
#include "HungDeviceNode.h"
#include "HungFileAbort.h"
#include "ListedDisks.h"
#include "DiskImages.h"
#include "TestSupport.h"
#include "LoopDevice.h"
#include "UserInput.h"

#include "app/ContainerProvision.h"
#include "app/FileTypes1.h"
#include "blockviewer/BlockViewer.h"
#include "templates/view/TemplateView.h"
#include "widgets/HierListBox.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "journal/JournalRecords.h"
#include "localdisk/LocalDevice.h"
#include "localdisk/LocalDisks.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/GlobalsDisks.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionDesc.h"
#include "operations/BlockIteratorTask.h"
#include "operations/UsedBlocksBackup.h"
#include "operations/scan/BlockScanClearUnreadables.h"
#include "operations/scan/BlockScanReporter.h"
#include "operations/scan/FileLogger.h"
#include "operations/window/BlockCommands.h"
#include "operations/window/ChooseDevicesWin.h"
#include "operations/window/SubRangeAndBlockSizeCtrl.h"
#include "operations/window/SubRangeWin.h"
#include "widgets/ProgressContainer.h"
#include "widgets/ProgressPlainWin.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace {

using OperationsTest::RandomBytes;

class Provider : public ContainerProvision {
public:
    explicit Provider(std::shared_ptr<Container> c) : container(std::move(c)) {}
    std::shared_ptr<Container> CurrentContainer() override { return container; }
    std::vector<std::shared_ptr<ContainerProvision>> AffectedContainerProviders() override { return {}; }
    int64_t CurrentBlockNumber() override { return 0; }
    QWidget* Window() override { return nullptr; }
    std::shared_ptr<Container> container;
};

ProgressPlainWin* ProgressWindowTitled(const std::string& start)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* win = qobject_cast<ProgressPlainWin*>(w); win && win->isVisible() &&
                                                            win->windowTitle().startsWith(QString::fromStdString(start)))
            return win;
    return nullptr;
}

// Serves events and fibers until done holds or 30 s have passed.
bool ServeUntil(const std::function<bool()>& done)
{
    return TestSupport::ServeUntil(done, std::chrono::seconds(30));
}

bool ServeUntilClosed(const std::string& title)
{
    return ServeUntil([&title] { return ProgressWindowTitled(title) == nullptr; });
}

// A button in a window of its own that says whether the user's click on it came before the
// medium's hung read returned: a window that waits on the medium answers only after it.
struct WatchedButton {
    explicit WatchedButton(BadSectorDevice& medium)
    {
        button.resize(120, 40);
        button.show();
        QObject::connect(&button, &QPushButton::clicked,
                         [this, &medium] { beforeTheMedium = medium.SlowReadsEnded() == 0; });
    }
    // Queues the user's click and serves events until it has been handled.
    bool ClickedBeforeTheMediumAnswered()
    {
        beforeTheMedium.reset();
        if (!QTest::qWaitForWindowExposed(&button))
            return false;
        TestSupport::QueueUserClick(&button);
        return ServeUntil([this] { return beforeTheMedium.has_value(); }) && *beforeTheMedium;
    }
    QPushButton button{"Other"};
    std::optional<bool> beforeTheMedium;
};

// A FAT volume with a file of the given size in it, made by the real tools.
void MakeFatImage(const std::filesystem::path& image, const TestSupport::TempDir& dir, size_t fileBytes)
{
    DiskImages::MakeFatImage(image, dir, RandomBytes(fileBytes, 6));
}

// A FAT image as MakeFatImage makes it, opened, and its used-block backup made by the program.
void BackUpFatImage(const std::filesystem::path& image, const std::filesystem::path& backup,
                    const TestSupport::TempDir& dir, std::shared_ptr<Container>& container)
{
    MakeFatImage(image, dir, 1 << 20);
    if (::testing::Test::HasFatalFailure())
        return;
    auto disk = std::make_shared<LocalFile>(image, false, 512);
    ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
    container = std::make_shared<Container>(disk, 512);
    ASSERT_FALSE(TestSupport::Own([&] { return UsedBlocksBackup::Backup(container, backup).Failed(); }));
}

// Another window of the program, with a menu the user clicks while a command runs.
QMenu* ShowWindowWithMenu(QWidget& window)
{
    auto* bar = new QMenuBar(&window);
    QMenu* menu = bar->addMenu("Disk");
    menu->addAction("Item");
    window.resize(300, 100);
    window.show();
    return menu;
}

// A scan of the whole disk for errors, logged to the file, not started yet.
std::shared_ptr<BlockIteratorTask> WholeDiskScan(const std::shared_ptr<Container>& disk, const std::filesystem::path& log)
{
    return std::make_shared<BlockIteratorTask>(
        disk, IntRange(0, disk->BlockCount()), nullptr, nullptr, 0,
        std::make_shared<BlockScanReporter>(*disk, std::make_shared<FileLogger>(log, true), false), false, true);
}

// Whether the file starts as a backup (journal) file does.
bool LooksLikeABackup(const std::filesystem::path& file)
{
    const std::string bytes = TestSupport::ReadFile(file);
    return bytes.size() >= JournalFileHead::kSize &&
           JournalFileHead::FromBytes(std::string_view(bytes).substr(0, JournalFileHead::kSize)).HasJournalIdent();
}

class BlockCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The window the user works in: while a window of the program is open, a progress window
        // that closes does not end the program (and the dialog running then with it).
        userWindow.resize(200, 100);
        userWindow.show();
        FileTypes1::Initialize();
        BlockCommands::Connect(nullptr); // real progress windows
        Seams::SetDialogResponder([this](const Seams::DialogRequest& request) {
            Seams::DialogAnswer answer;
            if (request.kind == Seams::DialogRequest::Kind::Message) {
                asked.push_back(request);
                return answer;
            }
            answer.path = filePath;
            return answer;
        });
    }
    void TearDown() override
    {
        BlockIteratorTask::SetProgressWindowMaker(nullptr);
        ServeUntil([] {
            return BlockIteratorTask::RunningCount() == 0 && !BlockCommands::RestoreRunning() &&
                   !BlockCommands::BackupRunning();
        });
    }

    const Seams::DialogRequest* Asked(const std::string& message) const
    {
        for (const Seams::DialogRequest& r : asked)
            if (r.message == message)
                return &r;
        return nullptr;
    }

    QWidget userWindow;
    TestSupport::TempDir dir;
    std::string filePath; // what the file dialogs answer
    std::vector<Seams::DialogRequest> asked;
};

} // namespace

TEST_F(BlockCommandsTest, WritingCommandsSayTheChangeCannotBeUndoneAndNameTheDiskWrittenTo)
{
    const std::string bytes = RandomBytes(64 * 512, 9);
    TestSupport::WriteFile(dir / "disk.img", bytes);
    TestSupport::WriteFile(dir / "input.bin", RandomBytes(8 * 512, 4));
    auto target = OperationsTest::ImageContainer(dir / "disk.img", 512, false);
    ASSERT_TRUE(target);
    const std::string targetName = Globals::DiskDescription(target.get());
    auto provider = std::make_shared<Provider>(target);

    // Write File to Blocks: the range dialog names the disk written to, not the file read.
    filePath = (dir / "input.bin").string();
    QString rangeTarget;
    WhileShown<SubRangeWin>([&rangeTarget](SubRangeWin& win) {
        rangeTarget = win.findChild<QLabel*>()->text();
        win.findChildren<QPushButton*>().back()->click();
    });
    BlockCommands::doLoadLocal(provider);
    ASSERT_TRUE(ServeUntil([this] { return Asked("Really Copy?") != nullptr; })) << "the copy asks first";
    EXPECT_EQ(rangeTarget.toStdString(), "Target: " + targetName);
    const Seams::DialogRequest* copy = Asked("Really Copy?");
    EXPECT_NE(copy->explanation.find("cannot be undone"), std::string::npos) << copy->explanation;
    EXPECT_NE(copy->explanation.find(target->BaseDisk()->LocalShortName()), std::string::npos) << copy->explanation;
    const Seams::DialogRequest* enable = Asked("Enable Writing?");
    ASSERT_TRUE(enable);
    EXPECT_NE(enable->explanation.find(targetName), std::string::npos) << "names the disk: " << enable->explanation;
    ASSERT_TRUE(ServeUntil([] { return BlockIteratorTask::RunningCount() == 0; }));
    ASSERT_TRUE(ServeUntilClosed("Open "));
    EXPECT_EQ(TestSupport::ReadFile(dir / "disk.img").substr(0, 8 * 512), TestSupport::ReadFile(dir / "input.bin"));

    // Erase on a disk that is not writable yet offers to make it writable, then erases.
    target->BaseDisk()->Close();
    target = OperationsTest::ImageContainer(dir / "disk.img", 512, false);
    ASSERT_TRUE(target && !target->BaseDisk()->CanWrite());
    provider->container = target;
    asked.clear();
    WhileShown<SubRangeWin>([](SubRangeWin& win) { win.findChildren<QPushButton*>().back()->click(); });
    BlockCommands::doEraseLocal(provider);
    const Seams::DialogRequest* erase = Asked("Really Erase?");
    ASSERT_TRUE(erase);
    EXPECT_NE(erase->explanation.find("cannot be undone"), std::string::npos) << erase->explanation;
    ASSERT_TRUE(Asked("Enable Writing?")) << "writing is offered as the copy does";
    ASSERT_TRUE(ServeUntil([] { return BlockIteratorTask::RunningCount() == 0; }));
    EXPECT_EQ(Asked("Write failed: writing is not enabled"), nullptr);
    EXPECT_EQ(TestSupport::ReadFile(dir / "disk.img"), std::string(64 * 512, '\0'));
}

// The file read or written lies on a medium whose answers about it hang: Write File to Blocks and
// Write Blocks to File return at once, their window's Abort ends them while the medium still
// hangs, and nothing is told or written. On a medium that answers, they go through.
TEST_F(BlockCommandsTest, AFileOnAMediumThatHangsLeavesTheWindowsAnsweringAndIsGivenUpAtAbort)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const std::string bytes = RandomBytes(64 * 512, 3);
    TestSupport::WriteFile(dir / "disk.img", bytes);
    auto provider = std::make_shared<Provider>(OperationsTest::ImageContainer(dir / "disk.img", 512, false));
    ASSERT_TRUE(provider->container);
    const auto chooseWholeDisk = [] {
        WhileShown<SubRangeWin>([](SubRangeWin& win) { win.findChildren<QPushButton*>().back()->click(); });
    };

    filePath = (dir / "blocks.dimg").string();
    chooseWholeDisk();
    BlockCommands::doSaveLocal(provider);
    EXPECT_TRUE(ServeUntil([&] {
        return BlockIteratorTask::RunningCount() == 0 && std::filesystem::exists(filePath) &&
               TestSupport::ReadFile(filePath) == bytes;
    })) << "the file does not hold the blocks";
    ASSERT_TRUE(ServeUntilClosed("Create "));
    TestSupport::WriteFile(dir / "input.bin", RandomBytes(8 * 512, 4));
    filePath = (dir / "input.bin").string();
    chooseWholeDisk();
    BlockCommands::doLoadLocal(provider);
    ASSERT_TRUE(ServeUntil([this] { return Asked("Really Copy?") != nullptr && BlockIteratorTask::RunningCount() == 0; }));
    ASSERT_TRUE(ServeUntilClosed("Open "));
    EXPECT_EQ(TestSupport::ReadFile(dir / "disk.img").substr(0, 8 * 512), TestSupport::ReadFile(dir / "input.bin"));
    const std::string written = TestSupport::ReadFile(dir / "disk.img");

    struct Case {
        const char* title;
        const char* waiting;
        void (*command)(const std::shared_ptr<ContainerProvision>&);
    };
    for (const Case& c : {Case{"Open ", "Opening ", &BlockCommands::doLoadLocal},
                          Case{"Create ", "Creating ", &BlockCommands::doSaveLocal}}) {
        SCOPED_TRACE(c.title);
        TestSupport::TempDir mediumDir;
        TestSupport::WriteFile(mediumDir / "medium.img", RandomBytes(8 * 512, 5));
        BadSectorDevice slowMedium(mediumDir, mediumDir / "medium.img", {"--slow-stat=60000"},
                                   BadSectorDevice::Attach::FileOnly);
        ASSERT_TRUE(slowMedium.Started()) << "the FUSE file system did not start";
        slowMedium.MakeStatSlow();
        ASSERT_TRUE(ServeUntil([&] { return slowMedium.StatsAreSlow(); })) << "the file system did not hear the signal";
        filePath = slowMedium.File().string();
        asked.clear();
        if (c.command == &BlockCommands::doSaveLocal)
            chooseWholeDisk(); // the range comes before the file there
        c.command(provider);
        HungFileAbort::AbortWhileItHangs(slowMedium, c.title + filePath, c.waiting + filePath + "\u2026");
        ASSERT_TRUE(ServeUntilClosed(c.title));
        for (const Seams::DialogRequest& r : asked)
            ADD_FAILURE() << "told or asked: " << r.message;
        EXPECT_EQ(BlockIteratorTask::RunningCount(), 0);
    }
    EXPECT_TRUE(TestSupport::ReadFile(dir / "disk.img") == written) << "an aborted command wrote to the disk";
    Thread::RunUntilIdle(5000);
}

TEST_F(BlockCommandsTest, RestoreShowsProgressReturnsToTheEventLoopAndStopsOnAbort)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto image = dir / "fat.img";
    MakeFatImage(image, dir, 12 << 20);
    if (HasFatalFailure())
        return;
    struct Case {
        const char* name;
        bool whileALengthHangs; // Abort is clicked while a write waits for the disk's length
    };
    // Every write to the disk takes its time, so the restore is still writing when Abort is clicked
    // at the first blocks shown written, however fast the machine; or, once blocks are shown
    // written, the question of the disk's length that a write asks first hangs far longer than the
    // test waits, and Abort gives it up.
    for (const Case& c : {Case{"writes take their time", false}, Case{"a write's question of the length hangs", true}}) {
        SCOPED_TRACE(c.name);
        asked.clear();
        TestSupport::TempDir mediumDir;
        BadSectorDevice slow(mediumDir, image, {"--slow-write=0:65536:300", "--slow-stat=600000"},
                             BadSectorDevice::Attach::FileOnly);
        ASSERT_TRUE(slow.Started()) << "the FUSE file system did not start";
        auto disk = std::make_shared<LocalFile>(slow.File(), false, 512);
        ASSERT_TRUE(slow.AskedByTheTest([&] { return disk->Open(); }));
        auto container = std::make_shared<Container>(disk, 512);
        const auto backup = mediumDir / "backup.Tovrin";
        // The backup to restore is made here, at once.
        ASSERT_FALSE(slow.AskedByTheTest([&] { return UsedBlocksBackup::Backup(container, backup).Failed(); }));

        filePath = backup.string();
        BlockCommands::doRestore(std::make_shared<Provider>(container));
        ASSERT_TRUE(BlockCommands::RestoreRunning()) << "the command returns while the blocks are written";
        const QPointer<ProgressPlainWin> progress = ProgressWindowTitled("Restore from Backup onto ");
        ASSERT_TRUE(progress) << "the restore shows its progress";
        // Writing is enabled once the backup has been checked, however long the check takes on a
        // busy machine (the bound only guards against a hang); the blocks are written then.
        const auto generous = std::chrono::minutes(5);
        ASSERT_TRUE(TestSupport::ServeUntil(
            [this] { return Asked("Enable Writing?") != nullptr || !BlockCommands::RestoreRunning(); }, generous));
        ASSERT_TRUE(Asked("Enable Writing?")) << (asked.empty() ? "the restore ended" : asked.back().message);
        // Other fibers and the event loop run meanwhile: the window is drawn, shows the blocks
        // being written, and its Abort answers.
        ASSERT_TRUE(TestSupport::ServeUntil(
            [&] { return !progress || progress->Content()->Bar()->value() > 0 || !BlockCommands::RestoreRunning(); },
            generous));
        if (c.whileALengthHangs) {
            slow.MakeStatSlow();
            ASSERT_TRUE(TestSupport::ServeUntil(
                [&] { return slow.SlowStatsStarted() > 0 || !BlockCommands::RestoreRunning(); }, generous));
        }

        // Abort, clicked as the user would, answers and stops the restore after the run in
        // progress, or gives the hung question up.
        ASSERT_TRUE(BlockCommands::RestoreRunning() && progress) << "the restore ended before Abort could be clicked";
        QTest::mouseClick(progress->Content()->CancelButton(), Qt::LeftButton);
        ASSERT_TRUE(ServeUntil([] { return !BlockCommands::RestoreRunning(); })) << "Abort did not stop the restore";
        const Seams::DialogRequest* stopped = Asked("The restore was stopped.");
        ASSERT_TRUE(stopped) << "the user is told; told: " << asked.back().message << " " << asked.back().explanation;
        EXPECT_NE(stopped->explanation.find("The restore was stopped after "), std::string::npos) << stopped->explanation;
        EXPECT_EQ(Asked("Error: Failed to restore all blocks"), nullptr);
        EXPECT_TRUE(ServeUntil([] { return ProgressWindowTitled("Restore from Backup onto ") == nullptr; }));
    }
}

TEST_F(BlockCommandsTest, BackupRunsBehindItsProgressWindowAndWritesTheFileWhenComplete)
{
    const auto image = dir / "fat.img";
    MakeFatImage(image, dir, 4 << 20);
    if (HasFatalFailure())
        return;
    auto disk = std::make_shared<LocalFile>(image, false, 512);
    ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
    const auto backup = dir / "backup.Tovrin";
    filePath = backup.string();
    auto provider = std::make_shared<Provider>(std::make_shared<Container>(disk, 512));
    BlockCommands::doBackup(provider);
    ASSERT_TRUE(BlockCommands::BackupRunning()) << "the command returns while the blocks are read";
    EXPECT_TRUE(ProgressWindowTitled("Backup Used Blocks of ")) << "the backup shows its progress";
    // A second backup or a restore meanwhile is refused before anything is asked.
    const size_t askedBefore = asked.size();
    filePath = (dir / "second.Tovrin").string();
    BlockCommands::doBackup(provider);
    BlockCommands::doRestore(provider);
    ASSERT_EQ(asked.size(), askedBefore + 2);
    EXPECT_EQ(asked.back().message, "A backup or restore is running.");

    ASSERT_TRUE(ServeUntil([] { return !BlockCommands::BackupRunning(); }));
    EXPECT_TRUE(LooksLikeABackup(backup));
    EXPECT_FALSE(std::filesystem::exists(dir / "second.Tovrin"));
    EXPECT_EQ(asked.size(), askedBefore + 2) << asked.back().message;
    EXPECT_TRUE(ServeUntil([] { return ProgressWindowTitled("Backup Used Blocks of ") == nullptr; }));
}

// The disk hangs on a sector of the file's data: Abort, clicked while that read hangs, ends the
// backup then and there, and nothing in the backup's folder passes for a backup.
TEST_F(BlockCommandsTest, BackupAbortedWhileAReadHangsEndsAndLeavesNoBackupFile)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    constexpr int kSlowMs = 15000;
    const auto image = dir / "fat.img";
    MakeFatImage(image, dir, 12 << 20);
    if (HasFatalFailure())
        return;
    BadSectorDevice device(dir, image, QStringList{QString("--slow=8192:1:%1").arg(kSlowMs)});
    ASSERT_FALSE(device.loop.empty()) << "the FUSE file could not be attached to a loop device";
    auto disk = std::make_shared<LocalDevice>(device.loop.substr(5));
    ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); })) << disk->LastErrorMsg();
    const auto folder = dir / "backups";
    std::filesystem::create_directories(folder);
    filePath = (folder / "backup.Tovrin").string();

    BlockCommands::doBackup(std::make_shared<Provider>(std::make_shared<Container>(disk, 512)));
    ProgressPlainWin* progress = ProgressWindowTitled("Backup Used Blocks of ");
    ASSERT_TRUE(progress) << "the backup shows its progress";
    // The file system says when the backup's read of the slow sector has reached it and hangs.
    ServeUntil([&] { return device.SlowReadsStarted() > 0 || !BlockCommands::BackupRunning(); });
    ASSERT_TRUE(BlockCommands::BackupRunning()) << "the backup ended before the slow sector";
    QTest::mouseClick(progress->Content()->CancelButton(), Qt::LeftButton);
    ASSERT_TRUE(ServeUntil([] { return !BlockCommands::BackupRunning(); })) << "Abort did not stop the backup";
    EXPECT_EQ(device.SlowReadsEnded(), 0u) << "the backup waited for the hung read";
    EXPECT_TRUE(asked.empty()) << asked[0].message;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        ADD_FAILURE() << "the aborted backup left " << entry.path() << (LooksLikeABackup(entry.path()) ? ", a backup" : "");
    EXPECT_TRUE(ServeUntil([] { return ProgressWindowTitled("Backup Used Blocks of ") == nullptr; }));
    disk->Close();
    // The read given up still sleeps in its worker: the device goes once it has returned.
    Thread::RunUntilIdle(kSlowMs);
}

// The backup lies on a medium that hangs on one of its first sectors: from the first moment of the
// restore its progress window shows, the windows answer the user while the backup is checked, and
// Abort ends the restore there with nothing written.
TEST_F(BlockCommandsTest, RestoreAnswersTheUserWhileTheBackupIsChecked)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    constexpr int kSlowMs = 20000;
    const auto image = dir / "fat.img";
    const auto backup = dir / "backup.Tovrin";
    std::shared_ptr<Container> container;
    BackUpFatImage(image, backup, dir, container);
    if (HasFatalFailure())
        return;
    const std::string original = TestSupport::ReadFile(image);
    // The backup's eighth sector, a few entries in, takes long to read.
    BadSectorDevice slowFile(dir, backup, QStringList{QString("--slow=8:1:%1").arg(kSlowMs)},
                             BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(slowFile.Started()) << "the FUSE file system did not start";

    QWidget window;
    QMenu* menu = ShowWindowWithMenu(window);
    auto* bar = window.findChild<QMenuBar*>();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    struct Answer {
        bool afterTheSlowRead;
        bool restoreRunning;
        bool progressShown;
    };
    std::optional<Answer> answered;
    QObject::connect(menu, &QMenu::aboutToShow, &window, [&] {
        answered = Answer{slowFile.SlowReadsEnded() > 0, BlockCommands::RestoreRunning(),
                          ProgressWindowTitled("Restore from Backup onto ") != nullptr};
    });
    // The user clicks the menu as soon as the file dialog has closed.
    Seams::SetDialogResponder([&](const Seams::DialogRequest& request) {
        Seams::DialogAnswer answer;
        if (request.kind == Seams::DialogRequest::Kind::Message) {
            asked.push_back(request);
            return answer;
        }
        TestSupport::QueueUserClick(bar, bar->actionGeometry(menu->menuAction()).center());
        answer.path = slowFile.File().string();
        return answer;
    });
    BlockCommands::doRestore(std::make_shared<Provider>(container));
    ASSERT_TRUE(ServeUntil([&] { return answered || !BlockCommands::RestoreRunning(); }));
    ASSERT_TRUE(answered) << "the click was lost";
    EXPECT_TRUE(answered->restoreRunning) << "the click waited for the restore";
    EXPECT_TRUE(answered->progressShown) << "the progress window came after the click";
    EXPECT_FALSE(answered->afterTheSlowRead) << "the click waited for the slow read";
    menu->hide();

    ProgressPlainWin* progress = ProgressWindowTitled("Restore from Backup onto ");
    ASSERT_TRUE(progress);
    ASSERT_TRUE(BlockCommands::RestoreRunning());
    QTest::mouseClick(progress->Content()->CancelButton(), Qt::LeftButton);
    ASSERT_TRUE(ServeUntil([] { return !BlockCommands::RestoreRunning(); })) << "Abort did not stop the restore";
    EXPECT_EQ(slowFile.SlowReadsEnded(), 0u) << "the restore waited for the slow read";
    EXPECT_TRUE(asked.empty()) << asked[0].message;
    EXPECT_TRUE(TestSupport::ReadFile(image) == original) << "the aborted restore wrote to the disk";
    EXPECT_TRUE(ServeUntil([] { return ProgressWindowTitled("Restore from Backup onto ") == nullptr; }));
    container->BaseDisk()->Close();
    // The read given up still sleeps in its worker: the file system goes once it has returned.
    Thread::RunUntilIdle(kSlowMs);
}

// The backup's first sector hangs: Abort ends the restore while that read still hangs, and a click
// made right after Abort is answered at once, not when the medium lets go of the file (its close
// waits on a FUSE file system for the hung read).
TEST_F(BlockCommandsTest, AbortOfARestoreWhoseBackupHangsOnItsFirstSectorLeavesTheWindowsAnswering)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    constexpr int kSlowMs = 20000;
    const auto image = dir / "fat.img";
    const auto backup = dir / "backup.Tovrin";
    std::shared_ptr<Container> container;
    BackUpFatImage(image, backup, dir, container);
    if (HasFatalFailure())
        return;
    const std::string original = TestSupport::ReadFile(image);
    BadSectorDevice slowFile(dir, backup, QStringList{QString("--slow=0:1:%1").arg(kSlowMs)},
                             BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(slowFile.Started()) << "the FUSE file system did not start";

    QWidget window;
    QMenu* menu = ShowWindowWithMenu(window);
    auto* bar = window.findChild<QMenuBar*>();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    std::optional<bool> answeredAfterTheSlowRead;
    QObject::connect(menu, &QMenu::aboutToShow, &window, [&] { answeredAfterTheSlowRead = slowFile.SlowReadsEnded() > 0; });
    filePath = slowFile.File().string();
    BlockCommands::doRestore(std::make_shared<Provider>(container));
    ServeUntil([&] { return slowFile.SlowReadsStarted() > 0 || !BlockCommands::RestoreRunning(); });
    ASSERT_TRUE(BlockCommands::RestoreRunning()) << "the restore ended before the slow sector";
    ProgressPlainWin* progress = ProgressWindowTitled("Restore from Backup onto ");
    ASSERT_TRUE(progress);
    // The user clicks the menu a second after Abort, as the restore has ended.
    QObject::connect(progress->Content()->CancelButton(), &QPushButton::clicked, &window, [&] {
        QTimer::singleShot(1000, &window, [&] { TestSupport::QueueUserClick(bar, bar->actionGeometry(menu->menuAction()).center()); });
    });
    TestSupport::QueueUserClick(progress->Content()->CancelButton());
    ASSERT_TRUE(ServeUntil([&] { return answeredAfterTheSlowRead.has_value(); })) << "the click was lost";
    EXPECT_FALSE(*answeredAfterTheSlowRead) << "the click waited for the hung medium";
    menu->hide();
    EXPECT_TRUE(ServeUntil([] { return !BlockCommands::RestoreRunning(); })) << "Abort did not stop the restore";
    EXPECT_EQ(slowFile.SlowReadsEnded(), 0u) << "the restore waited for the slow read";
    EXPECT_TRUE(asked.empty()) << asked[0].message;
    EXPECT_TRUE(TestSupport::ReadFile(image) == original) << "the aborted restore wrote to the disk";
    container->BaseDisk()->Close();
    Thread::RunUntilIdle(kSlowMs);
}

// The disk restored onto is an image on a medium whose answers about the file hang once the restore
// has begun: Abort while Enable Writing waits for them ends the restore at once with nothing to
// tell, and leaves the disk open as it was, readable and unwritten.
TEST_F(BlockCommandsTest, AbortWhileEnablingWritingForARestoreHangsLeavesTheDiskOpenAsItWas)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto image = dir / "fat.img";
    const auto backup = dir / "backup.Tovrin";
    std::shared_ptr<Container> backedUp;
    BackUpFatImage(image, backup, dir, backedUp);
    if (HasFatalFailure())
        return;
    backedUp->BaseDisk()->Close();
    // Changed after the backup, so that a restore would show.
    std::string original = TestSupport::ReadFile(image);
    original.replace(0, 3, "\xEB\x3C\x91");
    TestSupport::WriteFile(image, original);
    BadSectorDevice slowMedium(dir, image, {"--slow-stat=60000"}, BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(slowMedium.Started()) << "the FUSE file system did not start";
    auto disk = std::make_shared<LocalFile>(slowMedium.File(), false, 512);
    ASSERT_TRUE(slowMedium.AskedByTheTest([&] { return disk->Open(); })) << disk->LastErrorMsg();
    auto target = std::make_shared<Container>(disk, 512);
    slowMedium.MakeStatSlow();
    ASSERT_TRUE(ServeUntil([&] { return slowMedium.StatsAreSlow(); })) << "the file system did not hear the signal";

    filePath = backup.string();
    BlockCommands::doRestore(std::make_shared<Provider>(target));
    ServeUntil([&] { return slowMedium.SlowStatsStarted() > 0 || !BlockCommands::RestoreRunning(); });
    ASSERT_TRUE(BlockCommands::RestoreRunning()) << "the restore ended without asking about the disk's file";
    ASSERT_TRUE(Asked("Enable Writing?"));
    ProgressPlainWin* progress = ProgressWindowTitled("Restore from Backup onto ");
    ASSERT_TRUE(progress);
    TestSupport::QueueUserClick(progress->Content()->CancelButton());
    // The hung question's own end is the clock.
    while (BlockCommands::RestoreRunning() && slowMedium.SlowStatsEnded() == 0)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(slowMedium.SlowStatsEnded(), 0u) << "Abort waited for the medium";
    slowMedium.MakeFast();
    ASSERT_TRUE(ServeUntil([] { return !BlockCommands::RestoreRunning(); }));
    EXPECT_EQ(Asked("Could not enable writing"), nullptr) << "Abort was told as a failure";
    EXPECT_FALSE(disk->CanWrite());
    EXPECT_EQ(disk->PhysBlockCount(), int64_t(original.size() / 512)) << "the disk lost its length";
    MemoryBlock first(512);
    EXPECT_TRUE(slowMedium.AskedByTheTest([&] { return disk->ReadData(0, 512, &first, 0); }))
        << "the aborted opening for writing closed the disk: " << disk->LastErrorMsg();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.Ptr(0, 512)), 512), original.substr(0, 512));
    disk->Close();
    EXPECT_TRUE(TestSupport::ReadFile(image) == original) << "the aborted restore wrote to the disk";
    Thread::RunUntilIdle(5000);
}

// A scan and Write Blocks to File of one disk image wait on a sector of its medium that hangs,
// started in either order: the copy starts all the same, its window shows and every window
// answers the user meanwhile (nothing asks the hung medium on the main thread). The scan's Abort
// ends the scan at once, whatever the copy waits on, and the copy's Abort then the copy.
TEST_F(BlockCommandsTest, ACopyAndAScanOfAHungDiskStartAndEachAbortEndsItsOwnCommandAtOnce)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    for (const bool scanFirst : {true, false}) {
        SCOPED_TRACE(scanFirst ? "scan first" : "copy first");
        TestSupport::TempDir mediumDir;
        TestSupport::WriteFile(mediumDir / "medium.img", RandomBytes(8 << 20, 11));
        // Sector 4096, in the third 1 MiB chunk, answers long after the test has ended.
        BadSectorDevice medium(mediumDir, mediumDir / "medium.img", {"--slow=4096:1:600000"},
                               BadSectorDevice::Attach::FileOnly);
        ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
        // A main thread caught waiting on the medium is freed after a while, to see the test fail.
        medium.AnswerAfter(std::chrono::seconds(60));
        auto image = std::make_shared<LocalFile>(medium.File(), false, 512);
        ASSERT_TRUE(medium.AskedByTheTest([&] { return image->Open(); }));
        auto source = std::make_shared<Container>(image, 512);
        WatchedButton other(medium);
        auto scan = WholeDiskScan(source, dir / "scan.txt");
        QPointer<ProgressPlainWin> scanWindow;
        // The scan waits for the medium once it has told its first progress: it meets the medium
        // (or the copy's hold of it) before it yields again.
        const auto startScan = [&] {
            scan->Start();
            scanWindow = ProgressWindowTitled("Scan ");
            return scanWindow && ServeUntil([&] {
                       return !scanWindow || !scanWindow->Content()->DetailText()->text().isEmpty() || scan->HasFinished();
                   }) && !scan->HasFinished();
        };
        if (scanFirst) {
            ASSERT_TRUE(startScan()) << scan->Message();
            ASSERT_TRUE(ServeUntil([&] { return medium.SlowReadsStarted() > 0 || scan->HasFinished(); }));
        }

        filePath = (dir / "blocks.dimg").string();
        WhileShown<SubRangeWin>([](SubRangeWin& win) { win.findChildren<QPushButton*>().back()->click(); });
        BlockCommands::doSaveLocal(std::make_shared<Provider>(source));
        EXPECT_TRUE(ServeUntil([&] { return ProgressWindowTitled("Copy from ") != nullptr || medium.SlowReadsEnded() > 0; }));
        EXPECT_EQ(medium.SlowReadsEnded(), 0u) << "the copy's start waited for the medium";
        EXPECT_TRUE(other.ClickedBeforeTheMediumAnswered()) << "a window waited for the medium";
        QPointer<ProgressPlainWin> copyWindow = ProgressWindowTitled("Copy from ");
        ASSERT_TRUE(copyWindow) << "the copy shows no window";
        if (!scanFirst) {
            ASSERT_TRUE(ServeUntil([&] { return medium.SlowReadsStarted() > 0 || BlockIteratorTask::RunningCount() == 0; }));
            ASSERT_TRUE(startScan()) << scan->Message();
        }
        EXPECT_EQ(BlockIteratorTask::RunningCount(), 2);

        ASSERT_TRUE(scanWindow) << "the scan ended while the medium hung";
        TestSupport::QueueUserClick(scanWindow->Content()->CancelButton());
        EXPECT_TRUE(ServeUntil([&] { return scan->HasFinished() || medium.SlowReadsEnded() > 0; }));
        EXPECT_EQ(medium.SlowReadsEnded(), 0u) << "the scan's Abort waited for the medium";
        EXPECT_TRUE(ServeUntil([&] { return !scanWindow; })) << "the scan's window stayed";
        EXPECT_TRUE(copyWindow) << "the scan's Abort ended the copy";
        if (copyWindow)
            TestSupport::QueueUserClick(copyWindow->Content()->CancelButton());
        EXPECT_TRUE(ServeUntil([&] { return !copyWindow || medium.SlowReadsEnded() > 0; }));
        EXPECT_EQ(medium.SlowReadsEnded(), 0u) << "the copy's Abort waited for the medium";
        // The copy's end note says how far it came; nothing else is told.
        ASSERT_EQ(asked.size(), 1u) << (asked.empty() ? "no end note" : asked[0].message);
        EXPECT_TRUE(asked[0].message.starts_with("Aborted at block ")) << asked[0].message;

        medium.MakeFast();
        EXPECT_TRUE(ServeUntil([] { return BlockIteratorTask::RunningCount() == 0; }));
        medium.AskedByTheTest([&] { image->Close(); });
        asked.clear();
        Thread::RunUntilIdle(5000);
    }
}

// Write Blocks to File in blocks larger than the disk's, over an image that ends inside the last of
// them: the end note and the progress line under it count in the blocks chosen, and the file holds
// the disk's bytes with zeros after its end.
TEST_F(BlockCommandsTest, WriteBlocksToFileCountsInTheBlockSizeChosen)
{
    const std::string bytes = RandomBytes((1 << 20) + 700, 8);
    TestSupport::WriteFile(dir / "disk.img", bytes);
    auto provider = std::make_shared<Provider>(OperationsTest::ImageContainer(dir / "disk.img", 512, false));
    ASSERT_TRUE(provider->container);
    ASSERT_EQ(provider->container->BlockCount(), 2050);
    std::string count;
    WhileShown<SubRangeWin>([&count](SubRangeWin& win) {
        TypeBlockSize(*win.Panel(), "4096");
        count = win.Panel()->LenEdit()->text().toStdString();
        win.OkButton()->click();
    });
    std::string progressLine;
    Seams::SetDialogResponder([this, &progressLine](const Seams::DialogRequest& request) {
        if (request.kind == Seams::DialogRequest::Kind::Message) {
            asked.push_back(request);
            if (ProgressPlainWin* window = ProgressWindowTitled("Copy from "))
                progressLine = window->Content()->DetailText()->text().toStdString();
            return Seams::DialogAnswer{};
        }
        Seams::DialogAnswer answer;
        answer.path = (dir / "blocks.dimg").string();
        return answer;
    });
    BlockCommands::doSaveLocal(provider);
    ASSERT_TRUE(ServeUntil([this] { return !asked.empty() && BlockIteratorTask::RunningCount() == 0; }));
    EXPECT_EQ(count, "257");
    EXPECT_EQ(asked.front().message, "The source file ends 700 bytes into block 256: zeros stand for the rest of that block; "
                                     "nothing past its end was read or written");
    EXPECT_EQ(progressLine.substr(0, 10), "Block 257 ") << progressLine;
    EXPECT_TRUE(TestSupport::ReadFile(dir / "blocks.dimg") == bytes + std::string(257 * 4096 - bytes.size(), '\0'));
}

// Copy Blocks to... with 4096 chosen for the source's range: the destination's dialog proposes the
// run in 4096-byte blocks (the user may still change it), and the question counts in them.
TEST_F(BlockCommandsTest, CopyBlocksProposesTheSourcesBlockSizeForTheDestination)
{
    const std::string bytes = RandomBytes(2 << 20, 12);
    TestSupport::WriteFile(dir / "source.img", bytes);
    TestSupport::WriteFile(dir / "dest.img", std::string(2 << 20, 'x'));
    auto source = OperationsTest::ImageContainer(dir / "source.img", 512, false);
    auto dest = OperationsTest::ImageContainer(dir / "dest.img", 512, false);
    ASSERT_TRUE(source && dest);
    auto host = std::make_shared<ListedDisks>();
    host->disks = {source->BaseDisk(), dest->BaseDisk()};
    ChooseDevicesWin::SetDisksHost(host);
    WhileShown<ChooseDevicesWin>([](ChooseDevicesWin& win) {
        win.DestPop()->setCurrentIndex(1);
        win.OkButton()->click();
    });
    struct Proposed {
        std::string size, count, startUnit;
    } proposed;
    WhileShown<SubRangeWin>([&proposed](SubRangeWin& win) {
        TypeBlockSize(*win.Panel(), "4096");
        Type(win.Panel()->LenEdit(), "256");
        win.OkButton()->click();
        WhileShown<SubRangeWin>([&proposed](SubRangeWin& destination) {
            SubRangeAndBlockSizeCtrl& panel = *destination.Panel();
            proposed = {panel.SizeBox()->currentText().toStdString(), panel.LenEdit()->text().toStdString(),
                        !panel.StartBlockSizeText()->isHidden() ? panel.StartBlockSizeText()->text().toStdString() : ""};
            destination.OkButton()->click();
        });
    });
    BlockCommands::doCopyBlocks(std::make_shared<Provider>(source));
    ASSERT_TRUE(ServeUntil([this] { return Asked("Really Copy?") != nullptr && BlockIteratorTask::RunningCount() == 0; }));
    ChooseDevicesWin::SetDisksHost(nullptr);
    EXPECT_EQ(proposed.size, "4096");
    EXPECT_EQ(proposed.count, "256");
    EXPECT_EQ(proposed.startUnit, "Block Size: 512") << "the start still counts the disk's own blocks";
    const std::string& question = Asked("Really Copy?")->explanation;
    EXPECT_NE(question.find("[0-255]"), std::string::npos) << question;
    dest->BaseDisk()->Close();
    EXPECT_TRUE(TestSupport::ReadFile(dir / "dest.img") == bytes.substr(0, 1 << 20) + std::string(1 << 20, 'x'));
}

// A partition of a disk of 4096-byte sectors, as the partition list offers it: read in 512-byte
// blocks, listed in the disk's. Write Blocks to File..., Copy Blocks to... and Write File to
// Blocks... open in the disk's blocks, and name the partition by its start in the blocks chosen, in
// the heading, the question and the proposed file name, at every block size.
TEST_F(BlockCommandsTest, APartitionOfADiskOf4096ByteSectorsIsCountedAndNamedInTheBlocksChosen)
{
    REQUIRE_AVAILABLE(TestSupport::LoopDevice::Unavailable());
    REQUIRE_TOOLS("sgdisk");
    const std::string bytes = RandomBytes(40 << 20, 21);
    TestSupport::WriteFile(dir / "disk.img", bytes);
    TestSupport::LoopDevice loop(dir / "disk.img", false, 4096);
    ASSERT_FALSE(loop.Node().empty()) << loop.Why();
    std::string out;
    ASSERT_EQ(DiskImages::RunTool({"sgdisk", "-o", "-n", "1:256:+32M", loop.Node()}, &out), 0) << out;
    auto disk = std::make_shared<LocalDevice>(loop.Name());
    ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); })) << disk->LastErrorMsg();
    auto whole = std::make_shared<Container>(disk, 0);
    ASSERT_EQ(whole->BlockSize(), 4096);
    DiskPartitions map(whole);
    ASSERT_TRUE(TestSupport::Own([&] { return map.Read(); }));
    ASSERT_FALSE(map.parts.empty());
    const std::shared_ptr<Container> partition = map.parts[0]->Partition();
    ASSERT_TRUE(partition);
    ASSERT_EQ(partition->BlockSize(), 512) << "the fixture's partition is read in 512-byte blocks";
    const std::string name = "local " + loop.Name();

    struct Shown {
        std::string heading, size, count, headingAt512;
    };
    // Records what the dialog opens with and the heading at 512, then confirms in 4096.
    const auto record = [](Shown& shown) {
        return [&shown](SubRangeWin& win) {
            SubRangeAndBlockSizeCtrl& panel = *win.Panel();
            shown = {win.TargetText()->text().toStdString(), panel.SizeBox()->currentText().toStdString(),
                     panel.LenEdit()->text().toStdString(), ""};
            TypeBlockSize(panel, "512");
            shown.headingAt512 = win.TargetText()->text().toStdString();
            TypeBlockSize(panel, "4096");
            win.OkButton()->click();
        };
    };
    const Shown expected{"Target: " + name + " (+256*4096)", "4096", "8192", "Target: " + name + " (+2048*512)"};
    const auto same = [](const Shown& a, const Shown& b) {
        return std::tie(a.heading, a.size, a.count, a.headingAt512) == std::tie(b.heading, b.size, b.count, b.headingAt512);
    };
    std::string proposedName;
    Seams::SetDialogResponder([this, &proposedName](const Seams::DialogRequest& request) {
        Seams::DialogAnswer answer;
        if (request.kind == Seams::DialogRequest::Kind::Message) {
            asked.push_back(request);
            // Nothing is written to the disk: the question is all that is looked at.
            if (request.message == "Really Copy?")
                answer.button = Seams::DialogAnswer::Button::Cancel;
            return answer;
        }
        proposedName = request.defaultName;
        answer.path = filePath;
        return answer;
    });

    {
        SCOPED_TRACE("Write Blocks to File");
        Shown shown;
        WhileShown<SubRangeWin>(record(shown));
        filePath = (dir / "partition.dimg").string();
        int copies = 0;
        BlockIteratorTask::SetProgressWindowMaker([&copies](const std::string& title) {
            ++copies;
            return BlockCommands::OpenProgressWindow(title);
        });
        BlockCommands::doSaveLocal(std::make_shared<Provider>(partition));
        ASSERT_TRUE(ServeUntil([&copies] { return copies > 0 && BlockIteratorTask::RunningCount() == 0; }));
        EXPECT_TRUE(same(shown, expected)) << shown.heading << " / " << shown.size << " / " << shown.count << " / "
                                           << shown.headingAt512;
        EXPECT_EQ(proposedName, loop.Name() + " (+256*4096).dimg");
        const std::string written = TestSupport::ReadFile(dir / "partition.dimg");
        EXPECT_EQ(written.size(), 8192u * 4096);
        EXPECT_TRUE(written == bytes.substr(256 * 4096, 8192 * 4096)) << "differs from the partition's bytes";
    }
    {
        SCOPED_TRACE("Copy Blocks to");
        TestSupport::WriteFile(dir / "dest.img", std::string(32 << 20, 'x'));
        auto dest = OperationsTest::ImageContainer(dir / "dest.img", 512, false);
        ASSERT_TRUE(dest);
        auto host = std::make_shared<ListedDisks>();
        host->disks = {disk, dest->BaseDisk()};
        ChooseDevicesWin::SetDisksHost(host);
        WhileShown<ChooseDevicesWin>([](ChooseDevicesWin& win) {
            win.DestPop()->setCurrentIndex(1);
            win.OkButton()->click();
        });
        Shown shown;
        WhileShown<SubRangeWin>([&](SubRangeWin& win) {
            record(shown)(win);
            WhileShown<SubRangeWin>([](SubRangeWin& destination) { destination.OkButton()->click(); });
        });
        asked.clear();
        BlockCommands::doCopyBlocks(std::make_shared<Provider>(partition));
        ASSERT_TRUE(ServeUntil([this] { return Asked("Really Copy?") != nullptr; }));
        ChooseDevicesWin::SetDisksHost(nullptr);
        EXPECT_TRUE(same(shown, expected)) << shown.heading << " / " << shown.size << " / " << shown.count << " / "
                                           << shown.headingAt512;
        const std::string& question = Asked("Really Copy?")->explanation;
        EXPECT_NE(question.find("with blocks of " + name + " (+256*4096)?"), std::string::npos) << question;
    }
    {
        SCOPED_TRACE("Write File to Blocks");
        TestSupport::WriteFile(dir / "input.bin", RandomBytes(8 * 4096, 22));
        filePath = (dir / "input.bin").string();
        Shown shown;
        WhileShown<SubRangeWin>(record(shown));
        asked.clear();
        BlockCommands::doLoadLocal(std::make_shared<Provider>(partition));
        ASSERT_TRUE(ServeUntil([this] { return Asked("Really Copy?") != nullptr; }));
        ASSERT_TRUE(ServeUntilClosed("Open "));
        EXPECT_EQ(shown.heading, expected.heading);
        EXPECT_EQ(shown.size, "4096");
        EXPECT_EQ(shown.count, "8") << "the file's blocks";
        EXPECT_EQ(shown.headingAt512, expected.headingAt512);
        const std::string& question = Asked("Really Copy?")->explanation;
        EXPECT_NE(question.find("overwrite " + loop.Name() + " ([256-263])"), std::string::npos) << question;
    }
    disk->Close();
}

// Write File to Blocks... of a file of 1,048,064 bytes in blocks of 4096: the run proposed takes
// the file's last 3,584 bytes in a block of their own, completed with zeros, and the end note names
// the source as a file.
TEST_F(BlockCommandsTest, WriteFileToBlocksWritesAFileOfNoWholeNumberOfBlocksWhole)
{
    const std::string bytes = RandomBytes(1048064, 13);
    TestSupport::WriteFile(dir / "input.bin", bytes);
    TestSupport::WriteFile(dir / "disk.img", std::string(2 << 20, 'x'));
    auto provider = std::make_shared<Provider>(OperationsTest::ImageContainer(dir / "disk.img", 512, false));
    ASSERT_TRUE(provider->container);
    filePath = (dir / "input.bin").string();
    std::string count;
    WhileShown<SubRangeWin>([&count](SubRangeWin& win) {
        TypeBlockSize(*win.Panel(), "4096");
        count = win.Panel()->LenEdit()->text().toStdString();
        win.OkButton()->click();
    });
    BlockCommands::doLoadLocal(provider);
    ASSERT_TRUE(ServeUntil([this] { return Asked("Really Copy?") != nullptr && BlockIteratorTask::RunningCount() == 0; }));
    ASSERT_TRUE(ServeUntilClosed("Open "));
    EXPECT_EQ(count, "256");
    EXPECT_TRUE(Asked("The source file ends 3584 bytes into block 255: zeros stand for the rest of that block; "
                      "nothing past its end was read or written"))
        << asked.back().message;
    provider->container->BaseDisk()->Close();
    EXPECT_TRUE(TestSupport::ReadFile(dir / "disk.img") ==
                bytes + std::string(512, '\0') + std::string((2 << 20) - (1 << 20), 'x'));
}

// Every write to the disk hangs. Erase Blocks..., Write File to Blocks..., a copy of blocks and
// the scan that clears unreadable sectors each reach their first write; Abort, clicked while it
// hangs, ends the command before the medium answers. Nothing is written after the Abort (the file
// system counts the writes that reach it: only the one already there may land), the rest of the
// disk keeps its bytes, and the end note (the scan's log) tells how far the writing came.
TEST_F(BlockCommandsTest, AbortWhileAWriteHangsEndsTheCommandAtOnceAndNothingIsWrittenAfterIt)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    constexpr int64_t kBlocks = 32768; // 16 MiB: two chunks of an erase, sixteen of a copy
    const std::filesystem::path markers = dir / "markers";
    std::filesystem::create_directory(markers);
    std::string marker(512, 'm');
    TestSupport::WriteFile(markers / "m.binary", marker);
    TestSupport::WriteFile(dir / "input.bin", RandomBytes(size_t(kBlocks * 512), 21));
    TestSupport::WriteFile(dir / "source.img", RandomBytes(size_t(kBlocks * 512), 22));
    enum class Command { Erase, FileToBlocks, Copy, ClearUnreadables };
    struct Case {
        const char* name;
        Command command;
        const char* title;
    };
    for (const Case& c : {Case{"Erase Blocks", Command::Erase, "Erase "},
                          Case{"Write File to Blocks", Command::FileToBlocks, "Copy from "},
                          Case{"copy of blocks", Command::Copy, "Copy from "},
                          Case{"clearing unreadables", Command::ClearUnreadables, "Scan "}}) {
        SCOPED_TRACE(c.name);
        // Two marker blocks in one chunk: the second is not cleared after the Abort.
        std::string bytes = RandomBytes(size_t(kBlocks * 512), 23);
        bytes.replace(17 * 512, 512, marker);
        bytes.replace(18 * 512, 512, marker);
        HungMedium medium(Hang::Writes, bytes);
        BadSectorDevice& device = medium.device;
        ASSERT_TRUE(device.Started()) << "the FUSE file system did not start";
        // A main thread caught waiting on the medium is freed after a while, to see the test fail.
        device.AnswerAfter(std::chrono::seconds(60));
        auto disk = std::make_shared<LocalFile>(device.File(), false, 512);
        ASSERT_TRUE(device.AskedByTheTest([&] { return disk->Open(); })) << disk->LastErrorMsg();
        // Writing is enabled first: what is tested is the commands' own writing.
        ASSERT_TRUE(device.AskedByTheTest([&] { return disk->EnableWriting(); })) << disk->LastErrorMsg();
        auto container = std::make_shared<Container>(disk, 512);
        auto provider = std::make_shared<Provider>(container);
        const auto chooseWholeDisk = [] {
            WhileShown<SubRangeWin>([](SubRangeWin& win) { win.findChildren<QPushButton*>().back()->click(); });
        };
        asked.clear();
        switch (c.command) {
        case Command::Erase:
            chooseWholeDisk();
            BlockCommands::doEraseLocal(provider);
            break;
        case Command::FileToBlocks:
            filePath = (dir / "input.bin").string();
            chooseWholeDisk();
            BlockCommands::doLoadLocal(provider);
            break;
        case Command::Copy:
        case Command::ClearUnreadables: {
            std::shared_ptr<BlockIteratorTask> task;
            if (c.command == Command::Copy) {
                auto source = OperationsTest::ImageContainer(dir / "source.img", 512, false);
                ASSERT_TRUE(source);
                task = std::make_shared<BlockIteratorTask>(source, IntRange(0, kBlocks), container, nullptr, 0, nullptr,
                                                           false, true);
            } else {
                auto logger = std::make_shared<FileLogger>(dir / "scan.txt", true);
                task = std::make_shared<BlockIteratorTask>(
                    container, IntRange(0, kBlocks), nullptr, nullptr, 0,
                    std::make_shared<BlockScanClearUnreadables>(*container, logger, markers), false, true);
            }
            task->Start();
            break;
        }
        }
        ASSERT_TRUE(ServeUntil([&] { return device.SlowWritesStarted() > 0; }))
            << "the command never wrote" << (asked.empty() ? "" : ": " + asked.back().message);
        QPointer<ProgressPlainWin> window = ProgressWindowTitled(c.title);
        ASSERT_TRUE(window) << "no window with Abort while the write hangs";
        bool served = false;
        QTimer::singleShot(0, [&served] { served = true; });
        ASSERT_TRUE(ServeUntil([&] { return served || device.SlowWritesEnded() > 0; }));
        EXPECT_EQ(device.SlowWritesEnded(), 0u) << "the events waited for the write";

        const size_t issued = device.WritesAsked();
        TestSupport::QueueUserClick(window->Content()->CancelButton());
        // The hung write's own end is the clock.
        while ((window || BlockIteratorTask::RunningCount() > 0) && device.SlowWritesEnded() == 0)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        EXPECT_EQ(device.SlowWritesEnded(), 0u) << "Abort waited for the write";
        EXPECT_EQ(BlockIteratorTask::RunningCount(), 0);
        // The blocks that the writes under way at the Abort may change (a copy writes one chunk
        // while it reads the next, which may be on its way too); every other block keeps its bytes.
        int64_t underWayFirst = 17, underWayCount = 1;
        const auto aborted = std::find_if(asked.begin(), asked.end(),
                                          [](const Seams::DialogRequest& r) { return r.message.starts_with("Aborted"); });
        if (c.command != Command::ClearUnreadables) {
            ASSERT_NE(aborted, asked.end()) << "no end note";
            const std::string note = aborted->message;
            const std::string start = "Aborted at block 0: 0 blocks were written; blocks 0 to ";
            const std::string end = ", being written at the Abort, may or may not have been";
            ASSERT_TRUE(note.starts_with(start) && note.ends_with(end)) << note;
            underWayFirst = 0;
            underWayCount = std::stoll(note.substr(start.size())) + 1;
            EXPECT_LT(underWayCount, kBlocks) << note;
        } else {
            EXPECT_EQ(aborted, asked.end()) << aborted->message;
            // The note says where the scan stopped, as its log does: at the block it was clearing.
            ASSERT_FALSE(asked.empty());
            EXPECT_EQ(asked.back().message, "Scan was aborted with block 17.\n\n0 blocks were replaced; block 17, "
                                            "being cleared at the Abort, may or may not have been.");
        }

        // The medium answers: the writes under way may land, and none follows them.
        device.MakeFast();
        ASSERT_TRUE(ServeUntil([&] { return device.SlowWritesEnded() > 0; }));
        ASSERT_TRUE(ServeUntil([&] { return device.WritesLanded() >= issued; })) << device.output;
        const auto calm = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        ServeUntil([&] { return std::chrono::steady_clock::now() > calm; });
        for (const auto& [offset, length] : device.WritesAskedFrom(issued))
            EXPECT_TRUE(offset >= underWayFirst * 512 && offset + length <= (underWayFirst + underWayCount) * 512)
                << "a write of " << length << " bytes at " << offset << " reached the medium after Abort";
        const std::string now = device.AskedByTheTest([&] { return TestSupport::ReadFile(medium.dir / "medium.img"); });
        for (int64_t block = 0; block < kBlocks; ++block)
            if ((block < underWayFirst || block >= underWayFirst + underWayCount) &&
                now.compare(size_t(block * 512), 512, bytes, size_t(block * 512), 512) != 0) {
                ADD_FAILURE() << "block " << block << " was written";
                break;
            }
        if (c.command == Command::ClearUnreadables) {
            const std::string log = TestSupport::ReadFile(dir / "scan.txt");
            EXPECT_NE(log.find("(being cleared at the Abort: may or may not have been)"), std::string::npos) << log;
            EXPECT_NE(log.find("Scan was aborted with block 17\n"), std::string::npos) << log;
        }
        device.AskedByTheTest([&] { disk->Close(); });
        Thread::RunUntilIdle(5000);
    }
}

// Every write to the disk restored onto hangs: while the first one waits, the user's menu opens,
// and Abort ends the restore and closes its window before the medium answers; no write reaches
// the medium after Abort. The disk leaving (its Eject) ends the restore the same way, and the note
// says why it stopped.
TEST_F(BlockCommandsTest, RestoreOntoADiskWhoseWritesHangAnswersTheUserAndEndsAtAbortOrWhenTheDiskLeaves)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto image = dir / "fat.img";
    MakeFatImage(image, dir, 1 << 20);
    if (HasFatalFailure())
        return;
    for (const bool leaves : {false, true}) {
        SCOPED_TRACE(leaves ? "the disk leaves" : "Abort");
        TestSupport::TempDir mediumDir;
        BadSectorDevice medium(mediumDir, image, {"--slow-write=0:1000000:600000"}, BadSectorDevice::Attach::FileOnly);
        ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
        // A main thread caught waiting on the medium is freed after a while, to see the test fail.
        medium.AnswerAfter(std::chrono::seconds(60));
        auto disk = std::make_shared<LocalFile>(medium.File(), false, 512);
        ASSERT_TRUE(medium.AskedByTheTest([&] { return disk->Open(); }));
        auto container = std::make_shared<Container>(disk, 512);
        const auto backup = mediumDir / "backup.Tovrin";
        ASSERT_FALSE(medium.AskedByTheTest([&] { return UsedBlocksBackup::Backup(container, backup).Failed(); }));

        QWidget window;
        QMenu* menu = ShowWindowWithMenu(window);
        auto* bar = window.findChild<QMenuBar*>();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        std::optional<bool> openedAfterTheWrite;
        QObject::connect(menu, &QMenu::aboutToShow, &window, [&] { openedAfterTheWrite = medium.SlowWritesEnded() > 0; });

        filePath = backup.string();
        asked.clear();
        BlockCommands::doRestore(std::make_shared<Provider>(container));
        ASSERT_TRUE(ServeUntil([&] { return medium.SlowWritesStarted() > 0 || !BlockCommands::RestoreRunning(); }));
        ASSERT_TRUE(BlockCommands::RestoreRunning()) << "the restore ended before its first write";
        TestSupport::QueueUserClick(bar, bar->actionGeometry(menu->menuAction()).center());
        ASSERT_TRUE(ServeUntil([&] { return openedAfterTheWrite.has_value(); })) << "the click was lost";
        EXPECT_FALSE(*openedAfterTheWrite) << "the menu waited for the hung write";
        menu->hide();

        const QPointer<ProgressPlainWin> progress = ProgressWindowTitled("Restore from Backup onto ");
        ASSERT_TRUE(progress);
        const size_t writesBeforeTheEnd = medium.SlowWritesStarted();
        if (leaves)
            disk->Leave(disk->LocalShortName() + " was ejected"); // as its Eject does
        else
            TestSupport::QueueUserClick(progress->Content()->CancelButton());
        EXPECT_TRUE(ServeUntil([&] { return !progress || medium.SlowWritesEnded() > 0; }));
        EXPECT_EQ(medium.SlowWritesEnded(), 0u) << "the restore waited for the hung write";
        EXPECT_TRUE(ServeUntil([] { return !BlockCommands::RestoreRunning(); }));
        if (leaves) {
            const std::string why = "The restore was stopped: " + disk->LocalShortName() + " was ejected.";
            EXPECT_TRUE(ServeUntil([&] { return Asked(why) != nullptr; }))
                << (asked.empty() ? "no note" : asked.back().message);
            // How far it came, as its Abort's note says.
            if (const Seams::DialogRequest* note = Asked(why))
                EXPECT_TRUE(note->explanation.starts_with("0 of ") &&
                            note->explanation.find(" blocks were written back; those being written then may or may "
                                                   "not have been.") != std::string::npos)
                    << note->explanation;
        }
        medium.MakeFast();
        ServeUntil([&] { return medium.SlowWritesEnded() >= writesBeforeTheEnd; });
        Thread::RunUntilIdle(2000);
        EXPECT_EQ(medium.SlowWritesStarted(), writesBeforeTheEnd) << "the restore wrote after its end";
        medium.AskedByTheTest([&] { disk->Close(); });
    }
}

// A scan waits on the disk's first sector, which hangs (the file system then answers nothing
// else either); a restore onto that disk started beside it, onto the disk writable already or
// not yet, waits for the disk behind its progress window. Abort of the restore ends it at once
// and the windows answer meanwhile: the main thread never waits for the medium.
TEST_F(BlockCommandsTest, AbortOfARestoreBesideAScanHungOnTheSameDiskEndsItAtOnce)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto image = dir / "fat.img";
    const auto backup = dir / "backup.Tovrin";
    std::shared_ptr<Container> backedUp;
    BackUpFatImage(image, backup, dir, backedUp);
    if (HasFatalFailure())
        return;
    backedUp->BaseDisk()->Close();
    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "writable already" : "not yet writable");
        asked.clear();
        TestSupport::TempDir mediumDir;
        BadSectorDevice medium(mediumDir, image, {"--slow=0:1:600000"}, BadSectorDevice::Attach::FileOnly);
        ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
        // A main thread caught waiting on the medium is freed after a while, to see the test fail.
        medium.AnswerAfter(std::chrono::seconds(60));
        auto disk = std::make_shared<LocalFile>(medium.File(), false, 512);
        ASSERT_TRUE(medium.AskedByTheTest([&] { return disk->Open() && (!writable || disk->EnableWriting()); }))
            << disk->LastErrorMsg();
        auto container = std::make_shared<Container>(disk, 512);
        WatchedButton other(medium);
        auto scan = WholeDiskScan(container, dir / "scan.txt");
        scan->Start();
        ASSERT_TRUE(ServeUntil([&] { return medium.SlowReadsStarted() > 0 || scan->HasFinished(); }));
        ASSERT_FALSE(scan->HasFinished()) << scan->Message();

        filePath = backup.string();
        BlockCommands::doRestore(std::make_shared<Provider>(container));
        const QPointer<ProgressPlainWin> progress = ProgressWindowTitled("Restore from Backup onto ");
        ASSERT_TRUE(progress) << "the restore shows its progress";
        // The restore has checked its backup and waits for the disk.
        ASSERT_TRUE(ServeUntil([&] {
            return !progress || !BlockCommands::RestoreRunning() || Asked("Enable Writing?") ||
                   progress->Content()->DetailText()->text().startsWith("Block");
        }));
        ASSERT_TRUE(BlockCommands::RestoreRunning() && progress) << (asked.empty() ? "" : asked.back().message);
        TestSupport::QueueUserClick(progress->Content()->CancelButton());
        EXPECT_TRUE(ServeUntil([&] { return !BlockCommands::RestoreRunning() || medium.SlowReadsEnded() > 0; }));
        EXPECT_EQ(medium.SlowReadsEnded(), 0u) << "the restore's Abort waited for the medium";
        EXPECT_TRUE(other.ClickedBeforeTheMediumAnswered()) << "a window waited for the medium";
        EXPECT_TRUE(ServeUntil([&] { return !progress; })) << "the restore's window stayed";

        if (ProgressPlainWin* scanWindow = ProgressWindowTitled("Scan "))
            TestSupport::QueueUserClick(scanWindow->Content()->CancelButton());
        medium.MakeFast();
        EXPECT_TRUE(ServeUntil([&] { return scan->HasFinished(); }));
        Thread::RunUntilIdle(5000);
        medium.AskedByTheTest([&] { disk->Close(); });
    }
}

// Write Blocks to File... checks that its new file is none of the machine's disks, whose opening
// hangs: the disks are asked for behind the command's window, which answers and whose Abort ends
// the command while the opening still hangs.
TEST_F(BlockCommandsTest, WriteBlocksToFileAsksForTheMachinesDisksBehindItsWindow)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir mediumDir;
    TestSupport::WriteFile(mediumDir / "medium.img", std::string(64 * 512, 'm'));
    BadSectorDevice medium(mediumDir, mediumDir / "medium.img", {"--slow-stat=60000"},
                           BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
    // A main thread caught waiting on the medium is freed after a while, to see the test fail.
    medium.AnswerAfter(std::chrono::seconds(60));
    HungDeviceNode device(medium.mountPoint);
    ASSERT_TRUE(device.made) << "could not make " << device.node;
    BlockCommands::Connect(std::make_shared<LocalDisks>());
    medium.MakeStatSlow();
    ASSERT_TRUE(ServeUntil([&] { return medium.StatsAreSlow(); }));
    TestSupport::WriteFile(dir / "disk.img", RandomBytes(64 * 512, 3));
    auto source = OperationsTest::ImageContainer(dir / "disk.img", 512, false);
    ASSERT_TRUE(source);

    const std::string path = (dir / "blocks.dimg").string();
    filePath = path;
    WhileShown<SubRangeWin>([](SubRangeWin& win) { win.findChildren<QPushButton*>().back()->click(); });
    BlockCommands::doSaveLocal(std::make_shared<Provider>(source));
    HungFileAbort::AbortWhileItHangs(medium, "Create " + path, "Creating " + path + "\u2026");
    // The command goes on from its given-up listing: it must make nothing now, nor its workers later.
    Thread::RunUntilIdle(5000);
    EXPECT_FALSE(TestSupport::ServeUntil([&path] { return std::filesystem::exists(path); }, std::chrono::seconds(2)))
        << "the aborted command made its file";
    EXPECT_TRUE(asked.empty()) << asked[0].message;
    BlockCommands::Connect(nullptr);
    medium.MakeFast();
    Thread::RunUntilIdle(5000);
}

// Erase Blocks... of a GPT disk whose writes hang, with a block view of the disk open on its
// Template tab. Abort ends the erase while the write hangs; the view then follows the disk's change
// and reads the map and the volumes again, which wait too (the file system answers nothing while
// its write hangs): the tab says it is reading and the windows answer meanwhile, no read is made
// on the main thread (the FUSE file system fails the test for each), and the tab fills in once
// the medium answers.
TEST_F(BlockCommandsTest, TheViewThatFollowsAnAbortedEraseReadsTheDiskWhileTheWindowsAnswer)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    REQUIRE_TOOLS("sgdisk");
    ASSERT_SHIPPED_LOADS();
    const std::filesystem::path image = DiskImages::MakeBlankImage(dir, "gpt.img", 16 << 20);
    ASSERT_EQ(DiskImages::RunTool({"sgdisk", "-n", "1:2048:+1M", "-t", "1:0700", image.string()}), 0);
    HungMedium medium(Hang::Writes, TestSupport::ReadFile(image));
    BadSectorDevice& device = medium.device;
    ASSERT_TRUE(device.Started()) << "the FUSE file system did not start";
    device.AnswerAfter(std::chrono::seconds(60));
    auto disk = std::make_shared<LocalFile>(device.File(), false, 512);
    ASSERT_TRUE(device.AskedByTheTest([&] { return disk->Open() && disk->EnableWriting(); })) << disk->LastErrorMsg();
    auto container = std::make_shared<Container>(disk, 512);
    const QPointer<BlockViewer> viewer = BlockViewer::ShowBlocks(container, ViewContext::NewPartition(container), true);
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->tmplView->HasMatchingTemplate());
    WatchedButton other(device);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other.button));
    WhileShown<SubRangeWin>([](SubRangeWin& win) { win.findChildren<QPushButton*>().back()->click(); });
    BlockCommands::doEraseLocal(std::make_shared<Provider>(container));
    ASSERT_TRUE(ServeUntil([&] { return device.SlowWritesStarted() > 0; })) << "the erase never wrote";
    QPointer<ProgressPlainWin> window = ProgressWindowTitled("Erase ");
    ASSERT_TRUE(window) << "no window with Abort while the write hangs";

    // What follows the Abort is looked at from the event loop: the view's wait for the medium
    // serves it above the test's own frame.
    std::optional<bool> endedBeforeTheMedium;
    bool tabSaidReading = false, clickQueued = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!endedBeforeTheMedium && !window && BlockIteratorTask::RunningCount() == 0)
            endedBeforeTheMedium = device.SlowWritesEnded() == 0;
        if (endedBeforeTheMedium && !clickQueued && viewer &&
            viewer->tmplView->infoTxt->text() == QString::fromUtf8("reading\u2026")) {
            tabSaidReading = true;
            clickQueued = true;
            TestSupport::QueueUserClick(&other.button);
        }
        if (other.beforeTheMedium)
            device.MakeFast();
    });
    poll.start(10);
    TestSupport::QueueUserClick(window->Content()->CancelButton());
    ASSERT_TRUE(ServeUntil([&] { return other.beforeTheMedium.has_value() || device.SlowWritesEnded() > 0; }));
    poll.stop();
    ASSERT_TRUE(endedBeforeTheMedium.has_value()) << "the erase did not end";
    EXPECT_TRUE(*endedBeforeTheMedium) << "Abort waited for the write";
    EXPECT_TRUE(tabSaidReading) << "the Template tab did not say it was reading again";
    ASSERT_TRUE(other.beforeTheMedium.has_value()) << "the click was lost";
    EXPECT_TRUE(*other.beforeTheMedium) << "the click waited for the medium";
    device.MakeFast();
    ASSERT_TRUE(ServeUntil([&] { return viewer && viewer->tmplView->lb->isEnabled(); }));
    EXPECT_TRUE(viewer->tmplView->HasMatchingTemplate());
    viewer->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    device.AskedByTheTest([&] { disk->Close(); });
    Thread::RunUntilIdle(5000);
    Templates::Unload();
}
