// Selects (the first true case wins, after the prevalidation) and repeats (counted or endless,
// item positions, the end of the data).

#include "ElemTestSupport.h"

#include "core/Exceptions.h"
#include "templates/elements/IntElem.h"
#include "templates/elements/PStringElem.h"
#include "templates/elements/RepeatElem.h"
#include "templates/elements/StructWrapper.h"
#include "templates/elements/SwitchElem.h"
#include "templates/elements/SwitchWrapper.h"

#include <gtest/gtest.h>

using namespace ElemTest;

namespace {

// The scope is 0, so types wider than 8 bits must name their byte order.
BaseElemPtr Int(const std::string& id, const std::string& type)
{
    return std::make_shared<IntElem>(id, "", "", nullptr, "", type, 0);
}

// Each element gets its own copy because a wrapper can be embedded once only. The caller keeps s
// and can still add cases or a prevalidation, which the copies see.
std::shared_ptr<SwitchElem> Place(const std::shared_ptr<SwitchWrapper>& s)
{
    return std::make_shared<SwitchElem>("sel", "", "", nullptr, "", s->Clone(), nullptr);
}

TEST(Select, FirstTrueCaseWins)
{
    auto s = std::make_shared<SwitchWrapper>("kind", "", "");
    // first and second hold for the same byte, so the order of the cases decides between them. The
    // three types have sizes 2, 4 and 1, which makes the chosen case visible in the total size.
    auto first = ByteIs(1), second = ByteIs(1), third = ByteIs(2);
    s->AddCase(first, Int("a", "uint16le"));
    s->AddCase(second, Int("b", "uint32le"));
    s->AddCase(third, Int("c", "uint8"));
    auto elem = Place(s);
    auto one = Block({1, 0, 0, 0}), two = Block({2, 0, 0, 0}), other = Block({7, 0, 0, 0});
    EXPECT_EQ(elem->TotalSize(At(one).get()), 2);
    // Checked before the block starting with 2 is used, since finding the third case there has to
    // run the second one.
    EXPECT_EQ(second->calls, 0) << "a later case is never run once one holds";
    EXPECT_EQ(elem->Text(At(one).get(), false), "1");
    // The select's result is the text of the chosen element, a string, even though that element is
    // an integer.
    EXPECT_EQ(elem->Result(At(one).get(), false), ElemValue(std::string("1")));
    EXPECT_EQ(elem->TotalSize(At(two).get()), 1);
    // No match is not an error: the select takes no room, has an empty text, and GetElem returns
    // false with found null.
    EXPECT_EQ(elem->TotalSize(At(other).get()), 0);
    EXPECT_EQ(elem->Text(At(other).get(), false), "");
    BaseElemPtr found;
    EXPECT_FALSE(elem->GetElem(At(other).get(), found));
    EXPECT_EQ(found, nullptr);
    // The info stays that of the select itself, even when a case is chosen.
    EXPECT_EQ(elem->Info(At(one).get(), false), "(switch)");
    EXPECT_EQ(elem->TotalSize(nullptr), UndefinedValue) << "the choice needs data";
}

TEST(Select, PrevalidationAndFailingConditions)
{
    auto block = Block({1});
    auto s = std::make_shared<SwitchWrapper>("k", "", "");
    auto c = ByteIs(1);
    s->AddCase(c, Int("a", "uint8"));
    auto elem = Place(s);
    // Set on the original after the copy was placed. It is asked before the cases, so with a false
    // answer the size is 0 although the byte 1 would match.
    s->SetPrevalidateExpr(Always(false));
    EXPECT_EQ(elem->TotalSize(At(block).get()), 0) << "copies share the prevalidation";
    EXPECT_EQ(c->calls, 1) << "only the construction's size question (without data) ran the case";

    auto failing = std::make_shared<SwitchWrapper>("f", "", "");
    auto later = Always(true);
    // A script error in a condition ends the choice with no element. It does not count as false,
    // or the next case, which holds for any data, would be taken.
    failing->AddCase(std::make_shared<FnCondition>([](const DataView*) -> bool { throw VxScriptException("boom"); }),
                     Int("a", "uint8"));
    failing->AddCase(later, Int("b", "uint8"));
    BaseElemPtr found;
    EXPECT_FALSE(failing->GetElem(At(block).get(), found));
    EXPECT_EQ(later->calls, 0);

    auto broken = std::make_shared<SwitchWrapper>("b", "", "");
    // Other kinds of exception are not swallowed: they pass through GetElem to the caller.
    broken->AddCase(std::make_shared<FnCondition>([](const DataView*) -> bool {
                        Exceptions::Assert(false, "not a script error");
                        return true;
                    }),
                    Int("a", "uint8"));
    EXPECT_EQ(ErrorOf([&] { broken->GetElem(At(block).get(), found); }), "not a script error");

    auto empty = std::make_shared<SwitchWrapper>("e", "", "");
    EXPECT_FALSE(empty->GetElem(At(block).get(), found));
    // With no cases the answer is 0, a known size, rather than an undefined one.
    EXPECT_EQ(empty->IntVal(At(block).get()), 0);
}

TEST(Select, EachPlacementHasItsOwnCopy)
{
    auto s = std::make_shared<SwitchWrapper>("k", "", "");
    auto a = Place(s);
    auto b = Place(s);
    // Added after both copies were made, so it reaches them through what they share with s, not
    // through the copying.
    s->AddCase(Always(true), Int("late", "uint16le"));
    auto block = Block({5, 0});
    EXPECT_EQ(a->Text(At(block).get(), false), "5") << "a case added after the copy is seen";
    EXPECT_EQ(b->Text(At(block).get(), false), "5");
    // The copies share their cases but are separate objects, one for each place.
    EXPECT_NE(a->Switch(), b->Switch());
    auto embedded = s->Clone();
    // This element takes the copy for itself, so the next one given the same copy is refused.
    SwitchElem first("x", "", "", nullptr, "", embedded, nullptr);
    EXPECT_EQ(ErrorOf([&] { SwitchElem("y", "", "", nullptr, "", embedded, nullptr); }), "subElem needs cloning");

    auto fixedChoice = std::make_shared<SwitchWrapper>("f", "", "");
    // The condition does not look at the data, so the 4-byte case can be chosen without a cursor.
    fixedChoice->AddCase(Always(true), Int("w", "uint32le"));
    EXPECT_EQ(Place(fixedChoice)->TotalSize(nullptr), 4) << "a choice known without data gives a fixed size";
}

TEST(Repeat, EndlessCountAndTheEndOfTheData)
{
    const auto& endless = RepeatElem::InfiniteLoop();
    // Each call hands out the same object, so the endless count can be recognised by identity as
    // well as by IsInfinite.
    EXPECT_EQ(endless, RepeatElem::InfiniteLoop());
    EXPECT_EQ(endless->IntVal(nullptr), -1);
    EXPECT_TRUE(std::dynamic_pointer_cast<FixedIntVal>(endless)->IsInfinite());

    RepeatElem r("r", "", "", nullptr, endless);
    r.AddElem(Int("v", "uint32le"));
    auto block = Zeros(512);
    BaseElemPtr found;
    // What counts is where an item starts, not where it ends: at 510 just 2 of the 4 bytes are
    // left, yet there is an item. At 512, the block's end, there is none.
    for (int32_t ofs : {500, 504, 508, 510})
        EXPECT_TRUE(r.GetElem(At(block, ofs).get(), found)) << ofs;
    EXPECT_FALSE(r.GetElem(At(block, 512).get(), found));
    // Stays -1 with data as well: the end of an endless repeat is found item by item through
    // GetElem, not worked out as a number.
    EXPECT_EQ(r.LoopCount(At(block).get()), -1);
    EXPECT_EQ(r.Text(At(block).get(), false), "");
    EXPECT_EQ(r.Info(At(block).get(), false), "(repeat)");
    EXPECT_EQ(r.TotalSize(At(Zeros(10)).get()), 12) << "items at 0, 4 and 8; none starts at 12";
}

TEST(Repeat, RepetitionSizes)
{
    RepeatElem r("r", "", "", nullptr, Fixed(3));
    // The items differ in length, so the size of one repetition has to be read again at each
    // position.
    r.AddElem(std::make_shared<PStringElem>("name", "", "", nullptr, ""));
    auto block = Block({1, 'a', 2, 'b', 'c', 0, 9, 9});
    // IntVal is the size of one repetition at the cursor, where TotalSize covers all of them; it
    // cannot be known without block data.
    EXPECT_EQ(r.IntVal(nullptr), UndefinedValue);
    EXPECT_EQ(r.IntVal(DataView::New().get()), UndefinedValue);
    std::string err = ErrorOf([&] { r.IntVal(At(block).get()); });
    // Drops the first line of the message. If there is no line break, npos + 1 wraps to 0 and the
    // whole text is compared.
    EXPECT_EQ(err.substr(err.find('\n') + 1), "index must be set");
    // Each item is its length byte plus its characters: 2, 3 and, for the empty string, 1. The two
    // 9s after them are outside the count.
    EXPECT_EQ(r.TotalSize(At(block).get()), 2 + 3 + 1);

    // The repetitions as the template view walks them.
    std::vector<int64_t> starts;
    DataViewPtr cur = At(block);
    for (int32_t i = 0; i < r.LoopCount(cur.get()) && cur; ++i) {
        // The index has to be set before IntVal is called, which otherwise raises the error seen
        // above, and again for each cursor that Advance returns.
        cur->SetElemIndex(i);
        starts.push_back(cur->Offset(LevelElement));
        // The size read at the current item gives the start of the next: 0 + 2 = 2, then 2 + 3 =
        // 5.
        cur = cur->Advance(r.IntVal(cur.get()));
    }
    EXPECT_EQ(starts, (std::vector<int64_t>{0, 2, 5}));
}

TEST(Repeat, DamagedCountsStayInsideTheBlock)
{
    auto block = Zeros(16);
    // The count comes from the data, so it may be any number. Without the bound by the block,
    // walking it would take some two billion steps.
    RepeatElem many("r", "", "", nullptr, FromData([](const DataView&) { return int64_t(0x7FFFFFF0); }));
    many.AddElem(Int("b", "uint8"));
    EXPECT_EQ(many.LoopCount(At(block).get()), 16) << "no more repetitions than the block has bytes";
    // The total follows the reduced count, so it is 16 and not -1, which an array of BaseElem
    // gives when its count runs past the block.
    EXPECT_EQ(many.TotalSize(At(block).get()), 16);
    RepeatElem endless("r", "", "", nullptr, RepeatElem::InfiniteLoop());
    endless.AddElem(Int("b", "uint8"));
    // The end of the block is what stops it, so the start matters: 12 one-byte items from offset 4
    // to 16.
    EXPECT_EQ(endless.TotalSize(At(block, 4).get()), 12);
}

TEST(Repeat, DeclarationErrors)
{
    // A missing count is refused by the constructor, so an endless repeat has to be asked for by
    // name.
    EXPECT_EQ(ErrorOf([] { RepeatElem("r", "", "", nullptr, nullptr); }), "pass InfiniteLoop, not nil");
    RepeatElem r("r", "", "", nullptr, Fixed(2));
    r.AddElem(Int("a", "uint8"));
    // The first child is accepted and the second is refused. To repeat several fields together
    // they must be put into one element first.
    EXPECT_EQ(ErrorOf([&] { r.AddElem(Int("b", "uint8")); }), "RepeatElem does only allow single children");
}

} // namespace
