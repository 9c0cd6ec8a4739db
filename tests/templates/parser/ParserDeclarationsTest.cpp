// Declarations that need no element or script classes: namespaces, byte order, global code,
// template tests and their bytes, and macros.

#include "ParserTestSupport.h"

#include "core/Exceptions.h"
#include "framework/MemoryBlock.h"

#include <gtest/gtest.h>

namespace Templates {
struct ParserTestAccess {
    static SymbolTable& Syms(Parser& parser) { return parser.syms; }
};
} // namespace Templates

using ParserTest::File;
using ParserTest::Parse;

namespace {

TEST(ParserDeclarationsTest, NamespaceLabelsCompose)
{
    ParserTest::Outcome outcome = Parse(File("<namespace id=\"a\" label=\"Disk\">"
                                             "  <namespace id=\"b\" label=\"HFS\"/>"
                                             "  <namespace id=\"c\"><namespace id=\"d\" label=\"D\"/></namespace>"
                                             "</namespace>"
                                             "<namespace><namespace id=\"x\" label=\"X\"/></namespace>"));
    ASSERT_TRUE(outcome.ok) << outcome.Failure().explanation;
    const auto& labels = Templates::NameSpaceLabels();
    EXPECT_EQ(labels.Get("a"), "Disk");
    EXPECT_EQ(labels.Get("a.b"), "Disk:HFS");
    EXPECT_EQ(labels.Get("a.c"), ""); // no label of its own; its content keeps the outer one
    EXPECT_EQ(labels.Get("a.c.d"), "Disk:D");
    EXPECT_EQ(labels.Get(".x"), "X"); // a namespace without id binds the empty qualified id
    EXPECT_EQ(Templates::NameSpaceLabel("a."), "Disk");
    EXPECT_EQ(Templates::NameSpaceLabel("a"), "Disk");
    EXPECT_EQ(Templates::NameSpaceLabel(""), "");
    // Contexts derived in nested namespaces are labelled too (the containers window names them).
    EXPECT_EQ(Templates::NameSpaceLabel("a.b."), "Disk:HFS");
    EXPECT_EQ(Templates::NameSpaceLabel("a.c.d"), "Disk:D");
}

TEST(ParserDeclarationsTest, EndiannessValuesIgnoreCase)
{
    for (const char* type : {"little-endian", "BIG-ENDIAN", "Explicit"})
        EXPECT_TRUE(Parse(File(std::string("<endianness type=\"") + type + "\"/>")).ok) << type;
    EXPECT_FALSE(Parse(File("<endianness type=\"\"/>")).ok);
}

struct HexCase {
    const char* name;
    const char* text;
    std::vector<uint8_t> bytes;
};

TEST(ParserDeclarationsTest, HexdataFieldsGiveOneByteEach)
{
    const HexCase cases[] = {
        {"two lines", "00 ff\n10", {0x00, 0xFF, 0x10}},
        {"two blanks give an empty field", "0A  0B", {0x0A, 0x00, 0x0B}},
        {"low eight bits", "1FF", {0xFF}},
        {"reading stops at the x", "0x10", {0x00}},
        {"no hex digit", "zz", {0x00}},
        {"a tab does not separate", "0A\t0B", {0x0A}},
        {"surrounding white space", "\n  7 \n", {0x07}},
        {"empty", "", {}},
    };
    for (const HexCase& c : cases) {
        ASSERT_TRUE(Parse(File(std::string("<template-test ref=\"t\"><hexdata>") + c.text + "</hexdata></template-test>")).ok)
            << c.name;
        ASSERT_EQ(Templates::Tests().size(), 1u) << c.name;
        ASSERT_TRUE(Templates::Tests()[0].data) << c.name;
        const MemoryBlock& data = *Templates::Tests()[0].data;
        EXPECT_EQ(std::vector<uint8_t>(data.Data(), data.Data() + data.Size()), c.bytes) << c.name;
    }
}

TEST(ParserDeclarationsTest, TemplateTestRecordsTheQualifiedIdAndNoBytesWithoutHexdata)
{
    ASSERT_TRUE(Parse(File("<namespace id=\"n\"><template-test ref=\"t\"/></namespace><hexdata>01</hexdata>")).ok);
    ASSERT_EQ(Templates::Tests().size(), 1u);
    EXPECT_EQ(Templates::Tests()[0].id, "n.t");
    EXPECT_EQ(Templates::Tests()[0].data, nullptr);
}

// The global code in force: a namespace starts with its outer code and drops its own at its end;
// file-level code holds for the rest of the file; macro arguments are substituted in code.
TEST(ParserDeclarationsTest, GlobalCodeBelongsToTheInnermostNamespace)
{
    Templates::Unload();
    Templates::Parser parser;
    ASSERT_TRUE(parser.ParseText(File("<code type=\"global\">a</code>"
                                      "<namespace id=\"n\"><code type=\"global\">b</code></namespace>"
                                      "<macro id=\"m\"><code type=\"global\">c=$1</code></macro>"
                                      "<use-macro ref=\"m\" args=\"5\"/>"),
                                 "t.xml"));
    auto& syms = Templates::ParserTestAccess::Syms(parser);
    EXPECT_EQ(std::any_cast<std::string>(syms.at("ns-globalcode")), "a\nc=5\n");
}

TEST(ParserDeclarationsTest, MacroArgumentsAreSubstitutedHighestNumberFirst)
{
    struct {
        const char* args; // nullptr: no use-macro in force
        const char* text;
        const char* expected;
    } cases[] = {
        {nullptr, "$1", "$1"},
        {"", "[$1]", "[]"},
        {"a, b", "$1+$2", "a+ b"},
        {"1,2,3,4,5,6,7,8,9,10,11,12", "$12-$1", "12-1"},
        {"A,$1B", "$2", "AB"}, // a part holding a lower number is substituted again
        {"x", "$1$1 $2", "xx $2"},
    };
    for (const auto& c : cases) {
        Templates::Parser parser;
        if (c.args)
            Templates::ParserTestAccess::Syms(parser)["macro-args"] = std::string(c.args);
        EXPECT_EQ(parser.replaceMacroArgs(c.text), c.expected) << c.text;
    }
}

// Macros are looked up through the enclosing namespaces, expand where they are used, and a later
// definition of the same id serves only the uses after it.
TEST(ParserDeclarationsTest, MacrosExpandInThePlaceOfTheirUse)
{
    ParserTest::Outcome outcome = Parse(File("<namespace id=\"a\">"
                                             "  <macro id=\"m\"><namespace id=\"first\" label=\"F\"/></macro>"
                                             "  <namespace id=\"b\"><use-macro ref=\"m\"/></namespace>"
                                             "  <macro id=\"m\"><namespace id=\"second\"/></macro>"
                                             "  <use-macro ref=\"m\"/>"
                                             "</namespace>"
                                             "<macro id=\"outer\"><use-macro ref=\"a.m\"/><namespace id=\"after\"/></macro>"
                                             "<namespace id=\"z\"><use-macro ref=\"outer\"/></namespace>"));
    ASSERT_TRUE(outcome.ok) << outcome.Failure().explanation;
    const auto& labels = Templates::NameSpaceLabels();
    EXPECT_TRUE(labels.Has("a.b.first"));
    EXPECT_FALSE(labels.Has("a.first"));
    EXPECT_TRUE(labels.Has("a.second"));
    EXPECT_TRUE(labels.Has("z.second"));
    EXPECT_TRUE(labels.Has("z.after"));
    EXPECT_EQ(labels.Size(), 7u);
}

} // namespace
