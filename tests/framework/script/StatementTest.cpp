/*
 * Runs small script programs through RecordingScript and compares their printed output, or the
 * errors they give, with literal text. One table covers programs that run or fail while running,
 * another covers compile errors with their line, number and message, and the remaining tests cover
 * cases a table cannot state: a zero byte, very deep nesting, several errors at once and repeated
 * runs. Each program gets its own RecordingScript, so variables, output and recorded errors do not
 * pass from one row to the next.
 */
#include "ScriptTestSupport.h"

#include <gtest/gtest.h>

namespace {

// One program with the text it has to give. Both tables share this type but write `expected`
// differently, so a row cannot be moved from one to the other unchanged.
struct Row {
    // Used only in the failure message, so it should state the rule that the row checks.
    const char* name;
    const char* source;
    // In Programs, the printed texts joined by "|", followed by the first error if there is one.
    // In the compile table, the line, the error number and the message of the first error, joined
    // by colons.
    const char* expected;
};

} // namespace

TEST(ScriptStatements, Programs)
{
    // Some results follow from rules that are easy to miss. UInt8 250 + 10 is 260, which wraps to
    // 4. A loop over UInt8 from 250 to 255 runs 6 times and has to end although 255 has no
    // successor in the type. Dim a(2) has indexes 0 to 2, so Append writes a(3), and Redim
    // a(100000000) asks for 100000001 elements. In the joined text, the first s is read as "ab"
    // before F makes it "ab!", and the later ones are read after that.
    const Row rows[] = {
        {"dim and assign", "Dim a As Integer = 5\nDim b As String\nb = \"x\" + Str(a)\nPrint b", "x5"},
        {"dim list takes the type behind", "Dim a, b As Int64\na = 1 : b = 2\nPrint Str(a + b)", "3"},
        {"implicit declaration", "a = 5\nb = a * 2\nPrint Str(b)", "10"},
        {"narrowing assignment wraps", "Dim b As UInt8 = 250\nb = b + 10\nPrint Str(b)", "4"},
        {"double to integer truncates", "Dim i As Integer = 7.9\nPrint Str(i)", "7"},
        {"double too big for an integer", "Dim i As Int64 = 1e300", "runtime 1: VxScriptException: The number 1e+300 does not fit into Int64"},
        {"const", "Const K = 3\nPrint Str(K * 2)", "6"},
        {"const cannot change", "Const K = 3\nK = 4", "compile 2: The constant K cannot be assigned"},
        {"if elseif else", "x = 2\nIf x = 1 Then\nPrint \"one\"\nElseIf x = 2 Then\nPrint \"two\"\nElse\nPrint \"other\"\nEnd If", "two"},
        {"one-line if", "x = 1\nIf x = 1 Then Print \"a\" : Print \"b\" Else Print \"c\"\nPrint \"d\"", "a|b|d"},
        {"one-line if else", "x = 2\nIf x = 1 Then Print \"a\" Else Print \"c\" : Print \"e\"", "c|e"},
        {"for step", "For i = 10 To 1 Step -3\nPrint Str(i)\nNext", "10|7|4|1"},
        {"for with As and Next name", "s = 0\nFor i As Int64 = 1 To 100\ns = s + i\nNext i\nPrint Str(s)", "5050"},
        {"for stops at the type's end", "n = 0\nFor b As UInt8 = 250 To 255\nn = n + 1\nNext\nPrint Str(n)", "6"},
        {"for over double", "For d As Double = 0 To 1 Step 0.5\nPrint Str(d)\nNext", "0|0.5|1"},
        {"for step 0", "For i = 1 To 2 Step 0\nNext", "runtime 1: VxScriptException: The step of a For loop cannot be 0"},
        {"for each", "Dim a() As String = Split(\"x y z\")\nFor Each s As String In a\nPrint s\nNext", "x|y|z"},
        {"while wend", "i = 0\nWhile i < 3\ni = i + 1\nWend\nPrint Str(i)", "3"},
        {"do until at the top", "i = 0\nDo Until i >= 2\ni = i + 1\nLoop\nPrint Str(i)", "2"},
        {"do while at the end runs once", "i = 5\nDo\ni = i + 1\nLoop While i < 3\nPrint Str(i)", "6"},
        {"do with exit", "i = 0\nDo\ni = i + 1\nIf i = 4 Then Exit Do\nLoop\nPrint Str(i)", "4"},
        {"exit for from inner while", "For i = 1 To 5\nWhile True\nExit For\nWend\nNext\nPrint Str(i)", "1"},
        {"plain exit leaves the innermost loop", "For i = 1 To 3\nFor j = 1 To 3\nExit\nNext\nPrint Str(i)\nNext", "1|2|3"},
        {"select case", "For i = 1 To 12 Step 3\nSelect Case i\nCase 1, 2\nPrint \"low\"\nCase 3 To 5\nPrint \"mid\"\nCase Is >= 10\nPrint \"high\"\nCase Else\nPrint \"else\"\nEnd Select\nNext", "low|mid|else|high"},
        {"select case text", "Select Case \"GPT\"\nCase \"mbr\"\nPrint \"m\"\nCase \"gpt\"\nPrint \"g\"\nEnd Select", "g"},
        {"function and recursion", "Function Fact(n As Int64) As Int64\nIf n <= 1 Then Return 1\nReturn n * Fact(n - 1)\nEnd Function\nPrint Str(Fact(20))", "2432902008176640000"},
        {"a call's variables start fresh every call", "Function F(n As Integer) As String\nDim t As String\nDim k As Integer\nDim a() As Integer\nt = t + \"x\"\nk = k + n\nAppend a, n\nReturn t + Str(k) + Str(Ubound(a))\nEnd Function\nPrint F(1) + F(2)", "x10x20"},
        {"calls in the arguments of a call", "Function Add(a As Integer, b As Integer) As Integer\nReturn a + b\nEnd Function\nPrint Str(Add(Add(1, 2), Add(3, Add(4, 5))))", "15"},
        {"function declared after use", "Print Twice(\"ab\")\nFunction Twice(s As String) As String\nReturn s + s\nEnd Function", "abab"},
        {"sub with byref", "Sub Bump(ByRef n As Integer, ByVal k As Integer)\nn = n + k\nk = 0\nEnd Sub\nx = 1\ny = 5\nBump x, y\nBump(x, 2)\nPrint Str(x) + \" \" + Str(y)", "8 5"},
        {"byref array element", "Sub Inc(ByRef n As Integer)\nn = n + 1\nEnd Sub\nDim a(2) As Integer\nInc a(1)\nPrint Str(a(1))", "1"},
        {"arrays returned through calls", "Function Make() As String()\nReturn Split(\"a b\")\nEnd Function\nFunction Pass() As String()\nReturn Make()\nEnd Function\nPrint Join(Pass(), \"+\")", "a+b"},
        {"array parameters share the array", "Sub Fill(a() As Integer)\nAppend a, 7\nEnd Sub\nDim v() As Integer\nFill v\nPrint Str(v(0))", "7"},
        {"function without return gives default", "Function F() As Integer\nEnd Function\nPrint Str(F())", "0"},
        {"exit sub", "Sub S()\nPrint \"a\"\nExit Sub\nPrint \"b\"\nEnd Sub\nS", "a"},
        {"globals seen from functions", "Dim g As Integer = 4\nFunction G2() As Integer\nReturn g * 2\nEnd Function\nPrint Str(G2())", "8"},
        {"arrays", "Dim a(2) As Integer\na(0) = 5\na(2) = 7\nAppend a, 9\nPrint Str(Ubound(a)) + \" \" + Str(a(0) + a(2) + a(3))", "3 21"},
        {"redim keeps the front", "Dim a(1) As String\na(0) = \"k\"\nRedim a(4)\nPrint Str(Ubound(a)) + a(0)", "4k"},
        {"arrays are shared", "Dim a(0) As Integer\nb = a\nb(0) = 3\nPrint Str(a(0))", "3"},
        {"index out of bounds", "Dim a(1) As Integer\nx = a(2)", "runtime 2: OutOfBoundsException: Index 2 is outside the array a (Ubound 1)"},
        {"try catch", "Try\nx = 1 \\ 0\nPrint \"not here\"\nCatch e\nPrint e.Message\nEnd Try\nPrint \"after\"", "Division by zero|after"},
        {"try closed by end", "Try\nRaise \"bad\", 42\nCatch err As RuntimeException\nPrint err.Message + Str(err.ErrorNumber)\nEnd", "bad42"},
        {"try without catch swallows", "Try\nRaise \"x\"\nEnd Try\nPrint \"ok\"", "ok"},
        {"nested try rethrow", "Try\nTry\nRaise \"inner\"\nCatch e\nRaise e\nEnd Try\nCatch f\nPrint \"outer \" + f.Message\nEnd Try", "outer inner"},
        {"catch in a function keeps its locals", "Function F(n As Integer) As Integer\nTry\nReturn G(n)\nCatch\nReturn n + 100\nEnd Try\nEnd Function\nFunction G(n As Integer) As Integer\nRaise \"g\"\nEnd Function\nPrint Str(F(1))", "101"},
        {"raise uncaught reports its line", "Print \"a\"\n\nRaise \"boom\"", "a|runtime 3: VxScriptException: boom"},
        {"error inside a function reports the function's line", "Function F() As Integer\nReturn 1 \\ 0\nEnd Function\nx = 1\ny = F()", "runtime 2: VxScriptException: Division by zero"},
        {"line continuation and comments", "x = 1 + _\n  2 ' a comment\n// another\nPrint Str(x) // trailing", "3"},
        {"keywords in any case", "DIM x AS INTEGER = 2\nif X = 2 then PRINT \"yes\"", "yes"},
        {"return in main code ends the run", "Print \"a\"\nReturn\nPrint \"b\"", "a"},
        {"deep recursion stops with an error", "Function R(n As Integer) As Integer\nReturn R(n + 1)\nEnd Function\nx = R(0)", "runtime 2: StackOverflowException: Stack overflow: the script's calls are nested too deeply"},
        {"input event", "Print Input(\"name?\")", "answer"},
        {"joined texts read each part when its turn comes", "Dim s As String = \"ab\"\nFunction F() As String\ns = s + \"!\"\nReturn \"f\"\nEnd Function\nPrint s + (F() + s) + s + \"-\" + Str(Len(s))", "abfab!ab!-3"},
        {"texts cannot grow without bound", "s = \"x\"\nDo\ns = s + s\nLoop", "runtime 3: OutOfMemoryException: A text of more than 67108864 bytes is too large"},
        {"arrays cannot grow without bound", "Dim a() As Integer\nRedim a(100000000)", "runtime 2: OutOfMemoryException: An array of 100000001 elements is too large"},
    };
    for (const Row& row : rows) {
        // RunOnce is called without Precompile, so it also has to compile the text. That is how a
        // row such as "const cannot change" gets a "compile 2" error here.
        RecordingScript s(row.source);
        // Has to be set before the run, because the script asks for it in the middle of running.
        // Only the "input event" row calls Input; the others ignore it.
        s.inputAnswer = "answer";
        std::string out = s.RunOnce();
        std::string err = s.FirstError();
        // Keeps the output printed before a failure: "raise uncaught" prints a and then fails,
        // giving "a|runtime 3: ...". With no output the error stands alone, without a leading "|".
        std::string got = err.empty() ? out : (out.empty() ? err : out + "|" + err);
        // EXPECT rather than ASSERT, so a failing row does not keep the rows after it from being
        // checked.
        EXPECT_EQ(got, row.expected) << row.name;
    }
}

TEST(ScriptStatements, CompileErrorsNameTheLine)
{
    const Row rows[] = {
        {"unknown name", "x = 1\ny = zz + 1", "2:3:Unknown name \"zz\""},
        {"if not closed", "x = 1\nIf x = 1 Then\nx = 2\n", "2:2:If opened at line 2 is not closed"},
        {"for not closed", "For i = 1 To 2\nPrint \"a\"", "1:2:For opened at line 1 is not closed"},
        {"syntax errors come before name errors", "If x Then\nEnd If\nIf 1 = 1\nEnd If", "3:1:Expected \"then\" after the condition of If, found the end of the line"},
        {"wrong end", "If True Then\nx = 1\nEnd Select", "3:2:Expected \"End If\" to close the If opened at line 1, found \"End\" \"Select\""},
        {"stray next", "x = 1\nNext", "2:7:\"Next\" without a matching block"},
        {"bad token", "x = 1 $ 2", "1:1:Unexpected character \"$\""},
        {"unclosed text", "x = \"abc", "1:1:The text has no closing quote"},
        {"wrong argument count", "Function F(a As Integer) As Integer\nReturn a\nEnd Function\nx = F(1, 2)", "4:5:F takes 1 arguments, not 2"},
        {"type mismatch", "Dim s As String = 5", "1:4:Type mismatch: the initial value of s needs String, found Int32"},
        {"sub result used", "Sub S()\nEnd Sub\nx = S()", "3:4:S returns no value"},
        {"duplicate variable", "Dim a As Integer\nDim a As String", "2:6:There is already a variable named a here"},
        {"unknown type", "Dim a As Foo", "1:3:Unknown type \"Foo\""},
        {"built-in is not a variable", "len = 5", "1:7:len is a function and cannot be assigned"},
        {"block variable ends with its block", "If True Then\nDim inner As Integer\nEnd If\nx = inner", "4:3:Unknown name \"inner\""},
        {"exit outside loop", "Exit For", "1:7:Exit names a loop that does not enclose it"},
        {"byref needs a variable", "Sub S(ByRef n As Integer)\nEnd Sub\nS(1 + 2)", "3:7:Only a variable, an array element or a property can take a ByRef argument"},
    };
    for (const Row& row : rows) {
        RecordingScript s(row.source);
        EXPECT_FALSE(s.Precompile()) << row.name;
        // Guards the access to element 0 below. A row that records no error ends the whole test
        // here, leaving the later rows unchecked.
        ASSERT_FALSE(s.compileErrors.empty()) << row.name;
        // Only the first error is compared; a row's program may lead to more.
        const RecordedError& e = s.compileErrors[0];
        EXPECT_EQ(std::to_string(e.line) + ":" + std::to_string(e.number) + ":" + e.message, row.expected) << row.name;
    }
}

TEST(ScriptStatements, AZeroByteInTheTextIsAnErrorNotItsEnd)
{
    // The length is passed because a std::string built from the bare literal would stop at the
    // zero byte and hold just the valid first line. It counts 9 characters and a line break, the
    // zero byte and a line break, then 9 more: 10 + 2 + 9 = 21. Changing the text means changing
    // the count.
    RecordingScript s(std::string("Print \"a\"\n\0\nPrint \"b\"", 21));
    EXPECT_FALSE(s.Precompile());
    // Exactly one error: the valid lines around the zero byte add none.
    ASSERT_EQ(s.compileErrors.size(), 1u);
    EXPECT_EQ(s.compileErrors[0].line, 2);
    EXPECT_EQ(s.compileErrors[0].message, "Unexpected character code 0");
}

TEST(ScriptStatements, DeepNestingIsACompileErrorNotACrash)
{
    // The parentheses balance, so their depth is the only thing wrong with the text. A parser that
    // recursed without a limit would use up stack for each of the 400 levels.
    RecordingScript s("x = " + std::string(400, '(') + "1" + std::string(400, ')'));
    EXPECT_FALSE(s.Precompile());
    ASSERT_FALSE(s.compileErrors.empty());
    // Nesting has an error number of its own, which no row of the table above expects.
    EXPECT_EQ(s.compileErrors[0].number, 8);
    EXPECT_EQ(s.compileErrors[0].message, "The expression is nested too deeply");
}

TEST(ScriptStatements, EveryErrorOfOneCompileIsReported)
{
    RecordingScript s("x = 1 +\ny = 2\nz = )\nw = undefinedName");
    EXPECT_FALSE(s.Precompile());
    ASSERT_EQ(s.compileErrors.size(), 2u);
    EXPECT_EQ(s.compileErrors[0].line, 1);
    EXPECT_EQ(s.compileErrors[1].line, 3);
    // Running an engine whose text does not compile reports the errors again and runs nothing.
    s.compileErrors.clear();
    s.RunOnce();
    EXPECT_EQ(s.compileErrors.size(), 2u);
    EXPECT_TRUE(s.runtimeErrors.empty());
}

TEST(ScriptStatements, CompiledOnceRunsManyTimesFromTheFirstLine)
{
    RecordingScript s("Dim n As Integer\nn = n + 1\nPrint Str(n)");
    ASSERT_TRUE(s.Precompile());
    EXPECT_EQ(s.RunOnce(), "1");
    // The second run has to start with n at 0 again: a value kept from the first would print "2".
    // The result also holds this run's output alone, not "1|1".
    EXPECT_EQ(s.RunOnce(), "1");
    // A new text has to replace the compiled program. No Precompile follows, so RunOnce must
    // notice the change and compile by itself.
    s.SetSource("Print \"new\"");
    EXPECT_EQ(s.RunOnce(), "new");
}
