// Every parse message and kind text of the declarations: one row per check, each a small file that
// fails exactly there.

#include "ParserTestSupport.h"

#include <gtest/gtest.h>

using ParserTest::File;
using ParserTest::Parse;

namespace {

// Runs short XML bodies through the parser and compares the reported failure with the one in the
// table. A row travels from its list through GetParam into the single test body, which wraps the
// XML in the root element, parses it and checks title and explanation. The rows depend on the
// order of the parser's checks: a body has to pass the ones before the check it is meant for, or a
// different message comes back. Reordering checks in the parser can therefore break rows whose own
// rule has not changed.
struct MessageCase {
    // Becomes the last part of the test's name through the lambda that closes each list.
    // GoogleTest needs these names unique within a list and made of letters, digits and
    // underscores.
    const char* name;
    std::string body;        // inside the root element, all on line 1
    std::string kind;        // the kind text of the title
    std::string explanation; // how the explanation starts
};

// One fixture serves the four lists below. The first argument of each list becomes a prefix, so a
// row runs as, for example, Templates/ParserMessageTest.FailsWithItsMessage/RefNotFound.
class ParserMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ParserMessageTest, FailsWithItsMessage)
{
    const MessageCase& c = GetParam();
    ParserTest::Outcome outcome = Parse(File(c.body));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.Failure().message, "Parse error in t.xml (" + c.kind + "), line 1");
    // Only the beginning is compared, so a row may leave out the tail of a long explanation. If
    // the actual text is shorter than expected, substr returns what there is and the comparison
    // fails normally.
    EXPECT_EQ(outcome.Failure().explanation.substr(0, c.explanation.size()), c.explanation)
        << outcome.Failure().explanation;
}

// A valid global structure for other declarations to refer to, so that those rows get past the
// look-up of the reference. These constants are strings, not literals, so that + can join them
// with the XML around them.
const std::string kStruct = "<structure id=\"s\"/>";
// A valid template "a" that a later ref can find. Without it, the rows about children and ids
// could end with the message of RefNotFound.
const std::string kTemplateA = "<template id=\"a\"><structure/></template>";
// A condition of the right type, for rows that must fail over something other than missing or
// mistyped code.
const std::string kTrue = "<code type=\"bool-expr\">true</code>";

// Explanations name the failing node by its id if it has one, otherwise by its label, name or tag;
// RefWithId and RefNotFound show the difference. In RefWithChildren the only content is a line
// break, and that already counts as a child. An element may refer to a structure declared further
// on, but the reference must be resolved by the end of the next template: in
// ForwardRefUnresolvedAtTemplateEnd "later" does exist, only after template t has closed. With no
// template in between, the check comes at the end of the file.
INSTANTIATE_TEST_SUITE_P(
    Templates, ParserMessageTest,
    ::testing::Values(
        MessageCase{"RefWithChildren", kTemplateA + "<template ref=\"a\">\n</template>", "Assertion Failed",
                    "In node with tag \"template\":\nref'd templates must have no children"},
        MessageCase{"RefWithId", kTemplateA + "<template ref=\"a\" id=\"b\"/>", "Assertion Failed",
                    "In node with id: \"b\":\nref'd templates must have no \"id\""},
        MessageCase{"RefNotFound", "<template ref=\"zz\"/>", "Assertion Failed",
                    "In node with tag \"template\":\nref'd template \"zz\"not found"},
        MessageCase{"NoStructure", "<template id=\"t\"/>", "Nil Object", ""},
        MessageCase{"GlobalStructureWithoutId", "<structure/>", "Assertion Failed",
                    "In node with tag \"structure\":\n'id' must be provided for global structure declarations"},
        MessageCase{"StructureRefNotFound", "<structure id=\"t\" ref=\"zz\"/>", "Assertion Failed",
                    "In node with id: \"t\":\nref'd structure \"zz\"not found"},
        MessageCase{"GlobalStructureWithRef", kStruct + "<structure id=\"t\" ref=\"s\"/>", "Assertion Failed",
                    "In node with id: \"t\":\nstructs outside templates must not ref another struct this way"},
        // A copy shares its elements with the structure it copies: it may not add any.
        MessageCase{"RefdStructureWithElements",
                    kStruct + "<template id=\"t\"><structure ref=\"s\"><element id=\"x\" type=\"uint8\"/></structure></template>",
                    "Assertion Failed", "In node with tag \"structure\":\nref'd structures must have no content of their own"},
        MessageCase{"SelectConditionNotBoolean", "<select id=\"c\"><code type=\"int-expr\">1</code></select>",
                    "Illegal Cast", ""},
        MessageCase{"ForwardRefUnresolvedAtTemplateEnd",
                    "<structure id=\"g\"><element type=\"struct\" ref=\"later\"/></structure>"
                    "<template id=\"t\"><structure/></template><structure id=\"later\"/>",
                    "Templates.Template", "Unresolved forward ref to 'later'\n\nAt Node: <template id=\"t\">"},
        MessageCase{"ForwardRefUnresolvedAtFileEnd",
                    "<structure id=\"g\"><element type=\"struct\" ref=\"never\"/></structure>", "Templates.Template",
                    "Unresolved forward ref to 'never'"}),
    [](const auto& info) { return std::string(info.param.name); });

// An element of type select gets no forward reference: SelectNotDeclaredYet declares its select
// right after the structure and still fails, where a structure reference would have been kept
// open. Most bodies give the element an id, so the explanation can name it; PaddingWithoutId must
// leave it out, since the missing id is the error, and is reported by tag. A count of "%4" is thus
// accepted as a form of its own and not rejected like "foo".
INSTANTIATE_TEST_SUITE_P(
    Elements, ParserMessageTest,
    ::testing::Values(
        MessageCase{"ElementOutsideStructureAndSelect", "<namespace><element id=\"e\"/></namespace>",
                    "Assertion Failed", "In node with id: \"e\":\n'element' must occur in either 'struct' or 'select'"},
        MessageCase{"UnknownCount", "<structure id=\"s\"><element id=\"e\" type=\"uint8\" count=\"foo\"/></structure>",
                    "Assertion Failed", "In node with id: \"e\":\nunknown value for 'count': foo"},
        MessageCase{"UnknownSizeOnAChar",
                    "<structure id=\"s\"><element id=\"e\" type=\"char\" count=\"4\" size=\"(\"/></structure>",
                    "Assertion Failed", "In node with id: \"e\":\nunknown value for 'size': ("},
        MessageCase{"PaddingWithoutId", "<structure id=\"s\"><element type=\"skip\" count=\"%4\"/></structure>",
                    "Assertion Failed", "In node with tag \"element\":\n'%' in 'count' needs the element's \"id\""},
        MessageCase{"SelectNotDeclaredYet",
                    "<structure id=\"s\"><element id=\"e\" type=\"select\" ref=\"later\"/></structure><select id=\"later\"/>",
                    "Nil Object", ""},
        MessageCase{"CaseWithoutMatch", "<select id=\"c\"><element id=\"e\" type=\"uint8\"/></select>",
                    "Assertion Failed", "In node with id: \"e\":\n'element' inside 'select' has missing 'match'"},
        MessageCase{"LinkOutsideElement", "<link/>", "Key Not Found", ""},
        // The element classes' own checks reach the same report, naming the element.
        MessageCase{"ElementWithoutType", "<structure id=\"s\"><element id=\"e\"/></structure>", "Assertion Failed",
                    "In node with id: \"e\":\nint type expected"}),
    [](const auto& info) { return std::string(info.param.name); });

// A rule takes one value, so a second code block or a second validation is an error even though
// each would be valid alone. Global code does not count as that value: MatchWithOnlyGlobalCode has
// a code block and still lacks its assignment. IllegalMatchKind has no template either, yet the
// report concerns the kind. SummaryNotAString and CodeThatDoesNotCompile separate two failures:
// code that is valid but yields the wrong type, and code the script engine rejects.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParserMessageTest,
    ::testing::Values(
        MessageCase{"SecondCodeInOneRule",
                    "<structure id=\"s\"><summary><code type=\"str-expr\">\"a\"</code><code type=\"str-expr\">\"b\"</code>"
                    "</summary></structure>",
                    "Assertion Failed", "In node with tag \"code\":\ncode elem in wrong place or result not preset"},
        MessageCase{"CodeWithoutType", "<structure id=\"s\"><summary><code>\"a\"</code></summary></structure>",
                    "Assertion Failed", "In node with tag \"code\":\ninvalid code type"},
        MessageCase{"MatchWithOnlyGlobalCode",
                    "<namespace><match kind=\"content\"><code type=\"global\">dim x as integer</code></match></namespace>",
                    "Assertion Failed", "In node with tag \"match\":\nmatch has no assignment (context, structure)"},
        MessageCase{"MatchWithoutTemplate", "<match kind=\"content\">" + kTrue + "</match>", "Assertion Failed",
                    "In node with tag \"match\":\nmatch has no related template"},
        MessageCase{"IllegalMatchKind", "<namespace><match kind=\"bogus\">" + kTrue + "</match></namespace>",
                    "Assertion Failed", "In node with tag \"match\":\nillegal match-kind"},
        MessageCase{"SummaryWithoutCode", "<structure id=\"s\"><summary/></structure>", "Assertion Failed",
                    "In node with tag \"summary\":\nsummary has no code"},
        MessageCase{"SummaryOutsideElementAndStructure",
                    "<summary><code type=\"str-expr\">\"a\"</code></summary>", "Nil Object", ""},
        MessageCase{"SummaryNotAString",
                    "<structure id=\"s\"><summary><code type=\"int-expr\">1</code></summary></structure>", "Illegal Cast",
                    ""},
        MessageCase{"CodeThatDoesNotCompile",
                    "<structure id=\"s\"><summary><code type=\"str-expr\">)(</code></summary></structure>",
                    "VxScript Error", ""},
        MessageCase{"ValidationWithoutValue", "<context id=\"c\"><validation/></context>", "Assertion Failed",
                    "In node with tag \"validation\":\nvalidation has no value"},
        MessageCase{"SecondValidation",
                    "<context id=\"c\"><validation>" + kTrue + "</validation><validation>" + kTrue +
                        "</validation></context>",
                    "Assertion Failed", "In node with tag \"validation\":\nrepeat validation rule"},
        MessageCase{"ValidationOutsideContext", "<validation>" + kTrue + "</validation>", "Key Not Found", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Ids collide by their qualified form, so the message reads n.c and not c. Code belongs to the
// nearest rule around it: in ChildContextWithOnlyItsPropertysCode the block is the property's
// value and the child context still has none. AddPropertyWithoutValueComesFirst breaks two rules,
// since it also stands outside a child context, and pins down that the missing value is reported
// first; ActionOutsideChildContext covers the other rule. ReadBlockNotAnInteger gives the child
// context valid code of its own, so only the boolean inside readBlock can fail.
INSTANTIATE_TEST_SUITE_P(
    Contexts, ParserMessageTest,
    ::testing::Values(
        MessageCase{"ContextWithoutId", "<Context label=\"x\"/>", "Assertion Failed",
                    "In node with label \"x\":\nid must be specified for <Context>"},
        MessageCase{"NameCollision", "<namespace id=\"n\"><context id=\"c\"/><context id=\"c\"/></namespace>",
                    "Assertion Failed", "In node with id: \"c\":\nname collision: n.c"},
        MessageCase{"ChildContextWithoutType", "<context id=\"c\"><child-context>" + kTrue + "</child-context></context>",
                    "Assertion Failed", "In node with tag \"child-context\":\ntype must be specified for <child-context>"},
        MessageCase{"ChildContextWithOnlyItsPropertysCode",
                    "<context id=\"c\"><child-context type=\"t\"><add-property name=\"p\"><code type=\"int-expr\">1</code>"
                    "</add-property></child-context></context>",
                    "Assertion Failed", "In node with tag \"child-context\":\nchild-context has no code"},
        MessageCase{"AddPropertyWithoutValueComesFirst", "<add-property name=\"p\"/>", "Assertion Failed",
                    "In node with name \"p\":\nadd-property has no value"},
        MessageCase{"ActionOutsideChildContext", "<copy-property name=\"p\"/>", "Assertion Failed",
                    "In node with name \"p\":\nchild-context is missing"},
        MessageCase{"ChildContextOutsideContext", "<child-context type=\"t\">" + kTrue + "</child-context>",
                    "Key Not Found", ""},
        MessageCase{"ReadBlockNotAnInteger",
                    "<context id=\"c\"><child-context type=\"t\">" + kTrue +
                        "<readBlock><code type=\"bool-expr\">true</code></readBlock></child-context></context>",
                    "Illegal Cast", ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
