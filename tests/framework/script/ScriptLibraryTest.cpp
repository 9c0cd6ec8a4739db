// Code compiled once as a library and shared by scripts compiled on top of it: each script means
// what the library's text and its own would mean as one text, or says it cannot be served.
#include "ScriptTestSupport.h"

#include "framework/script/CompileError.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const char* const kLibrary = "Dim n As Integer = 10\n"
                             "Function Bump() As Integer\n"
                             "  n = n + 1\n"
                             "  Return n\n"
                             "End Function\n"
                             "Function Size(s As String) As Int64\n"
                             "  Return Len(s)\n"
                             "End Function\n"
                             "Print \"library\"\n";

std::shared_ptr<const ProgramAst> Library(const std::string& text, const ScriptHost* host = nullptr)
{
    std::vector<CompileError> errors;
    auto library = VxScript::CompileLibrary(text, host ? &host->ScriptBinding() : nullptr, errors);
    EXPECT_TRUE(errors.empty()) << errors[0].message;
    return library;
}

struct Row {
    const char* name;
    const char* library;
    const char* source;
    const char* expected; // what it prints, or its first error
};

} // namespace

TEST(ScriptLibrary, ScriptsOnALibraryMeanWhatOneTextWould)
{
    const Row rows[] = {
        {"functions and variables, top-level code first, fresh each run", kLibrary,
         "Print Str(Bump())\nPrint Str(Bump() + n)", "library|11|24"},
        {"own top-level names beside the library's", kLibrary, "Dim m As Integer = Size(\"abc\")\nPrint Str(m + n)",
         "library|13"},
        {"own function calls the library", kLibrary, "Function Twice() As Integer\nReturn 2 * Bump()\nEnd Function\n"
                                                     "Print Str(Twice())", "library|22"},
        {"a Return in the library's top level ends the run", "Print \"a\"\nReturn\nPrint \"b\"", "Print \"own\"", "a"},
        {"a function of the library's name", kLibrary, "Function Bump() As Integer\nReturn 0\nEnd Function",
         "compile 1: There is already a function named Bump"},
        {"a variable of a library function's name", kLibrary, "Dim Size As Integer",
         "compile 1: Size is the name of a function"},
        {"a variable of the library's again", kLibrary, "Dim n As Integer", "compile 1: There is already a variable named n here"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto library = Library(r.library);
        ASSERT_TRUE(library);
        RecordingScript script(r.source);
        script.SetLibrary(library);
        std::string printed = script.RunOnce();
        std::string again = script.RunOnce();
        EXPECT_EQ(script.FirstError().empty() ? printed : script.FirstError(), r.expected);
        EXPECT_EQ(again, printed);
        EXPECT_FALSE(script.LibraryConflict());

        RecordingScript whole(std::string(r.library) + "\n" + r.source);
        std::string wholePrinted = whole.RunOnce();
        if (whole.FirstError().empty())
            EXPECT_EQ(wholePrinted, printed) << "as one text";
        else
            EXPECT_EQ(whole.FirstError().substr(whole.FirstError().find(':')),
                      script.FirstError().substr(script.FirstError().find(':'))) << "as one text";
    }
}

// Own names that would change what the library's code calls, and a library of another host,
// cannot be served: the script says so and reports no error of its own.
TEST(ScriptLibrary, OwnNamesThatChangeTheLibraryAreAConflict)
{
    TestHost host;
    auto library = Library(kLibrary, &host);
    const char* conflicts[] = {
        "Function Len(s As String) As Int64\nReturn 99\nEnd Function",  // a built-in the library calls
        "Function Describe(v As Int64) As String\nReturn \"\"\nEnd Function", // a host member
        "Dim Describe As Integer",                                      // a top-level variable
        "Function n() As Integer\nReturn 1\nEnd Function",              // a library variable
    };
    for (const char* source : conflicts) {
        SCOPED_TRACE(source);
        RecordingScript script(source, &host);
        script.SetLibrary(library);
        EXPECT_FALSE(script.Precompile());
        EXPECT_TRUE(script.LibraryConflict());
        EXPECT_TRUE(script.compileErrors.empty());
    }
    RecordingScript plain("Print Str(Bump())", &host);
    plain.SetLibrary(library);
    EXPECT_EQ(plain.RunOnce(), "library|11");
    RecordingScript otherHost("Print Str(Bump())");
    otherHost.SetLibrary(library);
    EXPECT_FALSE(otherHost.Precompile());
    EXPECT_TRUE(otherHost.LibraryConflict());
}

// Scripts of one text share their compiled code only where it means the same: while all of them
// live, each means what its own library and host make of the text.
TEST(ScriptLibrary, TheSameTextMeansWhatEachLibraryAndHostMakeOfIt)
{
    TestHost host;
    const std::string one = "Function Value() As Integer\nReturn 1\nEnd Function";
    const std::string two = "Function Value() As Integer\nReturn 2\nEnd Function";
    struct Case {
        const char* name;
        std::shared_ptr<const ProgramAst> library;
        ScriptHost* host;
        const char* source;
        const char* expected; // what it prints, or the start of its first error
    };
    const Case cases[] = {
        {"first library", Library(one), nullptr, "Print Str(Value())", "1"},
        {"second library", Library(two), nullptr, "Print Str(Value())", "2"},
        {"no library", nullptr, nullptr, "Print Str(Value())", "compile 1: "},
        {"a host member", Library(one, &host), &host, "Print Describe(Value())", "integer 1"},
        {"no host", Library(one), nullptr, "Print Describe(Value())", "compile 1: "},
        {"a host member without a library", nullptr, &host, "Print Describe(3)", "integer 3"},
        {"no host and no library", nullptr, nullptr, "Print Describe(3)", "compile 1: "},
    };
    std::vector<std::unique_ptr<RecordingScript>> scripts;
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in round " + std::to_string(round));
            auto& script = *scripts.emplace_back(std::make_unique<RecordingScript>(c.source, c.host));
            script.SetLibrary(c.library);
            std::string printed = script.RunOnce();
            EXPECT_EQ((script.FirstError().empty() ? printed : script.FirstError()).substr(0, strlen(c.expected)),
                      c.expected);
        }
}
