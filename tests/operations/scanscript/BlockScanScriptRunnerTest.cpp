/*
 * Runs scan scripts over a disk image of 64 blocks and checks what they leave: the log, the
 * image's bytes, journal entries, results-list rows, dialogs and progress reports. SetUp makes the
 * image, its container and the logger; Runner compiles a script, and Scan gives the runner to a
 * BlockIteratorTask and serves it to its end. The tests then read Log() and the fixture's fields.
 * These fields outlast a scan, so a test that scans repeatedly must first reset whatever the next
 * scan should not inherit.
 */
#include "../OperationsTestSupport.h"
#include "DialogAnswers.h"
#include "TestSupport.h"

#include "framework/Seams.h"
#include "framework/Thread.h"
#include "journal/JournalIterator.h"
#include "model/DiskAccessor.h"
#include "operations/BlockIteratorTask.h"
#include "operations/ScanResultsList.h"
#include "operations/scan/FileLogger.h"
#include "operations/scanscript/BlockScanScriptRunner.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using OperationsTest::RecordingProgress;

// The image is 64 * 512 = 32768 bytes, blocks 0 to 63. IntRange ends before its second number, so
// IntRange(0, 64) is the whole image.
constexpr int32_t kBlock = 512;
constexpr int64_t kBlocks = 64;

// Fill byte of block b of the image.
uint8_t Fill(int64_t b)
{
    // Block 0 holds 1 and block 63 holds 64. No block is filled with zeros, so a cleared block
    // always shows, and a script gets a block's number back from its data by subtracting 1.
    return uint8_t(b + 1);
}

// Results lists that remember their rows; a list counts as closed once it holds closeAfter rows.
struct Lists {
    class List : public ScanResultsList {
    public:
        List(Lists& owner) : owner_(owner) {}
        // Reads closeAfter through the owner at each call, so a change also affects lists already
        // made. With closeAfter 2 a list is open at 0 and 1 rows and closed from the second row
        // on.
        bool IsOpen() const override { return int(rows.size()) < owner_.closeAfter; }
        void AddBlock(int64_t block, const std::string& text) override
        {
            rows.push_back(std::to_string(block) + " " + text);
        }
        std::vector<std::string> rows;

    private:
        Lists& owner_;
    };
    // The returned function keeps a pointer to this Lists, which must therefore stay in place for
    // as long as a runner may ask for a list.
    BlockScanScriptRunner::ResultsListMaker Maker()
    {
        return [this] {
            // Kept here as well as returned, so that a test can read the rows after the runner is
            // gone.
            made.push_back(std::make_shared<List>(*this));
            return made.back();
        };
    }
    std::vector<std::shared_ptr<List>> made;
    // More than the image has blocks, so a list stays open unless a test lowers this.
    int closeAfter = 1000;
};

class ScriptScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string bytes;
        for (int64_t b = 0; b < kBlocks; ++b)
            bytes += std::string(kBlock, char(Fill(b)));
        image = dir / "disk.img";
        TestSupport::WriteFile(image, bytes);
        container = OperationsTest::ImageContainer(image, kBlock, false);
        ASSERT_TRUE(container) << image;
        logger = std::make_shared<FileLogger>(dir.Path(), ScanOptions::LogAppend, "Scan disk", ".txt");
        // Dialogs are recorded in asked and answered from answers. With answers left empty,
        // "Enable Writing?" is accepted, which the write tests rely on.
        TestSupport::AnswerDialogsFrom(asked, answers);
    }

    // Compiles the script for a runner of the image.
    std::shared_ptr<BlockScanScriptRunner> Runner(const std::string& source)
    {
        auto runner = std::make_shared<BlockScanScriptRunner>(container, logger, lists.Maker());
        std::string error;
        EXPECT_TRUE(runner->SetScript(source, error)) << error;
        return runner;
    }
    // Scans the range with the script as the scan command does (stop at a read error).
    void Scan(const std::string& source, IntRange range, bool forward, int32_t chunkBytes = 0)
    {
        // A finished scan has closed its display, so a second scan needs a new one. A display that
        // is still open is kept: a test may have set abortAtReport on it.
        if (progress->closed)
            progress = std::make_shared<RecordingProgress>();
        auto runner = Runner(source);
        std::weak_ptr<BlockScanScriptRunner> alive = runner;
        // The runner is moved in so that no reference stays here. The task itself lives on in the
        // fixture, so the expiry check below shows that the task drops its runner at the end of
        // the scan.
        task = std::make_shared<BlockIteratorTask>(container, range, nullptr, progress, chunkBytes, std::move(runner),
                                                   true, forward);
        task->Start();
        // A failed ASSERT leaves only this function; the calling test goes on with its own checks.
        ASSERT_TRUE(Thread::RunUntilIdle(20000)) << "the scan did not end";
        ASSERT_TRUE(task->HasFinished());
        EXPECT_TRUE(alive.expired()) << "the scan lets go of its runner";
    }
    std::string Log() const
    {
        const auto path = dir / "Scan disk.txt";
        // A log that was never made reads as empty, so a test can compare without first asking
        // whether the file exists.
        return std::filesystem::exists(path) ? TestSupport::ReadFile(path) : "";
    }

    // Declared first and so destroyed last, after the container and logger that use files in it.
    TestSupport::TempDir dir;
    std::filesystem::path image;
    std::shared_ptr<Container> container;
    std::shared_ptr<FileLogger> logger;
    std::shared_ptr<RecordingProgress> progress = std::make_shared<RecordingProgress>();
    std::shared_ptr<BlockIteratorTask> task;
    Lists lists;
    std::vector<Seams::DialogRequest> asked;
    std::deque<Seams::DialogAnswer::Button> answers;
};

// Logs the first block, keeps the blocks seen and their count in properties, stops after block
// ABORT, and logs the flags of the finishing run.
const std::string kFlagsScript = R"(If IsFinishingCall() Then
  LogWriteLine("end first=" + Str(IsFirstCall()) + " aborted=" + Str(HasBeenAborted()) + " last=" + Str(FinishingBlockNumber()) + " count=" + Str(PropInt("n", 0)))
  LogWriteLine("seen" + PropStr("seen", ""))
Else
  If IsFirstCall() Then LogWriteLine("first " + Str(CurrentBlockNumber()))
  PropInt("n") = PropInt("n", 0) + 1
  PropStr("seen") = PropStr("seen", "") + " " + Str(Data_uint8(0) - 1)
  If CurrentBlockNumber() = ABORT Then AbortScan
End If
)";

std::string Seen(int64_t from, int64_t to)
{
    std::string text = "seen";
    // The loop ends only at the inner test, after the number has been added, so both ends are
    // included: Seen(20, 15) counts down through six blocks and Seen(7, 7) gives "seen 7".
    for (int64_t b = from;; b += from <= to ? 1 : -1) {
        text += " " + std::to_string(b);
        if (b == to)
            return text;
    }
}

TEST_F(ScriptScan, FlagsOrderAndAbortForwardAndReverse)
{
    struct Row {
        const char* name;
        IntRange range;
        bool forward;
        // Chunks of 10 blocks split the 64 blocks into six full chunks and one of 4, so order,
        // flags and script properties must carry over from chunk to chunk.
        int32_t chunkBytes;
        // No block has the number -1, so the script then never aborts.
        int abortAt;
        // 0 stops the scan at its first progress report, before any block. The finishing run still
        // comes, and is then the first call too: first=True, count=0.
        std::optional<size_t> stopAtReport;
        std::string log;
    } rows[] = {
        {"whole forward", IntRange(0, 64), true, 0, -1, {},
         "first 0\nend first=False aborted=False last=63 count=64\n" + Seen(0, 63) + "\n"},
        {"whole reverse in chunks of 10", IntRange(0, 64), false, 10 * kBlock, -1, {},
         "first 63\nend first=False aborted=False last=0 count=64\n" + Seen(63, 0) + "\n"},
        {"abort at 10 forward", IntRange(0, 64), true, 10 * kBlock, 10, {},
         "first 0\nend first=False aborted=True last=10 count=11\n" + Seen(0, 10) + "\n"},
        {"abort at 15 reverse over 0 to 20", IntRange(0, 21), false, 10 * kBlock, 15, {},
         "first 20\nend first=False aborted=True last=15 count=6\n" + Seen(20, 15) + "\n"},
        {"abort on the first block", IntRange(7, 20), true, 0, 7, {},
         "first 7\nend first=False aborted=True last=7 count=1\n" + Seen(7, 7) + "\n"},
        {"stopped before the first chunk", IntRange(0, 64), true, 0, -1, 0,
         "end first=True aborted=True last=0 count=0\nseen\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The logger appends, so the previous row's lines would otherwise stand before this row's.
        std::filesystem::remove(dir / "Scan disk.txt");
        logger = std::make_shared<FileLogger>(dir.Path(), ScanOptions::LogAppend, "Scan disk", ".txt");
        progress = std::make_shared<RecordingProgress>();
        progress->abortAtReport = r.stopAtReport;
        std::string source = kFlagsScript;
        // The search is case-sensitive, so it finds the placeholder and not AbortScan or
        // HasBeenAborted.
        source.replace(source.find("ABORT"), 5, std::to_string(r.abortAt));
        Scan(source, r.range, r.forward, r.chunkBytes);
        EXPECT_EQ(Log(), r.log);
    }
}

TEST_F(ScriptScan, ClearedBlocksAreWrittenBackJournaledOrNot)
{
    Scan(R"(If IsFinishingCall() Then
ElseIf CurrentBlockNumber() = 5 Then
  Data_ClearBlock
  LogWriteLine("journaled " + Str(Container_WriteBlock(True)))
ElseIf CurrentBlockNumber() = 7 Then
  Data_ClearBlock
  LogWriteLine("plain " + Str(Container_WriteBlock(False)))
ElseIf CurrentBlockNumber() = 6 Or CurrentBlockNumber() = 8 Then
  LogWriteLine(Str(CurrentBlockNumber()) + " holds " + Str(Data_uint8(0)))
End If
)",
         IntRange(0, 64), true);
    // Blocks 6 and 8 still hold their own fill bytes, 7 and 9: clearing the data of one block does
    // not carry over to the next.
    EXPECT_EQ(Log(), "journaled True\n6 holds 7\nplain True\n8 holds 9\n");
    ASSERT_EQ(asked.size(), 1u) << "writing is enabled once";
    EXPECT_EQ(asked[0].message, "Enable Writing?");
    const std::string bytes = TestSupport::ReadFile(image);
    for (int64_t b = 0; b < kBlocks; ++b)
        EXPECT_EQ(bytes.substr(size_t(b * kBlock), kBlock),
                  std::string(kBlock, char(b == 5 || b == 7 ? 0 : Fill(b)))) << "block " << b;

    auto entries = container->BaseDisk()->NewJournalIterator(false);
    ASSERT_TRUE(entries);
    std::vector<int64_t> journaled;
    JournalEntryInfo entry;
    bool error = false;
    // Entries with a negative block number are passed over. The loop ends on a false return
    // whatever its cause, so error is checked after it.
    while (entries->GetNextEntry(entry, error))
        if (entry.blockNumber >= 0)
            journaled.push_back(entry.blockNumber);
    EXPECT_FALSE(error);
    EXPECT_EQ(journaled, std::vector<int64_t>{5}) << "only the journaled write left an entry";
}

TEST_F(ScriptScan, ABlockLoadedInAnotherSizeIsWrittenBackToItsOwnBytes)
{
    // 4096-byte block 1 is 512-byte blocks 8 to 15; the scan's own numbering would put it at
    // 512-byte block 1 (blocks 1 to 8).
    struct Row {
        const char* name;
        const char* write;
    } rows[] = {{"back to its own block", "Container_WriteBlock(False)"},
                {"at its own block number", "Container_WriteBlock(1, False)"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string bytes;
        for (int64_t b = 0; b < kBlocks; ++b)
            bytes += std::string(kBlock, char(Fill(b)));
        // The previous row has zeroed blocks 8 to 15, so the image is filled afresh; otherwise a
        // write that went astray could pass unnoticed.
        TestSupport::WriteFile(image, bytes);
        logger = std::make_shared<FileLogger>(dir.Path(), ScanOptions::LogAppend, "Scan disk", ".txt");
        // The script also runs once more at the end of the scan, so the condition limits the write
        // to the call for block 0.
        const std::string script = "If IsFirstCall() And Not IsFinishingCall() Then\n"
                                   "  If Container_ReadBlock(1, 4096) Then\n"
                                   "    Data_ClearBlock\n"
                                   "    LogWriteLine(\"written \" + Str(" + std::string(r.write) + "))\n"
                                   "  End If\n"
                                   "End If\n";
        Scan(script, IntRange(0, 1), true);
        EXPECT_EQ(Log(), "written True\n");
        const std::string after = TestSupport::ReadFile(image);
        ASSERT_EQ(after.size(), bytes.size());
        for (int64_t b = 0; b < kBlocks; ++b)
            EXPECT_EQ(after.substr(size_t(b * kBlock), kBlock), std::string(kBlock, char(b >= 8 && b < 16 ? 0 : Fill(b))))
                << "block " << b;
        std::filesystem::remove(dir / "Scan disk.txt");
    }
}

TEST_F(ScriptScan, DeclinedWritingReturnsFalseAndTheScanGoesOn)
{
    // One Cancel for each of the two writes, at blocks 3 and 4.
    answers = {Seams::DialogAnswer::Button::Cancel, Seams::DialogAnswer::Button::Cancel};
    Scan(R"(If IsFinishingCall() Then
  LogWriteLine("end " + Str(HasBeenAborted()))
ElseIf CurrentBlockNumber() = 3 Or CurrentBlockNumber() = 4 Then
  Data_ClearBlock
  LogWriteLine("write " + Str(Container_WriteBlock(CurrentBlockNumber(), True)))
End If
)",
         IntRange(0, 64), true);
    // A declined write is no abort: the finishing run comes and HasBeenAborted() is False.
    EXPECT_EQ(Log(), "write False\nwrite False\nend False\n");
    ASSERT_EQ(asked.size(), 2u) << "asked again at the next write";
    EXPECT_EQ(asked[1].message, "Enable Writing?");
    EXPECT_EQ(TestSupport::ReadFile(image).substr(3 * kBlock, kBlock), std::string(kBlock, char(Fill(3))));
}

TEST_F(ScriptScan, ARunTimeErrorEndsTheScanWithItsMessageAndLine)
{
    Scan("If IsFinishingCall() Then LogWriteLine(\"end\")\n"
         "If CurrentBlockNumber() = 3 Then Error(\"block 3 looks wrong\")\n"
         "LogWriteLine(Str(CurrentBlockNumber()))\n",
         IntRange(0, 64), true);
    EXPECT_EQ(Log(), "0\n1\n2\n") << "no further block and no finishing run";
    EXPECT_TRUE(task->WasStopped());
    ASSERT_FALSE(progress->reports.empty());
    EXPECT_TRUE(progress->reports.back().finished) << "the progress display closes";
    EXPECT_EQ(progress->reports.back().message, "block 3 looks wrong (line 2)");
}

TEST_F(ScriptScan, AFailingFinishingRunIsTold)
{
    // Reading block data works for blocks 0 to 3 and fails only in the finishing run, which has
    // none. This failure is told in a dialog.
    Scan("If IsFinishingCall() Then x = Data_uint8(0)", IntRange(0, 4), true);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].message, "The scan script failed at its end");
    EXPECT_EQ(asked[0].explanation, "The script has no block data (line 1)");
}

// Picks blocks 1, 21, 41 and 61 of the image.
const char* const kListOdd = "If Not IsFinishingCall() Then\n"
                             "  If CurrentBlockNumber() Mod 20 = 1 Then LogBlock(CurrentBlockNumber(), \"odd\")\n"
                             "End If";

TEST_F(ScriptScan, ListedBlocksOpenAResultsListAndAnotherOnceClosed)
{
    Scan(kListOdd,
         IntRange(0, 64), true);
    ASSERT_EQ(lists.made.size(), 1u);
    EXPECT_EQ(lists.made[0]->rows, (std::vector<std::string>{"1 odd", "21 odd", "41 odd", "61 odd"}));

    lists.made.clear();
    // The first list takes blocks 1 and 21 and then counts as closed, so block 41 needs a second
    // list, which also takes 61.
    lists.closeAfter = 2;
    Scan(kListOdd,
         IntRange(0, 64), true);
    ASSERT_EQ(lists.made.size(), 2u) << "the user closed the first list";
    EXPECT_EQ(lists.made[1]->rows, (std::vector<std::string>{"41 odd", "61 odd"}));

    lists.made.clear();
    Scan("x = 1", IntRange(0, 64), true);
    EXPECT_TRUE(lists.made.empty()) << "a scan that lists nothing opens no list";
}

TEST_F(ScriptScan, ScriptNamedLogFiles)
{
    TestSupport::TempDir elsewhere;
    struct Row {
        const char* name;
        // For an ordinary user an absolute path is used as given and a relative one starts at the
        // log's folder. For root (0) only the file name counts, and the file lands in the log's
        // folder.
        unsigned uid;
        std::string given;
        std::filesystem::path expected;
    } rows[] = {
        {"bare name", 1000, "mine.txt", dir / "mine.txt"},
        {"absolute path", 1000, (elsewhere / "there.txt").string(), elsewhere / "there.txt"},
        {"relative path beside the log", 1000, "sub/deep.txt", dir / "sub" / "deep.txt"},
        {"absolute path as root", 0, (elsewhere / "root.txt").string(), dir / "root.txt"},
        {"climbing path as root", 0, "../../etc/x.txt", dir / "x.txt"},
    };
    std::filesystem::create_directory(dir / "sub");
    for (const Row& r : rows) {
        // Copied and captured by value, because the lambda is stored and may be called after this
        // iteration.
        unsigned uid = r.uid;
        Seams::SetEffectiveUserId([uid] { return uid; });
        auto runner = Runner("x = 1");
        runner->SetLogFile(r.given, false);
        runner->LogWriteLine("hello", true);
        EXPECT_EQ(TestSupport::ReadFile(r.expected), "hello\n") << r.name;
        // The next row's runner gets a logger that has not been through SetLogFile.
        logger = std::make_shared<FileLogger>(dir.Path(), ScanOptions::LogAppend, "Scan disk", ".txt");
    }
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "root.txt"));
}

TEST_F(ScriptScan, CompileErrorsComeBackAsText)
{
    // Made directly, since Runner() counts a compile error as a test failure.
    auto runner = std::make_shared<BlockScanScriptRunner>(container, logger, lists.Maker());
    std::string error = "unchanged";
    EXPECT_FALSE(runner->SetScript("x = Data_uint32(0)", error));
    EXPECT_EQ(error, "endianness must be specified");
    EXPECT_FALSE(runner->SetScript("If x Then", error));
    // rfind with position 0 matches only at the start, so just the beginning of the message is
    // fixed here.
    EXPECT_EQ(error.rfind("Compile error", 0), 0u) << error;
}

} // namespace

// The text between the line "```<kind>" that follows the heading and the closing "```".
std::string DocBlock(const std::string& doc, const std::string& heading, const std::string& kind)
{
    // A missing heading, opening fence or closing fence gives an empty string, which the caller
    // must check. The first fence of the kind after the heading is taken, wherever it stands.
    const size_t section = doc.find(heading);
    if (section == std::string::npos)
        return "";
    const std::string fence = "```" + kind + "\n";
    const size_t start = doc.find(fence, section);
    const size_t end = start == std::string::npos ? start : doc.find("```", start + fence.size());
    if (end == std::string::npos)
        return "";
    // The line break before the closing fence is kept, so the expected log ends in a newline as
    // the written one does.
    return doc.substr(start + fence.size(), end - start - fence.size());
}

TEST_F(ScriptScan, TheWorkedExampleOfTheScanScriptPageDoesWhatThePageSays)
{
    // The page itself is the input: a change to its example script or log changes what this test
    // runs and expects.
    const std::string doc = TestSupport::ReadFile(TestSupport::SourceDir() / "docs" / "scan-scripts.md");
    const std::string script = DocBlock(doc, "## A worked example", "vxs");
    const std::string expectedLog = DocBlock(doc, "## A worked example", "log");
    ASSERT_FALSE(script.empty()) << "docs/scan-scripts.md has no example script";
    ASSERT_FALSE(expectedLog.empty()) << "docs/scan-scripts.md has no example log";
    // Blocks 3 and 9 hold only zeros, the others their fill byte.
    std::string bytes;
    for (int64_t b = 0; b < kBlocks; ++b)
        bytes += std::string(kBlock, char(b == 3 || b == 9 ? 0 : Fill(b)));
    TestSupport::WriteFile(image, bytes);
    // Blocks 0 to 15 only, which include both zero blocks, 3 and 9.
    Scan(script, IntRange(0, 16), true);
    EXPECT_EQ(Log(), expectedLog);
    ASSERT_EQ(lists.made.size(), 1u);
    EXPECT_EQ(lists.made[0]->rows, (std::vector<std::string>{"3 only zeros", "9 only zeros"}));
}
