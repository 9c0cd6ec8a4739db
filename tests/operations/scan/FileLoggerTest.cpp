// The scan log: how each log mode names and opens its file, the separator between scans, a file
// that cannot be written, and one on a medium that hangs.

#include "../BadSectorDevice.h"
#include "ScanTestSupport.h"
#include "TestSupport.h"

#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "operations/scan/FileLogger.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

using ScanTest::Lines;
using TestSupport::ReadFile;
using TestSupport::TempDir;
using TestSupport::WriteFile;

namespace {

// 4 May 2010 13:45:12 in the machine's local time.
int64_t MayFourth()
{
    std::tm t{};
    t.tm_year = 110;
    t.tm_mon = 4;
    t.tm_mday = 4;
    t.tm_hour = 13;
    t.tm_min = 45;
    t.tm_sec = 12;
    t.tm_isdst = -1;
    return int64_t(std::mktime(&t));
}

struct Dialogs {
    Dialogs()
    {
        Seams::SetDialogResponder([this](const Seams::DialogRequest& request) {
            shown.push_back(request);
            Seams::DialogAnswer answer;
            answer.path = savePath;
            answer.button = savePath.empty() ? Seams::DialogAnswer::Button::Cancel : Seams::DialogAnswer::Button::Action;
            return answer;
        });
    }
    std::vector<Seams::DialogRequest> shown;
    std::string savePath;
};

bool IsSeparator(const std::string& line)
{
    return line.rfind("--- New scan (", 0) == 0 && line.size() > 20 && line.substr(line.size() - 5) == ") ---";
}

} // namespace

TEST(FileLogger, EachModeNamesAndOpensItsFile)
{
    Seams::SetWallClock(MayFourth);
    struct Row {
        ScanOptions::LogFileModes mode;
        const char* before; // nullptr: no file yet
        std::vector<std::string> after;
        const char* fileName;
    } rows[] = {
        {ScanOptions::LogAppend, nullptr, {"one", "two"}, "Scan disk 2.txt"},
        {ScanOptions::LogAppend, "", {"one", "two"}, "Scan disk 2.txt"},
        {ScanOptions::LogAppend, "old\n", {"old", "", "SEPARATOR", "", "one", "two"}, "Scan disk 2.txt"},
        {ScanOptions::LogReplace, "old\nolder\n", {"one", "two"}, "Scan disk 2.txt"},
        {ScanOptions::LogUnique, nullptr, {"one", "two"}, "Scan disk 2 2010-05-04 13-45-12.txt"},
        {ScanOptions::LogUnique, "same second\n", {"same second", "", "SEPARATOR", "", "one", "two"},
         "Scan disk 2 2010-05-04 13-45-12.txt"},
        {ScanOptions::LogFileModes(9), "old\n", {"old", "", "SEPARATOR", "", "one", "two"},
         "Scan disk 2.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.fileName) + " mode " + std::to_string(row.mode));
        TempDir dir;
        const std::filesystem::path file = dir / row.fileName;
        if (row.before)
            WriteFile(file, row.before);
        {
            FileLogger logger(dir.Path(), row.mode, "Scan disk 2", ".txt");
            ASSERT_EQ(logger.File(), file);
            logger.WriteLine("one");
            logger.WriteLine("two");
        }
        std::vector<std::string> lines = Lines(file);
        for (std::string& line : lines)
            if (IsSeparator(line))
                line = "SEPARATOR";
        EXPECT_EQ(lines, row.after);
    }
}

TEST(FileLogger, NothingWrittenLeavesNoFileAndAnExistingOneAsItWas)
{
    TempDir dir;
    {
        FileLogger logger(dir.Path(), ScanOptions::LogReplace, "Scan a", ".txt");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "Scan a.txt"));
    WriteFile(dir / "Scan a.txt", "kept\n");
    {
        FileLogger logger(dir.Path(), ScanOptions::LogReplace, "Scan a", ".txt");
        logger.Flush();
        logger.Close();
    }
    EXPECT_EQ(ReadFile(dir / "Scan a.txt"), "kept\n");
}

TEST(FileLogger, NamesLoseColonsAndStars)
{
    EXPECT_EQ(FileLogger::FileName(ScanOptions::LogAppend, "Scan a:b*c", ".txt", 0), "Scan a-bxc.txt");
    EXPECT_EQ(FileLogger::FileName(ScanOptions::LogUnique, "Scan disk 2", ".txt", MayFourth()),
              "Scan disk 2 2010-05-04 13-45-12.txt");
}

TEST(FileLogger, AFileThatCannotBeOpenedIsReportedOnceThenANewFileRecovers)
{
    Dialogs dialogs;
    TempDir dir;
    const int beeps = Seams::BeepCount();
    FileLogger logger(dir / "missing folder" / "log.txt", false);
    logger.WriteLine("lost 1");
    logger.WriteLine("lost 2");
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].message, "Log file can not be written to: " + (dir / "missing folder" / "log.txt").string());
    EXPECT_EQ(Seams::BeepCount(), beeps + 1);

    logger.SetFile(dir / "log.txt", false);
    logger.WriteLine("kept");
    logger.Close();
    EXPECT_EQ(Lines(dir / "log.txt"), std::vector<std::string>{"kept"});
    EXPECT_EQ(dialogs.shown.size(), 1u);
}

TEST(FileLogger, ChangingTheFileClosesTheStreamAndTheSameFileKeepsIt)
{
    Dialogs dialogs;
    TempDir dir;
    FileLogger logger(dir / "a.txt", false);
    logger.WriteLine("1");
    // A bare name goes beside the current file; the same file again keeps the stream (no separator).
    logger.SetFileName("b.txt", true);
    logger.WriteLine("2");
    logger.SetFile(dir / "." / "b.txt", false);
    logger.WriteLine("3");
    logger.Close();
    EXPECT_EQ(Lines(dir / "a.txt"), std::vector<std::string>{"1"});
    EXPECT_EQ(Lines(dir / "b.txt"), (std::vector<std::string>{"2", "3"}));
    // Closed and opened again: an appending logger adds a separator first.
    logger.WriteLine("4");
    logger.Close();
    std::vector<std::string> lines = Lines(dir / "b.txt");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(IsSeparator(lines[3]));
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST(FileLogger, NamesThatAreNotPlainOrBlankAreChosenInTheSaveDialog)
{
    Dialogs dialogs;
    TempDir dir;
    WriteFile(dir / "outside.txt", "untouched\n");
    FileLogger logger(dir.Path() / "sub", ScanOptions::LogAppend, "Scan x", ".txt");
    std::filesystem::create_directory(dir / "sub");
    for (const char* name : {"   ", "../outside.txt", "/etc/passwd", ".."}) {
        SCOPED_TRACE(name);
        dialogs.shown.clear();
        logger.SetFileName(name, false);
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].kind, Seams::DialogRequest::Kind::SaveFile);
        EXPECT_EQ(dialogs.shown[0].defaultName, "Scan log.txt");
        EXPECT_FALSE(logger.File()) << "cancelled: no file";
    }
    logger.WriteLine("dropped");
    EXPECT_EQ(ReadFile(dir / "outside.txt"), "untouched\n");

    dialogs.savePath = (dir / "chosen.txt").string();
    logger.SetFileName("../outside.txt", false);
    logger.WriteLine("chosen by the user");
    logger.SetFileName("plain.txt", false);
    logger.WriteLine("in the log folder");
    logger.Close();
    EXPECT_EQ(Lines(dir / "chosen.txt"), std::vector<std::string>{"chosen by the user"});
    EXPECT_EQ(Lines(dir / "sub" / "plain.txt"), std::vector<std::string>{"in the log folder"});
}

// A log on a medium that hangs in its opening or in a write: the scan's fiber waits while the
// events are served, Abort gives the waiting call up (quietly), and the lines after it are dropped.
// A line after a pause is written at once; lines that come faster are held a moment and written
// by the next call after it, and Close leaves none behind.
TEST(FileLogger, LinesThatComeFastAreWrittenTogetherAndNoneIsLeftBehind)
{
    TestSupport::TempDir dir;
    const auto file = dir / "log.txt";
    FileLogger logger(file, true);
    logger.SetAlwaysFlush(true);
    const auto pause = FileLogger::kGathering * 2;
    logger.WriteLine("one");
    EXPECT_EQ(ScanTest::Lines(file), (std::vector<std::string>{"one"}));
    std::this_thread::sleep_for(pause);
    logger.WriteLine("two");
    logger.WriteLine("three");
    std::this_thread::sleep_for(pause);
    logger.WriteDue();
    EXPECT_EQ(ScanTest::Lines(file), (std::vector<std::string>{"one", "two", "three"}));
    logger.WriteLine("four");
    logger.WriteLine("five");
    logger.Close();
    EXPECT_EQ(ScanTest::Lines(file), (std::vector<std::string>{"one", "two", "three", "four", "five"}));
}

TEST(FileLogger, ALogOnAMediumThatHangsIsGivenUpAtAbort)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    struct Case {
        const char* name;
        QStringList options;
        bool statsSlow; // else the first write hangs
    };
    for (const Case& c : {Case{"the opening hangs", {"--slow-stat=60000"}, true},
                          Case{"a write hangs", {"--slow-write=0:1:60000"}, false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "medium.img", "");
        BadSectorDevice medium(dir, dir / "medium.img", c.options, BadSectorDevice::Attach::FileOnly);
        ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
        if (c.statsSlow) {
            medium.MakeStatSlow();
            ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.StatsAreSlow(); }, bound));
        }
        const auto hung = [&] { return c.statsSlow ? medium.SlowStatsStarted() : medium.SlowWritesStarted(); };
        const auto answered = [&] { return c.statsSlow ? medium.SlowStatsEnded() : medium.SlowWritesEnded(); };
        Dialogs dialogs;
        FileLogger logger(medium.File(), false);
        logger.SetAlwaysFlush(true);
        bool aborted = false, ended = false;
        Thread scan([&] {
            BlockingCall::Scope offMainThread([&aborted] { return aborted; });
            logger.WriteLine("Scan starting at block 0 (block size 512)...");
            logger.WriteLine("Scan was aborted with block 0");
            logger.Close();
            ended = true;
        });
        scan.Run();
        ASSERT_TRUE(TestSupport::ServeUntil([&] { return hung() > 0; }, bound)) << "the log did not reach the medium";
        bool served = false;
        QTimer::singleShot(0, [&served] { served = true; });
        EXPECT_TRUE(TestSupport::ServeUntil([&] { return served || answered() > 0; }, bound));
        EXPECT_EQ(answered(), 0u) << "the events waited for the medium";
        EXPECT_FALSE(ended);
        aborted = true;
        EXPECT_TRUE(TestSupport::ServeUntil([&] { return ended || answered() > 0; }, bound));
        EXPECT_EQ(answered(), 0u) << "Abort waited for the medium";
        EXPECT_TRUE(dialogs.shown.empty()) << "an Abort is no failure to tell";
        medium.MakeFast();
        ASSERT_TRUE(TestSupport::ServeUntil([&] { return ended; }, bound));
    }
}
