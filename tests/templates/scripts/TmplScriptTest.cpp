// Template code on the script engine: the compiled text, compile and run-time errors, the typed
// expressions, the element-access rewrite and evaluations shared between cooperative threads.
#include "ScriptTestSupport.h"

#include "core/Exceptions.h"
#include "framework/RuntimeException.h"
#include "framework/Thread.h"
#include "templates/elements/CStringElem.h"
#include "templates/elements/FixedIntVal.h"
#include "templates/elements/IntElem.h"
#include "templates/elements/TemplateConstants.h"
#include "templates/elements/TemplateException.h"
#include "templates/scripts/BoolExpr.h"
#include "templates/scripts/IntExpr.h"
#include "templates/scripts/NamespaceCode.h"
#include "templates/scripts/StrExpr.h"
#include "templates/scripts/TmplScriptContext.h"

#include <gtest/gtest.h>

namespace {

using namespace ScriptTest;

// The message of the VxScriptException that f raises; "" when it raises none.
template <class F> std::string failure(F f)
{
    // Only VxScriptException is caught, so an exception of an unrelated type leaves the helper and
    // fails the calling test. Since "" stands for no failure, comparing with a non-empty message
    // also proves that something was raised.
    try {
        f();
    } catch (const VxScriptException& e) {
        return e.Message();
    }
    return {};
}

// The engine never sees the template's code bare: it is put between try and catch, and the catch
// branch sets p_HadRuntimeError, so a failing run ends normally and leaves a flag behind.
// DebugDescription gives back the code without this wrapping.
TEST(TmplScript, CompilesTheWrapperText)
{
    // The last argument is the code's line in the templates file. It appears in run-time messages
    // and has no effect on the compiled text.
    TmplScript script("a = 1", nullptr, EndiannessUnspecified, "", "", "3");
    EXPECT_EQ(script.Source(), "try\n a = 1\ncatch\n p_HadRuntimeError = true\nend");
    EXPECT_TRUE(script.Prepare());
    EXPECT_EQ(script.DebugDescription(), "a = 1");

    // Line ends and indentation are normalised: "\r\n" becomes one "\n", and the tab before y
    // gives way to the single space that each line gets. The bare Data_uint32 takes the script's
    // byte order as a suffix, here "be".
    TmplScript tabs("x = 1\r\n\ty = Data_uint32(0)", nullptr, EndiannessBig, "", "", "3");
    EXPECT_EQ(tabs.Source(), "try\n x = 1\n y = Data_uint32be(0)\ncatch\n p_HadRuntimeError = true\nend");
}

// The same compile error surfaces in three ways. TmplScript keeps it for Prepare and ErrorMessage,
// the constructor of a typed expression raises it, and MakeNew swallows it and returns an empty
// result.
TEST(TmplScript, BareSizedReadWithoutByteOrderIsACompileError)
{
    TmplScript script("x = Data_uint32(0)", nullptr, EndiannessUnspecified, "", "", "3");
    EXPECT_FALSE(script.Prepare());
    EXPECT_EQ(script.ErrorMessage(), "endianness must be specified");
    EXPECT_EQ(failure([] { IntExpr("Data_int16(0)", nullptr, 0, "", "", "3"); }), "endianness must be specified");
    EXPECT_FALSE(IntExpr::MakeNew("Data_int64(0) + 1", nullptr, 0, "", "", "3"));
}

TEST(TmplScript, CompileErrorQuotesTheExpressionLine)
{
    // "Compile error " is 14 characters long. What follows it depends on the engine's own wording,
    // so only the prefix is compared here.
    EXPECT_EQ(failure([] { IntExpr("1 +", nullptr, 0, "", "", "3"); }).substr(0, 14), "Compile error ");
    std::string text = failure([] { IntExpr("1 +", nullptr, 0, "", "", "3"); });
    // The quoted excerpt is the failing line and the one after it, taken from the compiled text.
    // That is why the assignment to p_resultInt and the wrapper's catch show up in it although
    // neither is in the expression.
    EXPECT_NE(text.find(":\n  p_resultInt = 1 +\n  catch"), std::string::npos) << text;
    text = failure([] { StrExpr("nosuchname", nullptr, 0, "", "", "3"); });
    EXPECT_NE(text.find("(Unknown name \"nosuchname\"):\n  p_resultStr = nosuchname\n  catch"), std::string::npos)
        << text;
}

TEST(TmplScript, RuntimeErrorCarriesTheLineInTheTemplatesFile)
{
    auto block = Counting(16);
    DataViewPtr cursor = DataView::New(nullptr, block, nullptr, 0);
    // Offset 100 lies beyond the 16 bytes of the block. The expression still compiles, and the bad
    // read is found only when it is evaluated.
    StrExpr plain("Data_cstring(100, 4)", nullptr, 0, "", "", "17");
    EXPECT_EQ(failure([&] { plain.StrVal(cursor.get()); }), "A runtime error (exception) occured in the script (line 17)");
    // The line number is added to the raised message only; the text kept in the object stays
    // without it.
    EXPECT_EQ(plain.ErrorMessage(), "A runtime error (exception) occured in the script");
    // Error ends the run before the last line can assign 1, and its argument takes the place of
    // the general run-time message.
    IntExpr raised("Error(\"bad magic\")\n1", nullptr, 0, "", "", "9");
    EXPECT_EQ(failure([&] { raised.IntVal(cursor.get()); }), "bad magic (line 9)");
    // Without a cursor every data read is a nil-object error inside the script.
    IntExpr noData("Data_uint8(0)", nullptr, 0, "", "", "4");
    EXPECT_EQ(failure([&] { noData.IntVal(nullptr); }), "A runtime error (exception) occured in the script (line 4)");
    // The host is reset after a failed run: the next one works.
    IntExpr ok("Data_uint8(5)", nullptr, 0, "", "", "4");
    EXPECT_EQ(ok.IntVal(cursor.get()), 5);
}

TEST(TypedExpressions, ValuesAndFixedExpressions)
{
    // A text that starts with 0x is read as a hexadecimal number, with either case accepted for
    // the prefix and the digits. One leading space is enough to lose this, and MakeNew then yields
    // nothing.
    EXPECT_EQ(IntExpr("0x1F", nullptr, 0, "", "", "1").IntVal(nullptr), 31);
    EXPECT_EQ(IntExpr("0X1f", nullptr, 0, "", "", "1").IntVal(nullptr), 31);
    EXPECT_FALSE(IntExpr::MakeNew(" 0x1F", nullptr, 0, "", "", "1"));
    // Empty code and code of nothing but white space make no expression at all, so callers of
    // MakeNew must expect an empty result for them.
    EXPECT_FALSE(IntExpr::MakeNew("", nullptr, 0, "", "", "1"));
    EXPECT_FALSE(IntExpr::MakeNew(" \n ", nullptr, 0, "", "", "1"));
    // Only the last line that is not blank becomes the result. Here a = 5 runs as a plain
    // statement, a * 2 is assigned, and the blank lines around them are dropped: 10.
    EXPECT_EQ(IntExpr("\n a = 5\n a * 2\n\n", nullptr, 0, "", "", "1").IntVal(nullptr), 10);
    // The fourth argument holds declarations the expression may call, so Twice is known when
    // Twice(21) is compiled.
    EXPECT_EQ(IntExpr("Twice(21)", nullptr, 0, "function Twice(n as Int64) as Int64\n return n * 2\nend function",
                      "", "1")
                  .IntVal(nullptr),
              42);
    // This is 2^31 + 5, just past the signed 32-bit range, so it shows that the result is carried
    // in 64 bits.
    EXPECT_EQ(IntExpr("2147483653", nullptr, 0, "", "", "1").IntVal(nullptr), 2147483653);
    // The value -2147483643 is reserved for "not determined". The expression compiles, but
    // evaluating it raises DynamicElemException and does not return the number.
    IntExpr undefinedValue("-2147483643", nullptr, 0, "", "", "1");
    EXPECT_THROW(undefinedValue.IntVal(nullptr), DynamicElemException);
    EXPECT_EQ(undefinedValue.ErrorMessage(), "Dynamic value could not be determined");
    EXPECT_TRUE(BoolExpr("1 < 2", nullptr, 0, "", "", "1").EvalsTrue(nullptr));
    EXPECT_EQ(StrExpr("\"ab\" + \"c\"", nullptr, 0, "", "", "1").StrVal(nullptr), "abc");
    // std::get throws when the variant holds another type, so this line checks that the result is
    // a bool as well as that it is true.
    EXPECT_TRUE(std::get<bool>(BoolExpr("True", nullptr, 0, "", "", "1").Result(nullptr)));

    // A fixed expression holds its value directly and needs no cursor. Clone keeps the value and
    // the fixed state but not the infinite mark, so code that copies such a count can't rely on
    // IsInifinite afterwards.
    IntExpr endless(-1, true);
    EXPECT_TRUE(endless.IsFixed());
    EXPECT_TRUE(endless.IsInifinite());
    EXPECT_EQ(endless.IntVal(nullptr), -1);
    auto copy = endless.Clone();
    EXPECT_TRUE(copy->IsFixed());
    EXPECT_FALSE(copy->IsInifinite());
    EXPECT_EQ(copy->IntVal(nullptr), -1);
    // Being fixed depends on how the object was built and not on its text: a script that is just a
    // constant doesn't count as fixed.
    EXPECT_FALSE(IntExpr("1", nullptr, 0, "", "", "1").IsFixed());
}

// A namespace's global code is compiled once for all its expressions of one byte order, and every
// expression still means what its code would mean written after the global code as one text.
TEST(TypedExpressions, GlobalCodeIsCompiledOnceForTheWholeNamespace)
{
    // Each declaration serves a row below: base has an initial value that must have been set, Word
    // has a bare read that depends on the byte order, and Chars calls the built-in Len, which an
    // expression's own code can replace.
    const std::string global = "Dim base As Int64 = 40\n"
                               "Function Word() As Int64\n Return Data_uint16(0)\nEnd Function\n"
                               "Function Chars(s As String) As Int64\n Return Len(s)\nEnd Function\n";
    auto block = Counting(16); // 00 01 02 ...
    DataViewPtr cursor = DataView::New(nullptr, block, nullptr, 0);
    // The values follow from the block's first bytes 00 01: Word() is $0100 little-endian and
    // $0001 big-endian. So base + Chars("ab") is 40 + 2, and base + Word() is 40 + 1 in big-endian
    // order. In the last row the expression's own Len takes over inside Chars too, giving 100
    // where the built-in would give 2.
    struct Row {
        const char* name;
        int32_t endianness;
        const char* subroutines;
        const char* expression;
        int64_t expected;
    } rows[] = {
        {"variable and function", EndiannessLittle, "", "base + Chars(\"ab\")", 42},
        {"bare read in the global code takes the byte order (little)", EndiannessLittle, "", "Word()", 0x0100},
        {"bare read in the global code takes the byte order (big)", EndiannessBig, "", "Word()", 0x0001},
        {"own function on top", EndiannessBig,
         "function result_function() as Int64\n return base + Word()\nend function", "result_function()", 41},
        {"own function that the global code's Len then means", EndiannessBig,
         "function Len(s As String) as Int64\n return 100\nend function", "Chars(\"ab\")", 100},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The global code is the fourth argument and the expression's own functions are the last
        // one. Keeping them apart is what lets the global part be shared between expressions.
        IntExpr expr(r.expression, nullptr, r.endianness, global, "", "1", r.subroutines);
        EXPECT_EQ(expr.IntVal(cursor.get()), r.expected);
        EXPECT_EQ(expr.Clone()->IntVal(cursor.get()), r.expected);
    }
    // Expressions of three result types, one of them with its own function, must end up with the
    // same compiled program, and so must a clone. Little-endian code gets another program, because
    // the bare read in Word compiles differently there.
    IntExpr a("base", nullptr, EndiannessBig, global, "", "1");
    BoolExpr b("Word() = 1", nullptr, EndiannessBig, global, "", "2");
    StrExpr c("result_function()", nullptr, EndiannessBig, global, "", "3",
              "function result_function() as String\n return Str(Word())\nend function");
    ASSERT_TRUE(a.Library());
    EXPECT_EQ(b.Library(), a.Library());
    EXPECT_EQ(c.Library(), a.Library());
    EXPECT_EQ(c.Clone()->Library(), a.Library());
    EXPECT_EQ(c.StrVal(cursor.get()), "1");
    EXPECT_NE(IntExpr("base", nullptr, EndiannessLittle, global, "", "1").Library(), a.Library());

    // Global code that compiles only together with an expression's own code, or not at all.
    IntExpr together("result_function()", nullptr, EndiannessBig, "Function F() As Int64\n Return Own() + 1\nEnd Function",
                     "", "1", "function Own() as Int64\n return 6\nend function\nfunction result_function() as Int64\n return F()\nend function");
    // F calls Own, which only the expression's code declares, so the global code can't be compiled
    // by itself here. Compiled together, F() gives 6 + 1 = 7.
    EXPECT_EQ(together.IntVal(nullptr), 7);
    // An error inside the global code quotes the global code's own lines, not the expression "1",
    // which is correct.
    std::string text = failure([] { IntExpr("1", nullptr, EndiannessBig, "Function G() As Int64\n Return nosuch\nEnd Function", "", "5"); });
    EXPECT_NE(text.find("(Unknown name \"nosuch\"):\n  Return nosuch\n  End Function"), std::string::npos) << text;
    // The expression reads nothing, yet it fails: a bare read in the global code needs a byte
    // order even when its function is never called.
    EXPECT_EQ(failure([] { IntExpr("1", nullptr, 0, "Function W() As Int64\n Return Data_uint16(0)\nEnd Function", "", "5"); }),
              "endianness must be specified");
}

// While a load runs, a namespace's compiled global code outlives the expressions that used it (a
// count known without data is evaluated once and dropped), and is released once the load ends.
TEST(TypedExpressions, GlobalCodeIsKeptForTheWholeLoad)
{
    const std::string global = "Dim base As Int64 = 40\n";
    // The weak pointer lives outside the block and doesn't own the program, so it can tell
    // afterwards whether everything that held it has let go.
    std::weak_ptr<const ProgramAst> released;
    {
        // The Retainer has to exist before the first expression is compiled and must span the
        // whole load. Both expressions below are temporaries that are gone at the end of their
        // statements.
        NamespaceCode::Retainer loading;
        std::shared_ptr<const ProgramAst> first = IntExpr("base", nullptr, EndiannessBig, global, "", "1").Library();
        ASSERT_TRUE(first);
        EXPECT_EQ(IntExpr("base + 1", nullptr, EndiannessBig, global, "", "2").Library(), first);
        released = first;
    }
    EXPECT_TRUE(released.expired());
}

TEST(TypedExpressions, ResultsKeepTheirLastAssignedValue)
{
    // On the first run the property "runs" is missing, reads as its default 0, and p_resultInt
    // becomes 7. The last line then assigns 1, and this later assignment must win.
    IntExpr counter("If PropInt(\"runs\", 0) = 0 Then p_resultInt = 7\nPropInt(\"runs\") = 1\n1", nullptr, 0, "", "",
                    "1");
    // The cursor is made from a context here because the script writes a property, which is kept
    // in the context's Props.
    auto ctx = RootContext(MemoryContainer(4096, 512));
    DataViewPtr cursor = DataView::New(ctx);
    EXPECT_EQ(counter.Execute(cursor).p_resultInt, 1);
    // Property names are stored in upper case, so "runs" in the script is found under "RUNS".
    EXPECT_EQ(ctx->Props().count("RUNS"), 1u);
}

// A root structure whose layout the rewrite resolves without data, up to the text whose size
// depends on the data.
struct Layout {
    std::shared_ptr<StructWrapper> root = std::make_shared<StructWrapper>("root", "Root", "");
    Layout()
    {
        // The offsets that the rewrite tests expect come from this order: magic 0, len 4, name 5
        // to 12, arr 13 to 16, u24 17 to 19, var from 20. The text var has no given length, so the
        // offset of after isn't known without data. Adding or moving an element changes the
        // expected texts.
        add(std::make_shared<IntElem>("magic", "", "", nullptr, "", "uint32le", EndiannessLittle));
        add(std::make_shared<IntElem>("len", "", "", nullptr, "", "uint8", EndiannessLittle));
        add(std::make_shared<CStringElem>("name", "", "", std::make_shared<FixedIntVal>(8), ""));
        add(std::make_shared<IntElem>("arr", "", "", std::make_shared<FixedIntVal>(2), "", "uint16le",
                                      EndiannessLittle));
        add(std::make_shared<IntElem>("u24", "", "", nullptr, "", "uint24be", EndiannessBig));
        add(std::make_shared<CStringElem>("var", "", "", nullptr, ""));
        add(std::make_shared<IntElem>("after", "", "", nullptr, "", "uint8", EndiannessLittle));
        // This comes after the last add, so that the structure is complete when its own accesses
        // are fixed up.
        root->FixupStructAccess(root.get());
    }
    void add(BaseElemPtr e) { root->Add(std::move(e)); }
};

// The code line of the compiled text after the rewrite.
std::string codeLine(const TmplScript& script)
{
    // The first line of the compiled text is the wrapper's "try", so the second one is returned,
    // without its indentation. This suits code of a single line only.
    std::string s = script.Source();
    size_t from = s.find('\n') + 1;
    size_t to = s.find('\n', from);
    std::string line = s.substr(from, to - from);
    return line.substr(line.find_first_not_of(' '));
}

// The value, or the text of the failure.
std::string valueOf(IntExpr& e, const DataViewPtr& cursor)
{
    // Turning values and failures alike into text lets a row whose code fails be compared too: it
    // must fail with the same message before and after the rewrite.
    try {
        return std::to_string(e.IntVal(cursor.get()));
    } catch (const RuntimeException& error) {
        return error.Message();
    }
}

TEST(ElementAccessRewrite, ReplacesOnlyWhatTheLayoutKnowsAndTheHostReads)
{
    Layout layout;
    // Laid out as the structure: magic is $12345678, len is 5, name is "abc" padded to 8 bytes,
    // arr takes 1 2 3 4, u24 takes 9 8 7, var is "xy" with its zero, and after is $42 at offset
    // 23.
    std::vector<uint8_t> bytes = {0x78, 0x56, 0x34, 0x12, 5, 'a', 'b', 'c', 0, 0, 0, 0, 0, 1, 2, 3, 4, 9, 8, 7,
                                  'x', 'y', 0, 0x42};
    auto tmpl = std::make_shared<FakeTemplate>("t", 0, layout.root);
    DataViewPtr cursor = DataView::New(nullptr, Bytes(bytes), tmpl, 0);
    struct Row {
        const char* code;
        const char* rewritten;
    };
    // Function and element names match in any case. Offsets and sizes turn into numbers as far as
    // they are known, so arr gives 13 + 4, while var gives only its offset 20. Reads of a text as
    // a number, of an array, of a 24-bit integer or of an unknown name stay as they are. In the
    // last row ElemInt("magic") stays as well, beside an offset that can't be resolved, though
    // ElemOfs("len") still becomes 4.
    const Row intRows[] = {
        {"ElemInt(\"magic\")", "Data_uint32le(0)"},
        {"elemofs(\"LEN\")", "4"},
        {"ElemSize(\"name\")", "8"},
        {"ElemInt(\"name\")", "ElemInt(\"name\")"},
        {"ElemInt(\"arr\")", "ElemInt(\"arr\")"},
        {"ElemOfs(\"arr\") + ElemSize(\"arr\")", "13 + 4"},
        {"ElemInt(\"u24\")", "ElemInt(\"u24\")"},
        {"ElemOfs(\"var\") + ElemSize(\"var\")", "20 + ElemSize(\"var\")"},
        {"ElemInt(\"after\")", "ElemInt(\"after\")"},
        {"ElemInt(\"nothere\")", "ElemInt(\"nothere\")"},
        {"ElemInt(\"magic\") + ElemOfs(\"after\") + ElemOfs(\"len\")", "ElemInt(\"magic\") + ElemOfs(\"after\") + 4"},
    };
    for (const Row& r : intRows) {
        // Two objects are built from the same code and only one is rewritten. Evaluating both on
        // the same cursor shows that the rewrite changes the text and not the meaning.
        IntExpr plain(r.code, nullptr, EndiannessLittle, "", "", "1");
        IntExpr rewritten(r.code, nullptr, EndiannessLittle, "", "", "1");
        rewritten.FixupStructAccess(layout.root.get());
        EXPECT_EQ(codeLine(rewritten), std::string("p_resultInt = ") + r.rewritten);
        EXPECT_EQ(valueOf(rewritten, cursor), valueOf(plain, cursor)) << r.code;
    }
    // A text of fixed length becomes a direct read with its offset and length, 5 and 8 for name.
    // An integer asked for as a string and a text of open length are left to the element lookup.
    const Row strRows[] = {
        {"ElemStr(\"name\")", "Data_cstring(5,8)"},
        {"ElemStr(\"magic\")", "ElemStr(\"magic\")"},
        {"ElemStr(\"var\")", "ElemStr(\"var\")"},
    };
    for (const Row& r : strRows) {
        StrExpr plain(r.code, nullptr, EndiannessLittle, "", "", "1");
        StrExpr rewritten(r.code, nullptr, EndiannessLittle, "", "", "1");
        rewritten.FixupStructAccess(layout.root.get());
        EXPECT_EQ(codeLine(rewritten), std::string("p_resultStr = ") + r.rewritten);
        EXPECT_EQ(rewritten.StrVal(cursor.get()), plain.StrVal(cursor.get())) << r.code;
    }
}

TEST(ElementAccessRewrite, OncePerObjectAndAgainOnAClone)
{
    Layout layout;
    IntExpr e("ElemOfs(\"len\")", nullptr, EndiannessLittle, "", "", "1");
    e.FixupStructAccess(layout.root.get());
    // Rewriting the same object twice is a programming error and raises an assertion, even for the
    // same structure.
    EXPECT_THROW(e.FixupStructAccess(layout.root.get()), Exceptions::AssertException);
    // A clone starts from the code as it was written, not from the rewritten text, so it can be
    // rewritten again, for instance against another structure.
    auto clone = e.Clone();
    EXPECT_EQ(clone->DebugDescription(), "ElemOfs(\"len\")");
    EXPECT_EQ(codeLine(*clone), "p_resultInt = ElemOfs(\"len\")");
    clone->FixupStructAccess(layout.root.get());
    EXPECT_EQ(codeLine(*clone), "p_resultInt = 4");
}

// One expression evaluated by two cooperative threads, the second while the first is suspended in
// the middle of its run: each gets the result for its own block.
TEST(TypedExpressions, SharedExpressionKeepsEachEvaluationApart)
{
    // The long loop makes sure that the run is suspended while s is only partly counted. If the
    // two runs shared their variables or their cursor, the sums would mix; kept apart, they give
    // 200000 plus the first byte of each block.
    IntExpr shared("Dim s As Int64 = 0\nFor i = 1 To 200000\n s = s + 1\nNext\ns + Data_uint8(0)", nullptr, 0, "", "",
                   "1");
    DataViewPtr one = DataView::New(nullptr, Bytes({1}), nullptr, 0);
    DataViewPtr two = DataView::New(nullptr, Bytes({2}), nullptr, 0);
    int64_t first = 0, second = 0;
    bool secondStartedDuringFirst = false;
    Thread a([&] { first = shared.IntVal(one.get()); });
    Thread b([&] {
        // The threads are cooperative, so without the yield this loop would never let the other
        // thread start its evaluation.
        while (!shared.IsRunning())
            Thread::YieldNow();
        secondStartedDuringFirst = true;
        second = shared.IntVal(two.get());
    });
    // The waiting thread is started first. It finds nothing running and yields, and the other
    // thread's evaluation is then under way when it looks again.
    b.Run();
    a.Run();
    // The threads write to this function's locals by reference, so they must have finished before
    // the results are read.
    ASSERT_TRUE(Thread::RunUntilIdle(20000));
    EXPECT_TRUE(secondStartedDuringFirst);
    EXPECT_EQ(first, 200001);
    EXPECT_EQ(second, 200002);
}

} // namespace
