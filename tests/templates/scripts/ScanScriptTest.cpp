/*
 * Compiles small scan scripts, runs them on blocks of an in-memory disk, and checks what reaches
 * the runner, the abort flag and the error text. A script is prepared once and then executed once
 * per cursor; a finishing run is announced with SetupFinishingCall before it is executed on a
 * cursor without data. The recording runner turns its calls into strings, so a test compares the
 * whole sequence at once. Abort requests and the first-run state live in the script between runs,
 * which is why several tests execute the same object repeatedly.
 */
#include "ScriptTestSupport.h"

#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "templates/scripts/ScanScript.h"
#include "templates/scripts/ScanScriptContext.h"
#include "templates/scripts/ScanScriptUser.h"

#include <gtest/gtest.h>

namespace {

using namespace ScriptTest;

// Keeps what the script hands to the runner.
class RecordingUser : public ScanScriptUser {
public:
    void SetLogFile(const std::string& name, bool replace) override
    {
        calls.push_back("file " + name + (replace ? " replace" : ""));
    }
    void LogWriteLine(const std::string& line, bool flush) override
    {
        // Only a missing flush is marked, so an expected "line one" also proves that the script
        // asked for a flush.
        calls.push_back("line " + line + (flush ? "" : " (unflushed)"));
    }
    void LogBlock(int64_t block, const std::string& text) override
    {
        calls.push_back("block " + std::to_string(block) + " " + text);
    }
    std::vector<std::string> calls;
};

// The script, the runner and the context are tied together here. The tests hold the compiled
// script themselves, while the fixture owns the runner that the script reports to.
class ScanScriptRuns : public ::testing::Test {
protected:
    // A compiled script bound to the recording runner.
    std::unique_ptr<ScanScript> Compile(const std::string& source)
    {
        auto script = std::make_unique<ScanScript>(source, user);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failed Prepare the script is still returned.
        EXPECT_TRUE(script->Prepare()) << script->ErrorMessage();
        return script;
    }
    // A cursor on block n of the scanned container.
    DataViewPtr Block(int64_t n) const { return DataView::New(context, container->ReadBlockAt(n), nullptr, 0); }
    // The message of the error that a run raises; "" when it raises none.
    static std::string Failure(ScanScript& script, const DataViewPtr& view)
    {
        bool abort = false;
        try {
            script.Execute(view, abort);
        } catch (const VxScriptException& e) {
            // Only script errors become text; another kind of exception leaves the helper and
            // fails the test.
            return e.Message();
        }
        return "";
    }

    std::shared_ptr<RecordingUser> user = std::make_shared<RecordingUser>();
    // Eight blocks, numbered 0 to 7. Byte i is i & 255, so the blocks all hold the same bytes, and
    // byte 1 of each is 1.
    std::shared_ptr<Container> container = MemoryContainer(8 * 512, 512);
    std::shared_ptr<ViewContext> context = std::make_shared<ViewContext>("scan-script", "scan-script", container);
};

TEST(ScanScriptCompile, ASizedReadNeedsItsByteOrder)
{
    struct Row {
        const char* source;
        const char* error;
    } rows[] = {
        {"x = Data_uint32(0)", "endianness must be specified"},
        {"If Data_int16(2) = 0 Then AbortScan", "endianness must be specified"},
        {"x = data_UINT64(0)", "endianness must be specified"},
        {"x = Data_uint32le(0) + Data_int16be(2) + Data_uint8(1)", ""},
        {"x = Data_int8(0)", ""},
    };
    auto user = std::make_shared<RecordingUser>();
    for (const Row& r : rows) {
        ScanScript script(r.source, user);
        // An empty expected error means that Prepare must succeed, so one column drives both
        // checks.
        EXPECT_EQ(script.Prepare(), std::string(r.error).empty()) << r.source;
        EXPECT_EQ(script.ErrorMessage(), r.error) << r.source;
    }
    ScanScript wrong("x = NoSuchMember(1)", user);
    EXPECT_FALSE(wrong.Prepare());
    // rfind with position 0 tests for a prefix, which leaves the rest of the compiler's message
    // open.
    EXPECT_EQ(wrong.ErrorMessage().rfind("Compile error 3", 0), 0u) << wrong.ErrorMessage();
}

TEST_F(ScanScriptRuns, ARunTimeErrorNamesItsMessageAndTheScriptsLine)
{
    struct Row {
        const char* source;
        const char* failure;
    } rows[] = {
        {"a = 1\n\nb = Remainder(a, 0)", "Division by zero (line 3)"},
        {"\n\nError(\"bad block\")", "bad block (line 3)"},
        {"x = 1\nAssert(x = 2, \"x is not 2\")", "x is not 2 (line 2)"},
        {"Try\n  Error(\"caught\")\nCatch e\nEnd Try", ""},
    };
    for (const Row& r : rows) {
        auto script = Compile(r.source);
        EXPECT_EQ(Failure(*script, Block(1)), r.failure) << r.source;
    }
}

TEST_F(ScanScriptRuns, FlagsOfTheFirstLaterAndFinishingRuns)
{
    auto script = Compile("LogWriteLine(Str(IsFirstCall()) + \" \" + Str(IsFinishingCall()) + \" \" + "
                          "Str(HasBeenAborted()) + \" \" + Str(FinishingBlockNumber()))");
    bool abort = false;
    script->Execute(Block(4), abort);
    script->Execute(Block(5), abort);
    // The finishing state has to be set before the run that reports it. The 5 comes back as
    // FinishingBlockNumber, and true as HasBeenAborted, yet the run leaves the caller's abort flag
    // false.
    script->SetupFinishingCall(true, 5);
    script->Execute(DataView::New(context), abort);
    EXPECT_FALSE(abort);
    EXPECT_EQ(user->calls, (std::vector<std::string>{"line True False False 0", "line False False False 0",
                                                     "line False True True 5"}));

    // A finishing run that is the script's first run.
    user->calls.clear();
    // A new script is needed, since the first one has already used up its first call.
    auto only = Compile("LogWriteLine(Str(IsFirstCall()) + \" \" + Str(IsFinishingCall()))");
    only->SetupFinishingCall(false, 0);
    only->Execute(DataView::New(context), abort);
    EXPECT_EQ(user->calls, (std::vector<std::string>{"line True True"}));
}

TEST_F(ScanScriptRuns, AbortIsSetOnlyWhenAskedAndStays)
{
    auto script = Compile("If CurrentBlockNumber() = 2 Then AbortScan\nIf CurrentBlockNumber() = 3 Then p_AbortScan = True");
    bool abort = false;
    script->Execute(Block(1), abort);
    EXPECT_FALSE(abort);
    script->Execute(Block(2), abort);
    EXPECT_TRUE(abort);
    // A fresh flag shows that the request is kept in the script: block 1 meets neither condition,
    // yet the flag becomes true.
    bool again = false;
    script->Execute(Block(1), again);
    EXPECT_TRUE(again) << "once asked, the scan stays aborted";
    // This needs a script of its own; the first one would report an abort for whatever block it
    // ran on.
    auto assigned = Compile("If CurrentBlockNumber() = 3 Then p_AbortScan = True");
    bool byProperty = false;
    assigned->Execute(Block(3), byProperty);
    EXPECT_TRUE(byProperty);
}

TEST_F(ScanScriptRuns, LogMembersPassTheirArgumentsOn)
{
    auto script = Compile("LogSetFilename(\"a.txt\")\nLogSetFilename_ReplacingExisting(\"b.txt\")\n"
                          "LogWriteLine(\"one\")\nLogBlock(CurrentBlockNumber(), \"looks odd\")");
    bool abort = false;
    script->Execute(Block(6), abort);
    EXPECT_EQ(user->calls, (std::vector<std::string>{"file a.txt", "file b.txt replace", "line one",
                                                     "block 6 looks odd"}));
    // This drops the last owning reference to the runner. The script holds none of its own, so its
    // next log call fails with an error instead of keeping the runner alive.
    user.reset();
    EXPECT_EQ(Failure(*script, Block(6)), "The scan script has no scan running it (line 1)");
}

TEST_F(ScanScriptRuns, TheFinishingRunHasNoData)
{
    auto script = Compile("If IsFinishingCall() Then\n  LogWriteLine(\"end\")\n  x = Data_uint8(0)\nEnd If");
    bool abort = false;
    // On an ordinary run the condition is false, so this adds nothing to the calls expected below.
    script->Execute(Block(0), abort);
    script->SetupFinishingCall(false, 0);
    EXPECT_EQ(Failure(*script, DataView::New(context)), "The script has no block data (line 3)");
    EXPECT_EQ(user->calls, (std::vector<std::string>{"line end"}));
    for (const char* source : {"Data_ClearBlock", "x = Container_WriteBlock(False)"}) {
        auto noData = Compile(source);
        EXPECT_EQ(Failure(*noData, DataView::New(context)).rfind("The script has no", 0), 0u) << source;
    }
}

TEST_F(ScanScriptRuns, ClearingChangesOnlyTheBufferAndDebugLogHasNoPosition)
{
    std::vector<std::string> lines;
    Seams::SetLogSink([&](Seams::LogLevel, const std::string& text) { lines.push_back(text); });
    // Byte 1 was 1 and must read 0 after clearing, while the size stays 512. The log prefix has an
    // empty line number because a scan script has no position in a template.
    auto script = Compile("Data_ClearBlock\nDebugLog(Str(Data_uint8(1)) + \" \" + Str(Data_size()))");
    DataViewPtr view = Block(2);
    bool abort = false;
    script->Execute(view, abort);
    EXPECT_EQ(lines, (std::vector<std::string>{"Script (line , scan-script): 0 512"}));
    EXPECT_EQ(view->DataDirect()->ToString(), std::string(512, '\0'));
    // Reading the block again gives a new buffer from the disk, where byte 1 still has its old
    // value.
    EXPECT_EQ(container->ReadBlockAt(2)->UInt8(1), 1) << "the disk is untouched";
}

} // namespace
