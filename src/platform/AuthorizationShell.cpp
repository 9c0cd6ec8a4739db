#include "platform/AuthorizationShell.h"

#include "platform/PlatformCF.h"
#include "platform/CFPreferences.h"

#include "framework/Seams.h"
#include "framework/Thread.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The line the new copy writes first; the old copy waits for it.
constexpr const char* kStartedLine = "dravik: started as root\n";
// Set (through env) only in the copy that AuthorizeAndExecute starts.
constexpr const char* kRelaunchVariable = "DRAVIK_RELAUNCHED";
constexpr const char* kPreferencesVariable = "DRAVIK_PREFERENCES_FOLDER";
constexpr const char* kEnv = "/usr/bin/env";
// pkexec's answers: the user dismissed the request, or no authorisation.
constexpr int kDismissed = 126;
constexpr int kNotAuthorized = 127;

void SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::vector<std::string> ArgumentVector(const std::string& program, const std::vector<std::string>* arguments)
{
    std::vector<std::string> argv = {"pkexec", kEnv};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"})
        if (const char* value = std::getenv(name))
            argv.push_back(std::string(name) + "=" + value);
    argv.push_back(std::string(kPreferencesVariable) + "=" + PlatformCF::PreferencesFolder());
    argv.push_back(std::string(kRelaunchVariable) + "=1");
    argv.push_back(program);
    if (arguments)
        argv.insert(argv.end(), arguments->begin(), arguments->end());
    return argv;
}

// Writes everything, without letting a closed pipe end the program with SIGPIPE.
void WriteAll(int fd, const std::string& bytes)
{
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            Thread::YieldNow();
            continue;
        }
        if (n <= 0)
            break;
        done += size_t(n);
    }
    timespec none {};
    while (sigtimedwait(&pipeSignal, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

} // namespace

AuthorizationShell::AuthorizationShell() = default;

AuthorizationShell::~AuthorizationShell()
{
    ClosePipe();
}

bool AuthorizationShell::AuthorizeAndExecute(const std::string& path, const std::vector<std::string>* arguments)
{
    errorText_.clear();
    std::error_code ec;
    const std::string program = std::filesystem::canonical(path, ec).string();
    if (ec || !std::filesystem::is_regular_file(program, ec)) {
        errNum_ = ENOENT;
        errorText_ = "The program " + path + " cannot be found.";
        return false;
    }
    // env(1) would take a program path with "=" for one more variable.
    if (program.find('=') != std::string::npos) {
        errNum_ = EINVAL;
        errorText_ = "The program's path " + program + " holds a \"=\" and cannot be started as root.";
        return false;
    }
    const std::vector<std::string> argv = ArgumentVector(program, arguments);
    std::vector<char*> cargv;
    for (const std::string& a : argv) {
        cargv.push_back(const_cast<char*>(a.c_str()));
        Thread::YieldNow();
    }
    cargv.push_back(nullptr);

    ClosePipe(); // a second launch starts afresh
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}}; // input, output, error output
    for (auto& p : pipes)
        if (pipe2(p, O_CLOEXEC) != 0) {
            errNum_ = errno;
            for (auto& q : pipes)
                for (int fd : q)
                    if (fd >= 0)
                        ::close(fd);
            return false;
        }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[0][0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes[1][1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes[2][1], STDERR_FILENO);
    int result = posix_spawnp(&child_, "pkexec", &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipes[0][0]);
    ::close(pipes[1][1]);
    ::close(pipes[2][1]);
    toChild_ = pipes[0][1];
    fromChild_ = pipes[1][0];
    errorsFromChild_ = pipes[2][0];
    SetNonBlocking(errorsFromChild_);
    if (result != 0) {
        child_ = -1;
        ClosePipe();
        errNum_ = result;
        errorText_ = std::string("pkexec could not be started: ") + std::strerror(result) + ".";
        return false;
    }
    if (!WaitForStart())
        return false;
    errorText_.clear();
    SetNonBlocking(fromChild_);
    SetNonBlocking(toChild_);
    live_ = true;
    errNum_ = 0;
    return true;
}

// Reads until the start-up line or the end of the output; whatever follows the line stays in the
// buffer for Poll.
bool AuthorizationShell::WaitForStart()
{
    std::string received;
    for (;;) {
        auto at = received.find(kStartedLine);
        if (at != std::string::npos) {
            buffer_ += received.substr(at + std::strlen(kStartedLine));
            return true;
        }
        readErrors();
        pollfd p {fromChild_, POLLIN, 0};
        int ready = ::poll(&p, 1, 50);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0) {
            Thread::YieldNow();
            continue;
        }
        char chunk[1024];
        ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        received.append(chunk, size_t(n));
    }
    int status = 0;
    pid_t waited;
    do
        waited = waitpid(child_, &status, 0);
    while (waited < 0 && errno == EINTR);
    child_ = -1;
    readErrors();
    ClosePipe();
    const int code = waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : kNotAuthorized;
    if (code == kDismissed) {
        errNum_ = 0;
        errorText_.clear();
        return false;
    }
    errNum_ = code != 0 ? code : kNotAuthorized; // ended without starting us: not authorised
    // pkexec says itself why it refused ("Error executing command as another user: Not
    // authorized", no agent to ask the password); without a word the code speaks.
    while (!errorText_.empty() && std::isspace(static_cast<unsigned char>(errorText_.back())))
        errorText_.pop_back();
    if (errorText_.empty() && errNum_ != 0)
        errorText_ = errNum_ == kNotAuthorized ? "pkexec refused the request (not authorised)."
                                               : "pkexec ended with code " + std::to_string(errNum_) + ".";
    return false;
}

// What pkexec wrote to its error output so far, kept up to a bound.
void AuthorizationShell::readErrors()
{
    constexpr size_t kMaxErrorText = 4096;
    char chunk[1024];
    ssize_t n;
    while (errorsFromChild_ >= 0 && ((n = ::read(errorsFromChild_, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0 && errorText_.size() < kMaxErrorText)
            errorText_.append(chunk, std::min(size_t(n), kMaxErrorText - errorText_.size()));
}

void AuthorizationShell::Poll()
{
    if (live_) {
        char chunk[1024];
        ssize_t n;
        do {
            n = ::read(fromChild_, chunk, sizeof chunk);
            if (n > 0) {
                Seams::Beep();
                buffer_.append(chunk, size_t(n));
            }
            Thread::YieldNow();
        } while (n == ssize_t(sizeof chunk));
        if (n == 0) {
            ClosePipe(); // before Completed, so a Write from its handler goes nowhere
            if (Completed)
                Completed();
            live_ = false;
        }
    }
    if (!buffer_.empty() && DataAvailable)
        DataAvailable();
}

std::string AuthorizationShell::ReadAll()
{
    std::string all;
    all.swap(buffer_);
    return all;
}

void AuthorizationShell::Write(const std::string& text)
{
    if (live_ && toChild_ >= 0)
        WriteAll(toChild_, text);
}

void AuthorizationShell::WriteLine(const std::string& text)
{
    Write(text + "\n");
}

int32_t AuthorizationShell::ErrorNumber() const
{
    return errNum_;
}

std::string AuthorizationShell::RunningExecutable()
{
    std::error_code ec;
    auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

void AuthorizationShell::AnswerRelaunch()
{
    const char* relaunched = std::getenv(kRelaunchVariable);
    if (!relaunched || std::strcmp(relaunched, "1") != 0)
        return;
    if (const char* folder = std::getenv(kPreferencesVariable); folder && folder[0] == '/')
        CoreFoundation::CFPreferences::UseFolder(folder);
    unsetenv(kRelaunchVariable);
    unsetenv(kPreferencesVariable);
    WriteAll(STDOUT_FILENO, kStartedLine);
    // The old copy closes its ends and quits: nothing may write into those pipes later. The error
    // output went to the old copy too; this copy's problems still reach the system log.
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull >= 0) {
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        ::close(devNull);
    }
}

void AuthorizationShell::ClosePipe()
{
    for (int* fd : {&toChild_, &fromChild_, &errorsFromChild_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}
