// Structures built in code: the layout into a fixed prefix and dynamic parts, sizes in a block,
// the dotted path table, copies, and the structure, skip and link elements.

#include "ElemTestSupport.h"

#include "templates/elements/CStringElem.h"
#include "templates/elements/IntElem.h"
#include "templates/elements/LinkDesc.h"
#include "templates/elements/RepeatElem.h"
#include "templates/elements/SkipElem.h"
#include "templates/elements/StructElem.h"
#include "templates/elements/StructWrapper.h"
#include "templates/elements/SwitchElem.h"
#include "templates/elements/SwitchWrapper.h"

#include <gtest/gtest.h>

using namespace ElemTest;

namespace {

// Builds structures from element objects and lays them over short byte blocks to check sizes, path
// look-ups, texts and error messages. The small helpers make elements, Struct collects them, Embed
// hangs a copy of one structure inside another, and Enter turns structure and block into the view
// that sizes and look-ups read from. A layout pass must come before the prefix and the dynamic
// parts are queried; Size runs it itself, otherwise the tests call FixupStructAccess. The path
// tests share one fixture whose block gives its elements distinct values, so a wrong offset shows
// up as a wrong number.
BaseElemPtr U8(const std::string& id, IntValProviderPtr count = nullptr)
{
    return std::make_shared<IntElem>(id, "", "", std::move(count), "", "uint8", 0);
}

BaseElemPtr U16(const std::string& id)
{
    return std::make_shared<IntElem>(id, "", "", nullptr, "", "uint16le", 0);
}

BaseElemPtr U32(const std::string& id)
{
    return std::make_shared<IntElem>(id, "", "", nullptr, "", "uint32le", 0);
}

// An element whose size is read from the data (a zero-terminated string).
BaseElemPtr CStr(const std::string& id)
{
    return std::make_shared<CStringElem>(id, "", "", nullptr, "");
}

// Takes the list by value so that the element pointers can be moved into the structure. An empty
// list is valid and gives a structure without elements.
StructWrapperPtr Struct(const std::string& id, std::vector<BaseElemPtr> elems, const std::string& label = "")
{
    auto s = std::make_shared<StructWrapper>(id, label, "");
    for (auto& e : elems)
        s->Add(std::move(e));
    return s;
}

// Builds a structure element that knows its parent and is also added to it, so the order of Embed
// and Add calls on one parent decides the offsets. The returned pointer lets a test query the
// element directly.
std::shared_ptr<StructElem> Embed(const StructWrapperPtr& parent, const std::string& id, const StructWrapperPtr& s,
                                  IntValProviderPtr count = nullptr, IntValProviderPtr maxSize = nullptr,
                                  const std::string& label = "")
{
    auto e = std::make_shared<StructElem>(id, label, "", std::move(count), "", parent, std::move(maxSize));
    // SetSubStruct refuses a structure object that already serves another element, so each
    // embedding gets its own copy. That lets one test embed the same structure twice.
    e->SetSubStruct(s->Clone());
    parent->Add(e);
    return e;
}

// The root structure entered at the block's start, as the template view does.
DataViewPtr Enter(const StructWrapperPtr& s, const std::shared_ptr<DataCache>& block, int32_t maxSize = 0)
{
    // A maxSize of 0 sets no limit; a positive one stops the size sum, as SizesInABlock shows with
    // 5.
    return At(block)->EnterStruct(s.get(), maxSize);
}

TEST(StructureLayout, FixedPrefixAndDynamicParts)
{
    auto empty = Struct("e", {});
    EXPECT_EQ(empty->Size(nullptr), 0);
    EXPECT_TRUE(empty->IsFixed());

    auto fixed = Struct("f", {U32("a"), U32("b"), U32("c"), U16("d")});
    // 4 + 4 + 4 + 2 = 14. No view is needed, since no size here depends on data.
    EXPECT_EQ(fixed->Size(nullptr), 14) << "Size lays the structure out first";
    EXPECT_EQ(fixed->FixedSize(), 14);
    EXPECT_EQ(fixed->DynamicPartCount(), 0u);

    auto dyn = Struct("d", {U16("a"), CStr("name"), U32("after")});
    // The layout has to be requested here because FixedSize and DynamicPartCount are read before
    // any call to Size.
    dyn->FixupStructAccess(dyn.get());
    EXPECT_EQ(dyn->FixedSize(), 2);
    EXPECT_EQ(dyn->DynamicPartCount(), 2u) << "a fixed element after a data-sized one is a dynamic part too";
    EXPECT_FALSE(dyn->IsFixed());
    auto block = Block({1, 0, 'h', 'i', 0, 4, 3, 2, 1, 9});
    // Two bytes for a, three for "hi" with its terminator, four for after. The last byte of the
    // block, 9, belongs to no element and is not counted.
    EXPECT_EQ(dyn->Size(Enter(dyn, block).get()), 2 + 3 + 4);

    // An element repeated zero times does not join the fixed prefix, and the uint32 behind it
    // becomes a dynamic part as well: prefix 0, two parts.
    auto zeroFirst = Struct("z", {U8("none", Fixed(0)), U32("a")});
    zeroFirst->FixupStructAccess(zeroFirst.get());
    EXPECT_EQ(zeroFirst->FixedSize(), 0);
    EXPECT_EQ(zeroFirst->DynamicPartCount(), 2u);
}

TEST(StructureLayout, SizesInABlock)
{
    // Returns a new structure on each call, in which only the size reported by d varies. The
    // string b ends the fixed prefix after two bytes, so c, d and e are summed one after another
    // as dynamic parts.
    auto parts = [](int64_t third) {
        auto s = Struct("s", {U16("a"), CStr("b"), U8("c"),
                              std::make_shared<BaseElem>("d", "", "", nullptr, "", FromData([third](const DataView&) {
                                  return third;
                              })),
                              U8("e")});
        return s;
    };
    auto block = Block({0, 0, 'x', 0, 7, 0, 0, 0, 0, 0, 0, 0});
    // The string "x" takes two bytes with its terminator, which gives 8. Both structures and the
    // view are temporaries that live to the end of the full expression, so the raw pointer stays
    // valid during Size.
    EXPECT_EQ(parts(2)->Size(Enter(parts(2), block).get()), 2 + 2 + 1 + 2 + 1);
    auto unknown = parts(UndefinedValue);
    // One part of unknown size makes the whole size -1, instead of a sum that leaves the part out.
    // A negative size has the same result below.
    EXPECT_EQ(unknown->Size(Enter(unknown, block).get()), -1);
    auto invalid = parts(-5);
    EXPECT_EQ(invalid->Size(Enter(invalid, block).get()), -1);
    auto limited = parts(2);
    // After a, b and c the sum has reached the limit of 5, so d and e add nothing.
    EXPECT_EQ(limited->Size(Enter(limited, block, 5).get()), 2 + 2 + 1) << "the limit ends the sum";
    auto noData = parts(2);
    EXPECT_EQ(noData->Size(DataView::New().get()), UndefinedValue);
    // A part beyond 32 bits does not wrap into a small size.
    auto huge = parts((int64_t(1) << 32) + 1);
    // Cut to 32 bits, 2^32 + 1 would become 1 and the total a plausible 2 + 2 + 1 + 1 + 1 = 7.
    EXPECT_EQ(huge->Size(Enter(huge, block).get()), -1);
}

TEST(StructureLayout, OnePassPerStructureObject)
{
    auto s = Struct("s", {U16("a"), CStr("b")});
    s->FixupStructAccess(s.get());
    s->FixupStructAccess(s.get());
    // The string is the only dynamic part. A second pass that collected parts again would make
    // this 2.
    EXPECT_EQ(s->DynamicPartCount(), 1u);
    // A copy of a laid-out structure is laid out; passing over it again changes nothing.
    StructWrapperPtr copy = s->Clone();
    EXPECT_TRUE(copy->FixupDone());
    EXPECT_NO_THROW(copy->FixupStructAccess(copy.get()));
    EXPECT_EQ(copy->DynamicPartCount(), 1u);
    EXPECT_EQ(copy->FixedSize(), 2);
    // A fresh copy made before the layout computes its own.
    auto fresh = Struct("t", {U16("a")});
    StructWrapperPtr early = fresh->Clone();
    fresh->Add(U16("b"));
    // The copy was taken while only a existed, yet it sees b too: 2 + 2 = 4. Its layout is
    // computed at this call, after the addition.
    EXPECT_EQ(early->Size(nullptr), 4) << "copies share the element list";
    // Even an empty structure refuses the question until Size or FixupStructAccess has run.
    EXPECT_EQ(ErrorOf([&] { Struct("x", {})->IsFixed(); }), "not fixed up yet");
}

TEST(StructureLayout, AStructureThatContainsItselfIsADynamicPart)
{
    auto s = Struct("self", {U8("a")});
    auto e = std::make_shared<StructElem>("again", "", "", nullptr, "", s, nullptr);
    e->SetSubStruct(s->Clone());
    // Copies share the element list, so adding the element to s also puts it into the copy the
    // element holds. This closes the loop, and a layout that followed it inwards would not end;
    // the element is left as one dynamic part after the one-byte prefix.
    s->Add(e);
    EXPECT_NO_THROW(s->FixupStructAccess(s.get()));
    EXPECT_EQ(s->FixedSize(), 1);
    EXPECT_EQ(s->DynamicPartCount(), 1u);
    // The element sits in a list that its own copy shares. Shared pointers do not free such a ring
    // by themselves, hence the explicit release.
    s->ReleaseNow();
}

class StructurePaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The name dup occurs here and twice in outer, so the tests can tell which of the three a
        // look-up chose: offset 2, 9 or 10.
        inner = Struct("inner", {U8("x"), U16("Y"), U8("dup")}, "Inner");
        outer = Struct("outer", {U16("len"), U8("dup"), CStr("name")});
        sub = Embed(outer, "sub", inner);
        outer->Add(U8("dup"));
        outer->Add(U8(""));
        outer->Add(U8("after"));
        // len=0x0201, dup=3, name="ab", sub: x=5, Y=0x0706, dup=8; dup=9, ""=10, after=11
        block = Block({1, 2, 3, 'a', 'b', 0, 5, 6, 7, 8, 9, 10, 11, 0, 0, 0});
        // Entered only after the last Add, with the whole element list in place.
        root = Enter(outer, block);
    }

    // Offset and value of what the path finds from the cursor, or "not found".
    std::string Find(const std::string& path, DataViewPtr from = nullptr, const BaseElem* start = nullptr)
    {
        // GetElemInfo moves the view it is given to the element it finds. Working on a local
        // pointer keeps root at the start for the next look-up.
        DataViewPtr v = from ? from : root;
        BaseElemPtr found;
        StructWrapper* s = v->TopStruct();
        // A failed search must leave found null; the odd text returned otherwise matches no
        // expectation and so fails the test.
        if (!s->GetElemInfo(path, start, v, found))
            return found ? "found set on failure" : "not found";
        return found->id + "@" + std::to_string(v->Offset(LevelElement)) + "=" + found->Text(v.get(), false);
    }

    StructWrapperPtr inner, outer;
    std::shared_ptr<StructElem> sub;
    std::shared_ptr<DataCache> block;
    DataViewPtr root;
};

// Names match without regard to case, and among equal names the first wins: dup is the one at 2,
// not at 10. The path sub.len shows that a name missing in the embedded structure is then sought
// in the enclosing one. Values are little-endian, so len is 0x0201 = 513 and Y is 0x0706 = 1798.
TEST_F(StructurePaths, Table)
{
    struct Row {
        const char* path;
        const char* result;
    } rows[] = {
        {"LEN", "len@0=513"},
        {"dup", "dup@2=3"},
        {"sub", "sub@6="},
        {"Sub.y", "Y@7=1798"},
        {"sub.dup", "dup@9=8"},
        {"", "@11=10"},
        {"after", "after@12=11"},
        {"sub.len", "len@0=513"},
        {"missing", "not found"},
        {"sub.missing", "not found"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Find(r.path), r.result) << r.path;
}

TEST_F(StructurePaths, IntoTheEnclosingStructureReadsItsOwnBytes)
{
    // From inside the embedded structure, a name it lacks is found in the structure that embeds it,
    // at that structure's own offsets.
    DataViewPtr inSub = root->Advance(6)->EnterStruct(sub->SubStruct().get(), 0);
    // The embedded structure starts at byte 6: 2 for len, 1 for dup, 3 for the string. Offsets
    // count from the start of the block, so after, which lies behind the four bytes of sub and two
    // single bytes, is at 12.
    EXPECT_EQ(Find("x", inSub), "x@6=5");
    EXPECT_EQ(Find("len", inSub), "len@0=513");
    EXPECT_EQ(Find("after", inSub), "after@12=11");
    EXPECT_EQ(Find("dup", inSub), "dup@9=8") << "the inner structure's own element wins";
    EXPECT_EQ(Find("nowhere", inSub), "not found");
}

TEST_F(StructurePaths, NotAStructPath)
{
    std::string err = ErrorOf([&] { Find("len.x"); });
    // The message follows a first line that names the place. If there were no line break, find
    // would return npos, npos + 1 wraps to 0, and the whole text would be compared.
    EXPECT_EQ(err.substr(err.find('\n') + 1), "not a struct path: len.x");
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(err.rfind("In outer (", 0), 0u) << err;
}

TEST_F(StructurePaths, UnknownSizesBeforeTheElementEndTheSearch)
{
    DataViewPtr noData = DataView::New()->EnterStruct(outer.get(), 0);
    BaseElemPtr found;
    EXPECT_FALSE(outer->GetElemInfo("after", nullptr, noData, found)) << "the string before it needs data";
    EXPECT_EQ(found, nullptr);
    // This dup lies in the fixed prefix at offset 2, so no data is needed to locate it.
    EXPECT_TRUE(outer->GetElemInfo("dup", nullptr, noData, found));
}

TEST_F(StructurePaths, StartingFromAStructureElement)
{
    // The view still stands at the root; only the start element makes the search begin inside sub.
    // Names it lacks, such as len, are found further out.
    EXPECT_EQ(Find("dup", root, sub.get()), "dup@9=8") << "the start element's structure comes first";
    EXPECT_EQ(Find("len", root, sub.get()), "len@0=513");
    EXPECT_EQ(Find("dup", root, nullptr), "dup@2=3");
}

TEST_F(StructurePaths, ThroughARepeat)
{
    auto item = Struct("item", {U8("v"), U8("w")});
    auto s = Struct("s", {U8("head")});
    auto repeat = std::make_shared<RepeatElem>("items", "", "", nullptr, RepeatElem::InfiniteLoop());
    auto e = std::make_shared<StructElem>("item", "", "", nullptr, "", s, nullptr);
    e->SetSubStruct(item->Clone());
    repeat->AddElem(e);
    s->Add(repeat);
    auto data = Block({1, 2, 3, 4, 5});
    DataViewPtr v = Enter(s, data);
    BaseElemPtr found;
    // The path names the repeat and then a member directly, without the id of the structure
    // element between them. Byte 0 is head, so the first item has v = 2 and w = 3.
    ASSERT_TRUE(s->GetElemInfo("items.w", nullptr, v, found));
    EXPECT_EQ(found->Text(v.get(), false), "3") << "the first repetition";
    // The single byte is used up by head, which leaves nothing for the endless repeat to start on.
    auto atEnd = Block({1});
    DataViewPtr end = Enter(s, atEnd);
    EXPECT_FALSE(s->GetElemInfo("items.w", nullptr, end, found)) << "no repetition starts at the end of the data";
}

TEST(StructurePathsThroughSelects, TheChosenCase)
{
    auto pair = Struct("pair", {U8("x"), U8("y")});
    auto word = Struct("word", {U16("y")});
    auto select = std::make_shared<SwitchWrapper>("kind", "", "");
    auto asPair = std::make_shared<StructElem>("p", "", "", nullptr, "", nullptr, nullptr);
    asPair->SetSubStruct(pair->Clone());
    auto asWord = std::make_shared<StructElem>("w", "", "", nullptr, "", nullptr, nullptr);
    asWord->SetSubStruct(word->Clone());
    // The cases are told apart by a byte at the select's own position. That byte also belongs to
    // the chosen structure.
    select->AddCase(ByteIs(1), asPair);
    select->AddCase(ByteIs(2), asWord);
    auto s = Struct("s", {U8("head")});
    s->Add(std::make_shared<SwitchElem>("body", "", "", nullptr, "", select->Clone(), nullptr));
    auto find = [&](std::vector<uint8_t> bytes) {
        auto block = Block(bytes);
        DataViewPtr v = Enter(s, block);
        BaseElemPtr found;
        if (!s->GetElemInfo("body.y", nullptr, v, found))
            return std::string("not found");
        return std::to_string(v->Offset(LevelElement)) + "=" + found->Text(v.get(), false);
    };
    // With 1 at offset 1 the pair is chosen: x is that 1 and y the 7 after it. With 2 the word
    // starts at offset 1 and reads 0x0702 = 1794. No case accepts 3, so the path leads nowhere.
    EXPECT_EQ(find({0, 1, 7, 9}), "2=7");
    EXPECT_EQ(find({0, 2, 7, 9}), "1=1794") << "the other case, read where the select lies";
    EXPECT_EQ(find({0, 3, 7, 9}), "not found");
}

TEST(StructElem, LabelTextAndInfo)
{
    auto single = Struct("one", {U16("v")}, "One");
    auto two = Struct("two", {U8("a"), U8("b")}, "Two");
    auto parent = Struct("p", {});
    auto unlabelled = Embed(parent, "x", single);
    auto labelled = Embed(parent, "y", two, nullptr, nullptr, "Mine");
    // The element falls back on the label of its structure; a label of its own takes precedence.
    EXPECT_EQ(unlabelled->Label(), "One");
    EXPECT_EQ(labelled->Label(), "Mine");

    auto block = Block({0x34, 0x12, 0x56, 0x78});
    DataViewPtr at = At(block);
    // The bytes 34 12 read as little-endian give 0x1234 = 4660.
    EXPECT_EQ(unlabelled->Text(at.get(), false), "4660") << "the only element's text";
    EXPECT_EQ(labelled->Text(at.get(), false), "");
    EXPECT_EQ(unlabelled->Text(DataView::New().get(), false), "");

    auto summarised = Struct("sum", {U8("a"), U8("b")}, "Sum");
    // The summary reports the structure level of the view it receives, which shows that the
    // element enters its structure before evaluating the expression.
    summarised->SetSummaryExpr(std::make_shared<FnText>([](const DataView* v) {
        return "at " + std::to_string(v->Offset(LevelStruct)) + " in " + v->TopStruct()->id;
    }));
    auto withSummary = Embed(parent, "z", summarised);
    EXPECT_EQ(withSummary->Text(At(block, 2).get(), false), "at 2 in sum") << "evaluated inside the structure";

    auto array = std::make_shared<StructElem>("arr", "", "own", Fixed(3), "", parent, nullptr);
    array->SetSubStruct(two->Clone());
    // Without the flag, the text begins with a description made from the structure's label; with
    // it, only the element's own info remains.
    EXPECT_EQ(array->Info(at.get(), false), "(array of Two) own");
    EXPECT_EQ(array->Info(at.get(), true), "own");
}

TEST(StructElem, SizesAndEmbedding)
{
    auto var = Struct("var", {U8("n"), CStr("s")});
    auto parent = Struct("p", {});
    auto e = Embed(parent, "v", var, Fixed(2), Fixed(5));
    EXPECT_EQ(e->IntVal(nullptr), UndefinedValue);
    EXPECT_EQ(e->TotalSize(nullptr), UndefinedValue);
    auto block = Block({1, 'a', 'b', 'c', 0, 2, 'd', 0, 0});
    DataViewPtr at = At(block);
    // The size of one structure: n takes 1 byte and "abc" with its terminator 4.
    EXPECT_EQ(e->IntVal(at.get()), 5) << "entered with the element's size as its limit";
    EXPECT_EQ(e->TotalSize(at.get()), 5) << "capped by the size";
    auto loose = Embed(parent, "w", var, Fixed(2));
    // Without the cap both repetitions count: 5 bytes for the first, then n and "d" with its
    // terminator for 3 more.
    EXPECT_EQ(loose->TotalSize(at.get()), 8);

    auto shared = var->Clone();
    auto first = std::make_shared<StructElem>("a", "", "", nullptr, "", parent, nullptr);
    first->SetSubStruct(shared);
    auto second = std::make_shared<StructElem>("b", "", "", nullptr, "", parent, nullptr);
    // The same copy already belongs to first, so handing it to a second element throws.
    EXPECT_EQ(ErrorOf([&] { second->SetSubStruct(shared); }), "subStruct needs cloning");
    parent->ReleaseNow();
}

TEST(SkipAndLink, SkipAndLinkElements)
{
    SkipElem skip("gap", "", "reserved", Fixed(16), "");
    auto block = Zeros(32);
    // The count gives the number of bytes to skip, and the element cannot be constructed without
    // one.
    EXPECT_EQ(skip.TotalSize(At(block).get()), 16);
    EXPECT_EQ(skip.Text(At(block).get(), false), "");
    EXPECT_EQ(skip.Info(At(block).get(), false), "(skip 16 bytes) reserved");
    EXPECT_EQ(ErrorOf([&] { skip.Result(At(block).get(), false); }), "needs overriding");
    EXPECT_EQ(ErrorOf([] { SkipElem("gap", "", "", nullptr, ""); }), "'bytes' must be specified");

    EXPECT_EQ(LinkDesc("*").value(), "*");
    EXPECT_EQ(LinkDesc().value(), "");
    // A link accepts "*" and rejects other text at construction, so a wrong value fails before it
    // reaches an element.
    EXPECT_EQ(ErrorOf([] { LinkDesc("block"); }), "link value must be \"*\"");
    auto linked = U32("blk");
    EXPECT_FALSE(linked->HasLink());
    linked->SetLink(std::make_shared<LinkDesc>("*"));
    EXPECT_TRUE(linked->HasLink());
}

} // namespace
