// Value providers and the element base: products and minimums, counts and item sizes fixed or read
// from the data, total sizes measured item by item, total-size providers, view attributes.

#include "ElemTestSupport.h"

#include "core/Exceptions.h"
#include "templates/elements/BaseElem.h"
#include "templates/elements/DoubleElem.h"
#include "templates/elements/DynamicArrayTotalSizeEvaluator.h"
#include "templates/elements/IntMInExpr.h"
#include "templates/elements/IntMultExpr.h"
#include "templates/elements/RepeatElem.h"
#include "templates/elements/StructWrapper.h"

#include <gtest/gtest.h>

using namespace ElemTest;

namespace {

// A provider with a given value and fixedness that counts how often it is asked.
struct Val : IntValProvider {
    // Fixedness is set apart from the value, so Val(-1, false) can stand for a count of -1 that is
    // not known at declaration.
    Val(int64_t v, bool fixed = true) : v(v), fixed(fixed) {}
    int64_t IntVal(const DataView*) override
    {
        // Counted on every ask, with or without a cursor; ProductAndMinimum reads the counter to
        // see whether the second factor was needed.
        ++calls;
        return v;
    }
    bool IsFixed() override { return fixed; }
    int64_t v;
    bool fixed;
    int calls = 0;
};

// A null count means a single element, not an array. size is the size of one item, not of the
// whole, and it comes after the view in the constructor, unlike here.
std::shared_ptr<BaseElem> Elem(IntValProviderPtr count, IntValProviderPtr size, const std::string& view = "")
{
    return std::make_shared<BaseElem>("e", "", "", std::move(count), view, std::move(size));
}

TEST(IntValProviders, ProductAndMinimum)
{
    // A first operand of -1 or UndefinedValue is no number to work with: the product is -1 without
    // asking the second, and the minimum is the second operand. So -1 and 4 give -1, not -4, and a
    // minimum of 4. Other negatives count as plain numbers, as 3 * -2 = -6 shows.
    struct Row {
        int64_t a, b, product, minimum;
        bool secondAskedByProduct;
    } rows[] = {
        {3, 4, 12, 3, true},
        {0, 9, 0, 0, true},
        {-1, 4, -1, 4, false},
        {UndefinedValue, 4, -1, 4, false},
        {3, -2, -6, -2, true},
        {100, 50, 5000, 50, true},
        {30, 50, 1500, 30, true},
        {10, -3, -30, -3, true},
        {-1, -3, -1, -3, false},
        // A product beyond 64 bits is not valid, not its wrapped low half.
        {int64_t(1) << 40, int64_t(1) << 40, -1, int64_t(1) << 40, true},
    };
    for (const Row& r : rows) {
        // Fresh providers for each row, so that calls starts at 0 and tells about this row alone.
        auto a = std::make_shared<Val>(r.a), b = std::make_shared<Val>(r.b);
        EXPECT_EQ(IntMultExpr(a, b).IntVal(nullptr), r.product) << r.a << " * " << r.b;
        // Must stand before the minimum is asked: for -1 and 4 the minimum takes its 4 from b,
        // which would raise the counter that the product left at 0.
        EXPECT_EQ(b->calls > 0, r.secondAskedByProduct) << r.a << " * " << r.b;
        EXPECT_EQ(IntMInExpr(a, b).IntVal(nullptr), r.minimum) << "min " << r.a << ", " << r.b;
    }
    EXPECT_EQ(ElemValueToInt64(IntMultExpr(Fixed(2), Fixed(3)).Result(nullptr)), 6);
    // The kind of number held is part of the result, and the converted 6 above does not show it.
    EXPECT_TRUE(std::holds_alternative<int64_t>(IntMultExpr(Fixed(2), Fixed(3)).Result(nullptr)));
}

TEST(IntValProviders, FixedOnlyWhenBothFactorsAre)
{
    // One provider that is not fixed is enough to make the whole not fixed. It is tried on both
    // sides, so that a test of one operand alone would be noticed.
    auto data = std::make_shared<Val>(3, false);
    EXPECT_TRUE(IntMultExpr(Fixed(3), Fixed(4)).IsFixed());
    EXPECT_FALSE(IntMultExpr(Fixed(3), data).IsFixed());
    EXPECT_FALSE(IntMultExpr(data, Fixed(3)).IsFixed());
    EXPECT_FALSE(IntMInExpr(Fixed(3), data).IsFixed());
    EXPECT_FALSE(IntMInExpr(data, Fixed(3)).IsFixed());
}

TEST(IntValProviders, MeasuredTotalNeedsData)
{
    auto block = Zeros(64);
    // The count is fixed but the item size comes from the data, so the total can be found only by
    // walking the items: 3 * 4 = 12.
    DynamicArrayTotalSizeEvaluator measured(Elem(Fixed(3), FromData([](const DataView&) { return 4; })));
    // No cursor and a cursor without a block give the same negative answer, which differs from the
    // -1 of an item size that is not valid.
    EXPECT_EQ(measured.IntVal(nullptr), -2147483643);
    EXPECT_EQ(measured.IntVal(DataView::New().get()), -2147483643);
    EXPECT_EQ(measured.IntVal(At(block).get()), 12);
    DynamicArrayTotalSizeEvaluator invalid(Elem(Fixed(3), FromData([](const DataView&) { return -1; })));
    // A bad item size makes the total -1 as it stands; it is not multiplied into 3 * -1 = -3.
    EXPECT_EQ(invalid.IntVal(At(block).get()), -1);
    EXPECT_FALSE(measured.IsFixed());
}

TEST(ElementBase, ViewAttributes)
{
    // An empty value and no value differ: an attribute that stands alone, such as hidden, gives
    // "", one that is absent gives nullopt. Names match in any letter case, spaces around names
    // and values are dropped, a second "=" ends the value, and the last of two equal names wins.
    struct Row {
        const char* view;
        const char* name;
        std::optional<std::string> value;
    } rows[] = {
        {"format=hex, hidden", "format", "hex"},
        {"format=hex, hidden", "Hidden", ""},
        {"format=hex, hidden", "expand", std::nullopt},
        {" format = dec ", "FORMAT", "dec"},
        {"format=a=b", "format", "a"},
        {"format=dec,format=hex", "format", "hex"},
        {"", "format", std::nullopt},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Elem(nullptr, Fixed(1), r.view)->ViewAttribute(r.name), r.value) << r.view << " / " << r.name;
}

TEST(ElementBase, FixedCountsAndSizes)
{
    auto block = Zeros(64);
    // No count and a fixed count of 1 are both single elements, so neither is shown as an array.
    auto none = Elem(nullptr, Fixed(2));
    EXPECT_FALSE(none->IsArray());
    EXPECT_EQ(none->ArrayCount(nullptr), 1);
    EXPECT_FALSE(Elem(Fixed(1), Fixed(2))->IsArray());

    auto four = Elem(Fixed(4), Fixed(2));
    EXPECT_TRUE(four->IsArray());
    // Count and item size are both fixed, so 4 * 2 = 8 is known without a cursor.
    EXPECT_EQ(four->TotalSize(nullptr), 8);
    // The provider has to report itself as fixed too, since that tells its user that it may be
    // asked without data.
    IntValProviderPtr total = four->TotalSizeExpr();
    EXPECT_TRUE(total->IsFixed());
    EXPECT_EQ(total->IntVal(nullptr), 8);

    // A count of 0 is still an array, one without items, and must not be taken for the missing
    // count, which stands for 1.
    auto zero = Elem(Fixed(0), Fixed(2));
    EXPECT_TRUE(zero->IsArray());
    EXPECT_EQ(zero->ArrayCount(nullptr), 0);
    EXPECT_EQ(zero->TotalSize(At(block).get()), 0);
}

TEST(ElementBase, TotalSizeMeasuredOverTheData)
{
    auto block = Block({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Gives item i the size s[i % s.size()], so the index on the cursor picks the size and a list
    // of one entry makes all items equal. The list must not be empty, as the modulus would be 0.
    // It is captured by value because the provider outlives this call.
    auto sizes = [](std::vector<int64_t> s) {
        return FromData([s](const DataView& v) { return s[size_t(v.ElemIndex()) % s.size()]; });
    };
    EXPECT_EQ(Elem(Fixed(3), sizes({4}))->TotalSize(nullptr), UndefinedValue);
    // The constructor used here takes no maximum, so a derived type sets the member itself.
    struct Max : BaseElem {
        using BaseElem::BaseElem;
        void SetMax(IntValProviderPtr m) { mMaxSizeExpr = std::move(m); }
    };
    auto withMax = std::make_shared<Max>("e", "", "", Fixed(3), "", sizes({4}));
    withMax->SetMax(Fixed(10));
    // A fixed maximum alone does not make the size known: the items still need data. With data, 3
    // * 4 = 12 is cut to 10.
    EXPECT_EQ(withMax->TotalSize(nullptr), UndefinedValue);
    EXPECT_EQ(withMax->TotalSize(At(block).get()), 10);
    // An item of size 0 ends the walk, so the 5 after it is not added: the total is 2, not 7.
    EXPECT_EQ(Elem(Fixed(3), sizes({2, 0, 5}))->TotalSize(At(block).get()), 2);

    // Kept in a variable to look at it after the walk: measuring writes to the cursor it is given,
    // so a caller that needs its old index must set it again.
    DataViewPtr first = At(block);
    Elem(Fixed(3), sizes({4}))->TotalSize(first.get());
    EXPECT_EQ(first->ElemIndex(), 0) << "the walk's first step indexes the caller's cursor";
}

TEST(ElementBase, EndlessCountEndsAtTheLimitOrTheEndOfTheData)
{
    auto block = Zeros(64);
    StructWrapper s("s", "", "");
    // A count of -1 means endless, even when it comes from a provider that is not fixed.
    auto items4 = Elem(std::make_shared<Val>(-1, false), FromData([](const DataView&) { return 4; }));
    // Items start at 0, 4 and 8. The one at 8 starts below the limit of 10 and ends at 12, so the
    // total may pass the limit by part of an item.
    EXPECT_EQ(items4->TotalSize(At(block)->EnterStruct(&s, 10).get()), 12)
        << "the item that reaches the limit is counted";
    EXPECT_EQ(items4->TotalSize(At(block).get()), 64);
    // Items of 5 start at 0, 5 and so on up to 60; the thirteenth ends at 65, one past the block.
    // For an endless count this is the total, while a counted array that runs past its block gives
    // -1.
    auto items5 = Elem(std::make_shared<Val>(-1, false), FromData([](const DataView&) { return 5; }));
    EXPECT_EQ(items5->TotalSize(At(block).get()), 65) << "the last item starts inside the data";
    EXPECT_EQ(items5->TotalSize(At(block, 60).get()), 5);
}

TEST(ElementBase, SizesFromDamagedDataAreNotValid)
{
    auto block = Zeros(64);
    DataViewPtr at0 = At(block);
    // An item size beyond 32 bits is not its low half (4).
    auto huge = Elem(nullptr, FromData([](const DataView&) { return (int64_t(1) << 32) + 4; }));
    EXPECT_EQ(huge->ElemSize(at0.get()), -1);
    EXPECT_EQ(huge->TotalSize(at0.get()), -1);
    // A count from the data whose product with the item size passes 32 bits.
    auto wide = Elem(FromData([](const DataView&) { return int64_t(0x40000000); }), Fixed(8));
    // 0x40000000 * 8 is 2 to the power 33, whose low 32 bits are 0: a wrapped product would look
    // like an empty element.
    EXPECT_EQ(wide->TotalSize(at0.get()), -1);
    // A count from the data that makes the element run past the block.
    auto past = Elem(FromData([](const DataView&) { return 100; }), Fixed(4));
    EXPECT_EQ(past->TotalSize(at0.get()), -1);
    // Ending exactly at the block's end is valid: 16 * 4 = 64 from the start, and 15 * 4 = 60 from
    // offset 4. The start offset counts towards the limit.
    EXPECT_EQ(Elem(FromData([](const DataView&) { return 16; }), Fixed(4))->TotalSize(at0.get()), 64);
    EXPECT_EQ(Elem(FromData([](const DataView&) { return 15; }), Fixed(4))->TotalSize(At(block, 4).get()), 60);
    // A measured item that reaches past the block.
    auto longItem = Elem(Fixed(2), FromData([](const DataView&) { return INT32_MAX; }));
    EXPECT_EQ(longItem->TotalSize(at0.get()), -1);
}

TEST(ElementBase, TotalSizeProviders)
{
    // Two providers with the same value but different identity, so the comparisons below, which
    // compare pointers, show which one was handed back.
    auto dataCount = FromData([](const DataView&) { return 3; });
    auto dataSize = FromData([](const DataView&) { return 3; });
    // A factor of 1 is dropped and the other provider is returned itself, without a product around
    // it.
    EXPECT_EQ(Elem(dataCount, Fixed(1))->TotalSizeExpr(), dataCount);
    EXPECT_EQ(Elem(Fixed(1), dataSize)->TotalSizeExpr(), dataSize);
    // With one size for all items a product is enough; when the item size comes from the data,
    // items may differ and the total has to be measured.
    EXPECT_TRUE(std::dynamic_pointer_cast<IntMultExpr>(Elem(dataCount, Fixed(2))->TotalSizeExpr()));
    EXPECT_TRUE(std::dynamic_pointer_cast<DynamicArrayTotalSizeEvaluator>(Elem(dataCount, dataSize)->TotalSizeExpr()));
    // Neither count can give a total. The endless count also answers -1, but it is told apart from
    // other negative counts by its own message.
    EXPECT_EQ(ErrorOf([] { Elem(Fixed(-3), Fixed(2))->TotalSizeExpr(); }), "negative count");
    EXPECT_EQ(ErrorOf([] { Elem(RepeatElem::InfiniteLoop(), Fixed(2))->TotalSizeExpr(); }), "illegal inf count");
}

TEST(ElementBase, ByteOrderIsRequiredOfDataElements)
{
    // Raised by the constructor, before any data is read, and with the element's id in the
    // message.
    EXPECT_EQ(ErrorOf([] { DoubleElem("len", "", "", nullptr, "", EndiannessUnspecified); }),
              "endianness is not specified for len");
    EXPECT_EQ(ErrorOf([] { BaseElem("e", "", "", nullptr, "", nullptr).Text(nullptr, false); }), "needs overriding");
}

} // namespace
