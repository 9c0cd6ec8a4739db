#pragma once
// The text log of a block scan. Nothing is created until the first line is written, so a scan
// that logs nothing leaves no file. A file that already holds text gets a dated separator before
// the first line of a new scan; a replacing logger starts the file over instead. When the file
// cannot be opened the user is told once (with a beep) and lines are dropped until another file
// is set.
//
// The file is opened, asked and written on workers wherever the caller runs inside a blocking
// scope (the scan's fiber): a log on a medium that hangs leaves the windows answering, and the
// scan's Abort gives the waiting call up. A write given up so is left to end on its own, and the
// lines after it are dropped until the file is closed.
//
// With AlwaysFlush a line is written at once, unless the last write was less than kGathering ago:
// lines that come faster (a scan of a disk with many short runs) are held and written together by
// the next line or WriteDue after that time, or by Flush and Close. Each write is a hand-off to a
// worker and back, which a line per write would pay hundreds of times a second.

#include "operations/scan/ScanOptions.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

class FileLogger {
public:
    // No file: nothing is written.
    FileLogger(std::optional<std::filesystem::path> file, bool replaceExisting);
    // The file FileName(mode, name, extension, now) inside the folder, replacing it for LogReplace.
    FileLogger(const std::filesystem::path& folder, ScanOptions::LogFileModes mode, const std::string& name,
               const std::string& extension);
    ~FileLogger();
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // name + extension; for LogUnique the name first gets " YYYY-MM-DD hh:mm:ss" in local time.
    // "*" becomes "x" and ":" becomes "-".
    static std::string FileName(ScanOptions::LogFileModes mode, const std::string& name, const std::string& extension,
                                int64_t secondsSince1970);

    // A plain file name (no "/", not "." or "..") is placed in the log's folder (the current
    // file's folder when the logger was made on a file). A name of blanks, or one that is not a
    // plain name, lets the user choose the file in the save dialog.
    void SetFileName(const std::string& name, bool replaceExisting);
    // None: the user chooses the file in the save dialog (cancelling leaves no file). Another file
    // than the current one closes the open stream. Clears a failed opening.
    void SetFile(std::optional<std::filesystem::path> file, bool replaceExisting);
    void WriteLine(const std::string& text);
    // Writes the lines held back once kGathering has passed since the last write (AlwaysFlush).
    void WriteDue();
    void Flush();
    void Close();

    static constexpr std::chrono::milliseconds kGathering{20};

    bool AlwaysFlush() const { return mAlwaysFlush; }
    void SetAlwaysFlush(bool on) { mAlwaysFlush = on; }
    const std::optional<std::filesystem::path>& File() const { return mFile; }

private:
    bool open();

    std::optional<std::filesystem::path> mDir;
    std::optional<std::filesystem::path> mFile;
    // Writes the lines held back (the stream's buffer) to the file.
    void writeOut();

    int mFd = -1; // the open stream
    std::string mPending; // lines not yet written
    bool mStalled = false; // a write was given up: the medium hangs
    std::chrono::steady_clock::time_point mLastWrite{};
    bool mAlwaysFlush = false;
    bool mReplaceExisting = false;
    bool mBadFile = false;
};
