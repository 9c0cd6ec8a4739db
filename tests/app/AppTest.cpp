#include "app/AboutWin.h"
#include "app/App.h"
#include "app/FileTypes1.h"
#include "app/MenuBar1.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "framework/ui/WindowList.h"
#include "platform/CFPreferences.h"
#include "platform/SmartPreferences.h"
#include "templates/parser/Templates.h"
#include "BlockShortcuts.h"
#include "DialogRecorder.h"
#include "TestSupport.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include "platform/PlatformCF.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

struct AppTestAccess {
    static void Reset() { App::ResetForTest(); }
    static void SetupOnce(bool plainLaunch) { App::SetupOnce(plainLaunch); }
    static void SetRelauncher(std::function<bool(const std::vector<std::string>&)> relaunch)
    {
        App::SetRelauncherForTest(std::move(relaunch));
    }
    static void StartUp(const std::vector<std::filesystem::path>& documents) { App::StartUp(documents); }
};

namespace {

void CloseAllWindows()
{
    for (QWidget* window : WindowList::Windows())
        window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

class AppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CloseAllWindows();
        AppTestAccess::Reset();
        CoreFoundation::CFPreferences::UseFolder((prefsDir / "Dravik").string());
        // The program reads its preferences off the main thread as it starts: the test starts there.
        TestSupport::Own([] { return PlatformCF::ReadPreferences(); });
        Seams::SetEffectiveUserId([] { return 1000u; });
    }
    void TearDown() override
    {
        CloseAllWindows();
        App::SetResourcesFolder({});
        AppTestAccess::SetRelauncher(nullptr);
        AppTestAccess::Reset();
        CoreFoundation::CFPreferences::UseFolder(""); // the folder above goes with the test
    }
    // Lets queued work (the quit rule's look at the windows) run.
    static void Settle() { QCoreApplication::processEvents(); }

    DialogRecorder recorder;
    std::vector<Seams::DialogRequest>& dialogs = recorder.shown;
    Seams::DialogAnswer::Button& answer = recorder.answer;
    TestSupport::TempDir prefsDir;
};

TEST_F(AppTest, SetUpRelaunchesAsRootOnlyWhenAsked)
{
    struct Row {
        unsigned euid;
        bool alt;
        bool always;
        bool plain;
        bool relaunch;
    };
    const Row rows[] = {
        {0, true, true, true, false},   // root already: to the front, never again
        {1000, true, false, false, true}, // Alt held, with documents
        {1000, true, false, true, true},
        {1000, false, true, true, true},  // the preference, plain launch
        {1000, false, true, false, false}, // the preference, but documents were given
        {1000, false, false, true, false},
    };
    // Running as root the program reads only a template file named to it; here the shipped one.
    App::SetResourcesFolder(App::ResourcesFolder());
    for (const Row& row : rows) {
        for (bool started : {true, false}) {
            SCOPED_TRACE(testing::Message() << row.euid << row.alt << row.always << row.plain << started);
            CloseAllWindows(); // its quit check runs now, before the reset
            AppTestAccess::Reset();
            // By value: the templates load these set-ups start may still ask after the row is gone.
            Seams::SetEffectiveUserId([euid = row.euid] { return euid; });
            Seams::SetKeyboardModifiers([alt = row.alt] { return Seams::Modifiers{false, false, alt, false}; });
            App::Prefs().SetValue("AlwaysRunAsRoot", row.always);
            int relaunches = 0;
            AppTestAccess::SetRelauncher([&](const std::vector<std::string>&) {
                ++relaunches;
                return started;
            });
            AppTestAccess::SetupOnce(row.plain);
            EXPECT_EQ(relaunches, row.relaunch ? 1 : 0);
            // Quits only when the privileged copy started; a refusal goes on silently.
            EXPECT_EQ(App::QuitRequested(), row.relaunch && started);
            EXPECT_TRUE(dialogs.empty()) << (dialogs.empty() ? "" : dialogs[0].message + " | " + dialogs[0].explanation);
            EXPECT_NE(WindowList::FrontNonFloatingWindow(), nullptr); // the set-up still ends with its window
        }
    }
}

TEST_F(AppTest, LaunchDocumentsGoWithTheRelaunchOrOpenHere)
{
    BlockShortcutsBack shortcutsBack; // the start-up raises the Open event
    std::vector<std::string> attached;
    App::DiskCommands commands;
    commands.addDiskImage = [&](const std::filesystem::path& file, bool view) {
        attached.push_back(file.string() + (view ? " viewed" : ""));
    };
    App::SetDiskCommands(commands);
    Seams::SetKeyboardModifiers([] { return Seams::Modifiers{false, false, true, false}; }); // Alt held at launch
    std::vector<std::string> relaunchedWith;
    bool started = true;
    AppTestAccess::SetRelauncher([&](const std::vector<std::string>& arguments) {
        relaunchedWith = arguments;
        return started;
    });
    AppTestAccess::StartUp({"/images/a.img", "/images/b.img"});
    EXPECT_EQ(relaunchedWith, (std::vector<std::string>{"/images/a.img", "/images/b.img"}))
        << "the privileged copy opens the documents";
    EXPECT_TRUE(attached.empty()) << "the copy that quits opens none";

    // A refused relaunch: the documents open here, each in a viewer.
    CloseAllWindows();
    AppTestAccess::Reset();
    started = false;
    AppTestAccess::StartUp({"/images/a.img"});
    EXPECT_EQ(relaunchedWith, std::vector<std::string>{"/images/a.img"});
    EXPECT_EQ(attached, std::vector<std::string>{"/images/a.img viewed"});
    EXPECT_TRUE(dialogs.empty());
    App::SetDiskCommands({});
}

TEST_F(AppTest, AlwaysRunAsRootTogglesTheStoredPreferenceAndTheCheckMark)
{
    MenuBar1& bar = MenuBar1::Shared();
    QAction* item = bar.FindItem("FileAlwaysRunAsRoot");
    bar.UpdateEnabling();
    EXPECT_TRUE(item->isEnabled());
    EXPECT_FALSE(item->isChecked());
    // The program saves off the main thread through its disk commands, which this test program
    // lacks: the save it then makes at once is the test's.
    const auto dispatch = [&bar] { TestSupport::Own([&bar] { return bar.Dispatch("FileAlwaysRunAsRoot"); }); };
    dispatch();
    EXPECT_TRUE(App::Prefs().BoolValue("AlwaysRunAsRoot", false));
    EXPECT_FALSE(CoreFoundation::CFPreferences::Dirty()); // synchronised at once
    bar.UpdateEnabling();
    EXPECT_TRUE(item->isChecked());
    dispatch();
    bar.UpdateEnabling();
    EXPECT_FALSE(item->isChecked());
    EXPECT_FALSE(App::Prefs().BoolValue("AlwaysRunAsRoot", true));
}

// A privileged start that pkexec refuses (no agent, not authorised) is told in pkexec's words,
// for the preference at start-up and for the menu command alike.
TEST_F(AppTest, AFailedStartAsRootSaysWhy)
{
    TestSupport::TempDir bin;
    TestSupport::WriteFile(bin / "pkexec",
                           "#!/bin/sh\necho 'Error executing command as another user: Not authorized' >&2\nexit 127\n");
    chmod((bin / "pkexec").c_str(), 0755);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin.Path().string() + ":" + path).c_str(), 1);
    App::Prefs().SetValue("AlwaysRunAsRoot", true);
    AppTestAccess::SetupOnce(true);
    MenuBar1::Shared().UpdateEnabling();
    MenuBar1::Shared().Dispatch("FileRunasRoot");
    setenv("PATH", path.c_str(), 1);
    std::vector<std::string> told;
    for (const Seams::DialogRequest& d : dialogs)
        told.push_back(d.message + " / " + d.explanation);
    const std::string why =
        "Dravik could not be started as root. / Error executing command as another user: Not authorized";
    EXPECT_EQ(told, (std::vector<std::string>{why, why}));
    EXPECT_FALSE(App::QuitRequested());
}

// Settings that cannot be saved are told once per run, and the menu shows what is stored.
TEST_F(AppTest, SettingsThatCannotBeSavedAreToldOnceAndNotShownAsSet)
{
    TestSupport::WriteFile(prefsDir / "not a folder", "");
    CoreFoundation::CFPreferences::UseFolder((prefsDir / "not a folder" / "Dravik").string());
    MenuBar1& bar = MenuBar1::Shared();
    QAction* item = bar.FindItem("FileAlwaysRunAsRoot");
    for (int i = 0; i < 2; ++i) {
        // Saved at once without the program's disk commands (see above), and the settings read
        // again at once after the failed save: the test's own.
        TestSupport::Own([&bar] { return bar.Dispatch("FileAlwaysRunAsRoot"); });
        TestSupport::Own([&bar] { bar.UpdateEnabling(); });
        EXPECT_FALSE(item->isChecked());
        EXPECT_FALSE(TestSupport::Own([] { return App::Prefs().BoolValue("AlwaysRunAsRoot", false); }));
    }
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].message, "Your settings could not be saved.");
    EXPECT_NE(dialogs[0].explanation.find((prefsDir / "not a folder").string()), std::string::npos)
        << dialogs[0].explanation;
}

TEST_F(AppTest, PlainSetUpShowsTheFirstWindowOnceAndNeedsNoDialog)
{
    AppTestAccess::SetupOnce(true);
    AppTestAccess::SetupOnce(true);
    App::OpenDocument("/nonexistent.dimg");
    // The set-up started loading the shipped templates.xml; it loads without a parse error (which
    // would be reported as a note).
    Templates::WaitForLoadToFinish();
    EXPECT_FALSE(Templates::IsLoading());
    for (const Seams::DialogRequest& d : dialogs)
        ADD_FAILURE() << d.message << "\n" << d.explanation;
    EXPECT_FALSE(App::QuitRequested());
    int visible = 0;
    for (QWidget* w : WindowList::Windows())
        visible += w->isVisible();
    EXPECT_EQ(visible, 1);
    EXPECT_TRUE(std::filesystem::exists(App::ResourcesFolder() / "templates.xml"));
}

TEST_F(AppTest, MissingTemplateFileAsksAndQuitEndsTheProgram)
{
    TestSupport::TempDir empty;
    App::SetResourcesFolder(empty.Path());
    AppTestAccess::SetupOnce(true);
    ASSERT_EQ(dialogs.size(), 1u);
    const Seams::DialogRequest& r = dialogs[0];
    EXPECT_EQ(r.message, "Essential file missing");
    EXPECT_EQ(r.explanation, "The templates file can't be found (name: " + (empty.Path() / "templates.xml").string() + ").");
    EXPECT_EQ(r.actionCaption, "Quit");
    EXPECT_EQ(r.cancelCaption, "Ignore");
    EXPECT_EQ(r.icon, "stop");
    EXPECT_TRUE(App::QuitRequested());
    EXPECT_TRUE(App::IsQuitting());
}

TEST_F(AppTest, MissingTemplateFileIgnoredGoesOn)
{
    TestSupport::TempDir empty;
    App::SetResourcesFolder(empty.Path());
    answer = Seams::DialogAnswer::Button::Cancel;
    AppTestAccess::SetupOnce(false);
    EXPECT_EQ(dialogs.size(), 1u);
    EXPECT_FALSE(App::QuitRequested());
    EXPECT_NE(WindowList::FrontNonFloatingWindow(), nullptr);
}

TEST_F(AppTest, QuitRuleQuitsWhenNoWindowIsVisible)
{
    QWidget hidden;
    hidden.setWindowTitle("hidden");
    QWidget shown;
    shown.show();
    App::CheckToQuit();
    Settle();
    EXPECT_FALSE(App::QuitRequested());

    shown.close(); // the last visible window; a hidden one remains
    App::CheckToQuit();
    Settle();
    EXPECT_TRUE(App::QuitRequested());
}

TEST_F(AppTest, QuitRuleSeesAVisibleWindowWhenAWindowBeforeItGoesAtTheYield)
{
    QWidget shown;
    shown.show();
    auto* closing = new QWidget; // front-most, as a progress window that has just closed
    closing->show();
    closing->close();
    ASSERT_EQ(WindowList::Windows().front(), closing);
    // The window goes while the rule yields after looking at it: the visible one moves up.
    Thread remover([closing] { delete closing; });
    remover.Run();
    App::CheckToQuit();
    Settle();
    EXPECT_EQ(WindowList::Windows(), std::vector<QWidget*>{&shown});
    EXPECT_FALSE(App::QuitRequested());
}

class Refusing : public QWidget {
public:
    bool refuse = true;
    void closeEvent(QCloseEvent* event) override { refuse ? event->ignore() : event->accept(); }
};

TEST_F(AppTest, QuitCommandClosesEveryWindowUnlessOneRefuses)
{
    QWidget plain;
    plain.show();
    Refusing refusing;
    refusing.show();
    MenuBar1::Shared().UpdateEnabling();
    EXPECT_TRUE(MenuBar1::Shared().Dispatch("FileQuit"));
    Settle();
    EXPECT_TRUE(refusing.isVisible()); // the windows after it are not asked
    EXPECT_FALSE(App::QuitRequested());
    EXPECT_TRUE(App::IsQuitting()); // asked once, it stays set

    refusing.refuse = false;
    App::Quit();
    Settle();
    EXPECT_TRUE(App::QuitRequested());
}

TEST_F(AppTest, QuitRuleWithNoWindowAtAllQuits)
{
    App::CheckToQuit();
    Settle();
    EXPECT_TRUE(App::QuitRequested());
}

TEST_F(AppTest, AboutShowsOnceAndClosesWithEscapeEndingTheProgram)
{
    MenuBar1& bar = MenuBar1::Shared();
    bar.UpdateEnabling();
    bar.Dispatch("HelpAbout"); // the application's About handler reports "not handled", as all but six do
    AboutWin* about = AboutWin::Shared();
    ASSERT_TRUE(QTest::qWaitForWindowActive(about));
    bar.UpdateEnabling();
    bar.Dispatch("HelpAbout");
    EXPECT_EQ(AboutWin::Shared(), about);
    int abouts = 0;
    for (QWidget* w : WindowList::Windows())
        abouts += qobject_cast<AboutWin*>(w) != nullptr;
    EXPECT_EQ(abouts, 1);
    EXPECT_EQ(about->windowTitle(), "About");
    EXPECT_EQ(about->VersionText()->text(), "version " + QCoreApplication::applicationVersion());
    EXPECT_GE(about->CloseButton()->height(), 20);

    QPointer<AboutWin> guard(about);
    QTest::keyClick(about, Qt::Key_Escape);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Settle();
    EXPECT_TRUE(guard.isNull());
    EXPECT_TRUE(App::QuitRequested()); // it was the only window
    EXPECT_NE(AboutWin::Shared(), nullptr); // a new one on the next call
}

TEST_F(AppTest, AboutClosesWithReturnAndWithTheCloseCommand)
{
    AboutWin::Present();
    QPointer<AboutWin> about(AboutWin::Shared());
    ASSERT_TRUE(QTest::qWaitForWindowActive(about));
    QTest::keyClick(about, Qt::Key_Return);
    EXPECT_FALSE(about && about->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    AboutWin::Present();
    about = AboutWin::Shared();
    ASSERT_TRUE(QTest::qWaitForWindowActive(about));
    MenuBar1::Shared().UpdateEnabling();
    EXPECT_TRUE(MenuBar1::Shared().Dispatch("FileClose"));
    EXPECT_FALSE(about && about->isVisible());
}

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.push_back(url); }
};

TEST_F(AppTest, MoreInfoOpensTheProjectPageButNeverAsRoot)
{
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    AboutWin::Present();
    AboutWin::Shared()->MoreInfoButton()->click();
    ASSERT_EQ(catcher.opened.size(), 1u);
    EXPECT_EQ(catcher.opened[0], QUrl(AboutWin::ProjectPage()));

    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Seams::SetEffectiveUserId([] { return 0u; });
    AboutWin::Present();
    QPushButton* moreInfo = AboutWin::Shared()->MoreInfoButton();
    EXPECT_FALSE(moreInfo->isEnabled());
    QMetaObject::invokeMethod(moreInfo, "clicked");
    EXPECT_EQ(catcher.opened.size(), 1u);
    QDesktopServices::unsetUrlHandler("https");
}

TEST(FileTypesTest, TypesCarryTheirNamesExtensionsAndCodes)
{
    FileTypes1::Initialize();
    const FileType& journal = FileTypes1::JournalFileType();
    FileTypes1::Initialize();
    EXPECT_EQ(&journal, &FileTypes1::JournalFileType());
    struct Row {
        const FileType& type;
        const char *name, *ext, *type4, *creator, *filter;
    };
    const Row rows[] = {
        {FileTypes1::DiskImageType(), "disk image", ".dimg", "dimg", "Tovr", "disk image (*.dimg)"},
        {FileTypes1::JournalFileType(), "journal file", ".Tovrin", "jrnl", "Tovr", "journal file (*.Tovrin)"},
        {FileTypes1::AnySelect(), "any", "", "", "", "any (*)"},
        {FileTypes1::VxScript(), "vxs", ".vxs", "", "", "vxs (*.vxs)"},
        {FileTypes1::TextFile(), "text", ".txt", "TEXT", "", "text (*.txt)"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.type.Name(), r.name);
        EXPECT_EQ(r.type.Extensions(), r.ext);
        EXPECT_EQ(r.type.MacType(), r.type4);
        EXPECT_EQ(r.type.MacCreator(), r.creator);
        EXPECT_EQ(r.type.DialogFilter(), r.filter);
    }
}

} // namespace

#include "AppTest.moc"
