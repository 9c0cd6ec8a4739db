#include "app/App.h"

#include "app/AboutWin.h"
#include "app/ExceptionReport.h"
#include "core/Exceptions.h"
#include "app/FileTypes1.h"
#include "core/Globals.h"
#include "core/Logging.h"
#include "app/MenuBar1.h"
#include "app/MenuCommandTarget.h"
#include "app/MenuItems.h"
#include "app/QuitConsent.h"
#include "app/QuitWaitWin.h"
#include "app/UITools.h"
#include "framework/ui/MessageDialog.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "framework/ui/WindowList.h"
#include "platform/AuthorizationShell.h"
#include "framework/BlockingCall.h"
#include "framework/ServedWork.h"
#include "platform/CFPreferences.h"
#include "platform/PlatformCF.h"
#include "platform/SmartPreferences.h"
#include "templates/parser/Templates.h"

#include <QAction>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <QSocketNotifier>

#include <cassert>
#include <dlfcn.h>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#ifndef DRAVIK_VERSION
#define DRAVIK_VERSION "0.0"
#endif

namespace fs = std::filesystem;

namespace {

bool quitRequested = false;
bool appIsSetup = false;
// The user hears once per run that the settings cannot be saved.
bool preferencesProblemShown = false;
bool quitCheckPending = false;
// The start-up waits for the preferences file: the window that says so closes before the first
// window opens, and the program does not end there.
bool waitingToStart = false;
// The quit's questions are open: a second quit meanwhile (SIGTERM, Ctrl+Q again) waits for their answers.
bool askingBeforeQuit = false;
// The quit saves the settings still unsaved once, off the main thread, and ends when that save has.
enum class QuitSave { NotYet, Saving, Ended };
QuitSave quitSave = QuitSave::NotYet;
fs::path resourcesOverride;
const char* const kAlwaysRunAsRoot = "AlwaysRunAsRoot";
std::function<bool(const std::vector<std::string>&)> relauncher; // tests stand in for the privileged start
// The window of a quit that waits for work on the main stack to return, and how often it looks.
QPointer<QuitWaitWin> quitWait;
constexpr int kQuitWaitPollMs = 50;
constexpr int kQuitWaitShowAfter = 500;
bool QuitWaiting()
{
    return quitWait && quitWait->StillWaiting();
}
// Tests stand in for the end of the process.
std::function<void(int status)> processEnder;
// The documents named at launch, as absolute paths: a privileged copy started by the set-up opens
// them in place of this one.
std::vector<fs::path> launchDocuments;
App::DiskCommands diskCommands;

// The Disk-menu commands the application passes on, without a provider, to the front window.
const char* const kDiskCommands[] = {"DiskBackup",        "DiskBlockScan",      "DiskCopyBlocks",   "DiskEraseBlocks",
                                     "DiskMakeWritable",  "DiskReadfromFile",   "DiskRestore",      "DiskShowJournal",
                                     "DiskViewPartitions", "DiskViewStructure", "DiskViewSubrange", "DiskWritetofile"};

class AppCommands : public MenuCommandTarget {
public:
    void EnableMenuItems() override { App::EnableMenuItems(); }
};

// The visible windows that have something to ask before the quit closes them, front-most first.
std::vector<QPointer<QWidget>> WindowsToAsk()
{
    std::vector<QPointer<QWidget>> asking;
    for (QWidget* window : WindowList::Windows())
        if (window->isVisible() && dynamic_cast<QuitConsent*>(window))
            asking.emplace_back(window);
    return asking;
}

void TellQuitGivenUp(const std::vector<QPointer<QWidget>>& windows)
{
    for (const QPointer<QWidget>& window : windows)
        if (window)
            dynamic_cast<QuitConsent*>(window.data())->QuitGivenUp();
}

// Asks every window with a question before any window closes; false when the user ended the quit
// at one of them (the windows that had agreed hear so).
bool WindowsLetQuitGoOn()
{
    askingBeforeQuit = true;
    std::vector<QPointer<QWidget>> agreed;
    for (const QPointer<QWidget>& window : WindowsToAsk()) {
        // An earlier question's event loop may have closed it meanwhile.
        if (!window || !window->isVisible())
            continue;
        if (!dynamic_cast<QuitConsent*>(window.data())->MayQuit()) {
            askingBeforeQuit = false;
            TellQuitGivenUp(agreed);
            return false;
        }
        agreed.push_back(window);
    }
    askingBeforeQuit = false;
    return true;
}

// The source tree's resources, for a program run from its build folder. The build names the
// folder: __FILE__ may be a path relative to wherever the compiler ran.
fs::path SourceResources()
{
    return fs::path(DRAVIK_SOURCE_RESOURCES);
}

} // namespace

App::App(int& argc, char** argv)
    : QApplication(argc, argv)
{
    // In the copy started as root: tell the copy that started it, before anything else.
    AuthorizationShell::AnswerRelaunch();
    setApplicationName("Dravik");
    setApplicationVersion(DRAVIK_VERSION);
    // The quit rule decides when the program ends, not the last window.
    setQuitOnLastWindowClosed(false);
    Thread::SetUnhandledExceptionHandler([](const RuntimeException& e) { UnhandledException(e); });
    MessageDialog::Install(); // code below the windows asks the user through the dialog seam
    WindowList::Windows(); // starts following the window order before any window opens
    FileTypes1::Initialize();
    MenuBar1::Shared();
    MenuHandlers(); // binds the application's commands
    ConnectPreferences();
}

App::~App()
{
    Exceptions::SetQuitting(true);
    // The program may end while an operation still runs (main returns): it stops while the
    // windows and disks it uses are still there.
    StopOperations();
    // The quit saved the settings off the main thread, or the user gave that save up: the program
    // does not reach their file here, where a file that hangs would keep it from ending.
    SmartPreferences::ReleaseShared(!diskCommands.workOnFile);
}

int App::Run()
{
    QuitOnTermination();
    QTimer::singleShot(0, this, [] { StartUp(LaunchDocuments()); });
    return exec();
}

void App::QuitOnTermination()
{
    static int pipeEnds[2] = {-1, -1};
    if (pipeEnds[0] >= 0)
        return;
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    // The handler only writes a byte; the quit itself runs from the event loop.
    auto* notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, instance());
    connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char drained[16];
        while (::read(pipeEnds[0], drained, sizeof drained) > 0) {
        }
        Quit();
    });
    struct sigaction action {};
    action.sa_handler = [](int) {
        const int saved = errno;
        const char byte = 1;
        (void)!::write(pipeEnds[1], &byte, 1);
        errno = saved;
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Ctrl+C in the terminal that started the program is a quit like the desktop's: it asks about
    // unsaved edits first instead of losing them.
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void App::StopOperations()
{
    if (diskCommands.stopOperations)
        diskCommands.stopOperations();
}

void App::StartUp(const std::vector<fs::path>& documents)
{
    Open();
    launchDocuments = documents;
    // The set-up needs the preferences (whether to run as root): the file is read first, off the
    // main thread, so that a file that hangs leaves the windows answering and Abort goes on
    // without it. Nothing reads it on the main thread from now on.
    waitingToStart = true;
    ReadPreferencesThen([documents] {
        waitingToStart = false;
        if (documents.empty())
            NewDocument();
        for (const fs::path& document : documents)
            OpenDocument(document);
    });
}

void App::ReadPreferencesThen(std::function<void()> then)
{
    if (!diskCommands.workOnFile || PlatformCF::PreferencesRead()) {
        then();
        return;
    }
    PlatformCF::ReadPreferencesOnRequest(true);
    const std::string file = PlatformCF::PreferencesFile();
    diskCommands.workOnFile(
        "Open " + file, "Reading " + file + "\u2026", [](std::string&, std::string&) { PlatformCF::ReadPreferences(); },
        [then = std::move(then)](bool) { then(); });
}

std::vector<fs::path> App::LaunchDocuments()
{
    std::vector<fs::path> documents;
    const QStringList arguments = QCoreApplication::arguments();
    std::error_code ec;
    for (qsizetype i = 1; i < arguments.size(); ++i)
        if (!arguments[i].startsWith('-')) {
            const fs::path document = arguments[i].toStdString();
            const fs::path absolute = fs::absolute(document, ec);
            documents.push_back(ec ? document : absolute);
        }
    return documents;
}

bool App::IsQuitting()
{
    return Exceptions::IsQuitting();
}

void App::SetQuitting(bool quitting)
{
    Exceptions::SetQuitting(quitting);
}

void App::RequestQuit()
{
    Exceptions::SetQuitting(true);
    quitRequested = true;
    if (SavingBeforeQuit())
        return;
    // exit, not quit: quit would close the windows itself and run their close handlers a second time.
    // Without a running event loop there is nothing to end (and exit would make later loops end
    // at once).
    if (QCoreApplication::instance() && QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::exit(0);
    WaitBeforeEnding();
}

void App::WaitBeforeEnding()
{
    // Work that waits on the main stack (a Save whose write hangs) keeps the event loop from
    // ending until it returns: the user sees that, and why, instead of a program without windows.
    // A wait of a moment, as on a disk that answers, ends before anybody could read about it.
    if (QuitWaiting() || ServedWork::FramesWaiting() == 0 || !qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    QTimer::singleShot(kQuitWaitShowAfter, QCoreApplication::instance(), [] {
        if (!quitRequested || QuitWaiting() || ServedWork::FramesWaiting() == 0)
            return;
        const std::string waitingFor =
            BlockingCall::WriteAwaited()
                ? "Dravik quits once the write under way has ended. The disk has not answered yet.\n\nQuit Anyway "
                  "ends Dravik now: the blocks being written may or may not be written."
                : "Dravik quits once the disk it waits for has answered.\n\nQuit Anyway ends Dravik now.";
        quitWait = new QuitWaitWin(waitingFor, &EndNow);
        quitWait->show();
        auto* poll = new QTimer(quitWait);
        poll->setInterval(kQuitWaitPollMs);
        connect(poll, &QTimer::timeout, quitWait, [] {
            if (ServedWork::FramesWaiting() == 0)
                quitWait->WaitHasEnded();
        });
        poll->start();
    });
}

void App::EndNow()
{
    Logging::LogProblem("Dravik quit without waiting any longer for a disk");
    LetGoOfTheDisplay();
    if (processEnder) {
        processEnder(0);
        return;
    }
    // The process ends where it stands: the work that waits stays on the main stack, and the
    // calls that wait on a medium are left behind as at every end of the program.
    BlockingCall::LeaveHungCallsBehind();
    std::fflush(nullptr);
    ::_exit(0);
}

void App::LetGoOfTheDisplay()
{
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!gui)
        return;
    for (QWidget* window : QApplication::topLevelWidgets())
        window->hide();
    QGuiApplication::sync();
    // The display server takes a client's windows away when its connection closes. The
    // connection's library is the one the platform loaded; none is loaded here.
#if QT_CONFIG(xcb)
    if (auto* x11 = gui->nativeInterface<QNativeInterface::QX11Application>()) {
        if (void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_NOLOAD)) {
            using Disconnect = void (*)(xcb_connection_t*);
            if (auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect")))
                disconnect(x11->connection());
            ::dlclose(xcb);
        }
    }
#endif
}

bool App::QuitRequested()
{
    return quitRequested;
}

void App::Quit()
{
    // The quit is already under way, waiting for the settings' file: the Abort of the save's window
    // is what ends that wait.
    if (quitSave == QuitSave::Saving || askingBeforeQuit)
        return;
    // A second quit while the first one waits for a disk ends the program without waiting.
    if (QuitWaiting()) {
        EndNow();
        return;
    }
    const bool wasQuitting = IsQuitting();
    Exceptions::SetQuitting(true);
    // Cancel at any question ends the quit with every window and every operation as it was, the
    // program no longer on its way out.
    if (!WindowsLetQuitGoOn()) {
        Exceptions::SetQuitting(wasQuitting);
        return;
    }
    StopOperations();
    QApplication::closeAllWindows();
    if (AnyWindowVisible())
        TellQuitGivenUp(WindowsToAsk());
    else
        RequestQuit();
}

bool App::SavingBeforeQuit()
{
    if (quitSave == QuitSave::Saving)
        return true;
    if (quitSave == QuitSave::Ended || !diskCommands.workOnFile || !CoreFoundation::CFPreferences::Dirty())
        return false;
    // Behind the save's window with Abort, while every window answers: a file that hangs holds up
    // the end of the program alone, and Abort ends it without the settings.
    quitSave = QuitSave::Saving;
    SavePreferences([](bool saved) {
        quitSave = QuitSave::Ended;
        if (!saved)
            Logging::LogProblem("Dravik quit without saving its settings to " + PlatformCF::PreferencesFile());
        RequestQuit();
    });
    return true;
}

void App::CheckToQuit()
{
    if (quitCheckPending || !QCoreApplication::instance())
        return;
    quitCheckPending = true;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            quitCheckPending = false;
            if ((!waitingToStart || IsQuitting()) && !AnyWindowVisible())
                RequestQuit();
        },
        Qt::QueuedConnection);
}

bool App::AnyWindowVisible()
{
    // The yields let windows open, close and be deleted meanwhile, which moves the others in the
    // list: the walk goes through the windows held as they were, and the answer "none" is given
    // only by a last look at the list as it is, with no yield after it.
    for (const QPointer<QWidget>& window : WindowList::HeldWindows()) {
        if (window && window->isVisible())
            return true;
        Thread::YieldNow();
    }
    for (QWidget* window : WindowList::Windows())
        if (window->isVisible())
            return true;
    return false;
}

fs::path App::ResourcesFolder()
{
    if (!resourcesOverride.empty())
        return resourcesOverride;
    fs::path beside = fs::path(QCoreApplication::applicationDirPath().toStdString()) / "Resources";
    std::error_code ec;
    if (fs::is_directory(beside, ec))
        return beside;
    return SourceResources();
}

void App::SetResourcesFolder(const fs::path& folder)
{
    resourcesOverride = folder;
}

MenuCommandTarget& App::MenuHandlers()
{
    static AppCommands* commands = nullptr;
    if (!commands) {
        commands = new AppCommands;
        AddMenuHandlers();
    }
    return *commands;
}

void App::AddMenuHandlers()
{
    MenuCommandTarget& handlers = MenuHandlers();
    handlers.AddMenuHandler("HelpAbout", [] {
        AboutWin::Present();
        return false;
    });
    handlers.AddMenuHandler("FileOpenFile", [] {
        Seams::DialogRequest request;
        request.kind = Seams::DialogRequest::Kind::OpenFile;
        request.title = "Open File";
        request.filter = FileTypes1::AnySelect().DialogFilter();
        const Seams::DialogAnswer answer = MessageDialog::Show(request);
        if (!answer.path.empty())
            openFile(answer.path, false);
        return false;
    });
    handlers.AddMenuHandler("FileShowLocalDisks", [] {
        if (diskCommands.showLocalDisks)
            diskCommands.showLocalDisks();
        return false;
    });
    for (const char* name : kDiskCommands)
        handlers.AddMenuHandler(name, [item = std::string(name)] {
            if (diskCommands.diskCommand)
                diskCommands.diskCommand(item);
            return true;
        });
    handlers.AddMenuHandler("FileRunasRoot", [] {
        LaunchAsRoot({});
        return true;
    });
    handlers.AddMenuHandler("FileAlwaysRunAsRoot", [] {
        SmartPreferences& prefs = Prefs();
        const bool before = prefs.BoolValue(kAlwaysRunAsRoot, false);
        prefs.SetValue(kAlwaysRunAsRoot, !before);
        // What could not be stored is not shown as set: the tick follows the file.
        SavePreferences([before](bool saved) {
            if (!saved)
                Prefs().SetValue(kAlwaysRunAsRoot, before);
        });
        return false;
    });
}

void App::EnableMenuItems()
{
    FileRunasRoot()->setEnabled(true);
    QAction* always = FileAlwaysRunAsRoot();
    always->setEnabled(true);
    always->setCheckable(true);
    always->setChecked(Prefs().BoolValue(kAlwaysRunAsRoot, false));
}

void App::SetDiskCommands(DiskCommands commands)
{
    diskCommands = std::move(commands);
}

void App::EnableDiskMenuItems()
{
    if (diskCommands.enableDiskMenuItems)
        diskCommands.enableDiskMenuItems();
}

void App::openFile(const fs::path& file, bool openView)
{
    if (diskCommands.addDiskImage)
        diskCommands.addDiskImage(file, openView);
}

void App::Open()
{
    StartupCheck();
    MenuBar1& bar = MenuBar1::Shared();
    bar.SetShortcut("DiskPreviousBlock", "Cmd+Left");
    bar.SetShortcut("DiskNextBlock", "Cmd+Right");
    bar.SetShortcut("BlockViewBack", "Cmd+Shift+Left");
    bar.SetShortcut("BlockViewForward", "Cmd+Shift+Right");
}

void App::NewDocument()
{
    SetupOnce(true);
}

void App::OpenDocument(const fs::path& file)
{
    SetupOnce(false);
    // A privileged copy took the launch's documents over (or the set-up ended the program): this
    // copy is on its way out and opens nothing.
    if (QuitRequested())
        return;
    openFile(file, true);
}

void App::SetProcessEnderForTest(std::function<void(int status)> ender)
{
    processEnder = std::move(ender);
}

void App::SetRelauncherForTest(std::function<bool(const std::vector<std::string>&)> relaunch)
{
    relauncher = std::move(relaunch);
}

void App::ResetForTest()
{
    // A quit's save of the settings ends here, not in the next test, which its end would quit.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (quitSave == QuitSave::Saving && std::chrono::steady_clock::now() < bound) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (Thread::RunRound() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Exceptions::SetQuitting(false);
    quitRequested = false;
    appIsSetup = false;
    waitingToStart = false;
    quitSave = QuitSave::NotYet;
    preferencesProblemShown = false;
    launchDocuments.clear();
    if (QuitWaiting())
        quitWait->WaitHasEnded();
}

void App::StartupCheck()
{
    // Consistency checks of the number texts; they change nothing in a release build.
    assert(Globals::IntStr(int32_t(-1)) == "-1");
    const int64_t big = (int64_t(1) << 62) + 3;
    assert(big != (int64_t(1) << 62));
    assert(Globals::IntVal(Globals::IntStr(big), false) == big);
    (void)big;
}

void App::SetupOnce(bool plainLaunch)
{
    if (appIsSetup)
        return;
    appIsSetup = true;
    if (Seams::EffectiveUserId() != 0) {
        // The privileged copy gets this launch's documents, so that none is lost on the way.
        if (Seams::KeyboardModifiers().alt)
            LaunchAsRoot(launchDocuments);
        else if (plainLaunch && Prefs().BoolValue(kAlwaysRunAsRoot, false))
            LaunchAsRoot(launchDocuments);
    }
    // Running as root needs no step of its own: the first window activates itself below.
    if (!Templates::Init(TemplatesFolder()))
        RequestQuit();
    ShowFirstWindow();
}

bool App::LaunchAsRoot(const std::vector<fs::path>& documents)
{
    std::vector<std::string> arguments;
    for (const fs::path& document : documents)
        arguments.push_back(document.string());
    bool started = false;
    if (relauncher) {
        started = relauncher(arguments);
    } else {
        AuthorizationShell shell;
        started = shell.AuthorizeAndExecute(AuthorizationShell::RunningExecutable(), &arguments);
        // The program goes on with the user's rights; only a start the user cancelled goes unsaid.
        if (!started && !shell.ErrorText().empty())
            UITools::ShowMsg(nullptr, "Dravik could not be started as root.", shell.ErrorText());
    }
    if (started)
        RequestQuit();
    return started;
}

fs::path App::TemplatesFolder()
{
    // The template file is code the program runs: as root, only the installed copy beside the
    // program is read, never the source tree's.
    if (Seams::EffectiveUserId() == 0 && resourcesOverride.empty())
        return fs::path(QCoreApplication::applicationDirPath().toStdString()) / "Resources";
    return ResourcesFolder();
}

void App::ShowFirstWindow()
{
    if (diskCommands.showLocalDisks)
        diskCommands.showLocalDisks();
    else
        AboutWin::Present();
}

void App::SavePreferences(std::function<void(bool saved)> saved)
{
    auto done = std::make_shared<bool>(false);
    // Told once per run: a setting changed again meets the same file.
    const auto save = [done](std::string& message, std::string& explanation) {
        std::string problem;
        *done = Prefs().Sync(false, &problem);
        // The quit's save is not told in a dialog, which would keep the program from ending: the
        // log has it.
        if (*done || preferencesProblemShown || BlockingCall::GivenUp() || quitSave == QuitSave::Saving)
            return;
        preferencesProblemShown = true;
        message = "Your settings could not be saved.";
        explanation = problem.empty() ? "The file " + PlatformCF::PreferencesFile() + " could not be written." : problem;
    };
    if (!diskCommands.workOnFile) {
        std::string message;
        std::string explanation;
        save(message, explanation);
        if (!message.empty())
            UITools::ShowMsg(nullptr, message, explanation);
        if (saved)
            saved(*done);
        return;
    }
    const std::string file = PlatformCF::PreferencesFile();
    diskCommands.workOnFile("Save " + file, "Writing " + file + "\u2026", save,
                            [done, saved = std::move(saved)](bool givenUp) {
                                if (saved)
                                    saved(*done && !givenUp);
                            });
}

SmartPreferences& App::Prefs()
{
    return SmartPreferences::Shared();
}

void App::ConnectPreferences()
{
    Globals::SetThousandsDelimiterSource([] { return Prefs().TextValue("ThousandsDelimiter", ""); });
}

bool App::UnhandledException(const RuntimeException& exception)
{
    if (Exceptions::IsQuitting())
        return true;
    return ExceptionReport::HandleUnhandledException(exception);
}

bool App::notify(QObject* receiver, QEvent* event)
{
    std::exception_ptr error;
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        error = std::current_exception();
    }
    Thread::ReportUnhandled(error);
    return false;
}
