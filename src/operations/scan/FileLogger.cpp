#include "operations/scan/FileLogger.h"

#include "core/Globals.h"
#include "framework/Seams.h"

#include <QDateTime>
#include <QLocale>

#include <ctime>
#include <sys/stat.h>

namespace {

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
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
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
    mStream = std::fopen(mFile->c_str(), append ? "a" : "w");
    if (!mStream) {
        Seams::Beep();
        Seams::DialogRequest request;
        request.message = "Log file can not be written to: " + Absolute(*mFile).string();
        request.icon = "stop";
        Seams::AskUser(request);
        mBadFile = true;
        return false;
    }
    struct stat st {};
    if (append && fstat(fileno(mStream), &st) == 0 && st.st_size > 0)
        std::fprintf(mStream, "\n%s\n\n", SeparatorLine().c_str());
    return true;
}

void FileLogger::WriteLine(const std::string& text)
{
    if (!mFile || mBadFile)
        return;
    if (!mStream && !open())
        return;
    std::fwrite(text.data(), 1, text.size(), mStream);
    std::fputc('\n', mStream);
    if (mAlwaysFlush)
        std::fflush(mStream);
}

void FileLogger::Flush()
{
    if (mStream)
        std::fflush(mStream);
}

void FileLogger::Close()
{
    if (!mStream)
        return;
    std::fclose(mStream);
    mStream = nullptr;
}
