// The cursor: offsets at every level through nested structures, size limits, element indexes,
// descriptions and the byte-order guard.

#include "ElemTestSupport.h"

#include "core/Exceptions.h"
#include "templates/elements/StructWrapper.h"
#include "templates/elements/TemplateIntf.h"
#include "templates/elements/ViewContextIntf.h"

#include <gtest/gtest.h>

using namespace ElemTest;

namespace {

// Ctx and Tmpl supply the fixed texts that the Descriptions test expects between the brackets.
struct Ctx : ViewContextIntf {
    std::string DebugDescription() const override { return "disk0s2"; }
};

struct Tmpl : TemplateIntf {
    std::string DebugDescription() const override { return "Boot Sector"; }
    const std::string& ID() const override { return id; }
    std::string Label(bool) const override { return id; }
    int32_t Priority() const override { return 0; }
    std::shared_ptr<StructWrapper> TheStruct() const override { return nullptr; }
    bool Matches(const std::shared_ptr<ViewContextIntf>&, const std::shared_ptr<DataCache>&, int32_t) override
    {
        return false;
    }
    std::string id = "boot";
};

// The root cursor starts at offset 100 of a 512-byte block with no structure entered, so block
// offsets and structure offsets differ by at least 100 and cannot be mistaken for each other.
// Cursors take a and b by address, and the tests compare those addresses.
class DataViewTest : public ::testing::Test {
protected:
    StructWrapper a{"a", "", ""};
    StructWrapper b{"b", "", ""};
    std::shared_ptr<DataCache> block = Zeros(512);
    DataViewPtr root = DataView::New(std::make_shared<Ctx>(), block, std::make_shared<Tmpl>(), 100);
};

TEST_F(DataViewTest, OffsetLevelsThroughNestedStructures)
{
    EXPECT_EQ(root->Offset(LevelTemplate), 100);
    EXPECT_EQ(root->Offset(LevelStruct), 100);
    EXPECT_EQ(root->Offset(LevelElement), 100);
    EXPECT_EQ(root->Offset(LevelBlock), 0);
    // A level that is none of the known ones reads as 0, like the block level.
    EXPECT_EQ(root->Offset(7), 0);

    // b starts where the cursor stood in a: 100 + 10 = 110. A later step of 4 moves the element
    // level to 114 and leaves the structure level at 110.
    DataViewPtr inB = root->EnterStruct(&a, 0)->Advance(10)->EnterStruct(&b, 0);
    EXPECT_EQ(inB->Offset(LevelStruct), 110);
    EXPECT_EQ(inB->Offset(LevelElement), 110);
    DataViewPtr further = inB->Advance(4);
    EXPECT_EQ(further->Offset(LevelElement), 114);
    EXPECT_EQ(further->Offset(LevelStruct), 110);
    EXPECT_EQ(further->Offset(LevelTemplate), 100);
    EXPECT_EQ(inB->Offset(LevelElement), 110) << "a move must leave the cursor it came from unchanged";
}

TEST_F(DataViewTest, EnteringTakesTheSmallerLimit)
{
    // The limit of b is the smaller of its own maxSize and the room left in a, where a maxSize of
    // 0 sets no limit of its own. At 8 of 20 there are 12 left, so 30 is cut to 12 while 5 stands.
    DataViewPtr in20 = root->EnterStruct(&a, 20);
    struct Row {
        int32_t at;
        int32_t maxSize;
        int32_t limit;
    } rows[] = {{8, 0, 12}, {8, 30, 12}, {8, 5, 5}, {20, 0, 0}, {25, 0, -5}};
    for (const Row& r : rows) {
        // The forced step gets the cursor to 20 and 25, which a plain Advance would refuse in a
        // structure limited to 20.
        DataViewPtr at = in20->Advance(r.at, true);
        EXPECT_EQ(at->EnterStruct(&b, r.maxSize)->Structs().TopMaxSize(), r.limit) << "at " << r.at;
    }
    // Beyond the end of a the room is 20 - 25 = -5; such a limit refuses a plain step, and a
    // forced one still passes.
    DataViewPtr negative = in20->Advance(25, true)->EnterStruct(&b, 0);
    EXPECT_EQ(negative->Advance(1), nullptr);
    EXPECT_NE(negative->Advance(1, true), nullptr);
    // Exactly at the end the room is 0, and 0 means no limit. The step of 400 lands at 100 + 20 +
    // 400 = 520, past the 512 bytes of the block: Advance heeds the structure's limit, not the
    // block's size.
    DataViewPtr unlimited = in20->Advance(20, true)->EnterStruct(&b, 0);
    EXPECT_NE(unlimited->Advance(400), nullptr);
}

TEST_F(DataViewTest, AdvanceStopsAtTheLimit)
{
    // The new offset must stay below the limit: 10 + 5 = 15 passes, 10 + 6 = 16 does not unless
    // forced. Steps backwards are refused even when forced.
    DataViewPtr at10 = root->EnterStruct(&a, 16)->Advance(10);
    EXPECT_EQ(at10->Advance(5)->elemOfs(), 15);
    EXPECT_EQ(at10->Advance(6), nullptr);
    EXPECT_EQ(at10->Advance(6, true)->elemOfs(), 16);
    EXPECT_EQ(at10->Advance(0), at10) << "a step of 0 is the same cursor";
    EXPECT_EQ(at10->Advance(-1), nullptr);
    EXPECT_EQ(at10->Advance(-1, true), nullptr);
    // An offset that no 32-bit number holds is no cursor, not a wrapped one.
    EXPECT_EQ(root->Advance(int64_t(INT32_MAX) + 1, true), nullptr);
    EXPECT_EQ(root->Advance(INT32_MAX)->Advance(1, true), nullptr);
}

TEST_F(DataViewTest, StepMovesLikeAdvanceAndLeavesHeldCursorsAlone)
{
    DataViewPtr held = root->EnterStruct(&a, 16)->Advance(10);
    // Two pointers now share one cursor, so the first Step has to put a copy into view.
    DataViewPtr view = held;
    EXPECT_TRUE(DataView::Step(view, 5, false));
    EXPECT_EQ(view->elemOfs(), 15);
    EXPECT_EQ(held->elemOfs(), 10) << "a cursor someone else holds is copied, not moved";
    // A raw pointer, because a second DataViewPtr would count as another holder and make Step copy
    // instead of moving in place.
    const DataView* alone = view.get();
    EXPECT_TRUE(DataView::Step(view, 0, false));
    EXPECT_FALSE(DataView::Step(view, -3, true));
    EXPECT_FALSE(DataView::Step(view, 1, false)) << "the limit stops it as it stops Advance";
    EXPECT_EQ(view.get(), alone);
    EXPECT_EQ(view->elemOfs(), 15);
    EXPECT_TRUE(DataView::Step(view, 1, true));
    EXPECT_EQ(view.get(), alone) << "a cursor nobody else holds moves in place";
    EXPECT_EQ(view->elemOfs(), 16);
    EXPECT_EQ(view->Offset(LevelElement), 116);
    EXPECT_EQ(held->elemOfs(), 10);
    // A refused step leaves the pointer itself as it was, not null as the result of Advance would
    // be.
    DataViewPtr far = root;
    EXPECT_FALSE(DataView::Step(far, int64_t(INT32_MAX) + 1, true));
    EXPECT_EQ(far, root);
}

TEST_F(DataViewTest, EnterIsEnterStructAndLeavesHeldCursorsAlone)
{
    DataViewPtr held = root->EnterStruct(&a, 16)->Advance(10);
    held->SetElemIndex(3);
    DataViewPtr view = held;
    DataView::Enter(view, &b, 0);
    EXPECT_EQ(held->TopStruct(), &a) << "a cursor someone else holds is copied, not entered";
    EXPECT_EQ(held->elemOfs(), 10);
    EXPECT_EQ(held->ElemIndex(), 3);

    // Advance made a new cursor with one holder, at 12 in a; this is the case in which Enter may
    // change the cursor itself.
    DataViewPtr alone = held->Advance(2);
    alone->SetElemIndex(4);
    const DataView* before = alone.get();
    // Worked out before Enter, which changes alone in place; afterwards there would be no cursor
    // at 12 left to compare with.
    const DataViewPtr expected = alone->EnterStruct(&b, 0);
    DataView::Enter(alone, &b, 0);
    EXPECT_EQ(alone.get(), before) << "a cursor nobody else holds enters in place";
    for (const DataViewPtr& entered : {view, alone}) {
        EXPECT_EQ(entered->TopStruct(), &b);
        EXPECT_EQ(entered->elemOfs(), 0);
        EXPECT_EQ(entered->ElemIndex(), -1);
    }
    EXPECT_EQ(alone->Structs().TopMaxSize(), expected->Structs().TopMaxSize()) << "the room left in a";
    // a is limited to 16 and b was entered at 12, which leaves 4.
    EXPECT_EQ(alone->Structs().TopMaxSize(), 4);
    EXPECT_EQ(alone->Offset(LevelStruct), expected->Offset(LevelStruct));
    // Leaving brings back the entering element's offset, 12, with its index plus one: 4 + 1 = 5.
    EXPECT_EQ(alone->LeaveStruct(&b)->ElemIndex(), 5) << "back behind the entering element";
    EXPECT_EQ(alone->LeaveStruct(&b)->elemOfs(), 12);
}

TEST_F(DataViewTest, ElementIndexOfEachMove)
{
    // A real move or a copy drops the index to -1, ResetElemOfs sets it to 0, and LeaveStruct
    // gives the index held on entry plus one.
    DataViewPtr c = root->Advance(4);
    c->SetElemIndex(5);
    EXPECT_EQ(c->Advance(4)->ElemIndex(), -1);
    EXPECT_EQ(DataView::CopyOf(*c)->ElemIndex(), -1);
    EXPECT_EQ(DataView::CopyOf(*c)->elemOfs(), 0);
    DataViewPtr in = c->EnterStruct(&a, 0);
    EXPECT_EQ(in->ElemIndex(), -1);
    EXPECT_EQ(in->Advance(3)->ResetElemOfs()->ElemIndex(), 0);
    EXPECT_EQ(in->Advance(3)->ResetElemOfs()->elemOfs(), 0);

    // The 7 bytes walked inside a do not count after leaving: the cursor is back at 100 + 4 with
    // index 5 + 1 = 6.
    DataViewPtr left = in->Advance(7)->LeaveStruct(&a);
    EXPECT_EQ(left->ElemIndex(), 6);
    EXPECT_EQ(left->Offset(LevelElement), c->Offset(LevelElement)) << "back where the structure starts";
    // The root's index is -1, so leaving a structure entered from it gives 0.
    EXPECT_EQ(root->EnterStruct(&a, 0)->LeaveStruct(&a)->ElemIndex(), 0);

    DataViewPtr zero = c->Advance(0);
    zero->SetElemIndex(9);
    EXPECT_EQ(c->ElemIndex(), 9) << "Advance(0) gave the same cursor, so the index changed in place";
}

TEST_F(DataViewTest, LeavingRestoresTheOuterLimit)
{
    DataViewPtr inA = root->Advance(2)->EnterStruct(&a, 20);
    inA->SetElemIndex(-1);
    // Back at 4 in a, the limit is 20 again: 4 + 15 = 19 passes and 4 + 16 = 20 does not. Had b's
    // limit of 8 stayed on, the step of 15 would fail too.
    DataViewPtr backInA = inA->Advance(4)->EnterStruct(&b, 8)->LeaveStruct(&b);
    EXPECT_NE(backInA->Advance(15), nullptr);
    EXPECT_EQ(backInA->Advance(16), nullptr);
    EXPECT_EQ(backInA->LeaveStruct(&a)->ElemIndex(), 0);
    EXPECT_EQ(root->EnterStruct(&a, 20)->EnterStruct(&b, 8)->Structs().TopMaxSize(), 8);
}

TEST_F(DataViewTest, LeavingTheWrongStructureAsserts)
{
    DataViewPtr inB = root->EnterStruct(&a, 20)->EnterStruct(&b, 8);
    // Structures must be left innermost first; naming a while b is on top is an error, and so is
    // leaving when none was entered.
    EXPECT_EQ(ErrorOf([&] { inB->LeaveStruct(&a); }), "struct stack inconsistent");
    EXPECT_THROW(root->LeaveStruct(&a), OutOfBoundsException);
}

TEST_F(DataViewTest, Descriptions)
{
    EXPECT_EQ(root->Description(), " (disk0s2; Boot Sector)");
    // Structure ids are joined with a slash. An empty id before the first named one adds nothing,
    // but one between two named ones keeps its place, giving "a//c".
    StructWrapper empty("", "", "");
    StructWrapper c("c", "", "");
    EXPECT_EQ(root->EnterStruct(&empty, 0)->EnterStruct(&b, 0)->Description(), "b (disk0s2; Boot Sector)");
    EXPECT_EQ(root->EnterStruct(&a, 0)->EnterStruct(&empty, 0)->EnterStruct(&c, 0)->Description(),
              "a//c (disk0s2; Boot Sector)");
    EXPECT_EQ(DataView::New()->Description(), " ()");
}

TEST_F(DataViewTest, ByteOrderGuards)
{
    std::shared_ptr<DataCache> data = Block({0x01, 0x02});
    DataViewPtr v = At(data);
    {
        // The accessor switches the byte order of the shared block itself and puts the old order
        // back when it ends, hence the scope: the same two bytes read 0x0102 inside and 0x0201
        // after it.
        DataAccessor big = v->Data(EndiannessBig);
        EXPECT_EQ(big.Data()->UInt16(0), 0x0102);
    }
    EXPECT_EQ(data->UInt16(0), 0x0201);
    struct Row {
        int32_t code;
        bool little;
    } rows[] = {{EndiannessUnspecified, true}, {-7, true}, {3, false}};
    for (const Row& r : rows) {
        // Each accessor ends with its pass of the loop, so the next code again starts from a
        // little-endian block.
        DataAccessor g = v->Data(r.code);
        EXPECT_EQ(g.Data()->LittleEndian(), r.little) << r.code;
    }
    {
        DataAccessor outer = v->Data(EndiannessLittle);
        {
            DataAccessor inner = v->Data(EndiannessBig);
            EXPECT_EQ(inner.Data()->UInt16(0), 0x0102);
            // While inner holds the block in big-endian order, outer must refuse to hand out data
            // that would be read in the wrong order. It works again once inner has ended.
            EXPECT_EQ(ErrorOf([&] { outer.Data(); }), "data changed its endianness");
        }
        EXPECT_EQ(outer.Data()->UInt16(0), 0x0201);
    }
    // Without a block the accessor tests false and the direct pointer is null.
    EXPECT_FALSE(DataView::New(std::make_shared<Ctx>())->Data(EndiannessBig));
    EXPECT_EQ(DataView::New(std::make_shared<Ctx>())->DataDirect(), nullptr);
}

TEST_F(DataViewTest, AGuardEndingOutOfOrderAssertsAndStillRestores)
{
    std::shared_ptr<DataCache> data = Block({0x01, 0x02});
    // On the heap, so that it can be ended before inner, which scopes alone would not allow.
    auto* outer = new DataAccessor(data.get(), EndiannessBig);
    DataAccessor inner(data.get(), EndiannessLittle);
    // The error comes out of the destructor itself, which finds the inner accessor's order on the
    // block; even so it puts back the little-endian order that it had found at first.
    EXPECT_EQ(ErrorOf([&] { delete outer; }), "data changed its endianness");
    EXPECT_TRUE(data->LittleEndian());
}

} // namespace
