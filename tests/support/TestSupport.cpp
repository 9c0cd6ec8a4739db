/*
 * Gives tests scratch folders, child programs, file access and control over windows, and keeps the
 * record that tells a test's own calls from the program's. For that record, each TestsOwnUse
 * enters itself in a shared list with the context and event count of its making, and Active
 * compares these with the present ones. AsOrdinaryUser does its work in a forked child and brings
 * the resulting text back through a pipe.
 */
#include "TestSupport.h"

#include "framework/Thread.h"

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QWidget>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace TestSupport {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "dravik-test-XXXXXX").string();
    // Replaces the X's in pattern in place and creates the folder, so programs running side by
    // side get different ones.
    char* made = mkdtemp(pattern.data());
    path_ = made ? made : pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path SourceDir()
{
    // The environment wins over the path built in, even when the variable is set but empty.
    const char* dir = std::getenv("DRAVIK_SOURCE_DIR");
    return dir ? dir : DRAVIK_SOURCE_DIR_DEFAULT;
}

std::filesystem::path TestDataDir()
{
    const char* dir = std::getenv("DRAVIK_TESTDATA");
    return dir ? std::filesystem::path(dir) : std::filesystem::path(DRAVIK_TESTDATA_DEFAULT);
}

int Run(const std::vector<std::string>& argv, std::string* output)
{
    return RunWithInput(argv, {}, output);
}

int RunWithInput(const std::vector<std::string>& argv, const std::filesystem::path& input, std::string* output)
{
    // -1 stands for an empty command, a program that did not start within ten seconds and one that
    // crashed; otherwise the result is the exit code.
    if (argv.empty())
        return -1;
    QProcess process;
    QStringList args;
    for (size_t i = 1; i < argv.size(); ++i)
        args << QString::fromStdString(argv[i]);
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!input.empty())
        process.setStandardInputFile(QString::fromStdString(input.string()));
    process.start(QString::fromStdString(argv[0]), args);
    if (!process.waitForStarted(10000))
        return -1;
    // Without an input file the program sees the end of its input at once, instead of waiting for
    // text that never comes.
    if (input.empty())
        process.closeWriteChannel();
    process.waitForFinished(-1);
    if (output)
        *output = process.readAll().toStdString();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool HaveTool(const std::string& name)
{
    if (!QStandardPaths::findExecutable(QString::fromStdString(name)).isEmpty())
        return true;
    // An ordinary user's PATH often leaves out these folders, where tools such as mount helpers
    // live.
    return !QStandardPaths::findExecutable(QString::fromStdString(name), {"/sbin", "/usr/sbin"}).isEmpty();
}

bool IsRoot()
{
    return geteuid() == 0;
}

std::string MissingTools(const std::vector<std::string>& names)
{
    std::string missing;
    for (const std::string& name : names)
        if (!HaveTool(name))
            missing += (missing.empty() ? "" : "; ") + name + " is not installed";
    return missing;
}

std::string NeedsRoot(const std::string& what)
{
    return IsRoot() ? std::string() : what + " needs root";
}

std::optional<std::string> AsOrdinaryUser(const std::function<std::string()>& work, std::string& skipReason)
{
    // Already an ordinary user: the work runs in this process, and what it throws reaches the
    // caller.
    if (!IsRoot())
        return work();
    constexpr uid_t kNobody = 65534;
    int out[2];
    if (pipe(out) != 0) {
        skipReason = std::string("no pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    pid_t child = fork();
    if (child < 0) {
        skipReason = std::string("no child process: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(out[0]);
        // The groups go first, since after setuid the process may no longer change them. Exit
        // codes 77, 78 and 79 stand for a failed drop, an exception and a failed write.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0 || geteuid() == 0)
            _exit(77);
        std::string text;
        try {
            text = work();
        } catch (...) {
            _exit(78);
        }
        // A pipe may take less than it is offered, so the rest is written in further turns.
        for (size_t done = 0; done < text.size();) {
            ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
            if (n <= 0)
                _exit(79);
            done += size_t(n);
        }
        // Leaves without running the exit handlers inherited from the test program, which belong
        // to the parent.
        _exit(0);
    }
    ::close(out[1]);
    // The pipe is read to its end before the wait: a child with more text than the pipe holds
    // would otherwise block while the parent waits for it. The end comes only because the parent
    // closed its own writing end.
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(chunk, size_t(n));
    ::close(out[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        skipReason = "the user id cannot be dropped to nobody here";
        return std::nullopt;
    }
    // A failure comes back as text, not as a skip, so the caller's comparison shows it. The number
    // is the raw wait status: exit code 78 appears as 78 * 256 = 19968.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the ordinary user's child process failed (status " + std::to_string(status) + ")";
    return text;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string ReadFile(const std::filesystem::path& path)
{
    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Programs whose tests act on windows; DrivesClasses.cpp says otherwise where it is linked.
__attribute__((weak)) extern const bool kBodiesAreTheTestsOwn = false;

namespace {
std::vector<const TestsOwnUse*>& OwnUses()
{
    static std::vector<const TestsOwnUse*> uses;
    return uses;
}
} // namespace

TestsOwnUse::TestsOwnUse()
    : context_(Thread::Current())
    , events_(EventsHandled())
{
    OwnUses().push_back(this);
}

TestsOwnUse::~TestsOwnUse()
{
    auto& uses = OwnUses();
    // Removed by address, so uses may end in another order than they began.
    uses.erase(std::remove(uses.begin(), uses.end(), this), uses.end());
}

bool TestsOwnUse::Active()
{
    const void* context = Thread::Current();
    const int events = EventsHandled();
    // On the main context, a use made in a test's body holds count 0. While an event is handled
    // the count is 1 and the use does not apply; it applies again once the count is back at 0.
    return std::any_of(OwnUses().begin(), OwnUses().end(),
                       [&](const TestsOwnUse* use) {
                           // A cooperative thread's own stack is the test's wherever it is resumed
                           // from; on the main context, an event handled meanwhile is not.
                           return use->context_ == context && (context || use->events_ == events);
                       });
}

int& TestsOwnUse::EventsHandled()
{
    // Handed out by reference so that the application object can raise it before each event and
    // lower it afterwards.
    static int events = 0;
    return events;
}

void CloseTopLevelWindows()
{
    // Closing one window may delete others in the list; the guarded pointers turn null then and
    // are passed over.
    std::vector<QPointer<QWidget>> windows;
    for (QWidget* window : QApplication::topLevelWidgets())
        windows.emplace_back(window);
    for (const QPointer<QWidget>& window : windows)
        if (window && window->isWindow())
            window->close();
}

bool ServeUntil(const std::function<bool()>& done, std::chrono::milliseconds bound)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    // The condition is tested before anything is served and again on return, so it must stay true
    // when asked twice. The bound is checked only between rounds, so a long event can overrun it.
    while (!done() && std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Sleeps only when no cooperative thread ran, which keeps the wait from spinning.
        if (Thread::RunRound() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

} // namespace TestSupport
