#include "operations/scan/FileLogger.h"

#include "core/Globals.h"
#include "framework/BlockingCall.h"
#include "framework/Seams.h"

#include <QDateTime>
#include <QLocale>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Lines are held back up to this many bytes before they are written, as a stream's buffer holds them.
constexpr size_t kBufferBytes = 8192;
// A call begun after the scan was given up waits this long at most: the scan's last lines still
// reach a file that answers, and a medium that hangs holds the scan's end up no longer.
constexpr auto kLateCallWait = std::chrono::seconds(2);

// Runs the logger's calls to the file system. Inside a blocking scope they go to workers and are
// given up as the scope says, except that one begun after that gets kLateCallWait first.
void Patiently(const std::function<void()>& calls)
{
    const std::function<bool()> question = BlockingCall::Question();
    if (!question) {
        calls();
        return;
    }
    const bool late = question();
    const auto begun = std::chrono::steady_clock::now();
    BlockingCall::Scope scope([question, late, begun] {
        return question() && (!late || std::chrono::steady_clock::now() - begun > kLateCallWait);
    });
    calls();
}

std::filesystem::path Absolute(const std::filesystem::path& file)
{
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    return ec ? file : absolute.lexically_normal();
}

// The same file: the same path, or two names of one existing file (a file system that ignores
// letter case, a link).
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b)
{
    if (Absolute(a) == Absolute(b))
        return true;
    struct stat first {}, second {};
    bool same = false;
    Patiently([&] {
        same = BlockingCall::Stat(a.string(), first) == 0 && BlockingCall::Stat(b.string(), second) == 0 &&
               first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    });
    return same;
}

bool IsPlainName(const std::string& name)
{
    return name.find('/') == std::string::npos && name != "." && name != "..";
}

std::optional<std::filesystem::path> AskForLogFile()
{
    Seams::DialogRequest request;
    request.kind = Seams::DialogRequest::Kind::SaveFile;
    request.title = "Save Scan Log";
    request.filter = "Text (*.txt)";
    request.defaultName = "Scan log.txt";
    const Seams::DialogAnswer answer = Seams::AskUser(request);
    if (answer.button != Seams::DialogAnswer::Button::Action || answer.path.empty())
        return std::nullopt;
    return std::filesystem::path(answer.path);
}

std::string SeparatorLine()
{
    const QDateTime now = QDateTime::fromSecsSinceEpoch(Seams::WallClockSeconds());
    const QLocale locale = QLocale::system();
    return "--- New scan (" + locale.toString(now.date(), QLocale::ShortFormat).toStdString() + " " +
           locale.toString(now.time(), QLocale::LongFormat).toStdString() + ") ---";
}

} // namespace

FileLogger::FileLogger(std::optional<std::filesystem::path> file, bool replaceExisting)
    : mFile(std::move(file)), mReplaceExisting(replaceExisting)
{
}

FileLogger::FileLogger(const std::filesystem::path& folder, ScanOptions::LogFileModes mode, const std::string& name,
                       const std::string& extension)
    : FileLogger(folder / FileName(mode, name, extension, Seams::WallClockSeconds()), mode == ScanOptions::LogReplace)
{
    mDir = folder;
}

FileLogger::~FileLogger()
{
    Close();
}

std::string FileLogger::FileName(ScanOptions::LogFileModes mode, const std::string& name, const std::string& extension,
                                 int64_t secondsSince1970)
{
    std::string fileName = name;
    if (mode == ScanOptions::LogUnique) {
        const std::time_t when = std::time_t(secondsSince1970);
        std::tm local{};
        localtime_r(&when, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, " %Y-%m-%d %H:%M:%S", &local);
        fileName += stamp;
    }
    return Globals::ValidateFilename(fileName + extension);
}

void FileLogger::SetFileName(const std::string& name, bool replaceExisting)
{
    if (name.find_first_not_of(" \t") == std::string::npos || !IsPlainName(name)) {
        SetFile(std::nullopt, replaceExisting);
        return;
    }
    if (!mDir && mFile)
        mDir = mFile->parent_path();
    SetFile(mDir ? std::optional(*mDir / name) : std::nullopt, replaceExisting);
}

void FileLogger::SetFile(std::optional<std::filesystem::path> file, bool replaceExisting)
{
    if (!file)
        file = AskForLogFile();
    if (mFile && (!file || !SameFile(*mFile, *file)))
        Close();
    mFile = std::move(file);
    mReplaceExisting = replaceExisting;
    mBadFile = false;
}

bool FileLogger::open()
{
    const bool append = !mReplaceExisting;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = -1;
    int error = 0;
    struct stat st {};
    bool stated = false;
    Patiently([&] {
        fd = BlockingCall::Open(mFile->c_str(), flags, 0666);
        error = errno;
        stated = fd >= 0 && append && BlockingCall::Fstat(fd, st) == 0;
    });
    if (fd < 0) {
        mBadFile = true;
        // Given up at the scan's Abort: nothing to tell.
        if (error == ECANCELED)
            return false;
        Seams::Beep();
        Seams::DialogRequest request;
        request.message = "Log file can not be written to: " + Absolute(*mFile).string();
        request.icon = "stop";
        Seams::AskUser(request);
        return false;
    }
    mFd = fd;
    mPending.clear();
    mStalled = false;
    if (stated && st.st_size > 0)
        mPending = "\n" + SeparatorLine() + "\n\n";
    return true;
}

void FileLogger::WriteLine(const std::string& text)
{
    if (!mFile || mBadFile)
        return;
    if (mFd < 0 && !open())
        return;
    mPending += text;
    mPending += '\n';
    if (mPending.size() >= kBufferBytes)
        writeOut();
    else
        WriteDue();
}

void FileLogger::WriteDue()
{
    if (mAlwaysFlush && !mPending.empty() && std::chrono::steady_clock::now() - mLastWrite >= kGathering)
        writeOut();
}

void FileLogger::writeOut()
{
    if (mFd < 0 || mPending.empty())
        return;
    // The worker keeps its own copy: a write given up ends on its own.
    auto bytes = std::make_shared<const std::string>(std::move(mPending));
    mPending.clear();
    if (mStalled)
        return;
    const auto write = [bytes](int fd, void*) {
        for (size_t done = 0; done < bytes->size();) {
            const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return -1;
            done += size_t(n);
        }
        return 0;
    };
    int result = 0;
    int error = 0;
    Patiently([&] {
        result = BlockingCall::OnDescriptor(mFd, write, nullptr, 0);
        error = errno;
    });
    mLastWrite = std::chrono::steady_clock::now();
    // A failed write is not reported, as a stream's error state is not looked at.
    if (result < 0 && error == ECANCELED)
        mStalled = true;
}

void FileLogger::Flush()
{
    writeOut();
}

void FileLogger::Close()
{
    if (mFd < 0)
        return;
    writeOut();
    Patiently([this] { BlockingCall::Close(mFd); });
    mFd = -1;
    mStalled = false;
}
