// What a loaded template file gives: the registries and their lookups, template matching by priority,
// and the view contexts of a disk.

#include "ParserTestSupport.h"

#include "core/Exceptions.h"
#include "framework/MemoryBlock.h"
#include "localdisk/BlockMemory.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "templates/elements/DataView.h"
#include "templates/elements/RepeatElem.h"
#include "templates/elements/StructElem.h"
#include "templates/elements/StructWrapper.h"
#include "templates/elements/SwitchElem.h"
#include "templates/elements/SwitchWrapper.h"
#include "templates/elements/TemplateChecks.h"
#include "templates/parser/Template.h"
#include "templates/scripts/ContextCreator.h"
#include "templates/scripts/ContextRules.h"
#include "templates/scripts/ViewContext.h"

#include <gtest/gtest.h>

using ParserTest::File;
using ParserTest::Parse;

namespace {

// A condition that holds for whatever block it is asked about, so where a content rule is built
// from it the rule never decides the outcome.
const std::string kTrue = "<code type=\"bool-expr\">true</code>";

std::string Tmpl(const std::string& id, const std::string& extra = "")
{
    return "<template id=\"" + id + "\"><structure/>" + extra + "</template>";
}

// Turns a null lookup result into "none", so the tables below can state a miss as text and a
// failed comparison prints it instead of dereferencing null.
std::string IdOf(const std::shared_ptr<Templates::Template>& t)
{
    return t ? t->id : "none";
}

TEST(TemplatesTest, TemplateByIdTriesTheEnclosingNamespacesThenTheBareId)
{
    // Each row takes away the innermost declaration that is left, so the same lookup has to fall
    // back one step further: a.b.x, then a.x, then x, then nothing.
    struct {
        const char* declared; // the templates in the file
        const char* found;    // TemplateByID("x", "a.b.")
        const char* foundStruct; // StructByID("x", "a.b.")
    } cases[] = {
        {"abx ax x", "a.b.x", "a.b.x"},
        {"ax x", "a.x", "a.x"},
        {"x", "x", "none"}, // a bare structure is found only with the empty prefix
        {"", "none", "none"},
    };
    for (const auto& c : cases) {
        std::string declared = c.declared;
        std::string body;
        // The word "abx" does not contain "ax", so the two searches cannot take one for the other.
        if (declared.find("abx") != std::string::npos)
            body += "<namespace id=\"a\"><namespace id=\"b\">" + Tmpl("x") + "<structure id=\"x\"/></namespace></namespace>";
        if (declared.find("ax") != std::string::npos)
            body += "<namespace id=\"a\">" + Tmpl("x") + "<structure id=\"x\"/></namespace>";
        // The bare "x" is found by the blank before it; the comparison covers the row where it is
        // the only word and has no blank in front.
        if (declared == "x" || declared.find(" x") != std::string::npos)
            body += Tmpl("x") + "<structure id=\"x\"/>";
        // The last row expects "none" although the row before it declared "x", so the table relies
        // on each Parse starting with empty registries.
        ASSERT_TRUE(Parse(File(body)).ok) << c.declared;
        EXPECT_EQ(IdOf(Templates::TemplateByID("x", "a.b.")), c.found) << c.declared;
        auto s = Templates::StructByID("x", "a.b.");
        EXPECT_EQ(s ? s->id : "none", c.foundStruct) << c.declared;
    }
    ASSERT_TRUE(Parse(File(Tmpl("x") + "<structure id=\"x\"/>")).ok);
    EXPECT_NE(Templates::StructByID("x", ""), nullptr);
    EXPECT_EQ(Templates::StructByID("y", ""), nullptr);
    EXPECT_EQ(IdOf(Templates::TemplateByID("X", "")), "x"); // keys ignore letter case
    // A prefix has to end with its dot. The last table row shows that a mere miss gives null, so
    // the exception comes from "a.b" and not from the undeclared "y".
    EXPECT_THROW(Templates::TemplateByID("y", "a.b"), Exceptions::AssertException);
}

TEST(TemplatesTest, AllIsSortedByIdIgnoringCase)
{
    // The file order is C, A.x, b. A sort by character code would give A.x, C, b, because capitals
    // come before small letters; only a sort that ignores case puts b ahead of C.
    ASSERT_TRUE(Parse(File(Tmpl("C") + "<namespace id=\"A\">" + Tmpl("x") + "</namespace>" + Tmpl("b"))).ok);
    std::vector<std::string> ids;
    for (const auto& t : Templates::All())
        ids.push_back(t->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"A.x", "b", "C"}));
}

TEST(TemplatesTest, DeclarationsLandWhereTheyBelong)
{
    ParserTest::Outcome outcome = Parse(File(
        "<namespace id=\"a\" label=\"Disk\"><namespace id=\"b\" label=\"HFS\">"
        "  <template id=\"t\" priority=\"12abc\"><structure id=\"ignored\" label=\"Root\"/></template>"
        "</namespace></namespace>"
        "<template id=\"plain\" label=\"Mine\" priority=\"x\"><structure/></template>"
        "<template ref=\"plain\" priority=\"3\"/>"
        // A global structure may name one declared later in its namespace, before the next template.
        "<namespace id=\"n\"><structure id=\"g\"><element type=\"struct\" ref=\"later\"/></structure>"
        "  <structure id=\"later\" label=\"L\"/></namespace>"
        // A rule written in a namespace is copied by each template declared after it.
        "<namespace id=\"m\"><match kind=\"content\">" + kTrue + "</match>" + Tmpl("u") + Tmpl("v") + "</namespace>"
        "<view-formatter id=\"F\"/><view-formatter id=\"f\"><code type=\"str-expr\">\"x\"</code></view-formatter>"));
    ASSERT_TRUE(outcome.ok) << outcome.Failure().explanation;

    auto t = Templates::Tmpls().Get("a.b.t");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Label(true), "Disk:HFS:Root"); // no label of its own: its structure's
    // The leading digits of "12abc" count and the rest is dropped. The "x" of the template "plain"
    // has no leading digits and gives 0 below.
    EXPECT_EQ(t->Priority(), 12);
    // The structure inside a template takes the template's full id in place of its own "ignored",
    // and the two checks that follow show it is not entered as a global structure under either
    // form of that name.
    EXPECT_EQ(t->theStruct->id, "a.b.t");
    EXPECT_FALSE(Templates::Structs().Has("ignored"));
    EXPECT_FALSE(Templates::Structs().Has("a.b.ignored"));
    EXPECT_EQ(Templates::Tmpls().Get("plain")->Priority(), 0);
    EXPECT_EQ(Templates::Tmpls().Get("plain")->Label(true), "Mine");
    // The four are a.b.t, plain, m.u and m.v.
    EXPECT_EQ(Templates::Tmpls().Size(), 4u); // the copy made by "ref" is entered nowhere

    ASSERT_TRUE(Templates::Structs().Has("n.g"));
    auto u = Templates::Tmpls().Get("m.u");
    auto v = Templates::Tmpls().Get("m.v");
    // Both rules must exist before they are compared: one missing rule would also make the
    // pointers differ and let the next check pass for the wrong reason.
    ASSERT_TRUE(u->depContent && v->depContent);
    EXPECT_NE(u->depContent, v->depContent); // each its own copy
    EXPECT_EQ(Templates::ViewFormatters().Size(), 1u); // the later "f" replaced "F"
}

// Structure "s" owns its elements, the last element owns a copy of "s", and that copy shares the
// same elements, which closes a ring of shared pointers. Emptying the registries alone would leave
// the ring alive, so Unload has to break it. "a" and "b" form the same ring over two structures.
TEST(TemplatesTest, UnloadFreesStructuresThatEmbedThemselves)
{
    // Directly and through another structure.
    ParserTest::Outcome outcome =
        Parse(File("<structure id=\"s\"><element id=\"n\" type=\"uint8\"/>"
                   "  <element type=\"struct\" ref=\"s\" count=\"0\"/></structure>"
                   "<structure id=\"a\"><element type=\"struct\" ref=\"b\" count=\"0\"/></structure>"
                   "<structure id=\"b\"><element type=\"struct\" ref=\"a\" count=\"0\"/></structure>"));
    ASSERT_TRUE(outcome.ok) << outcome.Failure().message << outcome.Failure().explanation;
    // The copy each structure element embeds shares its elements with the structure it copies.
    std::vector<std::weak_ptr<Templates::StructWrapper>> structures;
    for (const char* id : {"s", "a", "b"}) {
        // The embedding element is the last one in each structure; in "s" the integer "n" stands
        // before it.
        const auto& elems = Templates::Structs().Get(id)->elems();
        auto embedding = std::dynamic_pointer_cast<Templates::StructElem>(elems.back());
        ASSERT_TRUE(embedding && embedding->SubStruct()) << id;
        // Only a weak pointer is kept, and the strong one in "embedding" ends with the loop body.
        // A strong reference held by the test would keep the copy alive after Unload and fail the
        // check.
        structures.push_back(embedding->SubStruct());
    }
    // Shows that the copies are alive up to this point, so that their expiry afterwards can only
    // be the work of Unload.
    for (const auto& s : structures)
        ASSERT_FALSE(s.expired());
    Templates::Unload();
    for (size_t i = 0; i < structures.size(); ++i)
        EXPECT_TRUE(structures[i].expired()) << i;
}

TEST(TemplatesTest, UnloadFreesSelfEmbeddingSelectsAndDeclarationsALaterOneReplaced)
{
    // The second file declares "s" and "x" again, as a damaged or doubled file can: the first ones
    // leave the registries but still own themselves through the copies they embed.
    const std::string declarations =
        File("<structure id=\"s\"><element type=\"struct\" ref=\"s\" count=\"0\"/></structure>"
             "<select id=\"x\"><element id=\"e\" type=\"select\" ref=\"x\">"
             "<match><code type=\"bool-expr\">True</code></match></element></select>"
             "<select id=\"r\"><element id=\"e\" type=\"select\" ref=\"r\" count=\"0\">"
             "<match><code type=\"bool-expr\">True</code></match></element></select>");
    std::vector<std::weak_ptr<Templates::StructWrapper>> structures;
    std::vector<std::weak_ptr<Templates::SwitchWrapper>> selects;
    // Records the embedded copies of whatever is registered at the moment of the call: one
    // structure and two selects. It has to run after each parse, since the second file takes the
    // first one's declarations out of reach.
    auto keepCopies = [&] {
        auto embedding = std::dynamic_pointer_cast<Templates::StructElem>(Templates::Structs().Get("s")->elems().back());
        ASSERT_TRUE(embedding && embedding->SubStruct());
        structures.push_back(embedding->SubStruct());
        Templates::BaseElemPtr chosen;
        // The view has no data, which is enough because the condition is the constant True. The
        // element comes back through "chosen", a local strong pointer that is gone when the lambda
        // returns.
        ASSERT_TRUE(Templates::Switches().Get("x")->GetElem(Templates::DataView::New().get(), chosen));
        auto select = std::dynamic_pointer_cast<Templates::SwitchElem>(chosen);
        ASSERT_TRUE(select && select->Switch());
        selects.push_back(select->Switch());
        // A counted select element is a repeat around it.
        ASSERT_TRUE(Templates::Switches().Get("r")->GetElem(Templates::DataView::New().get(), chosen));
        auto repeat = std::dynamic_pointer_cast<Templates::RepeatElem>(chosen);
        ASSERT_TRUE(repeat);
        select = std::dynamic_pointer_cast<Templates::SwitchElem>(repeat->Elem());
        ASSERT_TRUE(select && select->Switch());
        selects.push_back(select->Switch());
    };
    ParserTest::Outcome outcome = Parse(declarations);
    ASSERT_TRUE(outcome.ok) << outcome.Failure().message << outcome.Failure().explanation;
    keepCopies();
    // The text goes in through another parser and not through Parse, so the first file's
    // declarations are still registered when the same ids arrive again and replace them.
    Templates::Parser again;
    ASSERT_TRUE(again.ParseText(declarations, "again.xml"));
    keepCopies();
    // A failed ASSERT inside the lambda leaves only the lambda, not the test. These counts, two
    // calls with one structure and two selects each, stop the test if a call ended early.
    ASSERT_EQ(structures.size(), 2u);
    ASSERT_EQ(selects.size(), 4u);
    Templates::Unload();
    // Index 0 is the copy from the first file and index 1 the one from the second. Among the
    // selects, 0 and 1 are "x" and "r" of the first file, 2 and 3 those of the second.
    for (size_t i = 0; i < structures.size(); ++i)
        EXPECT_TRUE(structures[i].expired()) << i;
    for (size_t i = 0; i < selects.size(); ++i)
        EXPECT_TRUE(selects[i].expired()) << i;
}

// --- matching --------------------------------------------------------------------------------------

struct PriorityCase {
    std::vector<int> priorities; // of the matching templates, in file order
    const char* best;            // the id of the best one ("t0", "t1"...) or "none"
};

TEST(TemplatesTest, DetectTemplateChoosesTheUniqueHighestPriority)
{
    // A lone INT32_MIN must still win, which a search starting from that value and asking for
    // something greater would miss. In {7, 5, 7} the tie is split by a lower priority, and in {3,
    // 5, 5} the tied pair comes after an earlier, lower candidate; neither may leave a winner
    // behind.
    const PriorityCase cases[] = {
        {{}, "none"},
        {{INT32_MIN}, "t0"},
        {{5, 5}, "none"},
        {{5, 7}, "t1"},
        {{7, 5, 7}, "none"},
        {{3, 5, 5}, "none"},
        {{INT32_MIN, INT32_MIN}, "none"},
        {{-1, -2}, "t0"},
    };
    // The block has 512 bytes, so the rule that reads at offset 100000 fails on it, while the
    // other rules do not look at the data.
    auto block = DataCache::FromMemoryBlock(MemoryBlock(512));
    auto context = std::make_shared<ViewContext>("partition", "Partition", nullptr);
    for (const PriorityCase& c : cases) {
        std::string body;
        for (size_t i = 0; i < c.priorities.size(); ++i)
            body += "<template id=\"t" + std::to_string(i) + "\" priority=\"" + std::to_string(c.priorities[i]) +
                    "\"><structure/><match kind=\"content\">" + kTrue + "</match></template>";
        // Never matching, at top priority: a failing rule, a false rule, and no content rule.
        body += "<template id=\"fails\" priority=\"99\"><structure/><match kind=\"content\">"
                "<code type=\"bool-expr\">Data_uint8(100000) = 0</code></match></template>";
        body += "<template id=\"false\" priority=\"99\"><structure/><match kind=\"content\">"
                "<code type=\"bool-expr\">false</code></match></template>";
        body += "<template id=\"nocontent\" priority=\"99\"><structure/><match kind=\"location\">" + kTrue +
                "</match></template>";
        ASSERT_TRUE(Parse(File(body)).ok);
        std::vector<std::string> logged;
        Templates::SetLogHook([&](const std::string& text) { logged.push_back(text); });
        std::shared_ptr<Templates::Template> best;
        auto found = Templates::DetectTemplate(block, context, best);
        // The hook refers to "logged", which ends with this pass of the loop, so it is taken out
        // before the checks, where a failed ASSERT would leave the function.
        Templates::SetLogHook({});
        // The list holds every matching template even when a tie leaves no best one: {5, 5} gives
        // two matches and "none". The three templates with priority 99 are not in it.
        EXPECT_EQ(found.size(), c.priorities.size());
        EXPECT_EQ(IdOf(best), c.best);
        // Only the rule that failed while running is logged. A rule that gives false and a
        // template without a content rule are passed over in silence.
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("Templates.Template.MatchesData"), std::string::npos) << logged[0];
    }
}

TEST(TemplatesTest, NothingMatchesWithoutDataAndAContextIsRequired)
{
    ASSERT_TRUE(Parse(File("<template id=\"t\"><structure/><match kind=\"content\">" + kTrue + "</match></template>")).ok);
    auto context = std::make_shared<ViewContext>("partition", "Partition", nullptr);
    // The result starts out as a real template, so the null found after the call shows that the
    // lookup resets it even when there is nothing to match.
    std::shared_ptr<Templates::Template> best = Templates::Tmpls().Get("t");
    EXPECT_TRUE(Templates::DetectTemplate(nullptr, context, best).empty());
    EXPECT_EQ(best, nullptr);
    auto empty = DataCache::FromMemoryBlock(MemoryBlock());
    EXPECT_TRUE(Templates::DetectTemplate(empty, context, best).empty());
    // This block does hold data and the template would match it, so the exception can only come
    // from the null context.
    auto block = DataCache::FromMemoryBlock(MemoryBlock(16));
    EXPECT_THROW(Templates::DetectTemplate(block, nullptr, best), Exceptions::AssertException);
}

// --- context discovery -----------------------------------------------------------------------------

std::string Child(const std::string& type, const std::string& label, const std::string& condition = "true")
{
    // The condition goes into the XML unescaped, so one that contains "<" or "&" would break the
    // file.
    return "<child-context type=\"" + type + "\" label=\"" + label + "\"><code type=\"bool-expr\">" + condition +
           "</code></child-context>";
}

const std::string kFails = "Data_uint8(0) = 1"; // a data read on a cursor without data fails at run time

std::shared_ptr<Container> MemoryDisk()
{
    // The disk has 64 blocks of 512 bytes, and its name "memdisk" comes back as the label of the
    // root contexts.
    auto bytes = std::make_shared<MemoryBlock>(64 * 512);
    auto disk = std::make_shared<BlockMemory>("local", "memdisk", bytes, 512);
    return std::make_shared<Container>(disk, 512);
}

std::vector<std::string> Describe(const Templates::ViewContextList& list)
{
    // A row reads id, label and parent's id, with "-" for a context that has no parent. The order
    // of the list is kept, since the order is part of what is tested.
    std::vector<std::string> rows;
    for (const auto& c : list)
        rows.push_back(c->ID() + "|" + c->Label() + "|" + (c->ParentContext() ? c->ParentContext()->ID() : "-"));
    return rows;
}

TEST(TemplatesTest, ContextsOfADiskComeDepthFirstWithoutDuplicatesOrFailingRules)
{
    // Contexts without forTypes are tried on the disk itself, the others on child declarations of
    // a type they name. A derived context takes its id from the rule and its label from the
    // declaration, so type "part" labelled "P" becomes partRule with label P. "BAD" serves the
    // type "bad", as its logged failure shows.
    ParserTest::Outcome outcome = Parse(File(
        "<context id=\"root1\" label=\"ignored\">" + Child("part", "P") + Child("part", "P") + Child("bad", "B") +
        Child("part", "Q", "false") + "</context>"
        "<context id=\"rootFalse\"><validation><code type=\"bool-expr\">false</code></validation>" + Child("part", "X") +
        "</context>"
        "<context id=\"rootFails\"><validation><code type=\"bool-expr\">" + kFails + "</code></validation></context>"
        "<context id=\"rootChildFails\">" + Child("part", "Y", kFails) + Child("part", "Z") + "</context>"
        "<context id=\"partRule\" forTypes=\"part\">" + Child("leaf", "L") + "</context>"
        "<context id=\"badRule\" forTypes=\"BAD\"><validation><code type=\"bool-expr\">" + kFails +
        "</code></validation></context>"
        "<context id=\"leafRule\" forTypes=\"x, leaf\"/>"
        "<context id=\"leafRule2\" forTypes=\"leaf\"/>"
        "<context id=\"root2\"/>"));
    ASSERT_TRUE(outcome.ok) << outcome.Failure().explanation;

    std::vector<std::string> logged;
    Templates::SetLogHook([&](const std::string& text) { logged.push_back(text); });
    auto disk = MemoryDisk();
    Templates::ViewContextList contexts = Templates::FindAllViewContexts(disk);
    Templates::SetLogHook({});
    // The second "P" declaration gives contexts equal to the first one's and is skipped; " leaf"
    // with its blank is not the type "leaf".
    EXPECT_EQ(Describe(contexts), (std::vector<std::string>{"root1|memdisk|-", "partRule|P|root1", "leafRule2|L|partRule",
                                                            "rootChildFails|memdisk|-", "root2|memdisk|-"}));
    // badRule's validation, rootFails' validation and rootChildFails' first condition failed.
    EXPECT_EQ(logged.size(), 3u);

    // A context does not count as its own predecessor. The equal one made next differs only in the
    // case of its label and is found, both while outside the list and once it has been appended.
    EXPECT_FALSE(Templates::OccursPreviously(*contexts[0], contexts));
    auto again = std::make_shared<ViewContext>("root1", "MEMDISK", disk);
    EXPECT_TRUE(Templates::OccursPreviously(*again, contexts));
    contexts.push_back(again);
    EXPECT_TRUE(Templates::OccursPreviously(*again, contexts));
}

// Crafted data cannot make derivation go on for ever: past the depth cap nothing more is derived.
TEST(TemplatesTest, ContextDerivationStopsAtTheDepthCap)
{
    ASSERT_TRUE(Parse(File("<context id=\"r\">" + Child("t", "C") + "</context><context id=\"t\" forTypes=\"t\"/>")).ok);
    // This is a reference into the registered context, so nothing may be parsed or unloaded while
    // the loop below uses it.
    const auto& declarations = Templates::Contexts().Get("r")->mChildContext;
    auto root = std::make_shared<ViewContext>("r", "disk", MemoryDisk());
    auto cursor = Templates::DataView::New(root);
    // The depth is handed in directly, which tests both sides of the limit without building a long
    // chain: kMaxDepth itself still yields the child, one more yields nothing.
    for (int depth : {Templates::ContextCreator::kMaxDepth, Templates::ContextCreator::kMaxDepth + 1}) {
        Templates::ViewContextList result;
        Templates::analyseChildren(declarations, *cursor, result, depth);
        EXPECT_EQ(result.size(), depth <= Templates::ContextCreator::kMaxDepth ? 1u : 0u) << depth;
    }
}

} // namespace
