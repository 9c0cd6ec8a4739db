/*
 * Runs script expressions as tiny scripts and compares the text that comes back. Eval puts each
 * expression into a Print statement, and both tables give the text expected for it, be it a value
 * or an error. A row can so pin down a result, a compile error or a runtime error in the same
 * form. Each row gets a script of its own, so the order of the rows does not matter.
 */
#include "ScriptTestSupport.h"

#include <gtest/gtest.h>

namespace {

std::string Eval(const std::string& expr)
{
    RecordingScript s("Print CStr(" + expr + ")");
    std::string out = s.RunOnce();
    std::string err = s.FirstError();
    // An error takes precedence over the output, so a script that fails cannot pass on what it
    // printed before.
    return err.empty() ? out : err;
}

} // namespace

TEST(ScriptExpressions, ValuesOfExpressions)
{
    // Integer results keep the width of their operands and wrap: 2147483647 + 1 gives -2147483648,
    // while 3000000000 is already too big for 32 bits, so doubling it gives 6000000000. Division
    // truncates toward zero and Mod takes the sign of the left operand, so -7 gives -3 and -1. The
    // power binds tighter than the minus sign, hence -4 for -2 ^ 2. Shr keeps the sign of -16 but
    // fills the unsigned &HFFFFFFFFFFFFFFFF with zeros, leaving 15.
    const struct {
        const char* expr;
        const char* expected;
    } rows[] = {
        {"1 + 2 * 3", "7"},
        {"(1 + 2) * 3", "9"},
        {"7 \\ 2", "3"},
        {"-7 \\ 2", "-3"},
        {"7 Mod 3", "1"},
        {"-7 Mod 3", "-1"},
        {"7 / 2", "3.5"},
        {"2 ^ 10", "1024"},
        {"-2 ^ 2", "-4"},
        {"&H1F", "31"},
        {"&h1f + 1", "32"},
        {"&B1010", "10"},
        {"&HFFFFFFFF", "4294967295"},
        {"&HFFFFFFFFFFFFFFFF", "18446744073709551615"},
        {"1.5e3", "1500"},
        {"2147483647 + 1", "-2147483648"},
        {"CType", "compile 1: Unknown name \"CType\""},
        {"2147483647 + CLng", "compile 1: Unknown name \"CLng\""},
        {"9223372036854775807 + 1", "-9223372036854775808"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775807 - 1", "-9223372036854775808"},
        {"3000000000 * 2", "6000000000"},
        {"1 Shl 4", "16"},
        {"-16 Shr 2", "-4"},
        {"&HFFFFFFFFFFFFFFFF Shr 60", "15"},
        {"1 Shl 32", "runtime 1: VxScriptException: Shift count 32 is out of range for Int32 (0 to 31)"},
        {"&H100000000 Shl 64", "runtime 1: VxScriptException: Shift count 64 is out of range for Int64 (0 to 63)"},
        {"1 \\ 0", "runtime 1: VxScriptException: Division by zero"},
        {"1 Mod 0", "runtime 1: VxScriptException: Remainder of a division by zero"},
        {"1 / 0", "runtime 1: VxScriptException: Division by zero"},
        {"-9223372036854775808 \\ -1", "-9223372036854775808"},
        {"-9223372036854775808 Mod -1", "0"},
        {"12 And 10", "8"},
        {"12 Or 3", "15"},
        {"12 Xor 10", "6"},
        {"Not 0", "-1"},
        {"True And False", "False"},
        {"True Or False", "True"},
        {"True Xor True", "False"},
        {"Not True", "False"},
        {"1 < 2 And 2 < 3", "True"},
        {"\"abc\" = \"ABC\"", "True"},
        {"\"abc\" < \"abd\"", "True"},
        {"\"a\" + \"b\"", "ab"},
        {"\"He said \"\"hi\"\"\"", "He said \"hi\""},
        {"1 = 1.0", "True"},
        {"-1 < &HFFFFFFFFFFFFFFFF", "True"},
        {"0.1 + 0.2", "0.30000000000000004"},
        {"\"a\" + 1", "compile 1: Type mismatch: \"+\" cannot combine String and Int32"},
        {"1 + True", "compile 1: Type mismatch: \"+\" cannot combine Int32 and Boolean"},
        {"1.5 Mod 2", "compile 1: Type mismatch: Mod (integers only) cannot combine Double and Int32"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the expression in the message tells
    // which row failed.
    for (const auto& row : rows)
        EXPECT_EQ(Eval(row.expr), row.expected) << row.expr;
}

TEST(ScriptExpressions, BuiltInFunctions)
{
    // String positions count from 1 and InStr answers 0 when nothing is found, but arrays count
    // from 0, so two fields give an Ubound of 1. Lengths and positions past the end give shorter
    // or empty text, not an error. Round(2.5) is 3, so a half does not go to the even neighbour.
    // The long Format row has 309 digits before the point, the point itself and 28 decimals: 338
    // characters.
    const struct {
        const char* expr;
        const char* expected;
    } rows[] = {
        {"Len(\"hello\")", "5"},
        {"Left(\"hello\", 2)", "he"},
        {"Left(\"hello\", 99)", "hello"},
        {"Right(\"hello\", 3)", "llo"},
        {"Mid(\"hello\", 2, 3)", "ell"},
        {"Mid(\"hello\", 4)", "lo"},
        {"Mid(\"hello\", 9)", ""},
        {"InStr(\"hello\", \"L\")", "3"},
        {"InStr(4, \"hello\", \"l\")", "4"},
        {"InStr(\"hello\", \"z\")", "0"},
        {"Replace(\"a-b-c\", \"-\", \"+\")", "a+b-c"},
        {"ReplaceAll(\"a-b-c\", \"-\", \"+\")", "a+b+c"},
        {"Uppercase(\"abc\")", "ABC"},
        {"Lowercase(\"ABC\")", "abc"},
        {"Trim(\"  x  \") + \"|\"", "x|"},
        {"LTrim(\"  x  \") + \"|\"", "x  |"},
        {"RTrim(\"  x  \") + \"|\"", "  x|"},
        {"Str(42)", "42"},
        {"Str(2.5)", "2.5"},
        {"Val(\"12.5abc\")", "12.5"},
        {"Val(\"&HFF\")", "255"},
        {"Val(\"abc\")", "0"},
        {"CStr(True)", "True"},
        {"Hex(255)", "FF"},
        {"Hex(-1)", "FFFFFFFF"},
        {"Hex(&HFFFFFFFFFFFFFFFF)", "FFFFFFFFFFFFFFFF"},
        {"Chr(65)", "A"},
        {"Asc(\"A\")", "65"},
        {"Asc(Chr(8364))", "8364"},
        {"Abs(-5)", "5"},
        {"Abs(-2.5)", "2.5"},
        {"Min(3, 1, 2)", "1"},
        {"Max(3, 1.5)", "3"},
        {"Floor(-1.5)", "-2"},
        {"Ceil(1.2)", "2"},
        {"Round(2.5)", "3"},
        {"Sqrt(16)", "4"},
        {"CountFields(\"a,b,,c\", \",\")", "4"},
        {"NthField(\"a,b,,c\", \",\", 2)", "b"},
        {"NthField(\"a,b,,c\", \",\", 9)", ""},
        {"Join(Split(\"a b c\"), \"-\")", "a-b-c"},
        {"Ubound(Split(\"a,b\", \",\"))", "1"},
        {"Format(1234567.891, \"#,##0.00\")", "1,234,567.89"},
        {"Format(-3.14159, \"-#.0\")", "-3.1"},
        {"Format(0.5, \"0%\")", "50%"},
        {"Format(7, \"000\")", "007"},
        {"Len(Format(1.7e308, \"0.0000000000000000000000000000\"))", "338"},
        {"Left(\"x\")", "compile 1: Left takes 2 arguments, not 1"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Eval(row.expr), row.expected) << row.expr;
}
