// The walk of the template file: line counting, node naming, the parse-error report and its kinds.

#include "ParserTestSupport.h"

#include "core/Exceptions.h"
#include "templates/elements/TemplateChecks.h"

#include <gtest/gtest.h>

using ParserTest::File;
using ParserTest::Parse;

namespace {

// Feeds small template files, held as strings, to the parser and checks the reports it makes and
// whether the load succeeds. The table-driven cases go through one test body that compares title
// and explanation as whole strings, so wording, line number and node text are pinned together.
// Their four groups look at the line counter, the naming of the failing node, the length limits
// and the kinds of error. The remaining tests cover nesting depth, unknown elements, accepted
// roots and the assertion outside a load. Loaded declarations land in global registries, which
// Parse empties before it starts.
struct ReportCase {
    // Becomes the suffix of the test's name, so it must be unique within its group and hold only
    // letters, digits or underscores.
    const char* name;
    std::string xml;
    std::string title;       // the parse-error report's title
    std::string explanation; // its explanation, whole
};

// The type "x" is not an accepted value, so this element fails at a known place with a known
// message.
const std::string kBadEndianness = "<endianness type=\"x\"/>";
const std::string kBadEndiannessNode = "At Node: <endianness type=\"x\"/>";
// Ends without a line break: the cases add the blank line and the node text themselves.
const std::string kIllegal = "In node with tag \"endianness\":\nillegal endianness value";

// The naming argument brings its own opening quote, while the closing one is added here: "tag
// \"ENDIANNESS" becomes the phrase: In node with tag "ENDIANNESS".
std::string Failing(const std::string& naming, const std::string& node)
{
    return "In node with " + naming + "\":\nillegal endianness value\n\nAt Node: " + node;
}

// Empty on purpose: it only gives the four groups below a common test body.
class ParserReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ParserReportTest, ReportsTheFirstErrorWithFileLineAndNode)
{
    const ReportCase& c = GetParam();
    ParserTest::Outcome outcome = Parse(c.xml);
    EXPECT_FALSE(outcome.ok);
    // Failure() yields an empty report when nothing was recorded, so a silent failure shows up as
    // a mismatch here instead of a crash.
    EXPECT_EQ(outcome.Failure().message, c.title);
    EXPECT_EQ(outcome.Failure().explanation, c.explanation);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParserReportTest,
    ::testing::Values(
        // The counter starts at the root's start tag and follows text and comment nodes only.
        ReportCase{"CommentAtFileLevel",
                   "<?xml version=\"1.0\"?>\n<t>\n<!-- a\nb\nc -->\n" + kBadEndianness + "\n</t>",
                   "Parse error in t.xml (Assertion Failed), line 6", kIllegal + "\n\n" + kBadEndiannessNode},
        ReportCase{"CommentInsideAnElement",
                   "<t>\n<namespace id=\"n\">\n<!-- a\nb\nc -->\n" + kBadEndianness + "\n</namespace>\n</t>",
                   "Parse error in t.xml (Assertion Failed), line 6", kIllegal + "\n\n" + kBadEndiannessNode},
        // Line ends inside a start tag are not counted: the line shown is one lower.
        ReportCase{"LineEndInsideStartTag", "<t>\n<namespace\nid=\"n\"/>\n" + kBadEndianness + "\n</t>",
                   "Parse error in t.xml (Assertion Failed), line 3", kIllegal + "\n\n" + kBadEndiannessNode},
        ReportCase{"RootWithAttributes", "\n\n<t a=\"1\">\n" + kBadEndianness + "</t>",
                   "Parse error in t.xml (Assertion Failed), line 4", kIllegal + "\n\n" + kBadEndiannessNode},
        // A macro body is counted where it is defined, never where it is used.
        ReportCase{"MacroBodyCountedOnce",
                   "<t>\n<macro id=\"m\">\n<namespace id=\"q\"/>\n</macro>\n<use-macro ref=\"m\"/>\n" + kBadEndianness +
                       "\n</t>",
                   "Parse error in t.xml (Assertion Failed), line 6", kIllegal + "\n\n" + kBadEndiannessNode},
        ReportCase{"ErrorInsideAnExpansionShowsTheLineOfTheUse",
                   "<t>\n<macro id=\"m\">\n\n" + kBadEndianness + "\n</macro>\n<use-macro ref=\"m\"/>\n</t>",
                   "Parse error in t.xml (Assertion Failed), line 6", kIllegal + "\n\n" + kBadEndiannessNode},
        // A step fetching the text of an element does not count its lines a second time.
        ReportCase{"FetchedTextCountedOnce",
                   "<t>\n<template-test ref=\"a\">\n<hexdata>\n00\n</hexdata>\n<!--\n-->\n</template-test>\n" +
                       kBadEndianness + "\n</t>",
                   "Parse error in t.xml (Assertion Failed), line 9", kIllegal + "\n\n" + kBadEndiannessNode}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Naming, ParserReportTest,
    ::testing::Values(
        ReportCase{"IdBeforeName", File("<endianness id=\"i\" name=\"n\" label=\"l\" type=\"x\"/>"),
                   "Parse error in t.xml (Assertion Failed), line 1",
                   Failing("id: \"i", "<endianness id=\"i\" name=\"n\" label=\"l\" type=\"x\"/>")},
        ReportCase{"NameBeforeLabel", File("<endianness id=\"\" name=\"n\" label=\"l\" type=\"x\"/>"),
                   "Parse error in t.xml (Assertion Failed), line 1",
                   Failing("name \"n", "<endianness id=\"\" name=\"n\" label=\"l\" type=\"x\"/>")},
        ReportCase{"Label", File("<endianness label=\"l\" type=\"x\"/>"),
                   "Parse error in t.xml (Assertion Failed), line 1",
                   Failing("label \"l", "<endianness label=\"l\" type=\"x\"/>")},
        ReportCase{"TagAsWritten", File("<ENDIANNESS type=\"x\"/>"), "Parse error in t.xml (Assertion Failed), line 1",
                   Failing("tag \"ENDIANNESS", "<ENDIANNESS type=\"x\"/>")},
        // The node text is the innermost element being handled, its white space compacted.
        ReportCase{"NodeTextCompacted", File("<endianness type=\"x\">\n\t a  b\n</endianness>"),
                   "Parse error in t.xml (Assertion Failed), line 1",
                   Failing("tag \"endianness", "<endianness type=\"x\"> a b </endianness>")}),
    [](const auto& info) { return std::string(info.param.name); });

// The message is "In node with id: \"" (18) + id + "\":\n" (3) + the step's message (24).
std::string IdOfMessageLength(size_t length)
{
    // The 45 is 18 + 3 + 24, so a length of 200 gives an id of 155 characters. Lengths below 45
    // would wrap around, as size_t is unsigned.
    return std::string(length - 45, 'i');
}

// Message and node text are cut separately, at 200 characters each, and "..." comes on top of the
// 200. A message of 201 loses just its final "e". With ids of 155 and 156 characters the node
// part, "At Node: " included, is 192 and 193 long, so it stays whole and only the message is
// tested. In LongNodeTextIsCut the prefix and the start tag take 30 characters, which leaves room
// for 170 of the 300 letters.
INSTANTIATE_TEST_SUITE_P(
    Cuts, ParserReportTest,
    ::testing::Values(
        ReportCase{"MessageOf200StaysWhole", File("<endianness id=\"" + IdOfMessageLength(200) + "\" type=\"x\"/>"),
                   "Parse error in t.xml (Assertion Failed), line 1",
                   "In node with id: \"" + IdOfMessageLength(200) + "\":\nillegal endianness value\n\nAt Node: " +
                       "<endianness id=\"" + IdOfMessageLength(200) + "\" type=\"x\"/>"},
        ReportCase{"MessageOf201IsCut", File("<endianness id=\"" + IdOfMessageLength(201) + "\" type=\"x\"/>"),
                   "Parse error in t.xml (Assertion Failed), line 1",
                   ("In node with id: \"" + IdOfMessageLength(201) + "\":\nillegal endianness value").substr(0, 200) +
                       "...\n\nAt Node: <endianness id=\"" + IdOfMessageLength(201) + "\" type=\"x\"/>"},
        ReportCase{"LongNodeTextIsCut", File("<endianness type=\"x\">" + std::string(300, 'a') + "</endianness>"),
                   "Parse error in t.xml (Assertion Failed), line 1",
                   kIllegal + "\n\n" + ("At Node: <endianness type=\"x\">" + std::string(300, 'a')).substr(0, 200) +
                       "..."}),
    [](const auto& info) { return std::string(info.param.name); });

// The kind in parentheses depends on the error, and these explanations carry no "In node with"
// prefix, unlike the failed assertions above. Byte 8 counts from zero and is the "t" of the
// closing tag in "<t><a></t>", so changing that text moves it. A macro defined later in the same
// file is as unknown as one that is never defined.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ParserReportTest,
    ::testing::Values(
        // Not well-formed: no line, no node, the reader's own message.
        ReportCase{"XmlError", "<t><a></t>", "Parse error in t.xml (XML Error), line 0",
                   "Start-end tags mismatch (at byte 8)"},
        ReportCase{"UnknownMacro", File("<use-macro ref=\"nowhere\"/>"), "Parse error in t.xml (Nil Object), line 1",
                   "no macro \"nowhere\" is defined before this point\n\nAt Node: <use-macro ref=\"nowhere\"/>"},
        ReportCase{"MacroUsedBeforeItsDefinition",
                   File("<use-macro ref=\"m\"/><macro id=\"m\"><namespace/></macro>"),
                   "Parse error in t.xml (Nil Object), line 1",
                   "no macro \"m\" is defined before this point\n\nAt Node: <use-macro ref=\"m\"/>"},
        ReportCase{"CodeOutsideEveryRule", File("<code type=\"int-expr\">1</code>"),
                   "Parse error in t.xml (Key Not Found), line 1",
                   "no symbol \"result\" in force here\n\nAt Node: <code type=\"int-expr\">1</code>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runaway nesting, by hand or by a macro that uses itself, ends the load with a parse error instead
// of exhausting the stack.
TEST(ParserTest, RunawayNestingEndsAsStackOverflow)
{
    std::string deep;
    // The <= makes kMaxDepth + 1 nested elements, one more than the parser accepts below the root.
    for (int i = 0; i <= Templates::Parser::kMaxDepth; ++i)
        deep += "<namespace>";
    for (int i = 0; i <= Templates::Parser::kMaxDepth; ++i)
        deep += "</namespace>";
    // The mutual case passes through a namespace element on its way round, so the limit has to
    // hold across macros and ordinary elements together.
    struct {
        const char* name;
        std::string xml;
    } cases[] = {
        {"nesting", File(deep)},
        {"direct recursion", File("<macro id=\"m\"><use-macro ref=\"m\"/></macro><use-macro ref=\"m\"/>")},
        {"mutual recursion", File("<macro id=\"a\"><use-macro ref=\"b\"/></macro>"
                                  "<macro id=\"b\"><namespace><use-macro ref=\"a\"/></namespace></macro>"
                                  "<use-macro ref=\"a\"/>")},
    };
    for (const auto& c : cases) {
        ParserTest::Outcome outcome = Parse(c.xml);
        EXPECT_FALSE(outcome.ok) << c.name;
        // Only the title is compared here; the explanation is left open.
        EXPECT_EQ(outcome.Failure().message, "Parse error in t.xml (Stack Overflow), line 1") << c.name;
    }

    // The other side of the limit: exactly kMaxDepth elements below the root still load. Together
    // with the first case this catches a limit that is off by one in either direction.
    std::string allowed;
    for (int i = 0; i < Templates::Parser::kMaxDepth; ++i)
        allowed += "<namespace>";
    for (int i = 0; i < Templates::Parser::kMaxDepth; ++i)
        allowed += "</namespace>";
    EXPECT_TRUE(Parse(File(allowed)).ok);
}

// An unknown element is reported but does not fail the load, and the walk goes on into its
// children.
TEST(ParserTest, UnknownElementCostsOneMessageAndItsChildrenStillCount)
{
    ParserTest::Outcome outcome = Parse(File("<Wrapper><namespace id=\"n\" label=\"N\"/></Wrapper>"));
    EXPECT_TRUE(outcome.ok);
    // Must stop the test on a mismatch, because the next line indexes the first report.
    ASSERT_EQ(outcome.reports.size(), 1u);
    EXPECT_EQ(outcome.reports[0].message, "Error while parsing templates file: unknown node <Wrapper>");
    // The parser is gone by now; the label is read from the global registry, where it stays until
    // the next unload.
    EXPECT_EQ(Templates::NameSpaceLabels().Get("n"), "N");
}

TEST(ParserTest, EmptyFileAndAnyRootAreAccepted)
{
    // The second root has an unfamiliar name, an attribute and a comment as its only content, and
    // none of these may cause a report.
    for (const char* xml : {"<templates/>", "<Anything version=\"9\">\n<!-- nothing -->\n</Anything>"}) {
        ParserTest::Outcome outcome = Parse(xml);
        EXPECT_TRUE(outcome.ok) << xml;
        EXPECT_TRUE(outcome.reports.empty()) << xml;
    }
}

// With no load running, the parse assertion falls back to the general one.
TEST(ParserTest, AssertParsingWithoutALoadIsTheGeneralAssertion)
{
    // Drops what earlier tests loaded, so the outcome does not depend on the order of the tests.
    Templates::Unload();
    EXPECT_NO_THROW(Templates::AssertParsing(true, "fine"));
    try {
        Templates::AssertParsing(false, "endianness must be specified");
        // FAIL() returns from the test rather than throwing, so the handler below does not swallow
        // it.
        FAIL() << "no assertion";
    } catch (const Exceptions::AssertException& e) {
        // The message arrives bare, without the node naming that a running load puts in front of
        // it.
        EXPECT_EQ(e.Message(), "endianness must be specified");
    }
}

} // namespace
