/*
 * Checks the arithmetic that places data on a disk, in three layers. IntRange is an offset with a
 * length, ExtentsCollection keeps such ranges sorted, merged and free of overlap, and
 * StaticExtentsMapping turns a logical offset into a physical one by walking them. Logical offsets
 * count through the extents as if they lay end to end. Bad input is reported in two ways, by an
 * assertion whose text is compared here or by OutOfBoundsException, and callers see which one
 * applies to each entry point.
 */
#include "ModelTestHelpers.h"

#include "framework/RuntimeException.h"
#include "model/IntRange.h"
#include "model/StaticExtentsMapping.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

TEST(IntRange, IntersectsEnclosesContainsAndOrder)
{
    // An empty range meets another one only when it lies strictly inside it. At offset 10 it
    // misses 10 to 14, which starts right there, but it hits 5 to 14. Swapping the two sides does
    // not change the answer.
    EXPECT_FALSE(IntRange(10, 0).Intersects(IntRange(10, 5)));
    EXPECT_FALSE(IntRange(10, 5).Intersects(IntRange(10, 0)));
    EXPECT_TRUE(IntRange(10, 0).Intersects(IntRange(5, 10)));
    EXPECT_TRUE(IntRange(5, 10).Intersects(IntRange(10, 0)));
    EXPECT_FALSE(IntRange(0, 10).Intersects(IntRange(10, 5))); // touching
    EXPECT_TRUE(IntRange(0, 11).Intersects(IntRange(10, 5)));
    // Unlike Intersects, Encloses refuses an empty range even when its offset lies well inside.
    EXPECT_FALSE(IntRange(0, 100).Encloses(IntRange(5, 0)));
    EXPECT_TRUE(IntRange(0, 100).Encloses(IntRange(0, 100)));
    // 50 + 51 = 101, one past the end at 100.
    EXPECT_FALSE(IntRange(0, 100).Encloses(IntRange(50, 51)));
    EXPECT_FALSE(IntRange(5, 0).Contains(5));
    EXPECT_TRUE(IntRange(-5, 10).Contains(-1));
    EXPECT_FALSE(IntRange(0, 10).Contains(10));
    // A range from outside near the end of 64 bits does not wrap around.
    const int64_t top = std::numeric_limits<int64_t>::max();
    // The end is capped at the largest 64-bit value. A wrapped sum would be negative, and the
    // intersection checks below would then come out wrong.
    EXPECT_EQ(IntRange(top - 5, 10).EndOffset(), top);
    EXPECT_TRUE(IntRange(top - 5, 10).Intersects(IntRange(top - 1, 1)));
    EXPECT_FALSE(IntRange(0, 100).Intersects(IntRange(top - 5, 10)));

    IntRange a(0, 5);
    IntRange b(0, 7);
    IntRange c(1, 0);
    IntRange d(0, 100);
    // The offset decides first and the length breaks ties: 1 with length 0 sorts after 0 with
    // length 100. A null argument sorts before any range.
    EXPECT_EQ(a.Compare(&b), -1);
    EXPECT_EQ(b.Compare(&a), 1);
    EXPECT_EQ(c.Compare(&d), 1);
    EXPECT_EQ(a.Compare(nullptr), 1);
    EXPECT_EQ(a.Compare(&a), 0);
    // The key is the digits of the offset followed by those of the length with nothing between, so
    // equal keys do not mean equal ranges: 12 with 3 and 1 with 23 both give 123.
    EXPECT_EQ(IntRange(12, 3).ComparableKey(), "123");
    EXPECT_EQ(IntRange(1, 23).ComparableKey(), "123");
}

// The order of the added extents matters, since several cases test what happens when a later one
// lands before or between earlier ones.
struct AddCase {
    const char* name;
    Extents added;
    Extents expected;
    int64_t total;
};

TEST(ExtentsCollection, AddMergesAndSorts)
{
    // An extent that touches a neighbour joins it: 512 to 1023 closes the gap between 0 to 511 and
    // 1024 to 1535, leaving one extent of 1536 bytes. An empty extent is kept when it stands
    // alone, disappears when it sits at the end of another, and is absorbed when a real one starts
    // at its offset.
    const AddCase cases[] = {
        {"adjacent grows", {{0, 512}, {512, 512}}, {{0, 1024}}, 1024},
        {"before sorts", {{1024, 512}, {0, 512}}, {{0, 512}, {1024, 512}}, 1024},
        {"gap filled merges three", {{1024, 512}, {0, 512}, {512, 512}}, {{0, 1536}}, 1536},
        {"empty extent kept", {{100, 0}}, {{100, 0}}, 0},
        {"empty extent grows", {{100, 0}, {100, 50}}, {{100, 50}}, 50},
        {"empty at last end is nothing", {{0, 10}, {10, 0}}, {{0, 10}}, 10},
        {"empty before merges", {{200, 10}, {100, 0}, {100, 20}}, {{100, 20}, {200, 10}}, 30},
    };
    for (const AddCase& c : cases) {
        ExtentsCollection e = CollectionOf(c.added);
        EXPECT_EQ(ListOf(e), c.expected) << c.name;
        EXPECT_EQ(e.TotalLength(), c.total) << c.name;
    }
}

TEST(ExtentsCollection, OverlapAssertsAndLeavesCollectionIntact)
{
    ExtentsCollection e = CollectionOf({{0, 512}, {2048, 512}});
    // The message names the first shared byte, not the offset passed in. Here both are 256, but
    // adding 1000 to 2999 below reports 2048, where the existing extent begins.
    EXPECT_EQ(AssertionOf([&] { e.Add(256, 512); }), "extents overlap at 256");
    EXPECT_EQ(ListOf(e), (Extents{{0, 512}, {2048, 512}}));
    EXPECT_EQ(e.TotalLength(), 1024);
    EXPECT_EQ(AssertionOf([&] { e.Add(1000, 2000); }), "extents overlap at 2048");
    EXPECT_EQ(ListOf(e), (Extents{{0, 512}, {2048, 512}}));
    // Still usable afterwards.
    e.Add(512, 512);
    EXPECT_EQ(ListOf(e), (Extents{{0, 1024}, {2048, 512}}));

    EXPECT_EQ(AssertionOf([&] { e.Add(0, -1); }), "length < 0");
    // With both values negative the length is the one reported, so it is checked before the
    // offset.
    EXPECT_EQ(AssertionOf([&] { e.Add(-1, -1); }), "length < 0");
    EXPECT_EQ(AssertionOf([&] { e.Add(-1, 5); }), "offset < 0");
    EXPECT_EQ(AssertionOf([&] { e.Add(std::numeric_limits<int64_t>::max(), 1); }), "extent end beyond 64 bits");
    EXPECT_EQ(ListOf(e), (Extents{{0, 1024}, {2048, 512}}));
}

TEST(ExtentsCollection, LookupsByLogicalOffset)
{
    ExtentsCollection e = CollectionOf({{0, 512}, {1024, 512}});
    // MappedLength is where the last extent ends on the disk, 1024 + 512, gap included.
    // TotalLength adds up the lengths alone.
    EXPECT_EQ(e.MappedLength(), 1536);
    EXPECT_EQ(e.TotalLength(), 1024);
    ASSERT_TRUE(e.AtOffset(600));
    // Logical 600 is 600 - 512 = 88 bytes into the second extent, which gives 1024 + 88 = 1112
    // with 512 - 88 = 424 bytes left.
    EXPECT_EQ(*e.AtOffset(600), IntRange(1112, 424));
    EXPECT_EQ(*e.AtOffset(0), IntRange(0, 512));
    EXPECT_FALSE(e.AtOffset(1024));
    std::optional<IntRange> extent;
    int64_t inside = -7;
    ASSERT_TRUE(e.FindExtentAtOffset(600, extent, inside));
    EXPECT_EQ(*extent, IntRange(1024, 512));
    EXPECT_EQ(inside, 88);
    // Logical 1024 equals the total length and so is past the end. A failed lookup leaves the
    // output as it was, still 88.
    EXPECT_FALSE(e.FindExtentAtOffset(1024, extent, inside));
    EXPECT_EQ(inside, 88);

    ExtentsCollection empty = CollectionOf({{100, 0}});
    EXPECT_FALSE(empty.AtOffset(0));
    EXPECT_EQ(ExtentsCollection().MappedLength(), 0);
    // Index 0 is refused, and so is 3 for two extents: the index does not start at zero.
    EXPECT_THROW(e.ExtentAtIdx(0), OutOfBoundsException);
    EXPECT_THROW(e.ExtentAtIdx(3), OutOfBoundsException);
}

TEST(ExtentsCollection, IntersectionEqualityAndOverlap)
{
    ExtentsCollection e = CollectionOf({{100, 100}, {300, 100}});
    EXPECT_FALSE(e.IntersectsWith(IntRange(0, 100)));   // ends where the first begins
    EXPECT_FALSE(e.IntersectsWith(IntRange(400, 10)));  // begins where the last ends
    EXPECT_FALSE(e.IntersectsWith(IntRange(200, 100))); // fills the gap exactly
    EXPECT_TRUE(e.IntersectsWith(IntRange(399, 1)));
    EXPECT_TRUE(e.IntersectsWith(IntRange(150, 0)));    // empty, strictly inside
    // 0 to 100 shares the single byte 100 with the first extent; one byte less and the two would
    // just touch.
    EXPECT_TRUE(e.OverlapWith(CollectionOf({{0, 101}})));
    EXPECT_FALSE(e.OverlapWith(CollectionOf({{200, 100}, {400, 5}})));
    EXPECT_FALSE(ExtentsCollection().OverlapWith(e));

    EXPECT_TRUE(CollectionOf({{0, 512}}).IsEqualTo(CollectionOf({{0, 512}})));
    EXPECT_FALSE(CollectionOf({{0, 512}}).IsEqualTo(CollectionOf({{0, 512}, {1024, 512}})));
    EXPECT_TRUE(e.IsEqualTo(e));
}

TEST(ExtentsCollection, DescriptionForms)
{
    struct Case {
        Extents extents;
        bool detailed, abbreviate;
        const char* text;
    };
    // Numbers are 512-byte blocks: 1024 bytes from 0 print as 0-1, and 4096 / 512 gives 8. The
    // short form shows just the first block number. An extent of exactly one block prints as one
    // number, while half a block prints as 0-0.
    const Case cases[] = {
        {{{0, 1024}, {4096, 512}}, true, false, "[0-1,8]"},
        {{{0, 1024}, {4096, 512}}, true, true, "[0-1, ...]"},
        {{{0, 1024}, {4096, 512}}, false, false, "[0]"},
        {{{0, 512}}, true, false, "[0]"},
        {{{0, 256}}, true, false, "[0-0]"},
        {{}, true, true, "[]"},
        {{}, false, false, "[]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CollectionOf(c.extents).Description(512, c.detailed, c.abbreviate), c.text);
}

TEST(ExtentsCollection, TextForm)
{
    // Each item is offset:length, multiplied by the unit. A leading $ marks hexadecimal, so $10 is
    // 16 and 16 * 512 = 8192.
    EXPECT_EQ(ListOf(ExtentsCollection("0:2,$10:2", 512)), (Extents{{0, 1024}, {8192, 1024}}));
    EXPECT_EQ(ListOf(ExtentsCollection("0:512,1024:512", 1)), (Extents{{0, 512}, {1024, 512}}));
    EXPECT_EQ(ListOf(ExtentsCollection("0:512,512:512", 1)), (Extents{{0, 1024}}));
    // A trailing h also marks hexadecimal, so 20h is 32, and d marks decimal. Blanks and a third
    // field are ignored, and items may come in any order.
    EXPECT_EQ(ListOf(ExtentsCollection(" 20h : 10d :junk, 0:8", 1)), (Extents{{0, 8}, {32, 10}}));
    EXPECT_THROW(ExtentsCollection("0:512,100", 1), OutOfBoundsException);
    EXPECT_EQ(AssertionOf([] { ExtentsCollection("0:512,256:512", 1); }), "extents overlap at 256");
    // Numbers whose product with the unit would wrap are refused rather than wrapped.
    EXPECT_THROW(ExtentsCollection("$7fffffffffffffff:1", 512), OutOfBoundsException);
}

TEST(StaticExtentsMapping, OneExtent)
{
    StaticExtentsMapping m(0, 1048576);
    EXPECT_TRUE(m.HasSingleExtent());
    EXPECT_EQ(m.FirstExtentOffset(), 0);
    EXPECT_EQ(m.TotalLength(), 1048576);
    // GetExtent fills these with the physical offset, the number of bytes available there, and the
    // start of the extent that holds them.
    int64_t p = -1, r = -1, e = -1;
    ASSERT_TRUE(m.GetExtent(1048575, 10, p, r, e));
    EXPECT_EQ(p, 1048575);
    // Ten bytes were asked for but one is left before the end, so the request is shortened instead
    // of refused.
    EXPECT_EQ(r, 1);
    EXPECT_FALSE(m.GetExtent(1048576, 1, p, r, e));
    ASSERT_TRUE(m.GetExtent(100, 0, p, r, e));
    EXPECT_EQ(r, 0);
    EXPECT_THROW(m.GetExtent(-1, 5, p, r, e), OutOfBoundsException);
    EXPECT_THROW(m.GetExtent(0, -5, p, r, e), OutOfBoundsException);
    EXPECT_EQ(AssertionOf([] { StaticExtentsMapping(0, -1); }), "length < 0");
    EXPECT_EQ(AssertionOf([] { StaticExtentsMapping(-1, 1); }), "offset < 0");
}

TEST(StaticExtentsMapping, TwoExtentsAndEquality)
{
    StaticExtentsMapping m(std::make_shared<ExtentsCollection>(CollectionOf({{4096, 1024}, {16384, 2048}})));
    int64_t p = 0, r = 0, e = 0;
    ASSERT_TRUE(m.GetExtent(1000, 100, p, r, e));
    // 4096 + 1000 = 5096, and 1024 - 1000 leaves 24 of the 100 bytes wanted. A caller must ask
    // again at logical 1024 for the other 76, as the next call does, and is then sent to 16384.
    EXPECT_EQ(std::make_tuple(p, r, e), std::make_tuple(int64_t(5096), int64_t(24), int64_t(4096)));
    ASSERT_TRUE(m.GetExtent(1024, 76, p, r, e));
    EXPECT_EQ(std::make_tuple(p, r, e), std::make_tuple(int64_t(16384), int64_t(76), int64_t(16384)));
    EXPECT_FALSE(m.GetExtent(3072, 1, p, r, e));
    EXPECT_EQ(m.TotalLength(), 3072);
    EXPECT_EQ(m.FirstExtentOffset(), 4096);
    EXPECT_FALSE(m.HasSingleExtent());

    // Built from its own collection, so equality has to compare the extents and not the pointers.
    StaticExtentsMapping same(std::make_shared<ExtentsCollection>(CollectionOf({{4096, 1024}, {16384, 2048}})));
    EXPECT_TRUE(m.IsEqualTo(same));
    EXPECT_FALSE(StaticExtentsMapping(0, 512).IsEqualTo(
        StaticExtentsMapping(std::make_shared<ExtentsCollection>(CollectionOf({{0, 512}, {1024, 512}})))));

    StaticExtentsMapping emptyFirst(std::make_shared<ExtentsCollection>(CollectionOf({{50, 0}, {100, 10}})));
    // The empty extent at 50 holds no data, so it is passed over and the first real one counts.
    EXPECT_EQ(emptyFirst.FirstExtentOffset(), 100);
    StaticExtentsMapping none(std::make_shared<ExtentsCollection>());
    EXPECT_EQ(AssertionOf([&] { none.FirstExtentOffset(); }), "extents missing");
}
