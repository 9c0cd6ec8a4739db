// The texts the script engine gets for template code: the wrapper, the rewrites and the compile
// error text.
#include "templates/scripts/ScriptSource.h"

#include "framework/RuntimeException.h"

#include <gtest/gtest.h>

namespace {

// Runs the steps in the order they depend on: line ends are normalised before wrapping, and the
// byte order is settled on the finished text, so global code is rewritten too.
std::string wrapped(const std::string& source, const std::string& global, int32_t order)
{
    std::string text = ScriptSource::Wrap(ScriptSource::Normalise(source), ScriptSource::Normalise(global));
    EXPECT_TRUE(ScriptSource::FixupEndianAccess(text, order));
    return text;
}

TEST(ScriptSource, WrapsOneLineIntoFiveLines)
{
    EXPECT_EQ(wrapped("a = 1", "", 0), "try\n a = 1\ncatch\n p_HadRuntimeError = true\nend");
    EXPECT_EQ(wrapped("a = 1", "function f() as Int64\nreturn 2\nend function", 0),
              "function f() as Int64\nreturn 2\nend function\ntry\n a = 1\ncatch\n p_HadRuntimeError = true\nend");
}

TEST(ScriptSource, NormalisesLineEndsAndTabs)
{
    // CR LF becomes one line end and not two, a lone CR also counts as one, and a tab becomes a
    // single space.
    EXPECT_EQ(ScriptSource::Normalise("a\r\n\tb\rc\n"), "a\n b\nc\n");
    // The space before x comes from the wrapper, which indents only the first line; the one before
    // y is the converted tab.
    EXPECT_EQ(wrapped("x = 1\r\n\ty = 2", "", 0), "try\n x = 1\n y = 2\ncatch\n p_HadRuntimeError = true\nend");
}

TEST(ScriptSource, ByteOrderRewrite)
{
    struct Row {
        const char* source;
        int32_t order;
        const char* expected;
    };
    // Order -1 adds le, 1 adds be, and 0 means that no order is known. The suffix goes straight
    // after the name, even with a blank before the bracket, and the name keeps its letter case.
    // Names that merely contain a read's name stay untouched, as do one-byte reads and reads with
    // a suffix, so those pass even with order 0.
    const Row rows[] = {
        {"x = Data_uint32(4) + Data_int16be(8)", -1, "x = Data_uint32le(4) + Data_int16be(8)"},
        {"x = Data_uint8(0)+1", 0, "x = Data_uint8(0)+1"},
        {"x = Data_int16le(2) + Data_ByteSum(0,4)", 0, "x = Data_int16le(2) + Data_ByteSum(0,4)"},
        {"x = DATA_INT64(0)", -1, "x = DATA_INT64le(0)"},
        {"x = data_uint32(0)+Data_Int16 (1)", 1, "x = data_uint32be(0)+Data_Int16be (1)"},
        {"x = myData_uint32(0) + Data_uint320(1)", 0, "x = myData_uint32(0) + Data_uint320(1)"},
        {"Data_uint64(0)", 1, "Data_uint64be(0)"},
    };
    for (const Row& r : rows) {
        std::string text = r.source;
        ASSERT_TRUE(ScriptSource::FixupEndianAccess(text, r.order)) << r.source;
        EXPECT_EQ(text, r.expected) << r.source;
    }
}

TEST(ScriptSource, BareSizedReadWithoutByteOrderFails)
{
    for (const char* source : {"x = Data_uint32(4)", "Data_int16(0)", "y = 1 + data_INT64(2)"}) {
        std::string text = source;
        // Order 0 offers no suffix to add, so one bare read wider than a byte makes the whole
        // rewrite fail.
        EXPECT_FALSE(ScriptSource::FixupEndianAccess(text, 0)) << source;
    }
}

TEST(ScriptSource, AssignmentGoesBeforeTheLastLine)
{
    // Blank lines at both ends are dropped first; otherwise the assignment would land on the empty
    // last line. What remains ends in a * 2, and its value becomes the result.
    EXPECT_EQ(ScriptSource::AddToLastLine("p_resultInt = ", "\n\n a = 5\r\na * 2\n  \n"), "a = 5\np_resultInt = a * 2");
    EXPECT_EQ(ScriptSource::AddToLastLine("p_resultStr = ", "\"x\""), "p_resultStr = \"x\"");
    // With nothing but blanks there is no last line to assign from, which is an error and not an
    // empty result.
    EXPECT_THROW(ScriptSource::AddToLastLine("p_resultInt = ", " \n\t\n"), OutOfBoundsException);
    EXPECT_THROW(ScriptSource::AddToLastLine("p_resultInt = ", ""), OutOfBoundsException);
}

TEST(ScriptSource, CompileErrorTextQuotesTheLineAndTheNext)
{
    const std::string source = "try\n p_resultInt = 1 +\ncatch\n p_HadRuntimeError = true\nend";
    EXPECT_EQ(ScriptSource::CompileErrorText(source, 2, 1, "Unexpected end of line"),
              "Compile error 1 (Unexpected end of line):\n  p_resultInt = 1 +\n  catch");
    // This message ends in a zero byte and is left out together with its brackets; only the error
    // number remains.
    EXPECT_EQ(ScriptSource::CompileErrorText(source, 2, 4, std::string("Error found while compiling") + '\0'),
              "Compile error 4:\n  p_resultInt = 1 +\n  catch");
    EXPECT_EQ(ScriptSource::CompileErrorText(source, 5, 2, "x"), "Compile error 2 (x):\n  end\n  ");
    EXPECT_EQ(ScriptSource::CompileErrorText(source, 0, 2, "x"), "Compile error 2 (x):\n  \n  try");
}

TEST(ScriptSource, FindsTheLastElementAccessWithALiteralPath)
{
    // The third call has a blank before the quote and the fourth is part of a longer name, so
    // neither matches. Letter case does not matter.
    const std::string text = " x = ElemInt(\"hdr.count\") + elemofs(\"A_b-1\") + ElemSize( \"c\") + myElemInt(\"d\") ";
    auto last = ScriptSource::FindLastElemAccess(text, text.size());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, ScriptSource::ElemAccess::Kind::Ofs);
    EXPECT_EQ(last->path, "A_b-1");
    EXPECT_EQ(text.substr(last->start, last->length), "elemofs(\"A_b-1\")");
    // The second argument ends the search, so passing the last match's start walks backwards
    // through the text. Replacing a match on the way leaves the offsets of earlier ones valid.
    auto first = ScriptSource::FindLastElemAccess(text, last->start);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, ScriptSource::ElemAccess::Kind::Int);
    EXPECT_EQ(first->path, "hdr.count");
    EXPECT_FALSE(ScriptSource::FindLastElemAccess(text, first->start));
    // A variable or an empty path is no literal path. The limit of 100 lies past the end of the
    // text and is accepted.
    EXPECT_FALSE(ScriptSource::FindLastElemAccess(" ElemStr(name) + ElemStr(\"\") ", 100));
}

} // namespace
