#pragma once
// The process-wide seams between the program and the machine. Production code calls the real thing
// through them; tests replace one at a time and restore it with Seams::Reset().

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace Seams {

// --- message dialogs and file dialogs -------------------------------------------------------------
struct DialogRequest {
    enum class Kind { Message, OpenFile, SaveFile, ChooseFolder };
    Kind kind = Kind::Message;
    std::string title;       // window title
    std::string message;     // the bold first line
    std::string explanation; // the text below it
    std::string actionCaption = "OK";
    std::string cancelCaption; // empty: no cancel button
    std::string alternateCaption;
    std::string icon; // "ask", "note", "stop", or empty for the dialog's own default
    bool defaultIsCancel = false; // Return presses Cancel: the safe answer to a risky question
    bool sheet = false;
    std::string defaultName; // file dialogs
    std::string filter;      // file dialogs
    std::string initialFolder;
    QWidget* parent = nullptr; // the window a sheet belongs to; never dereferenced below the windows
};
struct DialogAnswer {
    enum class Button { Action, Cancel, Alternate };
    Button button = Button::Action;
    std::string path; // file dialogs; empty when cancelled
};
using DialogResponder = std::function<DialogAnswer(const DialogRequest&)>;
// Tests answer dialogs here; empty means real dialogs are shown.
void SetDialogResponder(DialogResponder responder);
const DialogResponder& Responder();
// The one way code below the windows asks or tells the user something: the presenter the
// application installed shows it (it consults the test responder first); with no presenter the
// responder answers, and with neither the request is logged and answered Cancel, so headless
// code never blocks on a dialog nobody can see.
DialogAnswer AskUser(const DialogRequest& request);
// Installed once by the user-interface layer; Reset leaves it alone.
void SetDialogPresenter(DialogResponder presenter);
// While the program winds down (work stopped because it quits) nobody is there to answer: every
// request is logged and answered Cancel, as without a presenter. Counted, so scopes may nest.
class WithheldDialogs {
public:
    WithheldDialogs();
    ~WithheldDialogs();
    WithheldDialogs(const WithheldDialogs&) = delete;
    WithheldDialogs& operator=(const WithheldDialogs&) = delete;
};
bool DialogsWithheld();
// While one lives, a plain note (a message with no cancel or alternate button) is not shown at once
// but kept, and answered as read; the notes kept are shown in order, without a parent window, from
// the event loop once the last such scope has ended. Work that must not be interrupted by a note's
// event loop (a window building its list, which that loop could delete along with the window)
// holds them. Counted, so scopes may nest.
class HeldNotes {
public:
    HeldNotes();
    ~HeldNotes();
    HeldNotes(const HeldNotes&) = delete;
    HeldNotes& operator=(const HeldNotes&) = delete;
};
// The answer to a request nobody can see: logged, Cancel.
DialogAnswer Unanswered(const DialogRequest& request);

// --- beep -------------------------------------------------------------------------------------------
void Beep();
int BeepCount();
void SetBeepSilent(bool silent);
// The sound itself, installed by the user-interface layer; Reset leaves it alone.
void SetBeepSound(std::function<void()> sound);

// --- clocks -----------------------------------------------------------------------------------------
// Ticks are 1/60 s since start-up.
int64_t Ticks();
int64_t Microseconds();
void SetClock(std::function<int64_t()> microseconds); // empty: the steady clock
// The calendar time (seconds since 1970), for names and lines that carry the date.
int64_t WallClockSeconds();
void SetWallClock(std::function<int64_t()> seconds); // empty: the system clock

// --- keyboard modifiers at this moment ------------------------------------------------------------
struct Modifiers {
    bool shift = false, control = false, alt = false, meta = false;
};
Modifiers KeyboardModifiers();
void SetKeyboardModifiers(std::function<Modifiers()> source); // empty: the real keyboard

// --- the effective and the real user ---------------------------------------------------------------
unsigned EffectiveUserId();
void SetEffectiveUserId(std::function<unsigned()> source);
unsigned RealUserId();
void SetRealUserId(std::function<unsigned()> source);

// --- folders of the machine -------------------------------------------------------------------------
// The user's Desktop, else the home folder. Asks the medium whether the Desktop is there: call it
// off the main context, in a BlockingCall scope.
std::string DesktopFolder();
// The Desktop as DesktopFolder last found it, asking nothing; empty before it was found.
std::string KnownDesktopFolder();
void SetDesktopFolder(std::string folder);
std::string SysfsRoot(); // "/sys"
void SetSysfsRoot(std::string root);
std::string ProcRoot(); // "/proc"
void SetProcRoot(std::string root);

// --- running commands (argument vectors only; never a shell string) --------------------------------
struct CommandResult {
    int exitCode = -1;        // -1 when the program could not be started
    std::string output;       // standard output
    std::string errorOutput;  // standard error
};
using CommandRunner = std::function<CommandResult(const std::vector<std::string>& argv)>;
CommandResult RunCommand(const std::vector<std::string>& argv);
void SetCommandRunner(CommandRunner runner);

// --- the system's cache -------------------------------------------------------------------------------
// How many of the bytes of a file from offset on a read that never waits for the medium (a
// read-ahead worker's) may take: on the machine all of them, and the read finds out itself what the
// cache holds; a test makes the cache lack chosen bytes, which such a read then comes short of, as
// of pages the system does not hold. Asked on worker threads: it is set before a pass begins.
size_t CachedBytes(int64_t offset, size_t bytes);
using CacheHolding = std::function<size_t(int64_t offset, size_t bytes)>;
void SetCachedBytes(CacheHolding holding); // empty: the system's cache

// --- a peer's read reply ---------------------------------------------------------------------------
// Called on the serving side once a read's bytes sit in the reply's pipe and before the reply goes
// out: a test changes the image there (cuts it short) to force that interleaving.
void ReplySpliced();
void SetReplySpliced(std::function<void()> hook); // empty: nothing

// --- logging ----------------------------------------------------------------------------------------
enum class LogLevel { Error, Debug, Warning };
// Writes one entry to the system log (control characters escaped) and mirrors it to stderr.
void Log(LogLevel level, const std::string& text);
// What Log does without a sink: the system log (while it has a socket to write to) and stderr.
void WriteSystemLog(LogLevel level, const std::string& text);
using LogSink = std::function<void(LogLevel, const std::string&)>;
void SetLogSink(LogSink sink); // tests read entries here; the system log is then left alone
std::string EscapeControlCharacters(const std::string& text);

// --- waits on the main thread ---------------------------------------------------------------------
// Told where a call that can wait on a medium, a peer or a worker's lock is about to be made on the
// program's main thread itself instead of on a worker (call: what it is). The program lets the call
// go on; a test program installs a check that fails the running test, naming the call and where it
// was made from, so that every test checks that no window waits on a disk. Reset leaves it alone.
using MainThreadWaitCheck = std::function<void(const char* call)>;
// Gives the check it replaces.
MainThreadWaitCheck SetMainThreadWaitCheck(MainThreadWaitCheck check);
// Passes the call to the check when made on the main thread of a program with an event loop.
void MainThreadWaits(const char* call);

// Restores every seam to the machine.
void Reset();

} // namespace Seams
