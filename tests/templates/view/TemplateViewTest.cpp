// The template view on the offscreen platform: rows built from small templates held in the tests
// over a block in memory, expansion, notes, hidden rows, the error row, selection both ways, the
// pop-up, links and values from damaged data.

#include "framework/MemoryBlock.h"
#include "localdisk/BlockMemory.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/IntRange.h"
#include "templates/elements/DataView.h"
#include "templates/elements/LinkDesc.h"
#include "templates/elements/StructWrapper.h"
#include "templates/parser/LinkBase.h"
#include "templates/parser/Parser.h"
#include "templates/parser/Template.h"
#include "templates/parser/Templates.h"
#include "templates/scripts/TemplateRows.h"
#include "templates/scripts/ViewContext.h"
#include "templates/view/TemplateView.h"
#include "widgets/HierListBox.h"

#include <QComboBox>
#include <QLabel>
#include <QTreeWidgetItem>

#include <gtest/gtest.h>

#include <optional>

namespace {

// Loads the templates (wrapped in a root element, little-endian) after forgetting any others.
void Load(const std::string& body)
{
    Templates::Unload();
    Templates::Parser parser;
    std::string failure;
    parser.SetReportSink([&](const Templates::Parser::Report& report) { failure = report.explanation; });
    ASSERT_TRUE(parser.ParseText("<templates><endianness type=\"little-endian\">" + body + "</endianness></templates>", "t.xml"))
        << failure;
}

// A template that applies to every block whose first byte is not 0xEE.
std::string Tmpl(const std::string& id, const std::string& elements, const std::string& extra = "")
{
    return "<template id=\"" + id + "\" label=\"" + id + " label\"><structure>" + elements + "</structure>" +
           "<match kind=\"content\"><code type=\"bool-expr\">Data_uint8(0) &lt;&gt; 238</code></match>" + extra +
           "</template>";
}

std::string Elem(const std::string& id, const std::string& type, const std::string& attributes = "",
                 const std::string& content = "")
{
    return "<element id=\"" + id + "\" label=\"" + id + "\" type=\"" + type + "\" " + attributes + ">" + content +
           "</element>";
}

std::string Summary(const std::string& code)
{
    return "<summary><code type=\"str-expr\">" + code + "</code></summary>";
}

// The three elements at offsets 0, 4 and 10: a 32-bit integer, three 16-bit integers and a C
// string of 5 bytes.
const std::string kThree = Elem("a", "int32") + Elem("b", "int16", "count=\"3\"") + Elem("s", "char", "count=\"5\"");

class TemplateViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bytes = std::make_shared<MemoryBlock>(8 * 512);
        disk = std::make_shared<BlockMemory>("local", "memdisk", bytes, 512);
        container = std::make_shared<Container>(disk, 512);
        context = std::make_shared<ViewContext>("partition", "Partition", container);
        view.resize(600, 400);
        view.OnSelectedRange = [this](const IntRange& range) { reported = range; };
    }
    void TearDown() override { Templates::Unload(); }

    std::shared_ptr<DataCache> Block0()
    {
        // 0x01020304, then 5, 6, 7, then "ABCD" and its terminator.
        const uint8_t head[] = {4, 3, 2, 1, 5, 0, 6, 0, 7, 0, 'A', 'B', 'C', 'D', 0};
        for (size_t i = 0; i < sizeof head; ++i)
            bytes->SetUInt8(i, head[i]);
        return container->ReadBlockAt(0);
    }

    void Show(bool choose = true) { view.SetDataAndContext(Block0(), context, choose); }

    HierListBox& lb() { return *view.lb; }
    std::vector<std::string> Row(int row)
    {
        return {lb().Cell(row, 0), lb().Cell(row, 1), lb().Cell(row, 2), lb().Cell(row, 3)};
    }
    int Find(const std::string& label)
    {
        for (int row = 0; row < lb().ListCount(); ++row)
            if (lb().Cell(row, 1) == label)
                return row;
        return -1;
    }
    std::vector<int> SelectedRows()
    {
        std::vector<int> rows;
        for (int row = 0; row < lb().ListCount(); ++row)
            if (lb().RowItem(row)->isSelected())
                rows.push_back(row);
        return rows;
    }

    std::shared_ptr<MemoryBlock> bytes;
    std::shared_ptr<BlockMemory> disk;
    std::shared_ptr<Container> container;
    std::shared_ptr<ViewContext> context;
    TemplateView view;
    std::optional<IntRange> reported;
};

TEST_F(TemplateViewTest, RowsOffsetsAndExpansionOfArraysAndStrings)
{
    Load(Tmpl("t", kThree));
    Show();
    ASSERT_EQ(view.infoTxt->text().toStdString(), "t label");
    ASSERT_EQ(lb().ListCount(), 3);
    EXPECT_EQ(Row(0), (std::vector<std::string>{"$000", "a", "16909060", lb().Cell(0, 3)}));
    EXPECT_EQ(lb().Cell(1, 0), "$004");
    EXPECT_EQ(lb().Cell(2, 0), "$00A");
    EXPECT_FALSE(lb().RowIsFolder(0));
    for (int row : {1, 2}) {
        EXPECT_TRUE(lb().RowIsFolder(row));
        EXPECT_FALSE(lb().Expanded(row));
    }

    lb().SetExpanded(1, true);
    ASSERT_EQ(lb().ListCount(), 6);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lb().Cell(2 + i, 1), "b[" + std::to_string(i) + "]");
        EXPECT_EQ(lb().Cell(2 + i, 0), "$00" + std::to_string(4 + 2 * i));
        EXPECT_EQ(lb().Cell(2 + i, 2), std::to_string(5 + i));
        EXPECT_EQ(lb().RowDepth(2 + i), 1);
    }
    const int s = Find("s");
    lb().SetExpanded(s, true);
    ASSERT_EQ(lb().ListCount(), 7);
    EXPECT_EQ(Row(s + 1), (std::vector<std::string>{"$00A", "", "$41 $42 $43 $44 $00", ""}));

    // Selecting a row reports its bytes; a hex row stands for its whole element, an array's folder
    // row for the whole array.
    struct {
        int row;
        int64_t offset, length;
    } picks[] = {{0, 0, 4}, {3, 6, 2}, {s + 1, 10, 5}, {1, 4, 6}};
    for (const auto& pick : picks) {
        reported.reset();
        lb().SetListIndex(pick.row);
        ASSERT_TRUE(reported) << pick.row;
        EXPECT_EQ(reported->Offset(), pick.offset) << pick.row;
        EXPECT_EQ(reported->Length(), pick.length) << pick.row;
    }

    // Collapsing removes the children; expanding again builds the same rows.
    lb().SetExpanded(1, false);
    lb().SetExpanded(1, true);
    EXPECT_EQ(lb().Cell(4, 1), "b[2]");
}

TEST_F(TemplateViewTest, HexRowsBreakAtMultiplesOfEight)
{
    Load(Tmpl("t", Elem("pad", "skip", "count=\"13\"") + Elem("six", "skip", "count=\"6\"")));
    Show();
    const int six = Find("six");
    ASSERT_EQ(lb().Cell(six, 0), "$00D");
    lb().SetExpanded(six, true);
    ASSERT_EQ(lb().ListCount(), six + 3);
    EXPECT_EQ(lb().Cell(six + 1, 0), "$00D");
    EXPECT_EQ(lb().Cell(six + 1, 2), "$44 $00 $00");
    EXPECT_EQ(lb().Cell(six + 2, 0), "$010");
    EXPECT_EQ(lb().Cell(six + 2, 2), "$00 $00 $00");
}

// A size that cannot be used gives a note and an empty value; the cursor moves on as the note says.
TEST_F(TemplateViewTest, NotesForSizesThatCannotBeUsed)
{
    struct {
        const char* name;
        std::string elements;
        std::string note;      // the info column of "x" begins with it
        bool nextShown;        // whether "next" gets a row
        const char* nextOffset; // its offset text
    } cases[] = {
        // The length byte at 0 is 4 (see Block0); at 1 it is 3, at 5 it is 0.
        {"zero", Elem("x", "char", "count=\"0\"") + Elem("next", "uint8"), "(zero size)", true, "$000"},
        {"zero from data", Elem("z", "skip", "count=\"5\"") + Elem("x", "char", "count=\"Data_uint8(0)\"") +
                               Elem("next", "uint8"),
         "(zero size)", true, "$005"},
        {"past the block", Elem("x", "char", "count=\"600\"") + Elem("next", "uint8"), "(size exceeds block)", false, ""},
        {"invalid", Elem("x", "uint8", "count=\"Data_int32(0) - 16909061\"") + Elem("next", "uint8"), "(invalid size)",
         false, ""},
    };
    for (const auto& c : cases) {
        Load(Tmpl("t", c.elements));
        Show();
        const int x = Find("x");
        ASSERT_GE(x, 0) << c.name;
        EXPECT_EQ(lb().Cell(x, 3).rfind(c.note, 0), 0u) << c.name << ": " << lb().Cell(x, 3);
        EXPECT_EQ(lb().Cell(x, 2), "") << c.name;
        const int next = Find("next");
        EXPECT_EQ(next >= 0, c.nextShown) << c.name;
        if (next >= 0) {
            EXPECT_EQ(lb().Cell(next, 0), c.nextOffset) << c.name;
        }
    }

    // The hex rows of a string that runs past the block stop at its last byte.
    Load(Tmpl("t", Elem("pad", "skip", "count=\"500\"") + Elem("x", "char", "count=\"20\"")));
    Show();
    const int x = Find("x");
    lb().SetExpanded(x, true);
    EXPECT_EQ(lb().Cell(lb().ListCount() - 1, 0), "$1F8");
    EXPECT_EQ(lb().Cell(lb().ListCount() - 1, 2), "$00 $00 $00 $00 $00 $00 $00 $00");
    EXPECT_EQ(lb().ListCount(), x + 3);
}

// An element that cannot be used ends its own level only: a value text that cannot be made
// ("(data overflow)") and an element that reaches the size limit of its structure leave out the
// rest of that structure, and the level above goes on behind the structure.
TEST_F(TemplateViewTest, AnUnusableElementEndsItsOwnLevel)
{
    // A view formatter whose script fails: the value text of "x" cannot be made.
    const std::string failing =
        "<view-formatter id=\"failing\"><code type=\"str-expr\">Str(Data_uint8(100000))</code></view-formatter>";
    struct {
        const char* name;
        std::string structure; // the elements of "inner", laid at offset 0 by "s"
        std::string sizeLimit; // of "s"
        std::vector<std::string> labels; // the rows
        const char* note;      // the info column of "x" begins with it
        const char* nextOffset;
    } cases[] = {
        {"data overflow", Elem("x", "uint8", "view=\"format=failing\"") + Elem("y", "uint8"), "",
         {"s", "x", "next"}, "(data overflow)", "$002"},
        {"size limit", Elem("w", "uint16") + Elem("x", "uint16") + Elem("y", "uint8"), "size=\"3\"",
         {"s", "w", "x", "next"}, "", "$003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Load(failing + "<structure id=\"inner\">" + c.structure + "</structure>" +
             Tmpl("t", Elem("s", "struct", "ref=\"inner\" " + c.sizeLimit) + Elem("next", "uint8")));
        Show();
        std::vector<std::string> labels;
        for (int row = 0; row < lb().ListCount(); ++row)
            labels.push_back(lb().Cell(row, 1));
        EXPECT_EQ(labels, c.labels);
        const int x = Find("x");
        ASSERT_GE(x, 0);
        EXPECT_EQ(lb().Cell(x, 3).rfind(c.note, 0), 0u) << lb().Cell(x, 3);
        if (*c.note) {
            EXPECT_EQ(lb().Cell(x, 2), "");
        }
        ASSERT_GE(Find("next"), 0);
        EXPECT_EQ(lb().Cell(Find("next"), 0), c.nextOffset);
    }
}

TEST_F(TemplateViewTest, HiddenElementsTakeTheirBytesAndShowWhenAsked)
{
    Load(Tmpl("t", Elem("a", "int32", "view=\"hidden\"") + Elem("b", "int16")));
    for (bool shown : {false, true}) {
        view.OnShowHidden = [shown] { return shown; };
        Show();
        EXPECT_EQ(Find("a") >= 0, shown);
        ASSERT_GE(Find("b"), 0);
        EXPECT_EQ(lb().Cell(Find("b"), 0), "$004");
    }
}

TEST_F(TemplateViewTest, StructuresExpandUnlessTheyHaveASummaryOrCollapse)
{
    const std::string inner = "<structure id=\"inner\">" + Elem("x", "uint16") + Elem("y", "uint16") + "</structure>"
                              "<structure id=\"summed\">" + Elem("x", "uint16") + Summary("\"sum \" + Str(ElemInt(\"x\"))") +
                              "</structure>";
    Load(inner + Tmpl("t", Elem("plain", "struct", "ref=\"inner\"") + Elem("closed", "struct", "ref=\"inner\" view=\"collapse\"") +
                               Elem("own", "struct", "ref=\"inner\"", Summary("\"own\"")) +
                               Elem("sub", "struct", "ref=\"summed\"") + Elem("items", "struct", "ref=\"inner\" count=\"2\"")));
    Show();
    const int plain = Find("plain");
    EXPECT_TRUE(lb().Expanded(plain));
    EXPECT_EQ(lb().Cell(plain + 1, 1), "x");
    EXPECT_EQ(lb().RowDepth(plain + 1), 1);
    EXPECT_FALSE(lb().Expanded(Find("closed")));
    EXPECT_FALSE(lb().Expanded(Find("own")));
    EXPECT_EQ(lb().Cell(Find("own"), 2), "own");
    EXPECT_FALSE(lb().Expanded(Find("sub")));
    EXPECT_EQ(lb().Cell(Find("sub"), 2), "sum " + std::to_string(0x4443));
    const int items = Find("items");
    lb().SetExpanded(items, true);
    EXPECT_EQ(lb().Cell(items + 1, 1), "items[0]");
    EXPECT_TRUE(lb().RowIsFolder(items + 1));
    EXPECT_FALSE(lb().Expanded(items + 1));
}

// A reader without a window gets from TemplateRows the rows the view lists: the same texts at the
// same levels, every folder opened from the top down.
TEST_F(TemplateViewTest, TheRowsOfAReaderWithoutWindowAreTheViewsRows)
{
    Load("<structure id=\"inner\">" + Elem("x", "uint16") + Elem("s", "char", "count=\"3\"") + "</structure>" +
         Tmpl("t", Elem("a", "int32", "link=\"*\"") + Elem("h", "int16", "view=\"hidden\"") +
                       Elem("in", "struct", "ref=\"inner\"") + Elem("items", "struct", "ref=\"inner\" count=\"2\"") +
                       Elem("b", "int16", "count=\"3\"") + Elem("z", "uint8", "count=\"Data_int32(0) - 16909061\"")));
    using Texts = std::vector<std::string>;
    std::vector<Texts> listed;
    std::vector<Texts> made;
    for (bool hidden : {false, true}) {
        view.OnShowHidden = [hidden] { return hidden; };
        Show();
        for (int row = 0; row < lb().ListCount(); ++row)
            if (lb().RowIsFolder(row) && !lb().Expanded(row))
                lb().SetExpanded(row, true);
        for (int row = 0; row < lb().ListCount(); ++row)
            listed.push_back({Row(row)[0], Row(row)[1], Row(row)[2], Row(row)[3], std::to_string(lb().RowDepth(row))});

        Templates::TemplateRows rows;
        std::vector<Templates::TemplateRow> list;
        rows.OnShowHidden = [hidden] { return hidden; };
        const auto base = Templates::LinkBase::Find(container, 0, Templates::FindAllViewContexts(container));
        rows.OnLinkNote = [&base](int64_t number) { return base.Note(number); };
        rows.OnRow = [&](const Templates::TemplateRow& row) {
            list.push_back(row);
            if (row.folder && row.expand)
                rows.Expand(row);
        };
        rows.Build(Templates::DataView::New(context, Block0(), view.CurrentTemplate(), 0),
                   view.CurrentTemplate()->TheStruct().get());
        for (size_t at = 0; at < list.size(); ++at) {
            if (!list[at].folder || list[at].expand)
                continue;
            std::vector<Templates::TemplateRow> children;
            std::swap(list, children);
            rows.Expand(children[at]);
            std::swap(list, children);
            list.insert(list.begin() + std::ptrdiff_t(at) + 1, children.begin(), children.end());
        }
        for (const Templates::TemplateRow& row : list)
            made.push_back({row.offset, row.label, row.value, row.info, std::to_string(row.level)});
    }
    EXPECT_EQ(made, listed);
    EXPECT_GT(listed.size(), 20u);
}

TEST_F(TemplateViewTest, AFailingSummaryEndsTheListWithTheErrorRow)
{
    Load(Tmpl("t", Elem("a", "int32") + Elem("b", "int16") + Elem("c", "int16", "", Summary("Str(Data_uint8(100000))")) +
                       Elem("d", "int16")));
    Show();
    ASSERT_EQ(lb().ListCount(), 3);
    EXPECT_EQ(Row(2), (std::vector<std::string>{"---", "-Error-", "-Error-", "-Error-"}));

    // The error row stands for no bytes: selecting it reports nothing; the walks stop at it.
    reported.reset();
    lb().SetListIndex(2);
    EXPECT_FALSE(reported);
    lb().clearSelection();
    view.SelectAll();
    EXPECT_FALSE(reported);
    EXPECT_EQ(SelectedRows(), (std::vector<int>{0, 1}));
}

TEST_F(TemplateViewTest, SelectRangeOpensStructuresDownToTheTouchedElements)
{
    const std::string structs = "<structure id=\"leaf\">" + Elem("p", "uint16") + Elem("q", "uint16") + "</structure>"
                                "<structure id=\"mid\">" + Elem("m", "uint32") + Elem("deep", "struct", "ref=\"leaf\" view=\"collapse\"") +
                                "</structure>";
    Load(structs + Tmpl("t", Elem("a", "int32") + Elem("outer", "struct", "ref=\"mid\" view=\"collapse\"") +
                                 Elem("s", "char", "count=\"4\"")));
    Show();
    ASSERT_EQ(lb().ListCount(), 3);

    // One top-level leaf, exactly.
    reported.reset();
    view.SelectRange(IntRange(0, 4));
    EXPECT_EQ(SelectedRows(), (std::vector<int>{0}));
    // The bytes of "q" (offset 10) open "outer" and "deep" and select "q" alone.
    view.SelectRange(IntRange(10, 2));
    ASSERT_EQ(lb().Cell(SelectedRows().at(0), 1), "q");
    EXPECT_EQ(SelectedRows().size(), 1u);
    EXPECT_TRUE(lb().Expanded(Find("outer")));
    EXPECT_TRUE(lb().Expanded(Find("deep")));
    // An expanded structure's range: its row stays unselected, its descendants are selected.
    view.SelectRange(IntRange(4, 8));
    std::vector<std::string> labels;
    for (int row : SelectedRows())
        labels.push_back(lb().Cell(row, 1));
    EXPECT_EQ(labels, (std::vector<std::string>{"m", "p", "q"}));
    // A caret inside a leaf selects it; folders stay as they are.
    view.SelectRange(IntRange(9, 0));
    ASSERT_EQ(SelectedRows().size(), 1u);
    EXPECT_EQ(lb().Cell(SelectedRows()[0], 1), "p");
    // A caret in a collapsed string selects nothing and opens nothing.
    view.SelectRange(IntRange(13, 0));
    EXPECT_TRUE(SelectedRows().empty());
    EXPECT_FALSE(lb().Expanded(Find("s")));
    EXPECT_FALSE(reported);

    // Select All marks every row that is not an expanded folder and reports their span.
    view.SelectAll();
    labels.clear();
    for (int row : SelectedRows())
        labels.push_back(lb().Cell(row, 1));
    EXPECT_EQ(labels, (std::vector<std::string>{"a", "m", "p", "q", "s"}));
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->Offset(), 0);
    EXPECT_EQ(reported->Length(), 16);
}

TEST_F(TemplateViewTest, PopupBulletsTheMatchesAndChoosingFollowsIt)
{
    // "b" matches only blocks starting with 4, "c" none; "a" and "b" share the highest priority.
    const std::string onlyFour = "<match kind=\"content\"><code type=\"bool-expr\">Data_uint8(0) = 4</code></match>";
    const std::string never = "<match kind=\"content\"><code type=\"bool-expr\">false</code></match>";
    Load("<template id=\"b\" label=\"B\"><structure>" + Elem("x", "uint8") + "</structure>" + onlyFour + "</template>" +
         "<template id=\"c\" label=\"C\"><structure/>" + never + "</template>" + Tmpl("a", Elem("y", "uint8")));
    Show();
    EXPECT_TRUE(view.HasMatchingTemplate());
    EXPECT_FALSE(view.CurrentTemplate()) << "two matches of one priority: no best";
    ASSERT_EQ(view.templatePopup->count(), 3);
    EXPECT_EQ(view.templatePopup->itemText(0).toStdString(), "\u2022 a label");
    EXPECT_EQ(view.templatePopup->itemText(1).toStdString(), "\u2022 B");
    EXPECT_EQ(view.templatePopup->itemText(2).toStdString(), "  C");
    EXPECT_EQ(view.templatePopup->currentIndex(), -1);
    EXPECT_EQ(lb().ListCount(), 0);
    // The info text says what the bullets say.
    EXPECT_EQ(view.infoTxt->text().toStdString(), "2 suitable templates (\u2022 in the pop-up)");

    // Choosing in the pop-up makes the template current and builds its rows; a refill from code
    // does not rebuild them.
    view.templatePopup->setCurrentIndex(1);
    EXPECT_EQ(view.infoTxt->text().toStdString(), "B");
    ASSERT_EQ(lb().ListCount(), 1);
    lb().SetCell(0, 2, "marker");
    view.SetDataAndContext(Block0(), context, false);
    EXPECT_EQ(view.templatePopup->currentIndex(), 1);

    // A block no template matches keeps the current template and bullets nothing.
    bytes->SetUInt8(0, 0xEE);
    view.SetDataAndContext(container->ReadBlockAt(0), context, true);
    EXPECT_FALSE(view.HasMatchingTemplate());
    EXPECT_EQ(view.infoTxt->text().toStdString(), "B");
    EXPECT_EQ(lb().Cell(0, 1), "x");
    EXPECT_EQ(view.templatePopup->itemText(0).toStdString(), "  a label");
}

TEST_F(TemplateViewTest, WithoutTemplatesTheViewIsNotAvailable)
{
    Templates::Unload();
    view.show();
    view.SetDataAndContext(Block0(), context, true);
    EXPECT_EQ(view.infoTxt->text().toStdString(), "Not available");
    EXPECT_TRUE(view.lb->isHidden());
    EXPECT_TRUE(view.templatePopup->isHidden());
    EXPECT_FALSE(view.HasMatchingTemplate());
}

TEST_F(TemplateViewTest, DoubleClickOnALinkValueOpensIt)
{
    Load(Tmpl("t", Elem("a", "int32") + Elem("next", "uint16", "link=\"*\"")));
    Show();
    const int next = Find("next");
    EXPECT_TRUE(lb().RowItem(next)->font(2).underline());
    int opened = 0;
    std::string value;
    view.OnOpenLink = [&](const Templates::LinkDesc& link, const Templates::DataViewPtr& cursor, const std::string& text) {
        ++opened;
        value = text;
        EXPECT_EQ(link.value(), "*");
        EXPECT_EQ(cursor->Offset(0), 4);
    };
    lb().SetListIndex(next);
    for (int column : {1, 2}) {
        view.lb_CellClick(next, column);
        view.lb_DoubleClick();
    }
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(value, "5");

    // A double-click on a row other than the one last clicked, or on a row without link: nothing.
    view.lb_CellClick(0, 2);
    view.lb_DoubleClick();
    lb().SetListIndex(0);
    view.lb_DoubleClick();
    EXPECT_EQ(opened, 1);

    // A link element inside the element makes a link that opens nothing, also in place of the
    // element's link attribute.
    for (const std::string attribute : {"", "link=\"*\""}) {
        SCOPED_TRACE(attribute);
        Load(Tmpl("t", Elem("a", "int32") + Elem("next", "uint16", attribute, "<link/>")));
        Show();
        const int row = Find("next");
        EXPECT_TRUE(lb().RowItem(row)->font(2).underline());
        std::optional<std::string> linkValue;
        view.OnOpenLink = [&](const Templates::LinkDesc& link, const Templates::DataViewPtr&, const std::string&) {
            linkValue = link.value();
        };
        lb().SetListIndex(row);
        view.lb_CellClick(row, 2);
        view.lb_DoubleClick();
        EXPECT_EQ(linkValue, std::optional<std::string>(""));
    }
}

// Values from damaged or hostile data are shown as plain text, escaped and cut; a count from
// the data does not make an expansion list billions of rows.
TEST_F(TemplateViewTest, HostileValuesAndCounts)
{
    EXPECT_EQ(Templates::TemplateRows::DisplayText("<b>bold</b>\n\t\x7f"), "<b>bold</b>\\x0A\\x09\\x7F");
    const std::string longText(1000, 'x');
    EXPECT_EQ(Templates::TemplateRows::DisplayText(longText), std::string(Templates::TemplateRows::kMaxValueChars, 'x') + "...");
    // Characters, not bytes, are counted: a cut never splits a character.
    std::string umlauts;
    for (size_t i = 0; i < Templates::TemplateRows::kMaxValueChars; ++i)
        umlauts += "\xC3\xA4";
    EXPECT_EQ(Templates::TemplateRows::DisplayText(umlauts), umlauts);

    bytes->SetStringValue(20, "<i>x</i>\r\n");
    Load("<structure id=\"empty\"/>" +
         Tmpl("t", Elem("pad", "skip", "count=\"20\"") + Elem("text", "char", "count=\"30\"") + Elem("many", "struct", "ref=\"empty\" count=\"2147483647\"")));
    view.SetDataAndContext(container->ReadBlockAt(0), context, true);
    EXPECT_EQ(lb().Cell(Find("text"), 2).find("<i>x</i>\\x0D\\x0A"), 0u) << lb().Cell(Find("text"), 2);
    const int many = Find("many");
    ASSERT_GE(many, 0);
    lb().SetExpanded(many, true);
    EXPECT_LE(lb().ListCount(), many + 1 + 512);
    EXPECT_GT(lb().ListCount(), many + 1);
}

TEST_F(TemplateViewTest, FocusGoesToTheList)
{
    Load(Tmpl("t", kThree));
    view.show();
    view.activateWindow();
    Show();
    view.templatePopup->setFocus();
    EXPECT_FALSE(view.HasFocus());
    view.SetFocus();
    EXPECT_TRUE(view.HasFocus());
}

} // namespace
