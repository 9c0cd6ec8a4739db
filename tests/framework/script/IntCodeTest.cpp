// Integer assignments, conditions and loop bodies run as steps; the tree walk is the reference.
#include "ScriptTestSupport.h"

#include <gtest/gtest.h>

namespace {

// Ten lines, so the statement under test is on line 11.
const char* const kVariables =
    "Dim i8 As Int8 = -100\nDim u8 As UInt8 = 200\nDim i16 As Int16 = 30000\nDim i32 As Int32 = 2147483647\n"
    "Dim u32 As UInt32 = 4000000000\nDim i64 As Int64 = -5\nDim u64 As UInt64 = &HFFFFFFFFFFFFFFFF\n"
    "Dim t As Boolean = True\nDim f As Boolean = False\nDim z As Int32 = 0\n";

std::string Printed(const std::string& source)
{
    RecordingScript s(std::string(kVariables) + source);
    std::string out = s.RunOnce();
    std::string err = s.FirstError();
    return err.empty() ? out : err;
}

// The expected text with its error line ("@") filled in.
std::string AtLine(std::string expected, int line)
{
    const size_t at = expected.find('@');
    return at == std::string::npos ? expected : expected.replace(at, 1, std::to_string(line));
}

} // namespace

// Each expression printed straight (a built-in's argument: the tree walk), then assigned to a
// variable, given as a Dim's value, assigned as the whole body of a loop, and, for the Boolean
// ones, tested by an If.
TEST(ScriptIntCode, StepsAgreeWithTheTree)
{
    // Deeper than the steps keep temporaries for: the inner part goes to the tree walk.
    std::string leftDeep = "i64", rightDeep = "1";
    for (int k = 0; k < 18; ++k) {
        leftDeep = "(" + leftDeep + " + 1)";
        rightDeep = "(1 + " + rightDeep + ")";
    }
    const struct {
        std::string expr;
        const char* type;
        const char* expected;
        const char* printed = nullptr;  // straight, where the variable's type cuts the value
    } rows[] = {
        {"i32 + 1", "Int32", "-2147483648"},
        {"i8 * 3 - u8", "Int32", "-500"},
        {"u32 * 2", "Int64", "8000000000"},
        {"u64 + 2", "UInt64", "1"},
        {"u8 + 100", "UInt8", "44", "300"},
        {"i16 * 2", "Int16", "-5536", "60000"},
        {"u64 Shr 60", "UInt64", "15"},
        {"i64 Shr 1", "Int64", "-3"},
        {"i32 Shl 4", "Int32", "-16"},
        {"i32 Shl (z - 1)", "Int32", "runtime @: VxScriptException: Shift count -1 is out of range for Int32 (0 to 31)"},
        {"i64 Shl (z + 64)", "Int64", "runtime @: VxScriptException: Shift count 64 is out of range for Int64 (0 to 63)"},
        {"i64 \\ 2 + i64 Mod 2", "Int64", "-3"},
        {"u64 \\ 16", "UInt64", "1152921504606846975"},
        {"i32 \\ z", "Int32", "runtime @: VxScriptException: Division by zero"},
        {"i32 Mod z", "Int32", "runtime @: VxScriptException: Remainder of a division by zero"},
        {"Not i16", "Int16", "-30001"},
        {"-i32", "Int32", "-2147483647"},
        {"-(i32 + 1)", "Int32", "-2147483648"},
        {"(i16 And &HFF) Or (u8 Xor 15)", "Int32", "247"},
        {"t Xor f", "Boolean", "True"},
        {"Not t Or f", "Boolean", "False"},
        {"t And i32 > 0", "Boolean", "True"},
        {"f And i32 \\ z = 1", "Boolean", "False"},
        {"t Or i32 \\ z = 1", "Boolean", "True"},
        {"f Or i32 \\ z = 1", "Boolean", "runtime @: VxScriptException: Division by zero"},
        {"i64 < u64", "Boolean", "True"},
        {"u64 > i64", "Boolean", "True"},
        {"u64 = -1", "Boolean", "False"},
        {"i8 <= -100 And u8 >= 200 And i8 <> u8", "Boolean", "True"},
        {leftDeep, "Int64", "13"},
        {"i64 + " + rightDeep, "Int64", "14"},
        {"Len(\"abc\") * i64 + Asc(\"A\")", "Int64", "50"},
    };
    for (const auto& row : rows) {
        const std::string e = row.expr;
        const std::string dim = std::string("Dim r As ") + row.type;
        EXPECT_EQ(Printed("Print CStr(" + e + ")"), AtLine(row.printed ? row.printed : row.expected, 11)) << e;
        EXPECT_EQ(Printed(dim + "\nr = " + e + "\nPrint CStr(r)"), AtLine(row.expected, 12)) << e;
        EXPECT_EQ(Printed(dim + " = " + e + "\nPrint CStr(r)"), AtLine(row.expected, 11)) << e;
        EXPECT_EQ(Printed(dim + "\nFor k As Integer = 1 To 2\nr = " + e + "\nNext\nPrint CStr(r)"), AtLine(row.expected, 13))
            << e;
        if (std::string(row.type) == "Boolean") {
            EXPECT_EQ(Printed("If " + e + " Then\nPrint \"True\"\nElse\nPrint \"False\"\nEnd If"), AtLine(row.expected, 11))
                << e;
        }
    }
}

// A call on the right cannot change a variable the left operand has already read.
TEST(ScriptIntCode, VariablesAreReadInTheTreesOrder)
{
    EXPECT_EQ(Printed("Dim g As Int64 = 1\n"
                      "Function Bump() As Int64\ng = g + 10\nReturn 1\nEnd Function\n"
                      "Print CStr(g + Bump())\n"
                      "g = 1\nr = g + Bump()\nPrint CStr(r)\n"
                      "g = 1\nr = g * 100 + Bump()\nPrint CStr(r)\n"
                      "g = 1\ng = g + Bump()\nPrint CStr(g)\n"
                      "g = 1\nFor k As Integer = 1 To 3\ng = g + Bump()\nNext\nPrint CStr(g)"),
              "2|2|101|2|4");
}

// A loop whose body runs as one code still counts its turns, stops at the end of its variable's
// type and leaves the right line behind.
TEST(ScriptIntCode, LoopBodiesAsOneCode)
{
    EXPECT_EQ(Printed("n = 0\nFor b As UInt8 = 250 To 255\nn = n + b\nNext\nPrint CStr(n)"), "1515");
    EXPECT_EQ(Printed("n = 0\nFor b As UInt64 = &HFFFFFFFFFFFFFFFD To &HFFFFFFFFFFFFFFFF\nn = n + 1\nNext\nPrint CStr(n)"),
              "3");
    EXPECT_EQ(Printed("n = 0\nFor i = 10 To 1 Step -3\nn = n * 100 + i\nNext\nPrint CStr(n)"), "10070401");
    EXPECT_EQ(Printed("n = 0\nFor i = 1 To 0\nn = 1\nNext\nPrint CStr(n)"), "0");
    EXPECT_EQ(Printed("Dim b As Boolean\nn = 0\nFor i = 1 To 4\nn = n + i * 5\nb = i < 3 And n > 30\nNext\n"
                      "Print CStr(n) + CStr(b)"),
              "50False");
    EXPECT_EQ(Printed("i = 0\ns = 0\nWhile i < 10\ni = i + 1\ns = s + i * i\nWend\nPrint CStr(s)"), "385");
    EXPECT_EQ(Printed("i = 0\nDo\ni = i + 3\nLoop Until i > 10\nPrint CStr(i)"), "12");
    EXPECT_EQ(Printed("s = 0\nFor i = 1 To 5\ns = s + 1\ns = s \\ (i - 3)\nNext"),
              "runtime 14: VxScriptException: Division by zero");
}

// The value of an And or Or that its left operand decides is stored too.
TEST(ScriptIntCode, DecidedByTheLeftOperandIsStillStored)
{
    EXPECT_EQ(Printed("Dim r As Boolean = True\nr = f And t\nPrint CStr(r)\nr = f\nr = t Or f\nPrint CStr(r)"), "False|True");
}
