// The scan options dialog and the Scan command, driven offscreen: the stored choices, Cancel, the
// step field, the script and clear modes, and scans started from the command.

#include "../BadSectorDevice.h"
#include "../scan/ScanTestSupport.h"
#include "DialogDriving.h"
#include "HungFileAbort.h"
#include "FakeDisk.h"
#include "TestSupport.h"

#include "app/App.h"
#include "app/ContainerProvision.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "model/Container.h"
#include "operations/window/ScanBlocksWin.h"
#include "operations/window/ScanCommand.h"
#include "operations/BlockIteratorTask.h"
#include "operations/window/SubRangeCtrl.h"
#include "platform/SmartPreferences.h"
#include "widgets/ProgressContainer.h"
#include "widgets/ProgressPlainWin.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>

using TestSupport::WriteFile;
using Strings = std::vector<std::string>;

namespace {

// What ScanBlocksWin::Enter hands back, its result and its reference arguments. The fields start
// with values the dialog does not produce (step 77, modes 9, "untouched"), so after Cancel a test
// can see that they were not written.
struct Choice {
    std::optional<IntRange> range;
    int32_t step = 77;
    ScanOptions::ScanModes mode = ScanOptions::ScanModes(9);
    std::optional<std::filesystem::path> script = std::filesystem::path("untouched");
    ScanOptions::LogFileModes logMode = ScanOptions::LogFileModes(9);
    std::filesystem::path logFolder = "untouched";
};

// The least a command needs: it hands out the container and offers no other containers, no current
// block and no window. With -1 as the current block the dialog of the command starts at block 0,
// as the log in TheCommandScansWithTheChosenOptions shows.
class Provider : public ContainerProvision {
public:
    explicit Provider(std::shared_ptr<Container> c) : container(std::move(c)) {}
    std::shared_ptr<Container> CurrentContainer() override { return container; }
    std::vector<std::shared_ptr<ContainerProvision>> AffectedContainerProviders() override { return {}; }
    int64_t CurrentBlockNumber() override { return -1; }
    QWidget* Window() override { return nullptr; }
    std::shared_ptr<Container> container;
};

// Runs the scan dialog and command on a fake disk of 1000 blocks with real folders for the logs
// and the Desktop. SetUp puts the preferences and the dialog responder, which outlive a test, into
// a known state; WhileShown then takes the clicks, and Enter or doDiskScan opens the dialog. The
// tests look at the stored preferences, the requests in asked, the log files and the disk's calls.
class ScanDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The command starts without a scan-script runner whatever ran before.
        ScanCommand::SetScriptRunnerMaker(nullptr);
        // Both folders must exist: a stored log folder that is not a directory is dropped in
        // favour of the Desktop.
        std::filesystem::create_directory(desktop);
        std::filesystem::create_directory(logs);
        Seams::SetDesktopFolder(desktop.string());
        WriteFile(script, "' a scan script\n");
        Store(ScanOptions::ReportEmpty, ScanOptions::LogAppend, false, logs.string(), script.string());
        // Answers in place of the user. A message gets messageAnswer; a file or folder dialog
        // takes the next path from answers, first in first out, and is cancelled when there is
        // none. So with one path queued and two file dialogs opened, the second would be
        // cancelled.
        Seams::SetDialogResponder([this](const Seams::DialogRequest& request) {
            asked.push_back(request);
            Seams::DialogAnswer answer;
            answer.button = request.kind == Seams::DialogRequest::Kind::Message ? messageAnswer
                                                                                : Seams::DialogAnswer::Button::Cancel;
            if (request.kind != Seams::DialogRequest::Kind::Message && !answers.empty()) {
                answer.button = Seams::DialogAnswer::Button::Action;
                answer.path = answers.front();
                answers.pop_front();
            }
            return answer;
        });
    }
    // The maker is static and a test's maker may refer to its local variables, so it must not
    // outlast the test.
    void TearDown() override { ScanCommand::SetScriptRunnerMaker(nullptr); }

    static void Store(int32_t mode, int32_t logMode, bool reverse, const std::string& folder, const std::string& script)
    {
        SmartPreferences& prefs = App::Prefs();
        prefs.SetValue("ScanMode", mode);
        prefs.SetValue("LogFileMode", logMode);
        prefs.SetValue("ScanReverse", reverse);
        prefs.SetValue("LogFolder", folder);
        prefs.SetValue("ScanScriptFile", script);
    }
    // The five preferences as text, in the order mode, log mode, reverse, folder, script, so one
    // comparison covers them. A missing mode reads -1 and a missing path "?", while a missing
    // direction reads 0 like a stored false.
    static Strings Stored()
    {
        SmartPreferences& prefs = App::Prefs();
        return {std::to_string(prefs.IntegerValue("ScanMode", -1)), std::to_string(prefs.IntegerValue("LogFileMode", -1)),
                std::to_string(prefs.BoolValue("ScanReverse", false)), prefs.TextValue("LogFolder", "?"),
                prefs.TextValue("ScanScriptFile", "?")};
    }

    // Queues steps for the dialog, then opens it and returns what it left in c once it has closed.
    // The range is empty after Cancel; the other fields then still hold the presets of Choice.
    Choice Enter(std::function<void(ScanBlocksWin&)> steps, int64_t startBlock = 0)
    {
        Choice c;
        WhileShown<ScanBlocksWin>(std::move(steps));
        c.range = ScanBlocksWin::Enter(container, startBlock, c.step, c.mode, c.script, c.logMode, c.logFolder);
        return c;
    }

    // A file on the tests' FUSE file system whose every question about a path hangs; none, the
    // test failed, when it could not be made.
    static std::unique_ptr<BadSectorDevice> MediumWhoseStatsHang(const TestSupport::TempDir& mediumDir)
    {
        WriteFile(mediumDir / "medium.img", std::string(512, 'm'));
        auto medium = std::make_unique<BadSectorDevice>(mediumDir, mediumDir / "medium.img",
                                                        QStringList{"--slow-stat=60000"},
                                                        BadSectorDevice::Attach::FileOnly);
        // A fatal assertion cannot stand in a function that returns a value, so the failure is
        // recorded and null returned; the caller asserts on the pointer. The medium's folder must
        // be declared before the device in the caller, so that it is destroyed after it.
        if (!medium->Started()) {
            ADD_FAILURE() << "the FUSE file system did not start";
            return nullptr;
        }
        medium->MakeStatSlow();
        if (!TestSupport::ServeUntil([&] { return medium->StatsAreSlow(); }, std::chrono::seconds(30))) {
            ADD_FAILURE() << "the file system's questions never hung";
            return nullptr;
        }
        return medium;
    }

    // Enters the dialog while the medium's questions hang: once ready holds (or a while has
    // passed), look looks at the dialog and OK is clicked. Neither the dialog nor its closing
    // waits for the medium.
    Choice EnterWhileHung(BadSectorDevice& medium, const std::function<bool(ScanBlocksWin&)>& ready,
                          const std::function<void(ScanBlocksWin&)>& look)
    {
        bool drove = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls from the dialog's event loop, since Enter blocks this function. Until the dialog
        // is visible and ready holds, it posts itself again after 10 ms. It refers to itself and
        // to the locals here by reference, so it relies on this function still waiting in Enter.
        // After 30 seconds a visible dialog is looked at even if ready does not hold, and the
        // expectations in look then tell what is missing.
        std::function<void()> drive = [&] {
            ScanBlocksWin* win = ScanBlocksWin::Current();
            if (!win || !win->isVisible() || (!ready(*win) && std::chrono::steady_clock::now() < until)) {
                QTimer::singleShot(10, drive);
                return;
            }
            drove = true;
            EXPECT_EQ(medium.SlowStatsEnded(), 0u) << "the dialog waited for the medium";
            look(*win);
            win->OkButton()->click();
        };
        QTimer::singleShot(0, drive);
        Choice c;
        c.range = ScanBlocksWin::Enter(container, 0, c.step, c.mode, c.script, c.logMode, c.logFolder);
        EXPECT_TRUE(drove);
        // The first check is made with the dialog open, this one after it has closed: a close that
        // waited for the asking worker would have let the question end first.
        EXPECT_EQ(medium.SlowStatsEnded(), 0u) << "closing the dialog waited for the medium";
        return c;
    }

    TestSupport::TempDir dir;
    std::filesystem::path desktop = dir / "Desktop";
    std::filesystem::path logs = dir / "logs";
    std::filesystem::path script = dir / "count.vxs";
    std::shared_ptr<FakeDisk> disk = FakeDisk::Make(512, 1000, "/dev/disk7");
    std::shared_ptr<Container> container = std::make_shared<Container>(disk, 512);
    std::vector<Seams::DialogRequest> asked;
    std::deque<std::string> answers; // paths the file dialogs answer; Cancel once empty
    Seams::DialogAnswer::Button messageAnswer = Seams::DialogAnswer::Button::Action;
};

} // namespace

TEST_F(ScanDialog, StoredChoicesFillTheDialogAndOkStoresThem)
{
    // 7 and 5 lie outside the modes. They fall back to valid choices in the dialog, and OK then
    // writes those choices, 0 and 2, over the bad numbers.
    Store(7, 5, true, logs.string(), script.string());
    Choice c = Enter([](ScanBlocksWin& win) {
        EXPECT_EQ(win.windowTitle(), "Specify Scan Range and Options");
        EXPECT_EQ(win.height(), 514);
        EXPECT_EQ(win.TargetText()->text(), "local disk7");
        EXPECT_TRUE(win.ScanForErrorsRadio()->isChecked()) << "a stored 7 scans for errors";
        EXPECT_TRUE(win.LogUniqueRadio()->isChecked()) << "a stored 5 writes unique files";
        EXPECT_TRUE(win.ReverseCheck()->isChecked());
        EXPECT_EQ(win.LogFolderInfo()->text(), "logs");
        EXPECT_EQ(win.ScriptFileInfo()->text(), "count.vxs");
        EXPECT_TRUE(win.ClearUnreadablesRadio()->isVisibleTo(&win)) << "the clear mode is offered";
        EXPECT_FALSE(win.ClearUnreadablesRadio()->isChecked());
        EXPECT_EQ(win.StepEdit()->text(), "every block");
        EXPECT_FALSE(win.StepBytesText()->isVisibleTo(&win));
        EXPECT_TRUE(win.OkButton()->isEnabled()) << "the whole disk is a range to scan";
        Type(win.StepEdit(), "100");
        EXPECT_TRUE(win.StepBytesText()->isVisibleTo(&win));
        EXPECT_EQ(win.StepBytesText()->text(), "50.0 KiB");
        win.OkButton()->click();
    });
    ASSERT_TRUE(c.range);
    EXPECT_EQ(*c.range, IntRange(0, 1000));
    // The direction travels in the sign of the step: backwards by 100 blocks is -100.
    EXPECT_EQ(c.step, -100);
    EXPECT_EQ(c.mode, ScanOptions::ScanForErrors);
    EXPECT_EQ(c.logMode, ScanOptions::LogUnique);
    EXPECT_EQ(c.logFolder, logs);
    EXPECT_EQ(c.script, script) << "a held script is returned whatever the mode";
    EXPECT_EQ(Stored(), (Strings{"0", "2", "1", logs.string(), script.string()}));

    // Mode, log mode, folder, script and direction come back; step and range do not.
    c = Enter(
        [](ScanBlocksWin& win) {
            EXPECT_TRUE(win.ScanForErrorsRadio()->isChecked());
            EXPECT_EQ(win.StepEdit()->text(), "every block");
            EXPECT_EQ(win.RangeControl()->StartEdit()->text(), "40");
            win.ReverseCheck()->click();
            win.OkButton()->click();
        },
        40);
    EXPECT_EQ(*c.range, IntRange(40, 960));
    EXPECT_EQ(c.step, 0);
    EXPECT_EQ(Stored()[2], "0");
}

TEST_F(ScanDialog, CancelLeavesEveryValueAndPreferenceAsItWas)
{
    WriteFile(dir / "other.vxs", "x");
    answers = {(dir / "other.vxs").string(), desktop.string()};
    const Strings before = Stored();
    Choice c = Enter([](ScanBlocksWin& win) {
        win.ScriptChooseButton()->click();
        win.LogChooseButton()->click();
        EXPECT_EQ(win.ScriptFileInfo()->text(), "other.vxs");
        EXPECT_EQ(win.LogFolderInfo()->text(), "Desktop");
        win.LogReplaceRadio()->click();
        win.CancelButton()->click();
    });
    EXPECT_FALSE(c.range);
    EXPECT_EQ(c.step, 77);
    EXPECT_EQ(c.mode, ScanOptions::ScanModes(9));
    EXPECT_EQ(c.script, std::filesystem::path("untouched"));
    EXPECT_EQ(c.logFolder, std::filesystem::path("untouched"));
    EXPECT_EQ(Stored(), before);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].kind, Seams::DialogRequest::Kind::OpenFile);
    EXPECT_EQ(asked[0].filter, "Scan scripts (*.vxs)");
    EXPECT_EQ(asked[1].kind, Seams::DialogRequest::Kind::ChooseFolder);
}

TEST_F(ScanDialog, StepTextsBelowOneGoBackToEveryBlock)
{
    Enter([](ScanBlocksWin& win) {
        for (const char* text : {"0", "-3", "letters", ""}) {
            SCOPED_TRACE(text);
            // A valid 12 goes in first. Without it the field would already hold "every block", and
            // the reset could not be told from a field that ignored the text.
            Type(win.StepEdit(), "12");
            EXPECT_TRUE(win.StepBytesText()->isVisibleTo(&win));
            Type(win.StepEdit(), text);
            EXPECT_EQ(win.StepEdit()->text(), "every block");
            EXPECT_EQ(win.StepEdit()->selectedText(), "every block");
            EXPECT_FALSE(win.StepBytesText()->isVisibleTo(&win));
        }
        // Past 2^63 bytes the size saturates instead of wrapping.
        Type(win.StepEdit(), "99999999999999999999");
        // 2^63 bytes are 8 EiB, so the clamped size starts with 8; a wrapped one could come out
        // negative or small.
        EXPECT_EQ(win.StepBytesText()->text().left(1), "8");
        win.CancelButton()->click();
    });
}

TEST_F(ScanDialog, TheClearModeIsShownSelectedWhenStoredAndCanBeChosen)
{
    Store(3, 1, true, logs.string(), script.string());
    Choice c = Enter([](ScanBlocksWin& win) {
        EXPECT_TRUE(win.ClearUnreadablesRadio()->isVisible());
        EXPECT_TRUE(win.ClearUnreadablesRadio()->isChecked());
        for (QRadioButton* r : {win.ScanForErrorsRadio(), win.ReportEmptyRadio(), win.UseScriptRadio()})
            EXPECT_FALSE(r->isChecked());
        EXPECT_FALSE(win.StepEdit()->isEnabled());
        EXPECT_EQ(win.StepEdit()->text(), "every block");
        win.OkButton()->click();
    });
    EXPECT_EQ(c.mode, ScanOptions::ClearUnreadables);
    // Zero has no sign to carry the direction, so backwards with every block has a value of its
    // own, the lowest int32_t. Code that takes the step's magnitude must handle it apart, since
    // its negation does not fit the type.
    EXPECT_EQ(c.step, INT32_MIN) << "backwards, every block";
    EXPECT_EQ(c.logMode, ScanOptions::LogReplace);
    EXPECT_EQ(Stored()[0], "3");

    // Chosen by a click from another stored mode.
    Store(1, 0, false, logs.string(), script.string());
    c = Enter([](ScanBlocksWin& win) {
        ASSERT_TRUE(win.ReportEmptyRadio()->isChecked());
        // A mouse event at a point inside the button, unlike click(), passes through the button's
        // own hit test.
        QTest::mouseClick(win.ClearUnreadablesRadio(), Qt::LeftButton, {}, QPoint(8, 10));
        EXPECT_TRUE(win.ClearUnreadablesRadio()->isChecked());
        EXPECT_FALSE(win.ReportEmptyRadio()->isChecked());
        EXPECT_FALSE(win.StepEdit()->isEnabled());
        win.OkButton()->click();
    });
    EXPECT_EQ(c.mode, ScanOptions::ClearUnreadables);
    EXPECT_EQ(Stored()[0], "3");
}

TEST_F(ScanDialog, UseScriptWithoutAScriptAsksForOneAndStaysWithoutOnCancel)
{
    Store(1, 0, false, (dir / "count.vxs").string(), dir.Path().string()); // a file as folder, a folder as script
    Choice c = Enter([this](ScanBlocksWin& win) {
        EXPECT_EQ(win.ScriptFileInfo()->text(), "");
        EXPECT_EQ(win.LogFolderInfo()->text(), "Desktop");
        // Typed so that the change to the script mode has a step to throw away: the field goes
        // back to "every block" and the result is 0.
        Type(win.StepEdit(), "5");
        // With no script held, choosing the mode opens the file dialog at once. The responder has
        // no path queued and cancels it; the mode stays selected all the same.
        win.UseScriptRadio()->click();
        EXPECT_EQ(asked.size(), 1u) << "the open-file dialog";
        EXPECT_TRUE(win.UseScriptRadio()->isChecked());
        EXPECT_FALSE(win.StepEdit()->isEnabled());
        EXPECT_EQ(win.StepEdit()->text(), "every block");
        win.OkButton()->click();
    });
    EXPECT_EQ(c.mode, ScanOptions::UseScript);
    EXPECT_FALSE(c.script);
    EXPECT_EQ(c.step, 0);
    EXPECT_EQ(c.logFolder, desktop);
    EXPECT_EQ(Stored(), (Strings{"2", "0", "0", desktop.string(), dir.Path().string()}))
        << "no script held: the stored script stays";
}

// The stored script and log folder are asked about on workers: while their medium hangs the
// dialog answers, holding no script and the Desktop, and closing it gives the questions up.
TEST_F(ScanDialog, StoredPathsOnAMediumThatHangsLeaveTheDialogAnswering)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir mediumDir;
    const std::unique_ptr<BadSectorDevice> hung = MediumWhoseStatsHang(mediumDir);
    ASSERT_TRUE(hung);
    BadSectorDevice& medium = *hung;
    Store(ScanOptions::ReportEmpty, ScanOptions::LogAppend, false, medium.File().string(), medium.File().string());

    // Looked at once a question is under way; before that the empty script field would prove
    // nothing. An ended question counts as ready too, so that the check in EnterWhileHung reports
    // it at once.
    const Choice c = EnterWhileHung(
        medium, [&](ScanBlocksWin&) { return medium.SlowStatsStarted() > 0 || medium.SlowStatsEnded() > 0; },
        [](ScanBlocksWin& win) {
            // The questions are still open when OK is clicked: the result must come from what the
            // dialog holds at that moment, no script and the Desktop.
            EXPECT_TRUE(win.Checking());
            EXPECT_EQ(win.ScriptFileInfo()->text(), "");
            EXPECT_EQ(win.LogFolderInfo()->text(), "Desktop");
        });
    ASSERT_TRUE(c.range);
    EXPECT_FALSE(c.script);
    EXPECT_EQ(c.logFolder, desktop);
}

// The Desktop (where the log goes by default) lies on a medium whose answers hang: the dialog shows
// and answers at once, the stored log folder is taken, and closing it waits for nothing.
TEST_F(ScanDialog, ADesktopOnAMediumThatHangsLeavesTheDialogAnswering)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir mediumDir;
    const std::unique_ptr<BadSectorDevice> hung = MediumWhoseStatsHang(mediumDir);
    ASSERT_TRUE(hung);
    BadSectorDevice& medium = *hung;
    // The user's folders name the Desktop as the desktop session does; gone again with the test.
    const std::filesystem::path userDirs = std::filesystem::path(getenv("XDG_CONFIG_HOME")) / "user-dirs.dirs";
    WriteFile(userDirs, "XDG_DESKTOP_DIR=\"" + medium.File().string() + "\"\n");
    // Removes the file however the test ends, a failed assertion included, so later tests do not
    // find their Desktop on this medium.
    struct Removed {
        std::filesystem::path file;
        ~Removed() { std::filesystem::remove(file); }
    } removed{userDirs};
    Seams::SetDesktopFolder("");

    // Ready takes two things: the check of the stored folder has come back, and the question about
    // the Desktop has started. The first shows that one slow path does not hold up the answer
    // about another.
    const Choice c = EnterWhileHung(
        medium,
        [&](ScanBlocksWin& win) { return win.LogFolderInfo()->text() == "logs" && medium.SlowStatsStarted() > 0; },
        [&](ScanBlocksWin& win) {
            EXPECT_GT(medium.SlowStatsStarted(), 0u) << "the Desktop was not asked for";
            EXPECT_EQ(win.LogFolderInfo()->text(), "logs");
        });
    ASSERT_TRUE(c.range);
    EXPECT_EQ(c.logFolder, logs);
}

// The chosen script lies on a medium whose answers hang: it is read on workers behind a window
// with Abort, the windows answer meanwhile, and Abort ends the command while the medium still
// hangs, telling nothing and scanning nothing.
TEST_F(ScanDialog, AScriptOnAMediumThatHangsLeavesTheWindowsAnsweringAndIsGivenUpAtAbort)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    // A window of the program stays open, as a user's does: a closing progress window ends nothing.
    QWidget userWindow;
    userWindow.resize(200, 100);
    userWindow.show();
    TestSupport::TempDir mediumDir;
    WriteFile(mediumDir / "medium.img", "' a scan script\n");
    BadSectorDevice medium(mediumDir, mediumDir / "medium.img", {"--slow-stat=60000"}, BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
    medium.MakeStatSlow();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.StatsAreSlow(); }, bound));
    Store(ScanOptions::UseScript, ScanOptions::LogAppend, false, logs.string(), (dir / "none.vxs").string());

    WhileShown<ScanBlocksWin>([this, &medium](ScanBlocksWin& win) {
        answers = {medium.File().string()};
        win.ScriptChooseButton()->click();
        win.OkButton()->click();
    });
    // Returns while the script is still being read; the command goes on as events are served,
    // which AbortWhileItHangs does below.
    ScanCommand::doDiskScan(std::make_shared<Provider>(container));
    EXPECT_EQ(medium.SlowStatsEnded(), 0u) << "the command waited for the medium";
    HungFileAbort::AbortWhileItHangs(medium, "Open " + medium.File().string(), "Reading " + medium.File().string() + "\u2026");
    // What the command started must come to an end after Abort with the medium still hanging; it
    // may not wait for the question.
    ASSERT_TRUE(Thread::RunUntilIdle(5000));
    for (const Seams::DialogRequest& r : asked)
        if (r.kind == Seams::DialogRequest::Kind::Message)
            ADD_FAILURE() << "told: " << r.message;
    EXPECT_EQ(ScanBlocksWin::Current(), nullptr) << "Abort ends the command";
    EXPECT_TRUE(std::filesystem::is_empty(logs));
    EXPECT_TRUE(disk->calls.empty()) << "nothing scanned";
}

TEST_F(ScanDialog, OkIsDisabledWhileTheRangeIsInvalid)
{
    Enter([](ScanBlocksWin& win) {
        Type(win.RangeControl()->LenEdit(), "5000");
        // The count is corrected only once its field loses the focus.
        EXPECT_FALSE(win.OkButton()->isEnabled());
        Type(win.RangeControl()->LenEdit(), "10");
        EXPECT_TRUE(win.OkButton()->isEnabled());
        win.CancelButton()->click();
    });
}

TEST_F(ScanDialog, TheCommandCancelledCreatesNothing)
{
    WhileShown<ScanBlocksWin>([](ScanBlocksWin& win) { win.CancelButton()->click(); });
    ScanCommand::doDiskScan(std::make_shared<Provider>(container));
    // Gives a scan that was wrongly started the time to run; without it the two checks below could
    // pass merely because nothing had happened yet.
    EXPECT_TRUE(Thread::RunUntilIdle(5000));
    EXPECT_TRUE(std::filesystem::is_empty(logs));
    EXPECT_TRUE(disk->calls.empty()) << "nothing read";
}

TEST_F(ScanDialog, TheCommandScansWithTheChosenOptions)
{
    disk->SetBytes(0, std::string(10 * 512, '\0'));
    WhileShown<ScanBlocksWin>([](ScanBlocksWin& win) {
        Type(win.RangeControl()->LenEdit(), "100");
        Type(win.StepEdit(), "7");
        win.OkButton()->click();
    });
    ScanCommand::doDiskScan(std::make_shared<Provider>(container));
    ASSERT_TRUE(Thread::RunUntilIdle(20000));
    // The stored mode is ReportEmpty, so the log lists runs of empty and used blocks. The boundary
    // at 10 falls inside the second chunk of seven (7 to 13), so blocks are judged one by one and
    // not by the chunk. The file is named after the disk.
    EXPECT_EQ(ScanTest::Lines(logs / "Scan disk7.txt"),
              (Strings{"Scan starting at block 0 (block size 512)...", "empty 0 - 9", "used  10 - 99",
                       "Scan ended with block 99"}));
    // Chunks of seven blocks, as the step asked.
    ASSERT_GE(disk->calls.size(), 2u);
    EXPECT_EQ(disk->calls[0].length, 7 * 512);
}

TEST_F(ScanDialog, AScriptScanNeedsAScriptAndTheRunner)
{
    Store(2, 0, false, logs.string(), (dir / "missing.vxs").string());
    // No script: the message, then the dialog again, with the script chosen this time. The script
    // is read behind a window of its own: the command goes on once it has been read.
    bool ended = false;
    WhileShown<ScanBlocksWin>([this, &ended](ScanBlocksWin& win) {
        EXPECT_TRUE(win.UseScriptRadio()->isChecked());
        // The click ends this dialog, and the steps for the next are queued before control returns
        // to the command, which shows its message and opens the dialog again. Three dialogs nest
        // this way: no script, no runner, Cancel.
        win.OkButton()->click();
        answers = {script.string()};
        WhileShown<ScanBlocksWin>([this, &ended](ScanBlocksWin& again) {
            EXPECT_TRUE(again.UseScriptRadio()->isChecked());
            again.ScriptChooseButton()->click();
            again.OkButton()->click();
            WhileShown<ScanBlocksWin>([&ended](ScanBlocksWin& last) {
                last.CancelButton()->click();
                ended = true;
            });
        });
    });
    ScanCommand::doDiskScan(std::make_shared<Provider>(container));
    // doDiskScan may return before the last dialog has been shown, so the flag set in that dialog
    // marks the end of the command.
    ASSERT_TRUE(TestSupport::ServeUntil([&ended] { return ended; }, std::chrono::seconds(30)));
    Strings messages;
    for (const Seams::DialogRequest& r : asked)
        if (r.kind == Seams::DialogRequest::Kind::Message)
            messages.push_back(r.message);
    EXPECT_EQ(messages, (Strings{"Can't use script: No script file specified.",
                                 "Can't use script: scan scripts are not available in this build."}));

    // With a runner: its compile error is shown; a runner it makes is started on the range.
    asked.clear();
    std::string seenText;
    // A maker that keeps the text it was given, sets error and returns null. That is how a failed
    // compile is reported: the command shows error and opens the dialog again.
    ScanCommand::SetScriptRunnerMaker([&seenText](const std::shared_ptr<Container>&, const std::shared_ptr<FileLogger>&,
                                                  const std::shared_ptr<ContainerProvision>&, const std::string& text,
                                                  std::string& error) -> std::shared_ptr<BlockIteratorProcessing> {
        seenText = text;
        error = "endianness must be specified";
        return nullptr;
    });
    ended = false;
    WhileShown<ScanBlocksWin>([&ended](ScanBlocksWin& win) {
        win.OkButton()->click();
        WhileShown<ScanBlocksWin>([&ended](ScanBlocksWin& again) {
            again.CancelButton()->click();
            ended = true;
        });
    });
    ScanCommand::doDiskScan(std::make_shared<Provider>(container));
    ASSERT_TRUE(TestSupport::ServeUntil([&ended] { return ended; }, std::chrono::seconds(30)));
    EXPECT_EQ(seenText, "' a scan script\n");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().message, "Script invalid: endianness must be specified");
}

TEST_F(ScanDialog, ClearingOnLargerBlocksCoversExactlyTheChosenRange)
{
    std::filesystem::create_directory(dir / "Resources");
    std::filesystem::create_directory(dir / "Resources" / "korvo-unreadables");
    // The shipped marker is copied to a folder of the test's own, which then becomes the resources
    // folder, and the same bytes are put on the disk. So the command and the disk work with one
    // and the same marker.
    const std::string marker = TestSupport::ReadFile(TestSupport::SourceDir() / "Resources" / "korvo-unreadables" /
                                                     "unreadable.binary");
    ASSERT_EQ(marker.size(), 512u) << "the shipped marker block";
    WriteFile(dir / "Resources" / "korvo-unreadables" / "unreadable.binary", marker);
    App::SetResourcesFolder(dir / "Resources");
    // 2048-byte blocks 2 and 3 are 512-byte blocks 8 to 15: markers just outside and inside them.
    for (int64_t b : {7, 8, 15, 16})
        disk->SetBytes(b * 512, marker);
    auto large = std::make_shared<Container>(disk, 2048);
    Store(3, 1, false, logs.string(), script.string());
    WhileShown<ScanBlocksWin>([](ScanBlocksWin& win) {
        Type(win.RangeControl()->StartEdit(), "2");
        Type(win.RangeControl()->LenEdit(), "2");
        win.OkButton()->click();
    });
    ScanCommand::doDiskScan(std::make_shared<Provider>(large));
    ASSERT_TRUE(Thread::RunUntilIdle(20000));
    App::SetResourcesFolder({});
    // The scan counts in 512-byte blocks although the dialog counted in 2048-byte ones: start 2 *
    // 4 = 8, end 4 * 4 - 1 = 15. The markers on 7 and 16 would be reported if the range were
    // widened by a block at either side.
    EXPECT_EQ(ScanTest::Lines(logs / "Scan disk7.txt"),
              (Strings{"Scan starting at block 8 (block size 512)...", " 8", " 15", "Scan ended with block 15",
                       "Number of 'unreadble' blocks cleared: 2"}));
    EXPECT_EQ(disk->BytesAt(7 * 512, 512), marker);
    EXPECT_EQ(disk->BytesAt(16 * 512, 512), marker);
    EXPECT_EQ(disk->BytesAt(8 * 512, 512), std::string(512, '\0'));
}

TEST_F(ScanDialog, ClearingEndsWhenWritingIsDeclined)
{
    // Clearing writes, so a disk that is not writable leads to the question whether to enable
    // writing; messageAnswer declines it.
    disk->SetWritable(false);
    messageAnswer = Seams::DialogAnswer::Button::Cancel;
    Store(3, 0, false, logs.string(), script.string());
    WhileShown<ScanBlocksWin>([](ScanBlocksWin& win) { win.OkButton()->click(); });
    ScanCommand::doDiskScan(std::make_shared<Provider>(container));
    EXPECT_TRUE(Thread::RunUntilIdle(5000));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].message, "Enable Writing?");
    EXPECT_TRUE(std::filesystem::is_empty(logs));
    EXPECT_TRUE(disk->calls.empty()) << "nothing read or written";
}

TEST_F(ScanDialog, AClearingRangeOffTheMarkerBlocksIsRefusedBeforeWritingIsOffered)
{
    disk->SetWritable(false);
    // With 256-byte blocks the range from 1 with length 4 covers bytes 256 to 1279. Its length is
    // two marker blocks, but both ends lie in the middle of one, so it cannot be turned into a
    // range of 512-byte blocks.
    auto small = std::make_shared<Container>(disk, 256);
    Store(3, 0, false, logs.string(), script.string());
    WhileShown<ScanBlocksWin>([](ScanBlocksWin& win) {
        Type(win.RangeControl()->StartEdit(), "1");
        Type(win.RangeControl()->LenEdit(), "4");
        win.OkButton()->click();
    });
    ScanCommand::doDiskScan(std::make_shared<Provider>(small));
    EXPECT_TRUE(Thread::RunUntilIdle(5000));
    // The single message is the refusal. messageAnswer would have agreed to writing here, so a
    // question about it would show both in this count and in CanWrite() below.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].message, "Can't clear unreadable blocks: the range does not lie on 512-byte blocks.");
    EXPECT_FALSE(disk->CanWrite()) << "writing stays as it was";
    EXPECT_TRUE(std::filesystem::is_empty(logs));
}

// The log holds every line of the scan, the last unreadable range and the end line among them, by
// the time the note at its end shows (the user may leave it open for long).
TEST_F(ScanDialog, EveryLineIsInTheLogWhenTheEndNoteShows)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir fsDir;
    // 2 MiB are 4096 blocks of 512 bytes. The second bad range, 4088 to 4095, reaches the very
    // last block, so it is still open when the scan gets there and its line is due just before the
    // end line: the case in which a line could miss the note.
    WriteFile(fsDir / "backing.img", OperationsTest::RandomBytes(2 << 20, 9));
    BadSectorDevice device(fsDir, fsDir / "backing.img", {"--bad=1000:8", "--bad=4088:8"},
                           BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(device.Started()) << "the FUSE file system did not start";
    auto image = device.AskedByTheTest([&] { return OperationsTest::ImageContainer(device.File(), 512, false); });
    ASSERT_TRUE(image);
    const std::filesystem::path log = logs / ("Scan " + image->LocalShortName() + ".txt");
    Store(ScanOptions::ScanForErrors, ScanOptions::LogAppend, false, logs.string(), script.string());
    BlockIteratorTask::SetProgressWindowMaker([](const std::string& title) {
        auto* window = new ProgressPlainWin(title, false);
        window->setAttribute(Qt::WA_DeleteOnClose);
        return window->Content()->Reports();
    });
    std::optional<Strings> atNote;
    // Replaces the responder of SetUp. It runs at the moment the note is asked for, so the log is
    // read from the file at that point and not after the scan has been wound up. The prefix test
    // picks the note out from other messages.
    Seams::SetDialogResponder([&](const Seams::DialogRequest& request) {
        if (request.message.rfind("Read Errors: ", 0) == 0)
            atNote = ScanTest::Lines(log);
        asked.push_back(request);
        return Seams::DialogAnswer{};
    });
    // With 64-block chunks the bad ranges fall into the chunks 960 to 1023 and 4032 to 4095, the
    // second being the last one of the scan.
    WhileShown<ScanBlocksWin>([](ScanBlocksWin& win) {
        // Short chunks: a chunk with an unreadable sector is read again block by block.
        Type(win.StepEdit(), "64");
        win.OkButton()->click();
    });
    ScanCommand::doDiskScan(std::make_shared<Provider>(image));
    EXPECT_TRUE(Thread::RunUntilIdle(60000));
    BlockIteratorTask::SetProgressWindowMaker(nullptr);
    ASSERT_TRUE(atNote) << "no note at the scan's end";
    EXPECT_EQ(*atNote, (Strings{"Scan starting at block 0 (block size 512)...", "unreadable 1000 - 1007",
                                "unreadable 4088 - 4095", "Scan ended with block 4095"}));
}
