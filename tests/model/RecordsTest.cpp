/*
 * Checks the DiskAccessor base class and the small value records used around it. A disk with no
 * overrides shows which base operations assert and which have defaults, and tables of cases pin
 * down the buffer bounds check and disk equality. The remaining tests cover cloning of FindParams,
 * the ordering of Tuple and the sizing of IntArray.
 */
#include "ModelTestHelpers.h"

#include "framework/MemoryBlock.h"
#include "model/DiskAccessor.h"
#include "core/FindParams.h"
#include "model/IntArray.h"
#include "model/Tuple.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// A disk that supplies nothing of its own.
struct BareDisk : DiskAccessor {
};

} // namespace

TEST(DiskAccessor, BaseOperationsAssertImplMissing)
{
    BareDisk d;
    MemoryBlock m(16);
    FindParams p;
    int64_t pos = 0;
    bool found = false;
    int32_t ofs = 0;
    // Each call has its own lambda, so that one assertion does not keep the following operations
    // from being tried.
    const std::function<void()> calls[] = {
        [&] { d.CanEnableWriting(); },      [&] { d.CanWrite(); },
        [&] { d.Close(); },                 [&] { d.EnableWriting(); },
        [&] { d.FindInChunks(p, 512, 0, 0, 512, pos, found, ofs); },
        [&] { d.IsBusy(); },                [&] { d.IsLocal(); },
        [&] { d.LastErrorMsg(); },          [&] { d.NewJournalIterator(false); },
        [&] { d.Open(); },                  [&] { d.ReadData(0, 0, &m, 0); },
        [&] { d.ResetError(); },            [&] { d.PhysBlockCount(); },
        [&] { d.WriteData(0, &m, 0, 1, false); },
        [&] { d.PhysBlockSize(); },         [&] { d.HostName(); },
        [&] { d.LocalName(); },             [&] { d.LocalShortName(); },
    };
    for (const auto& call : calls)
        EXPECT_EQ(AssertionOf(call), "impl missing");
    EXPECT_EQ(d.DeviceProductName(), "");
    EXPECT_EQ(d.DeviceSerialNumber(), "");
    // Comparing a disk with itself has to succeed without the geometry and name calls, since those
    // assert on this disk.
    EXPECT_TRUE(d.IsEqualTo(d));
}

TEST(DiskAccessor, BufferHoldsChecksCallerBuffers)
{
    // The using-declaration makes BufferHolds callable from the test through Probe.
    struct Probe : BareDisk {
        using DiskAccessor::BufferHolds;
    };
    MemoryBlock m(100);
    const int64_t huge = std::numeric_limits<int64_t>::max();
    struct Case {
        const MemoryBlock* block;
        int64_t offset, length;
        bool holds;
    };
    // The block has 100 bytes. An empty range may start at its end (100, 0) but not past it (101,
    // 0), while 99 + 2 = 101 is one byte too many. With huge, adding offset and length would
    // overflow int64_t, yet the answer must still be false.
    const Case cases[] = {
        {&m, 0, 100, true},     {&m, 99, 1, true},  {&m, 100, 0, true},     {&m, 99, 2, false},
        {&m, 101, 0, false},    {&m, -1, 1, false}, {&m, 0, -1, false},     {nullptr, 0, 0, false},
        {&m, huge, 1, false},   {&m, 1, huge, false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(Probe::BufferHolds(k.block, k.offset, k.length), k.holds) << k.offset << "+" << k.length;
}

TEST(DiskAccessor, IsEqualToComparesGeometryNamesAndWritability)
{
    auto a = FakeDisk::Make(512, 100, "/dev/sdb", "local");
    struct Case {
        const char* name;
        std::shared_ptr<FakeDisk> other;
        bool equal;
    };
    auto readOnly = FakeDisk::Make(512, 100, "/dev/sdb", "local");
    readOnly->SetWritable(false);
    // Each unequal case differs from a in a single property, so a failure names the comparison
    // that is missing.
    const Case cases[] = {
        {"names in other letter case", FakeDisk::Make(512, 100, "/DEV/SDB", "Local"), true},
        {"other writability", readOnly, false},
        {"other block count", FakeDisk::Make(512, 101, "/dev/sdb", "local"), false},
        {"other block size", FakeDisk::Make(4096, 100, "/dev/sdb", "local"), false},
        {"other device", FakeDisk::Make(512, 100, "/dev/sdc", "local"), false},
        {"other host", FakeDisk::Make(512, 100, "/dev/sdb", "peer"), false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(a->IsEqualTo(*k.other), k.equal) << k.name;
}

TEST(SmallRecords, FindParamsCloneIsIndependent)
{
    FindParams p;
    EXPECT_EQ(p.atOffset, 0);
    p.dataToFind = std::string("\x01\xFF", 2);
    p.atOffset = -1;
    p.caseMatters = true;
    p.enteredText = "01FF";
    auto copy = p.Clone();
    EXPECT_EQ(copy->dataToFind, p.dataToFind);
    EXPECT_EQ(copy->atOffset, -1);
    EXPECT_TRUE(copy->caseMatters);
    EXPECT_EQ(copy->enteredText, "01FF");
    // Changing the copy to 4 must leave -1 in the original.
    copy->atOffset = 4;
    EXPECT_EQ(p.atOffset, -1);
}

TEST(SmallRecords, TupleAndIntArray)
{
    Tuple a(3, 7), b(3, 9), c(5, 0), big(int64_t(1) << 40, 0);
    EXPECT_EQ(a.Compare(&b), -2);
    EXPECT_EQ(c.Compare(&b), 2);
    EXPECT_EQ(a.Compare(nullptr), -1);
    // Cut to 32 bits, 2^40 - 3 would become -3 and turn the order round.
    EXPECT_GT(big.Compare(&a), 0); // a difference beyond 32 bits keeps its sign
    EXPECT_EQ(std::any_cast<int>(a.Value(1)), 7);
    EXPECT_EQ(AssertionOf([&] { a.Value(2); }), "idx must be 0 or 1");
    EXPECT_FALSE(Tuple().first.has_value());

    // The argument is the highest index, not the size: 2 gives three zeros, for indexes 0 to 2,
    // and -1 gives an empty array.
    EXPECT_EQ(IntArray(2).a, (std::vector<int32_t>{0, 0, 0}));
    EXPECT_TRUE(IntArray(-1).a.empty());
    EXPECT_TRUE(IntArray().a.empty());
    EXPECT_EQ(IntArray(std::vector<int32_t>{4, 5}).a, (std::vector<int32_t>{4, 5}));
}
