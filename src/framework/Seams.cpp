#include "framework/Seams.h"

#include "framework/BlockingCall.h"
#include "framework/QuestionsAsked.h"
#include "framework/Thread.h"

#include <QGuiApplication>
#include <QStandardPaths>
#include <QProcess>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <paths.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

struct State {
    Seams::DialogResponder responder;
    Seams::DialogResponder presenter;
    std::function<void()> beepSound;
    int beeps = 0;
    bool beepSilent = false;
    std::function<int64_t()> clock;
    std::function<int64_t()> wallClock;
    std::function<Seams::Modifiers()> modifiers;
    std::function<unsigned()> euid;
    std::function<void()> replySpliced;
    std::function<unsigned()> uid;
    std::string desktop;
    std::string desktopFound; // the Desktop as last found on the medium
    std::string sysfs;
    std::string proc;
    Seams::CommandRunner runner;
    Seams::LogSink logSink;
    Seams::CacheHolding cache;
    int withheld = 0;
    int holdingNotes = 0;
    std::vector<Seams::DialogRequest> heldNotes;
};

State& S()
{
    static State state;
    return state;
}

int64_t SteadyMicros()
{
    using namespace std::chrono;
    static const auto start = steady_clock::now();
    return duration_cast<microseconds>(steady_clock::now() - start).count();
}

Seams::CommandResult RunReal(const std::vector<std::string>& argv)
{
    Seams::CommandResult result;
    if (argv.empty())
        return result;
    // umount and eject may take seconds: the event loop and the other fibers go on meanwhile. A wait
    // that is given up (its fiber stopped) leaves the command to end on its own: an unmount under
    // way is not undone by killing the command, and waiting for a command stuck in the kernel to
    // die would hold up every window.
    struct Running {
        QProcess* process = new QProcess;
        ~Running()
        {
            if (process->state() == QProcess::NotRunning) {
                delete process;
                return;
            }
            // Kept here until it is gone: one still running (or not yet deleted) as the program
            // ends is left to the system with the program, not lost.
            static auto* leftToEnd = new std::set<QProcess*>;
            leftToEnd->insert(process);
            QObject::connect(process, &QObject::destroyed, [process = process] { leftToEnd->erase(process); });
            QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        }
    } running;
    QProcess& process = *running.process;
    QStringList args;
    for (size_t i = 1; i < argv.size(); ++i)
        args << QString::fromStdString(argv[i]);
    process.start(QString::fromStdString(argv[0]), args);
    if (!process.waitForStarted(10000))
        return result;
    process.closeWriteChannel();
    // The event loop may hear of the end first, and waitForFinished then never says true.
    while (process.state() != QProcess::NotRunning && !process.waitForFinished(5))
        Thread::YieldNow();
    result.output = process.readAllStandardOutput().toStdString();
    result.errorOutput = process.readAllStandardError().toStdString();
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

} // namespace

namespace Seams {

void SetDialogResponder(DialogResponder responder) { S().responder = std::move(responder); }
const DialogResponder& Responder() { return S().responder; }

void Beep()
{
    ++S().beeps;
    if (!S().beepSilent && S().beepSound)
        S().beepSound();
}
int BeepCount() { return S().beeps; }
void SetBeepSound(std::function<void()> sound) { S().beepSound = std::move(sound); }

namespace {

bool IsPlainNote(const DialogRequest& request)
{
    return request.kind == DialogRequest::Kind::Message && request.cancelCaption.empty() &&
           request.alternateCaption.empty();
}

} // namespace

DialogAnswer AskUser(const DialogRequest& request)
{
    if (DialogsWithheld())
        return Unanswered(request);
    if (S().holdingNotes > 0 && IsPlainNote(request)) {
        // Its window may be gone by the time it shows.
        DialogRequest held = request;
        held.parent = nullptr;
        held.sheet = false;
        S().heldNotes.push_back(std::move(held));
        return DialogAnswer{};
    }
    if (!S().presenter && !S().responder)
        return Unanswered(request);
    QuestionsAsked::Asking asking;
    return S().presenter ? S().presenter(request) : S().responder(request);
}

DialogAnswer Unanswered(const DialogRequest& request)
{
    Log(LogLevel::Error, "no dialog could be shown: " + request.message + " " + request.explanation);
    DialogAnswer answer;
    answer.button = DialogAnswer::Button::Cancel;
    return answer;
}

WithheldDialogs::WithheldDialogs()
{
    ++S().withheld;
}

WithheldDialogs::~WithheldDialogs()
{
    --S().withheld;
}

bool DialogsWithheld()
{
    return S().withheld > 0;
}

HeldNotes::HeldNotes()
{
    ++S().holdingNotes;
}

HeldNotes::~HeldNotes()
{
    if (--S().holdingNotes > 0 || S().heldNotes.empty())
        return;
    QCoreApplication* application = QCoreApplication::instance();
    std::vector<DialogRequest> notes = std::move(S().heldNotes);
    S().heldNotes.clear();
    if (!application)
        return;
    QMetaObject::invokeMethod(
        application,
        [notes = std::move(notes)] {
            for (const DialogRequest& note : notes)
                AskUser(note);
        },
        Qt::QueuedConnection);
}

void SetDialogPresenter(DialogResponder presenter) { S().presenter = std::move(presenter); }
void SetBeepSilent(bool silent) { S().beepSilent = silent; }

int64_t Microseconds() { return S().clock ? S().clock() : SteadyMicros(); }
int64_t Ticks() { return Microseconds() * 60 / 1000000; }
void SetClock(std::function<int64_t()> microseconds) { S().clock = std::move(microseconds); }
int64_t WallClockSeconds()
{
    if (S().wallClock)
        return S().wallClock();
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}
void SetWallClock(std::function<int64_t()> seconds) { S().wallClock = std::move(seconds); }

Modifiers KeyboardModifiers()
{
    if (S().modifiers)
        return S().modifiers();
    Modifiers m;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        Qt::KeyboardModifiers q = QGuiApplication::queryKeyboardModifiers();
        m.shift = q & Qt::ShiftModifier;
        m.control = q & Qt::ControlModifier;
        m.alt = q & Qt::AltModifier;
        m.meta = q & Qt::MetaModifier;
    }
    return m;
}
void SetKeyboardModifiers(std::function<Modifiers()> source) { S().modifiers = std::move(source); }

unsigned EffectiveUserId() { return S().euid ? S().euid() : unsigned(geteuid()); }
void SetEffectiveUserId(std::function<unsigned()> source) { S().euid = std::move(source); }
void ReplySpliced()
{
    if (S().replySpliced)
        S().replySpliced();
}
void SetReplySpliced(std::function<void()> hook) { S().replySpliced = std::move(hook); }
unsigned RealUserId() { return S().uid ? S().uid() : unsigned(getuid()); }
void SetRealUserId(std::function<unsigned()> source) { S().uid = std::move(source); }

std::string DesktopFolder()
{
    if (!S().desktop.empty())
        return S().desktop;
    // Asked of the medium as every other path is: a Desktop that hangs holds a worker, never the
    // main thread (the caller asks off the main context, in a scope).
    const std::string desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString();
    struct stat st {};
    const bool found = !desktop.empty() && BlockingCall::Stat(desktop, st) == 0 && S_ISDIR(st.st_mode);
    const bool givenUp = !found && !desktop.empty() && errno == ECANCELED;
    const char* home = getenv("HOME");
    const std::string folder = found ? desktop : home ? home : "/";
    // A question given up learnt nothing.
    if (!givenUp)
        S().desktopFound = folder;
    return folder;
}
std::string KnownDesktopFolder() { return S().desktop.empty() ? S().desktopFound : S().desktop; }
void SetDesktopFolder(std::string folder) { S().desktop = std::move(folder); }

std::string SysfsRoot() { return S().sysfs.empty() ? "/sys" : S().sysfs; }
void SetSysfsRoot(std::string root) { S().sysfs = std::move(root); }
std::string ProcRoot() { return S().proc.empty() ? "/proc" : S().proc; }
void SetProcRoot(std::string root) { S().proc = std::move(root); }

CommandResult RunCommand(const std::vector<std::string>& argv)
{
    return S().runner ? S().runner(argv) : RunReal(argv);
}
void SetCommandRunner(CommandRunner runner) { S().runner = std::move(runner); }

size_t CachedBytes(int64_t offset, size_t bytes) { return S().cache ? S().cache(offset, bytes) : bytes; }
void SetCachedBytes(CacheHolding holding) { S().cache = std::move(holding); }

std::string EscapeControlCharacters(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

namespace {

// Whether the system log has its socket: without one (a machine without a log daemon) every
// syslog call opens a socket, fails to connect it and closes it again, which a scan of a failing
// disk that logs each unreadable block would pay thousands of times. Looked at again once a second.
bool SystemLogListens()
{
    static std::atomic<int64_t> checkedAt{INT64_MIN / 2};
    static std::atomic<bool> listens{true};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (now - checkedAt.load() >= 1000) {
        listens = ::access(_PATH_LOG, W_OK) == 0;
        checkedAt = now;
    }
    return listens;
}

} // namespace

void Log(LogLevel level, const std::string& text)
{
    if (S().logSink) {
        S().logSink(level, text);
        return;
    }
    WriteSystemLog(level, text);
}

void WriteSystemLog(LogLevel level, const std::string& text)
{
    std::string safe = EscapeControlCharacters(text);
    if (SystemLogListens())
        syslog(level == LogLevel::Error ? LOG_ERR : level == LogLevel::Warning ? LOG_WARNING : LOG_DEBUG, "%s",
               safe.c_str());
    std::fprintf(stderr, "dravik: %s\n", safe.c_str());
}
void SetLogSink(LogSink sink) { S().logSink = std::move(sink); }

namespace {

Seams::MainThreadWaitCheck& WaitCheck()
{
    static Seams::MainThreadWaitCheck check;
    return check;
}

} // namespace

MainThreadWaitCheck SetMainThreadWaitCheck(MainThreadWaitCheck check)
{
    std::swap(WaitCheck(), check);
    return check;
}

void MainThreadWaits(const char* call)
{
    const QCoreApplication* app = QCoreApplication::instance();
    if (WaitCheck() && app && QThread::currentThread() == app->thread())
        WaitCheck()(call);
}

void Reset()
{
    State kept;
    kept.beeps = S().beeps;
    kept.presenter = std::move(S().presenter);
    kept.beepSound = std::move(S().beepSound);
    kept.withheld = S().withheld;
    S() = std::move(kept);
}

} // namespace Seams
