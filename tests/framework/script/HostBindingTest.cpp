/*
 * Checks how scripts reach a C++ host object: its methods, properties, overloads, by-reference
 * arguments and assignment forms. A test gives a TestHost to a RecordingScript, compiles or runs
 * the source, then looks at the host's fields, the printed text or the recorded errors. Names and
 * argument types are settled at compile time, so a misfit shows in Precompile, while a failing
 * host call shows only in a run. Code in the template wrapper catches its own runtime errors and
 * leaves just a flag on the host.
 */
#include "ScriptTestSupport.h"

#include <gtest/gtest.h>

namespace {

// The template scripts wrap every piece of template code like this.
std::string Wrapped(const std::string& globalCode, const std::string& source)
{
    return (globalCode.empty() ? "" : globalCode + "\n") + "try\n " + source + "\ncatch\n p_HadRuntimeError = true\nend";
}

} // namespace

// Runs template code in its wrapped forms and reads the results from the host's properties.
TEST(ScriptHostBinding, GeneratedFormsOfTemplateCode)
{
    const struct {
        const char* name;
        std::string source;
        // All three results are compared in every row, so the ones a row does not set must still
        // have their initial 0, empty text and false.
        int64_t resultInt;
        const char* resultStr;
        bool resultBool;
    } rows[] = {
        {"the five-line wrapper of a = 1", "try\n a = 1\ncatch\n p_HadRuntimeError = true\nend", 0, "", false},
        {"hex literal", Wrapped("", "p_resultInt = &H1F"), 31, "", false},
        {"default size of a string element", Wrapped("", "p_resultInt = Data_cstrlen(8)+1"), 7, "", false},
        {"global function as Int64",
         Wrapped("function result_function() as Int64\n return Data_uint32le(0) + &H100000000\nend function",
                 "p_resultInt = result_function()"),
         0x100000000 + 0x04030201, "", false},
        {"global function as String",
         Wrapped("function result_function() as String\n return PropStr(\"name\") + \"!\"\nend function",
                 "p_resultStr = result_function()"),
         0, "disk!", false},
        {"global function as Boolean",
         Wrapped("function result_function() as Boolean\n return Data_uint8(1) = 2\nend function",
                 "p_resultBool = result_function()"),
         0, "", true},
        {"statements before the result line", Wrapped("", "a = 5\n p_resultInt = a * 2"), 10, "", false},
        {"members in any letter case", Wrapped("", "P_RESULTINT = data_UINT8(2) + DATA_UINT8(0, 1)"), 3 + 'A', "", false},
    };
    for (const auto& row : rows) {
        // A new host for each row keeps one row's results and error flag out of the next.
        TestHost host;
        host.textProps["name"] = "disk";
        RecordingScript s(row.source, &host);
        ASSERT_TRUE(s.Precompile()) << row.name << ": " << s.FirstError();
        s.RunOnce();
        EXPECT_EQ(s.FirstError(), "") << row.name;
        // The wrapper catches runtime errors, so FirstError stays empty even when the template
        // code fails; only this flag shows it.
        EXPECT_FALSE(host.p_HadRuntimeError) << row.name;
        EXPECT_EQ(host.p_resultInt, row.resultInt) << row.name;
        EXPECT_EQ(host.p_resultStr, row.resultStr) << row.name;
        EXPECT_EQ(host.p_resultBool, row.resultBool) << row.name;
    }
}

TEST(ScriptHostBinding, ErrorInsideTheWrapperOnlySetsTheFlag)
{
    // Three sources of failure must end in the same catch: an exception from a host method, an
    // error the script raises itself, and a division by zero in the interpreter.
    for (const char* body : {"p_resultInt = Data_uint8(99)", "Error(\"struct not found\")", "x = 1 \\ 0"}) {
        TestHost host;
        RecordingScript s(Wrapped("", body), &host);
        s.RunOnce();
        EXPECT_TRUE(host.p_HadRuntimeError) << body;
        EXPECT_TRUE(s.runtimeErrors.empty()) << body;
    }
}

TEST(ScriptHostBinding, UncaughtHostErrorIsReportedWithItsLine)
{
    TestHost host;
    RecordingScript s("x = 1\np_resultInt = Data_uint8(0) + Data_uint8(99)", &host);
    s.RunOnce();
    ASSERT_EQ(s.runtimeErrors.size(), 1u);
    EXPECT_EQ(s.runtimeErrors[0].line, 2);
    EXPECT_EQ(s.runtimeErrors[0].message, "OutOfBoundsException: offset 99 is outside the data");
}

TEST(ScriptHostBinding, CompileErrorLineCountsTheWrapper)
{
    TestHost host;
    RecordingScript s(Wrapped("", "p_resultInt = (1 +"), &host);
    EXPECT_FALSE(s.Precompile());
    ASSERT_FALSE(s.compileErrors.empty());
    EXPECT_EQ(s.compileErrors[0].line, 2);
}

TEST(ScriptHostBinding, OverloadsByCountAndType)
{
    TestHost host;
    // A UInt8 variable has to find the integer form of Describe, as an Int32 literal does.
    // Data_uint8 is chosen by argument count: one argument reads 1 and a second argument of 1
    // reads 65.
    RecordingScript s("Print Describe(5)\nPrint Describe(2.5)\nPrint Describe(\"x\")\nDim b As UInt8 = 7\nPrint Describe(b)\n"
                      "Print Str(Data_uint8(0)) + \" \" + Str(Data_uint8(0, 1))",
                      &host);
    EXPECT_EQ(s.RunOnce(), "integer 5|double 2.500000|text x|integer 7|1 65");
}

TEST(ScriptHostBinding, ByRefArgumentsAreWrittenBack)
{
    TestHost host;
    // One call fills y, m and d and also returns a value in r. The text in best starts as none and
    // must read gpt afterwards, which shows that strings are written back as well as numbers.
    RecordingScript s("Dim y, m, d As Int32\nDim best As String = \"none\"\n"
                      "r = SplitDate(86400 * 400, y, m, d)\n"
                      "found = DetectTemplate(best)\n"
                      "Print Str(y) + \"-\" + Str(m) + \"-\" + Str(d) + \" \" + Str(r) + \" \" + best + \" \" + CStr(found)",
                      &host);
    EXPECT_EQ(s.RunOnce(), "2001-2-5 0.5 gpt True");
}

TEST(ScriptHostBinding, ByRefNeedsAVariableOfTheParameterType)
{
    TestHost host;
    // Only d has the wrong type. A value argument may be converted on its way in, but a
    // by-reference one must match exactly, so Int64 is refused even though it could hold any
    // Int32.
    RecordingScript s("Dim y, m As Int32\nDim d As Int64\nr = SplitDate(0, y, m, d)", &host);
    EXPECT_FALSE(s.Precompile());
    ASSERT_FALSE(s.compileErrors.empty());
    EXPECT_EQ(s.compileErrors[0].message, "No form of SplitDate takes (Int32, Int32, Int32, Int64)");
}

TEST(ScriptHostBinding, ResultKinds)
{
    TestHost host;
    // An array result can be walked by For Each and measured by Ubound, which is 2 for three
    // names. The largest unsigned 64-bit value must also compare greater than 0, which it would
    // not if it were taken as the signed -1.
    RecordingScript s("For Each n As String In Names()\nPrint n\nNext\nPrint Str(BigValue())\n"
                      "Print CStr(BigValue() > 0)\nPrint Str(Ubound(Names()))",
                      &host);
    EXPECT_EQ(s.RunOnce(), "mbr|gpt|apm|18446744073709551615|True|2");
}

TEST(ScriptHostBinding, AssignmentFormsAndPropertiesReachTheHostAtOnce)
{
    TestHost host;
    host.props["count"] = 41;
    // The right side reads 41 before the assignment form stores 42, and the next line already
    // reads 42 to make L42. A missing key gives the default passed as second argument, so fresh
    // becomes 5.
    RecordingScript s("PropInt(\"count\") = PropInt(\"count\", 0) + 1\n"
                      "propSTR(\"label\") = \"L\" + Str(propint(\"count\"))\n"
                      "p_resultInt = 7\nDebugLog(Str(p_resultInt))\np_small = &H1FFFFFFFF\np_ratio = 3\n"
                      "PropInt(\"fresh\") = PropInt(\"missing\", 5)",
                      &host);
    s.RunOnce();
    EXPECT_EQ(s.FirstError(), "");
    EXPECT_EQ(host.props["count"], 42);
    EXPECT_EQ(host.textProps["label"], "L42");
    EXPECT_EQ(host.props["fresh"], 5);
    ASSERT_EQ(host.log.size(), 1u);
    EXPECT_EQ(host.log[0], "7");
    // The literal &H1FFFFFFFF is 33 one bits; the property keeps only the low ones, and all ones
    // in a signed integer are -1.
    EXPECT_EQ(host.p_small, -1);
    EXPECT_EQ(host.p_ratio, 3.0);
}

TEST(ScriptHostBinding, UnregisteredMembersAreRefusedAtCompileTime)
{
    // Each source must be refused by Precompile alone; none of them is run.
    const struct {
        const char* source;
        const char* message;
    } rows[] = {
        {"x = Data_uint16(0)", "Unknown name \"Data_uint16\""},
        {"x = p_missing + 1", "Unknown name \"p_missing\""},
        {"NotThere 1", "Unknown name \"NotThere\""},
        {"x = Data_uint8(\"a\")", "No form of Data_uint8 takes (String)"},
        {"x = Data_uint8(1, 2, 3)", "No form of Data_uint8 takes (Int32, Int32, Int32)"},
        {"PropStr(\"a\", \"b\") = \"c\"", "The host has no assignment form PropStr for these arguments"},
        {"x = p_resultInt(1)", "p_resultInt is a property and takes no arguments"},
    };
    for (const auto& row : rows) {
        TestHost host;
        RecordingScript s(row.source, &host);
        EXPECT_FALSE(s.Precompile()) << row.source;
        ASSERT_FALSE(s.compileErrors.empty()) << row.source;
        EXPECT_EQ(s.compileErrors[0].message, row.message) << row.source;
    }
}

TEST(ScriptHostBinding, AnotherHostClassMeansANewCompile)
{
    TestHost host;
    RecordingScript s("p_resultInt = 3", &host);
    s.RunOnce();
    EXPECT_EQ(host.p_resultInt, 3);
    // The same source now has to be compiled without the host class, since p_resultInt no longer
    // names a host property.
    s.SetContext(nullptr);
    s.RunOnce();
    ASSERT_EQ(s.compileErrors.size(), 0u);  // without a host p_resultInt is a new variable
    EXPECT_EQ(s.FirstError(), "");
}

namespace {

// A host class that derives from another keeps the base's members and adds its own.
class DerivedHost : public TestHost {
public:
    const HostBinding& ScriptBinding() const override
    {
        // The table is built on the first call and shared by all objects of the class, which works
        // because member pointers hold no object. The base call must stay qualified: a plain
        // ScriptBinding() would dispatch back to this override and enter it again while the static
        // is being initialised.
        static const HostBinding binding = HostBinding(TestHost::ScriptBinding())
            .Method("AbortScan", &DerivedHost::AbortScan)
            .Method("IsFirstCall", &DerivedHost::IsFirstCall)
            .Property("p_AbortScan", &DerivedHost::p_AbortScan);
        return binding;
    }
    void AbortScan() { p_AbortScan = true; }
    bool IsFirstCall() const { return true; }
    bool p_AbortScan = false;
};

} // namespace

TEST(ScriptHostBinding, DerivedHostKeepsTheBaseMembers)
{
    DerivedHost host;
    // The condition and both statements mix base and derived members, and the methods are called
    // without brackets. p_resultBool turns true only if AbortScan ran on this host and the script
    // then read the changed field.
    RecordingScript s("If IsFirstCall And Data_uint8(0) = 1 Then AbortScan\np_resultBool = p_AbortScan", &host);
    s.RunOnce();
    EXPECT_EQ(s.FirstError(), "");
    EXPECT_TRUE(host.p_AbortScan);
    EXPECT_TRUE(host.p_resultBool);
}
