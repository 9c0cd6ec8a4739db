// The view dispatch per mode and provider, the Disk menu's enabling over fake disks, and the
// containers window of a container without template contexts.

#include "../operations/BadSectorDevice.h"
#include "../operations/window/HungFileAbort.h"
#include "AppTestAccess.h"
#include "BrowsersFixture.h"
#include "FakeDisk.h"
#include "app/ContainerProvider.h"
#include "app/FileTypes1.h"
#include "core/Globals.h"
#include "app/MenuBar1.h"
#include "browsers/ContainerOperations.h"
#include "browsers/ContainersWin.h"
#include "templates/scripts/ViewContext.h"
#include "localdisk/BlockMemory.h"
#include "localdisk/LocalDisks.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/GlobalsDisks.h"
#include "operations/UsedBlocksBackup.h"
#include "operations/window/BlockCommands.h"
#include "operations/window/SubRangeWin.h"
#include "platform/CFPreferences.h"
#include "platform/PlatformCF.h"
#include "platform/SmartPreferences.h"
#include "templates/parser/Templates.h"
#include "widgets/HierListBox.h"
#include "widgets/ProgressContainer.h"
#include "widgets/ProgressPlainWin.h"
#include "UserInput.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimer>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace {

class PeerDisk : public FakeDisk {
public:
    PeerDisk()
        : FakeDisk(512, 16, "disk3", "Remote (10.0.0.2)")
    {
    }
    bool IsLocal() const override { return false; }
};

// A memory disk: local, never writable.
std::shared_ptr<DiskAccessor> MemoryDisk()
{
    return std::make_shared<BlockMemory>("Journal of x", "Block 3", std::make_shared<MemoryBlock>(512), 512);
}

class ContainerOperationsTest : public BrowsersFixture {
protected:
    std::shared_ptr<LocalFile> ImageDisk(const std::string& name, size_t bytes)
    {
        const std::filesystem::path file = dir / name;
        TestSupport::WriteFile(file, std::string(bytes, 'v'));
        auto disk = std::make_shared<LocalFile>(file, false, 512);
        EXPECT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
        return disk;
    }

    static std::shared_ptr<ContainerProvision> Provider(std::shared_ptr<DiskAccessor> disk, int64_t blockSize = 512,
                                                        int64_t block = -1)
    {
        return std::make_shared<ContainerProvider>(std::make_shared<Container>(std::move(disk), blockSize), nullptr,
                                                   block);
    }

    // A provider of several containers, like a window with several selected rows.
    class Rows : public ContainerProvision {
    public:
        std::vector<std::shared_ptr<ContainerProvision>> rows;
        std::shared_ptr<Container> CurrentContainer() override { return nullptr; }
        std::vector<std::shared_ptr<ContainerProvision>> AffectedContainerProviders() override { return rows; }
        int64_t CurrentBlockNumber() override { return -1; }
        QWidget* Window() override { return nullptr; }
    };
};

const std::vector<std::string> kDiskItems = {"DiskMakeWritable", "DiskShowJournal",  "DiskCopyBlocks",
                                             "DiskWritetofile",  "DiskBackup",       "DiskReadfromFile",
                                             "DiskEraseBlocks",  "DiskRestore",      "DiskBlockScan",
                                             "DiskViewSubrange", "DiskViewStructure"};

std::vector<std::string> EnabledDiskItems(const std::shared_ptr<ContainerProvision>& provider)
{
    MenuBar1& bar = MenuBar1::Shared();
    for (const std::string& name : kDiskItems)
        bar.FindItem(name)->setEnabled(false);
    ContainerOperations::EnableMenuItems(provider);
    std::vector<std::string> enabled;
    for (const std::string& name : kDiskItems)
        if (bar.FindItem(name)->isEnabled())
            enabled.push_back(name);
    return enabled;
}

} // namespace

TEST_F(ContainerOperationsTest, ViewDispatchOpensTheModesViewPerProvider)
{
    auto image = ImageDisk("four.img", 4096);
    struct Case {
        const char* name;
        int32_t mode;
        size_t viewers;
        int64_t blockSize; // of the viewer's container
    };
    const std::vector<Case> cases = {
        {"device", ContainerOperations::ViewModeDevice, 1, 512},
        {"blocks", ContainerOperations::ViewModeBlocks, 1, 512},
        {"whole file: one block as long as the file", ContainerOperations::ViewModeWholeFile, 1, 4096},
        {"sub-range: the dialog cancelled", ContainerOperations::ViewModeSubrange, 0, 0},
        {"partitions: no list window yet", ContainerOperations::ViewModePartitions, 0, 0},
        {"unknown mode", 7, 0, 0},
    };
    for (const Case& c : cases) {
        if (c.mode == ContainerOperations::ViewModeSubrange)
            QTimer::singleShot(0, [] {
                if (SubRangeWin* win = SubRangeWin::Current())
                    win->CancelButton()->click();
            });
        ContainerOperations::doView(Provider(image), c.mode);
        // The whole file's length is asked on a worker: its view opens once the answer is in.
        TestSupport::ServeUntil([&c] { return Windows<BlockViewer>().size() >= c.viewers; }, std::chrono::seconds(30));
        const std::vector<BlockViewer*> viewers = Windows<BlockViewer>();
        ASSERT_EQ(viewers.size(), c.viewers) << c.name;
        if (c.viewers) {
            EXPECT_EQ(viewers[0]->CurrentContainer()->BlockSize(), c.blockSize) << c.name;
            ASSERT_TRUE(viewers[0]->ViewEnv()) << c.name;
            EXPECT_EQ(viewers[0]->ViewEnv()->ID(), "partition");
            EXPECT_EQ(viewers[0]->ViewEnv()->Label(), "Partition");
            EXPECT_EQ(viewers[0]->CurrentBlockNumber(), 0);
        }
        TearDown();
    }

    // Firmware on a container without an iPod map: the note.
    ContainerOperations::doView(Provider(image), ContainerOperations::ViewModeFirmware);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"No iPod firmware partition found"}));

    // A file of 2 GiB cannot be one block: refused with a message, nothing opens.
    const std::filesystem::path big = dir / "big.img";
    TestSupport::WriteFile(big, "x");
    std::filesystem::resize_file(big, uint64_t(1) << 31);
    auto bigDisk = std::make_shared<LocalFile>(big, false, 512);
    ASSERT_TRUE(TestSupport::Own([&] { return bigDisk->Open(); }));
    ContainerOperations::doView(Provider(bigDisk), ContainerOperations::ViewModeWholeFile);
    ASSERT_TRUE(TestSupport::ServeUntil([this] { return Messages().size() == 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(Messages().back(), "Can't view the whole file as one block");
    EXPECT_EQ(dialogs.back().explanation, "The file is 2 GB or larger.");
    EXPECT_TRUE(Windows<BlockViewer>().empty());

    // Whole file on a disk that is no file: viewed as the device.
    ContainerOperations::doView(Provider(FakeDisk::Make(512, 8)), ContainerOperations::ViewModeWholeFile);
    ASSERT_EQ(Windows<BlockViewer>().size(), 1u);
    EXPECT_EQ(Windows<BlockViewer>()[0]->CurrentContainer()->BlockSize(), 512);
    TearDown();

    // One view per affected provider; none without a container.
    auto rows = std::make_shared<Rows>();
    rows->rows = {Provider(image), std::make_shared<ContainerProvider>(nullptr, nullptr, -1), Provider(image, 1024)};
    ContainerOperations::doView(rows, ContainerOperations::ViewModeBlocks);
    EXPECT_EQ(Windows<BlockViewer>().size(), 2u);
}

// The whole file's length is asked on a worker behind a window with Abort: while the file's medium
// hangs the windows answer, and Abort ends the wait, quietly.
TEST_F(ContainerOperationsTest, TheWholeFileOnAMediumThatHangsLeavesTheWindowsAnsweringUntilAbort)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    TestSupport::TempDir mediumDir;
    TestSupport::WriteFile(mediumDir / "medium.img", std::string(8 * 512, 'm'));
    BadSectorDevice slowMedium(mediumDir, mediumDir / "medium.img", {"--slow-stat=60000"},
                               BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(slowMedium.Started()) << "the FUSE file system did not start";
    auto file = std::make_shared<LocalFile>(slowMedium.File(), false, 512);
    ASSERT_TRUE(slowMedium.AskedByTheTest([&] { return file->Open(); }));
    const std::shared_ptr<ContainerProvision> provider = Provider(file);
    slowMedium.MakeStatSlow();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return slowMedium.StatsAreSlow(); }, bound));

    ContainerOperations::doView(provider, ContainerOperations::ViewModeWholeFile);
    HungFileAbort::AbortWhileItHangs(slowMedium, "Open " + slowMedium.File().string(),
                                    "Reading " + slowMedium.File().string() + "\u2026");
    EXPECT_TRUE(Windows<BlockViewer>().empty());
    EXPECT_TRUE(Messages().empty()) << Messages().front();
}

namespace {

// The settings of the tests below on the suite's FUSE file system. Either the settings file is a
// link in the test's settings folder to the file system's file, whose answers about it hang once
// made slow, and holds one setting; or the settings folder is the file system's own folder, where
// files are made, written, renamed and removed as a save does, hanging as the options say. The
// program leaves the file to be read at its start-up; the store and the application are put back
// as they were when it goes.
class PreferencesOnTheMedium {
public:
    static constexpr const char* kStored = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                           "<key>ScanReverse</key><true/></dict></plist>\n";

    explicit PreferencesOnTheMedium(const std::filesystem::path& folder)
        : medium(mediumDir, Written(mediumDir / "medium.img"), {"--slow-stat=60000"}, BadSectorDevice::Attach::FileOnly)
    {
        if (!medium.Started())
            return;
        std::filesystem::create_directories(folder);
        std::filesystem::create_symlink(medium.File(), folder / "Dravik.plist");
        Use(folder);
    }
    explicit PreferencesOnTheMedium(const QStringList& options)
        : medium(mediumDir, Written(mediumDir / "medium.img"), options, BadSectorDevice::Attach::FileOnly)
    {
        if (medium.Started())
            Use(medium.mountPoint);
    }
    ~PreferencesOnTheMedium()
    {
        PlatformCF::ReadPreferencesOnRequest(false);
        CoreFoundation::CFPreferences::UseFolder("");
        Seams::SetEffectiveUserId(nullptr);
        Templates::Unload();
        AppTestAccess::Reset();
    }
    // Makes the answers about the linked file hang and starts the program: whether its start-up
    // then waits for the file behind the window "Open <file>".
    bool StartUpWaitingForTheFile()
    {
        const auto bound = std::chrono::seconds(30);
        medium.MakeStatSlow();
        if (!TestSupport::ServeUntil([this] { return medium.StatsAreSlow(); }, bound))
            return false;
        AppTestAccess::StartUp();
        return TestSupport::ServeUntil(
            [] { return HungFileAbort::WindowTitled("Open " + PlatformCF::PreferencesFile()) != nullptr; }, bound);
    }
    // The linked file as the medium holds it, read past the file system.
    std::string Held() const { return TestSupport::ReadFile(mediumDir / "medium.img"); }
    // The names in the file system's own folder that start with the settings file's, and what the
    // settings file holds there (none when it is not there), as the test reads them itself.
    std::vector<std::string> SaveFiles()
    {
        return medium.AskedByTheTest([this] {
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(medium.mountPoint))
                if (entry.path().filename().string().rfind("Dravik.plist", 0) == 0)
                    names.push_back(entry.path().filename().string());
            return names;
        });
    }
    std::optional<std::string> Settings()
    {
        return medium.AskedByTheTest([this]() -> std::optional<std::string> {
            const auto file = medium.mountPoint / "Dravik.plist";
            if (!std::filesystem::exists(file))
                return std::nullopt;
            return TestSupport::ReadFile(file);
        });
    }

    TestSupport::TempDir mediumDir;
    BadSectorDevice medium;

private:
    static std::filesystem::path Written(const std::filesystem::path& file)
    {
        TestSupport::WriteFile(file, kStored);
        return file;
    }
    static void Use(const std::filesystem::path& folder)
    {
        CoreFoundation::CFPreferences::UseFolder(folder.string());
        // As in the program: only its start-up or a save reads the file, off the main thread (a
        // use of a setting meanwhile, such as the end of a save that another test gave up, reads
        // nothing).
        PlatformCF::ReadPreferencesOnRequest(true);
        Seams::SetEffectiveUserId([] { return 1000u; });
        AppTestAccess::Reset();
    }
};

// Once the program has asked about the hung file: the window titled title shows, a click on other
// queued while it waits is answered before the file answers, and its Abort ends the wait. body is
// what the window said it waits for.
void ClickThenAbort(BadSectorDevice& medium, QPushButton& other, const std::string& title,
                    std::optional<std::string>& body)
{
    const auto bound = std::chrono::seconds(30);
    std::optional<bool> clickAfterTheFileAnswered;
    struct Disconnect {
        QMetaObject::Connection connection;
        ~Disconnect() { QObject::disconnect(connection); }
    } clicked{QObject::connect(&other, &QPushButton::clicked,
                               [&] { clickAfterTheFileAnswered = medium.SlowStatsEnded() > 0; })};
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.SlowStatsStarted() > 0; }, bound))
        << "the file was not asked about";
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return HungFileAbort::WindowTitled(title) != nullptr; }, bound))
        << "no window with Abort while the file hangs";
    ProgressPlainWin* waiting = HungFileAbort::WindowTitled(title);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    TestSupport::QueueUserClick(&other);
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return clickAfterTheFileAnswered.has_value(); }, bound));
    EXPECT_FALSE(*clickAfterTheFileAnswered) << "the click waited for the preferences file";
    body = HungFileAbort::WaitingFor(*waiting->Content());
    TestSupport::QueueUserClick(waiting->Content()->CancelButton());
    EXPECT_TRUE(TestSupport::ServeUntil([&] { return HungFileAbort::WindowTitled(title) == nullptr; }, bound))
        << "Abort did not end the wait";
}

} // namespace

// The preferences file on a medium whose answers about it hang: the start-up reads it behind a
// window with Abort that says so while a click on another window is answered, and Abort starts
// the program without it. A save then reads it first, behind its own window: Abort there leaves
// the setting shown as it was and the file as it was. Once the medium answers, a save keeps the
// file's values beside the new one. Both windows show the file's whole path, a long one too.
TEST_F(ContainerOperationsTest, APreferencesFileThatHangsHoldsUpOnlyTheStartUpAndTheSaveThatNeedIt)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    PreferencesOnTheMedium prefs(dir / "config" / "the settings of a technician who gives folders long names");
    BadSectorDevice& slowMedium = prefs.medium;
    ASSERT_TRUE(slowMedium.Started()) << "the FUSE file system did not start";
    const std::string file = PlatformCF::PreferencesFile();
    slowMedium.MakeStatSlow();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return slowMedium.StatsAreSlow(); }, bound));
    QPushButton other("Other");
    other.show();

    std::optional<std::string> body;
    AppTestAccess::StartUp();
    ClickThenAbort(slowMedium, other, "Open " + file, body);
    EXPECT_EQ(body, "Reading " + file + "\u2026");
    EXPECT_TRUE(TestSupport::ServeUntil([] { return !Windows<DisksWin>().empty(); }, bound))
        << "the start-up did not go on after Abort";
    EXPECT_FALSE(App::QuitRequested());

    // The tick follows what is stored: a save given up shows the setting as it was.
    MenuBar1& bar = MenuBar1::Shared();
    App::MenuHandlers(); // bound as the application is made
    // Its question about the file waits behind the start-up's, still hung, in the system.
    bar.UpdateEnabling();
    bar.Dispatch("FileAlwaysRunAsRoot");
    ClickThenAbort(slowMedium, other, "Save " + file, body);
    EXPECT_EQ(body, "Writing " + file + "\u2026");
    EXPECT_TRUE(TestSupport::ServeUntil([] { return !App::Prefs().BoolValue("AlwaysRunAsRoot", false); }, bound))
        << "a setting that was not saved is shown as set";
    EXPECT_EQ(slowMedium.SlowStatsEnded(), 0u) << "Abort waited for the file";
    EXPECT_TRUE(Messages().empty()) << Messages().front();

    slowMedium.MakeFast();
    bar.UpdateEnabling();
    bar.Dispatch("FileAlwaysRunAsRoot");
    EXPECT_TRUE(TestSupport::ServeUntil([&] { return !CoreFoundation::CFPreferences::Dirty(); }, bound))
        << "the save did not end";
    EXPECT_TRUE(App::Prefs().BoolValue("AlwaysRunAsRoot", false));
    EXPECT_TRUE(App::Prefs().BoolValue("ScanReverse", false)) << "the file's value was lost";
    const std::string saved = TestSupport::ReadFile(file);
    EXPECT_NE(saved.find("AlwaysRunAsRoot"), std::string::npos) << saved;
    EXPECT_NE(saved.find("ScanReverse"), std::string::npos) << saved;
    EXPECT_TRUE(Messages().empty()) << Messages().front();
}

// The settings a quit finds unsaved (as the scan dialog leaves them) are saved off the main thread,
// behind the save's window with Abort, and the program's event loop ends once that save has. While
// the file hangs (its read at the start-up was given up, so the save reads it first) the end waits
// and a click on a window is answered; Abort then ends the program with exit code 0, the file as it
// was and the log saying so. With the file answering, the quit saves them beside the file's own.
TEST_F(ContainerOperationsTest, AQuitSavesTheUnsavedSettingsBehindAWindowWithAbortAndEndsOnceThatSaveHas)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    PreferencesOnTheMedium prefs(dir / "config");
    ASSERT_TRUE(prefs.medium.Started()) << "the FUSE file system did not start";
    const std::string file = PlatformCF::PreferencesFile();
    std::vector<std::string> logged;
    Seams::SetLogSink([&logged](Seams::LogLevel, const std::string& line) { logged.push_back(line); });
    // The program's own rule: it ends with the quit, not with its last window.
    QApplication::setQuitOnLastWindowClosed(false);
    struct PutBack {
        ~PutBack() { QApplication::setQuitOnLastWindowClosed(true); }
    } putBack;
    bool ended = false;
    const auto ending = QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&ended] { ended = true; });
    struct Disconnect {
        QMetaObject::Connection connection;
        ~Disconnect() { QObject::disconnect(connection); }
    } disconnect{ending};
    // Runs the program's event loop, quit given to it, and gives the loop's exit code; a quit that
    // never ends fails the test instead of holding it.
    const auto runUntilTheEnd = [&ended](const std::function<void()>& quit) {
        ended = false;
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        watchdog.start(std::chrono::minutes(2));
        QTimer::singleShot(0, qApp, quit);
        return QCoreApplication::exec();
    };

    prefs.medium.MakeStatSlow();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return prefs.medium.StatsAreSlow(); }, bound));
    QPushButton other("Other");
    other.show();
    std::optional<std::string> body;
    AppTestAccess::StartUp();
    ClickThenAbort(prefs.medium, other, "Open " + file, body);
    ASSERT_TRUE(TestSupport::ServeUntil([] { return !Windows<DisksWin>().empty(); }, bound));
    App::Prefs().SetValue("LogFolder", std::string("/var/log/scans"));

    const int code = runUntilTheEnd([&] {
        App::Quit();
        // The program's windows closed with the quit; one opened meanwhile answers the user.
        other.show();
        ClickThenAbort(prefs.medium, other, "Save " + file, body);
        EXPECT_EQ(body, "Writing " + file + "\u2026");
        EXPECT_FALSE(ended) << "the program ended before its settings' save had";
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ended);
    EXPECT_EQ(prefs.medium.SlowStatsEnded(), 0u) << "Abort waited for the file";
    EXPECT_EQ(prefs.Held(), PreferencesOnTheMedium::kStored);
    EXPECT_TRUE(std::filesystem::is_symlink(file)) << "the file was replaced";
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Dravik quit without saving its settings to " + file),
              logged.end());
    EXPECT_TRUE(Messages().empty()) << Messages().front();

    prefs.medium.MakeFast();
    AppTestAccess::Reset();
    EXPECT_EQ(runUntilTheEnd([] { App::Quit(); }), 0);
    EXPECT_FALSE(CoreFoundation::CFPreferences::Dirty());
    const std::string saved = TestSupport::ReadFile(file);
    EXPECT_NE(saved.find("/var/log/scans"), std::string::npos) << saved;
    EXPECT_NE(saved.find("ScanReverse"), std::string::npos) << saved;
    EXPECT_TRUE(Messages().empty()) << Messages().front();
}

namespace {

// A settings save given up while the settings folder's medium hangs (its making of the temporary
// file when statsHang, else its writing of it) ends at Abort while the medium still hangs; once the
// medium answers, the temporary file goes, and the settings file is as the last finished save
// left it (or still not there).
void GiveUpASaveWhileTheMediumHangs(const QStringList& options, bool statsHang)
{
    const auto bound = std::chrono::seconds(30);
    PreferencesOnTheMedium prefs(options);
    ASSERT_TRUE(prefs.medium.Started()) << "the FUSE file system did not start";
    const std::string file = PlatformCF::PreferencesFile();
    // A window of the user's: the program does not end as the save's window closes.
    QWidget userWindow;
    userWindow.show();
    AppTestAccess::StartUp();
    ASSERT_TRUE(TestSupport::ServeUntil(
        [] {
            const QWidgetList windows = QApplication::topLevelWidgets();
            return std::any_of(windows.begin(), windows.end(),
                               [](QWidget* w) { return qobject_cast<DisksWin*>(w) && w->isVisible(); });
        },
        bound));
    MenuBar1& bar = MenuBar1::Shared();
    App::MenuHandlers();
    if (statsHang) {
        bar.UpdateEnabling();
        bar.Dispatch("FileAlwaysRunAsRoot");
        ASSERT_TRUE(TestSupport::ServeUntil([] { return !CoreFoundation::CFPreferences::Dirty(); }, bound));
    }
    const std::optional<std::string> before = prefs.Settings();
    ASSERT_EQ(before.has_value(), statsHang);
    if (statsHang) {
        prefs.medium.MakeStatSlow();
        ASSERT_TRUE(TestSupport::ServeUntil([&] { return prefs.medium.StatsAreSlow(); }, bound));
    }

    bar.UpdateEnabling();
    bar.Dispatch("FileAlwaysRunAsRoot");
    const auto hung = [&] { return prefs.medium.SlowStatsStarted() + prefs.medium.SlowWritesStarted() > 0; };
    const auto answered = [&] { return prefs.medium.SlowStatsEnded() + prefs.medium.SlowWritesEnded() > 0; };
    ASSERT_TRUE(TestSupport::ServeUntil(hung, bound)) << "the save did not reach the medium";
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return HungFileAbort::WindowTitled("Save " + file) != nullptr; }, bound));
    TestSupport::QueueUserClick(HungFileAbort::WindowTitled("Save " + file)->Content()->CancelButton());
    EXPECT_TRUE(TestSupport::ServeUntil(
        [&] { return HungFileAbort::WindowTitled("Save " + file) == nullptr || answered(); }, bound));
    EXPECT_FALSE(answered()) << "Abort waited for the medium";
    // The tick follows what is stored: the save's end sets the setting back.
    EXPECT_TRUE(TestSupport::ServeUntil([&] { return App::Prefs().BoolValue("AlwaysRunAsRoot", false) == statsHang; },
                                        bound))
        << "a setting that was not saved is shown as set";

    prefs.medium.MakeFast();
    EXPECT_TRUE(TestSupport::ServeUntil(
        [&] { return prefs.SaveFiles() == std::vector<std::string>(before ? 1 : 0, "Dravik.plist"); }, bound))
        << "left: " << ::testing::PrintToString(prefs.SaveFiles());
    EXPECT_EQ(prefs.Settings(), before) << "a save given up touched the settings file";
    EXPECT_FALSE(App::QuitRequested());
}

} // namespace

TEST_F(ContainerOperationsTest, ASettingsSaveGivenUpWhileItsFileIsMadeLeavesNoFileAndTheSettingsAsTheyWere)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    GiveUpASaveWhileTheMediumHangs({"--slow-stat=600000"}, true);
    EXPECT_TRUE(Messages().empty()) << Messages().front();
}

TEST_F(ContainerOperationsTest, ASettingsSaveGivenUpWhileItsFileIsWrittenLeavesNoFileAndNoSettingsFile)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    GiveUpASaveWhileTheMediumHangs({"--slow-write=0:1:600000"}, false);
    EXPECT_TRUE(Messages().empty()) << Messages().front();
}

// A setting changed while the start-up still waits for the hung settings file is saved behind
// that read, in a window of its own: its Abort ends that save while the read still waits, and the
// start-up's Abort then ends the read.
TEST_F(ContainerOperationsTest, ASaveWaitingBehindTheStartUpsReadOfTheSettingsEndsAtItsOwnAbort)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    PreferencesOnTheMedium prefs(dir / "config");
    ASSERT_TRUE(prefs.medium.Started()) << "the FUSE file system did not start";
    const std::string file = PlatformCF::PreferencesFile();
    ASSERT_TRUE(prefs.StartUpWaitingForTheFile());
    QPushButton other("Other");
    other.show();

    MenuBar1& bar = MenuBar1::Shared();
    App::MenuHandlers();
    bar.UpdateEnabling();
    bar.Dispatch("FileAlwaysRunAsRoot");
    std::optional<std::string> body;
    ClickThenAbort(prefs.medium, other, "Save " + file, body);
    EXPECT_NE(HungFileAbort::WindowTitled("Open " + file), nullptr) << "the save's Abort ended the start-up's read";
    EXPECT_TRUE(TestSupport::ServeUntil([] { return !App::Prefs().BoolValue("AlwaysRunAsRoot", false); }, bound));
    ClickThenAbort(prefs.medium, other, "Open " + file, body);
    EXPECT_EQ(prefs.medium.SlowStatsEnded(), 0u) << "Abort waited for the file";
    EXPECT_TRUE(TestSupport::ServeUntil([] { return !Windows<DisksWin>().empty(); }, bound))
        << "the start-up did not go on after Abort";
    EXPECT_EQ(prefs.Held(), PreferencesOnTheMedium::kStored);
    EXPECT_TRUE(Messages().empty()) << Messages().front();
}

// A quit while the start-up waits for the hung settings file gives that wait up: its window closes
// with the others, without telling the user to wait, and the program ends.
TEST_F(ContainerOperationsTest, AQuitWhileTheStartUpWaitsForTheSettingsFileEndsTheProgram)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    PreferencesOnTheMedium prefs(dir / "config");
    ASSERT_TRUE(prefs.medium.Started()) << "the FUSE file system did not start";
    ASSERT_TRUE(prefs.StartUpWaitingForTheFile());

    App::Quit();
    EXPECT_TRUE(TestSupport::ServeUntil([] { return App::QuitRequested(); }, bound));
    EXPECT_TRUE(Messages().empty()) << Messages().front();
    EXPECT_EQ(prefs.medium.SlowStatsEnded(), 0u) << "the quit waited for the file";
    EXPECT_TRUE(Windows<DisksWin>().empty()) << "the start-up went on while the program quit";
}

TEST_F(ContainerOperationsTest, NoProviderAndNoOfferingWindowDoesNothing)
{
    QWidget plain;
    plain.show();
    std::shared_ptr<ContainerProvision> provider;
    EXPECT_FALSE(ContainerOperations::validateProvider(provider));
    ContainerOperations::doView(nullptr, ContainerOperations::ViewModeBlocks);
    EXPECT_TRUE(Windows<BlockViewer>().empty());
    EXPECT_TRUE(EnabledDiskItems(nullptr).empty());

    // A block viewer in front is the provider.
    BlockViewer* viewer = BlockViewer::ShowBlocks(std::make_shared<Container>(FakeDisk::Make(512, 8), 512),
                                                  nullptr, false);
    viewer->activateWindow();
    EXPECT_TRUE(ContainerOperations::validateProvider(provider));
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->Window(), viewer);
}

TEST_F(ContainerOperationsTest, DiskMenuEnablingFollowsTheAffectedDisks)
{
    auto writableImage = ImageDisk("rw.img", 4096);
    auto readOnlyImage = ImageDisk("ro.img", 4096);
    std::filesystem::permissions(dir / "ro.img", std::filesystem::perms::owner_read);
    const bool root = TestSupport::IsRoot();
    using V = std::vector<std::string>;
    const V writableItems = {"DiskMakeWritable", "DiskShowJournal", "DiskBlockScan", "DiskViewSubrange",
                             "DiskViewStructure"};
    const V localReadOnlyItems = {"DiskShowJournal", "DiskCopyBlocks", "DiskWritetofile", "DiskBackup",
                                  "DiskBlockScan", "DiskViewSubrange", "DiskViewStructure"};
    const V localWritableItems = {"DiskMakeWritable", "DiskShowJournal", "DiskCopyBlocks", "DiskWritetofile",
                                  "DiskBackup", "DiskReadfromFile", "DiskEraseBlocks", "DiskRestore",
                                  "DiskBlockScan", "DiskViewSubrange", "DiskViewStructure"};

    // A scan runs on any disk with a container; the block operations need a local disk, and those
    // that write one that can be written.
    EXPECT_EQ(EnabledDiskItems(Provider(writableImage)), localWritableItems);
    EXPECT_EQ(EnabledDiskItems(Provider(MemoryDisk())), localReadOnlyItems) << "a memory disk is never writable";
    auto peer = std::make_shared<PeerDisk>();
    EXPECT_EQ(EnabledDiskItems(Provider(peer)), writableItems);
    if (!root) { // root writes any file
        EXPECT_EQ(EnabledDiskItems(Provider(readOnlyImage)), localReadOnlyItems);
    }

    auto rows = std::make_shared<Rows>();
    EXPECT_TRUE(EnabledDiskItems(rows).empty()) << "no selected row";
    rows->rows = {Provider(MemoryDisk()), Provider(writableImage)};
    EXPECT_EQ(EnabledDiskItems(rows), localWritableItems) << "the flags are gathered over the rows";
}

// When the save dialog of Backup Used Blocks closes, the backup's progress window comes in front;
// the user then opens the viewer's menus by its menu bar, without clicking inside the viewer first.
TEST_F(ContainerOperationsTest, AMenuOpenedFromAViewersMenuBarServesThatViewer)
{
    auto image = ImageDisk("disk.img", 64 * 512);
    ContainerOperations::doView(Provider(image), ContainerOperations::ViewModeDevice);
    ASSERT_EQ(Windows<BlockViewer>().size(), 1u);
    BlockViewer* viewer = Windows<BlockViewer>()[0];
    viewer->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
    auto* bar = viewer->findChild<QMenuBar*>();
    ASSERT_TRUE(bar);
    auto* progress = new ProgressPlainWin("Backup Used Blocks of " + Globals::DiskDescription(image.get()), false);
    progress->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(progress));

    MenuBar1& menus = MenuBar1::Shared();
    QMenu* disk = menus.FindMenu("DiskMenu");
    const auto serve = [](const std::function<bool()>& done) {
        for (int i = 0; i < 5000 && !done(); ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            QTest::qWait(1);
        }
        return done();
    };
    std::vector<std::string> enabled;
    bool captured = false;
    bool nextBlockEnabled = false;
    const std::vector<std::string> viewerItems = {"DiskShowJournal", "DiskCopyBlocks", "DiskWritetofile", "DiskBackup",
                                                  "DiskBlockScan", "DiskViewSubrange", "DiskViewStructure"};
    QObject::connect(disk, &QMenu::aboutToShow, viewer, [&] {
        // The state the menu shows, once every handler of its opening has run.
        QTimer::singleShot(0, viewer, [&] {
            for (const std::string& name : viewerItems)
                if (menus.FindItem(name)->isEnabled())
                    enabled.push_back(name);
            nextBlockEnabled = menus.FindItem("DiskNextBlock")->isEnabled();
            captured = true;
        });
    });
    TestSupport::QueueUserClick(bar, bar->actionGeometry(disk->menuAction()).center());
    ASSERT_TRUE(serve([&] { return captured && disk->isVisible(); })) << "the menu did not open";
    EXPECT_EQ(enabled, viewerItems) << "the Disk menu did not serve the viewer";
    EXPECT_TRUE(nextBlockEnabled) << "the viewer's own commands were not offered";
    disk->hide();

    // A command chosen there goes to the viewer, though the progress window is still the active one.
    ASSERT_TRUE(serve([&] { return !disk->isVisible(); }));
    ASSERT_EQ(QApplication::activeWindow(), progress);
    QMenu* blockMenu = menus.FindMenu("BlockViewMenu");
    TestSupport::QueueUserClick(bar, bar->actionGeometry(blockMenu->menuAction()).center());
    ASSERT_TRUE(serve([&] { return blockMenu->isVisible(); }));
    TestSupport::QueueUserClick(blockMenu, blockMenu->actionGeometry(menus.FindItem("DiskNextBlock")).center());
    EXPECT_TRUE(serve([&] { return viewer->CurrentBlockNumber() == 1; })) << "the viewer did not get the command";
    progress->Content()->Reports()->SetProgress(0, 0, 0, 0, true, "", false);
}

TEST_F(ContainerOperationsTest, ContainersWindowOfAContainerWithoutContexts)
{
    auto image = ImageDisk("s.img", 1 << 20);
    ContainerOperations::doViewDiskStructure(Provider(image));
    const std::vector<ContainersWin*> windows = Windows<ContainersWin>();
    ASSERT_EQ(windows.size(), 1u);
    ContainersWin* window = windows[0];
    EXPECT_EQ(window->windowTitle().toStdString(), "Containers - Local file");
    // Without templates no context rule finds anything: the list is empty.
    HierListBox* list = window->containerList;
    EXPECT_EQ(list->ListCount(), 0);
    EXPECT_EQ(list->Heading(3), "start on disk");
    EXPECT_FALSE(window->viewBut->isEnabled());
    EXPECT_EQ(window->CurrentContainer(), nullptr);
}

// The user's way to a restore onto a disk whose writes hang: the disk image attached in the disks
// window, a block view of it open, Restore from Backup chosen from the Disk menu. While a write
// hangs, the Disk menu opens at a click (its enabling asks the disk nothing that waits), Abort ends
// the restore at once, and nothing is written after it.
TEST_F(ContainerOperationsTest, ARestoreChosenFromTheMenuOfAViewLeavesTheMenusAnsweringWhileAWriteHangs)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto image = dir / "fat.img";
    DiskImages::MakeFatImage(image, dir, std::string(1 << 20, 'q'));
    if (HasFatalFailure())
        return;
    const auto backup = dir / "backup.Tovrin";
    {
        auto plain = std::make_shared<LocalFile>(image, false, 512);
        ASSERT_TRUE(TestSupport::Own([&] { return plain->Open(); }));
        ASSERT_FALSE(TestSupport::Own([&] { return UsedBlocksBackup::Backup(std::make_shared<Container>(plain, 512), backup).Failed(); }));
    }
    TestSupport::TempDir mediumDir;
    BadSectorDevice medium(mediumDir, image, {"--slow-write=200:1000000:600000"}, BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
    // A main thread caught waiting on the medium is freed after a while, to see the test fail.
    medium.AnswerAfter(std::chrono::seconds(60));
    FileTypes1::Initialize();
    BlockCommands::Connect(nullptr);
    TestSupport::TempDir emptySys;
    Seams::SetSysfsRoot(emptySys.Path().string());
    auto* disks = new DisksWin(false);
    disks->ShowDisks(std::make_shared<LocalDisks>());
    ASSERT_TRUE(Attach(disks, medium.File(), true));
    ASSERT_TRUE(TestSupport::ServeUntil([] { return !Windows<BlockViewer>().empty(); }, std::chrono::seconds(30)));
    BlockViewer* viewer = Windows<BlockViewer>()[0];
    viewer->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
    // The backup's file is chosen; the questions about it and about writing are answered yes.
    Seams::SetDialogResponder([&](const Seams::DialogRequest& request) {
        dialogs.push_back(request);
        Seams::DialogAnswer answer;
        answer.path = backup.string();
        return answer;
    });

    MenuBar1& menus = MenuBar1::Shared();
    menus.UpdateEnabling();
    ASSERT_TRUE(menus.Dispatch("DiskRestore"));
    ASSERT_TRUE(TestSupport::ServeUntil(
        [&] { return medium.SlowWritesStarted() > 0 || !BlockCommands::RestoreRunning(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(BlockCommands::RestoreRunning()) << "the restore ended before its write hung";
    QMenu* diskMenu = menus.FindMenu("DiskMenu");
    auto* bar = viewer->findChild<QMenuBar*>();
    std::optional<bool> openedAfterTheWrite;
    QObject::connect(diskMenu, &QMenu::aboutToShow, viewer,
                     [&] { openedAfterTheWrite = medium.SlowWritesEnded() > 0; });
    TestSupport::QueueUserClick(bar, bar->actionGeometry(diskMenu->menuAction()).center());
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return openedAfterTheWrite.has_value(); }, std::chrono::seconds(30)))
        << "the click was lost";
    EXPECT_FALSE(*openedAfterTheWrite) << "the menu waited for the hung write";
    diskMenu->hide();

    QPointer<ProgressPlainWin> progress;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* win = qobject_cast<ProgressPlainWin*>(w); win && win->isVisible() &&
                                                            win->windowTitle().startsWith("Restore from Backup onto "))
            progress = win;
    ASSERT_TRUE(progress);
    const size_t writesBeforeAbort = medium.SlowWritesStarted();
    TestSupport::QueueUserClick(progress->Content()->CancelButton());
    EXPECT_TRUE(TestSupport::ServeUntil([&] { return !BlockCommands::RestoreRunning() || medium.SlowWritesEnded() > 0; },
                                        std::chrono::seconds(30)));
    EXPECT_EQ(medium.SlowWritesEnded(), 0u) << "Abort waited for the hung write";
    medium.MakeFast();
    TestSupport::ServeUntil([&] { return medium.SlowWritesEnded() >= writesBeforeAbort; }, std::chrono::seconds(30));
    Thread::RunUntilIdle(2000);
    EXPECT_EQ(medium.SlowWritesStarted(), writesBeforeAbort) << "the restore wrote after Abort";
    disks->close();
    Seams::SetSysfsRoot("");
}
