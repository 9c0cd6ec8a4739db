#pragma once
// The application object: the one QApplication of the program, its start-up, one-time set-up and
// quit rule, and the services every part reaches through it.

#include <QApplication>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class MenuCommandTarget;
class RuntimeException;
class SmartPreferences;

class App : public QApplication {
    Q_OBJECT
public:
    // The start-up: file types, the shared menu bar and the application's menu handlers.
    App(int& argc, char** argv);
    ~App() override;

    // Runs the program: the Open event, then the set-up for a plain launch or for each document
    // named on the command line, then the event loop until the program quits.
    int Run();

    // Set once the program is asked to quit or closes; assertions and reports stand down then.
    static bool IsQuitting();
    static void SetQuitting(bool quitting);
    // Asks the event loop to end (the framework's quit request). Settings still unsaved are saved
    // first, off the main thread (see SavePreferences); the loop ends when that save has ended or
    // was aborted.
    static void RequestQuit();
    // Whether a quit has been asked for since the start (or since tests cleared it).
    static bool QuitRequested();
    // The Quit command: the windows with a question (unsaved edits) are asked first, and Cancel ends
    // the quit with nothing closed; then operations are stopped, every window closes, the program quits.
    static void Quit();
    // From now on SIGTERM and SIGINT quit the program as the Quit command does.
    static void QuitOnTermination();
    // Quits when no window is visible. Windows call it when they close; it looks once the closing
    // window has gone, so that window never counts.
    static void CheckToQuit();

    // The folder "Resources" beside the program, else the one of the source tree.
    static std::filesystem::path ResourcesFolder();
    // Tests point the program at another resources folder; empty restores the real one.
    static void SetResourcesFolder(const std::filesystem::path& folder);

    // The application's handlers, bound by menu item name; they act when no window handles a command.
    static MenuCommandTarget& MenuHandlers();
    // The application's enabling handler, run at every menu update.
    static void EnableMenuItems();

    // The disks window and the Disk-menu operations live above this library; the program hands
    // them in before it runs. Without them these commands do nothing.
    struct DiskCommands {
        // Shows the local disks window bound to this machine's disks.
        std::function<void()> showLocalDisks;
        // Attaches a file to the local disks window as a disk image; with the flag, views it too.
        std::function<void(const std::filesystem::path& file, bool openView)> addDiskImage;
        // A Disk-menu command given with no provider: it acts on the front window.
        std::function<void(const std::string& itemName)> diskCommand;
        // The Disk menu's enabling rule for the front window.
        std::function<void()> enableDiskMenuItems;
        // Stops the running block operations because the program quits, and waits for them to end.
        std::function<void()> stopOperations;
        // Works on a file of the application's own (the preferences) on a cooperative thread
        // behind a window titled title with Abort that says what it waits for, its calls to the
        // file system on workers; work tells a failure by the message it sets, told once the window
        // has closed. Then ended runs on the main context, told whether Abort gave the work up.
        std::function<void(const std::string& title, const std::string& waitingFor,
                           std::function<void(std::string& message, std::string& explanation)> work,
                           std::function<void(bool givenUp)> ended)>
            workOnFile;
    };
    static void SetDiskCommands(DiskCommands commands);
    // The Disk menu's enabling for the front window; windows offering containers call it at their
    // menu update.
    static void EnableDiskMenuItems();
    // Attaches a file as a disk image (the Open File command and documents given to the program).
    static void openFile(const std::filesystem::path& file, bool openView);

    // Events of the application, in the order the start-up raises them.
    static void Open();
    static void NewDocument();
    static void OpenDocument(const std::filesystem::path& file);

    // Every event handler runs inside this boundary: an exception never unwinds through Qt.
    bool notify(QObject* receiver, QEvent* event) override;

    // The program's one preferences store, made on first use and kept until the application goes.
    // Its file is read once, as the program starts, off the main thread (see StartUp).
    static SmartPreferences& Prefs();
    // Saves the preferences off the main thread, behind a window with Abort while the file keeps
    // it waiting; when they cannot be saved, tells the user why (once per run). Then saved runs on
    // the main context with whether they were (not after Abort), so the caller can show the stored
    // state again. Without workOnFile (a program without the disk commands) the save is made at once.
    static void SavePreferences(std::function<void(bool saved)> saved = {});
    // Hands the preferences the shared helpers read (the "ThousandsDelimiter" of Globals::BigNumStr)
    // to them; the application does this when it is made.
    static void ConnectPreferences();

    // The application's unhandled-exception event.
    static bool UnhandledException(const RuntimeException& exception);

private:
    friend struct AppTestAccess;
    // Back to the state before the first set-up, with no quit asked for.
    static void ResetForTest();
    // Stands in for the end of the process when the user quits without waiting for a disk.
    static void SetProcessEnderForTest(std::function<void(int status)> ender);
    // Stands in for the privileged start; it gets the new copy's arguments.
    static void SetRelauncherForTest(std::function<bool(const std::vector<std::string>& arguments)> relaunch);
    static void AddMenuHandlers();
    static void SetupOnce(bool plainLaunch);
    static void StartupCheck();
    // Stops the running block operations before the program ends (see DiskCommands).
    static void StopOperations();
    // Starts a privileged copy with the documents as its arguments; quits when it started.
    static bool LaunchAsRoot(const std::vector<std::filesystem::path>& documents);
    // Where the template file is read from.
    static std::filesystem::path TemplatesFolder();
    static void ShowFirstWindow();
    // After the quit's request: while work on the main stack still waits for a disk, a window says
    // so and offers to end the program at once.
    static void WaitBeforeEnding();
    // Ends the program at once, without waiting for that work.
    static void EndNow();
    // Before the process ends where it stands: every window leaves the screen and the display
    // connection is closed, so that nothing stays drawn, answering nothing, while the system holds
    // the process in a write to a disk that does not answer.
    static void LetGoOfTheDisplay();
    static bool AnyWindowVisible();
    // The start-up events: Open, then NewDocument for a plain launch or OpenDocument for each
    // document; the set-up hands the documents to a privileged copy when it starts one.
    static void StartUp(const std::vector<std::filesystem::path>& documents);
    // Starts the quit's one save of the settings still unsaved, when the program saves off the
    // main thread; true while that save runs, which asks for the quit again when it has ended.
    static bool SavingBeforeQuit();
    // Reads the preferences file off the main thread when the program can (see SavePreferences),
    // then runs then on the main context, also after Abort gave the read up.
    static void ReadPreferencesThen(std::function<void()> then);
    // The documents on the command line, as absolute paths.
    static std::vector<std::filesystem::path> LaunchDocuments();
};
