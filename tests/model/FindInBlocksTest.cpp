/*
 * Checks the search for bytes through containers, forwards and backwards, on a fake disk with a
 * few planted needles. A container turns its own block numbers into disk byte bounds, keeps them
 * within its own area and hands them to the disk. It then turns a hit back into a block and an
 * offset within it. A search may stop early and report the block to go on from, so callers loop.
 * The tests compare both the answer and the bounds the disk was given.
 */
#include "ModelTestHelpers.h"

#include "model/BlockPartition.h"
#include "core/FindParams.h"

#include <gtest/gtest.h>

using Kind = FakeDisk::Call::Kind;

namespace {

// A disk with "NEEDLE" just below a 50-block partition at disk block 100, in its blocks 3 and 7,
// and just past its end.
struct Needles {
    std::shared_ptr<FakeDisk> disk = FakeDisk::Make(512, 512);
    std::shared_ptr<Container> whole = std::make_shared<Container>(disk, 512);
    // The partition covers disk blocks 100 to 149, so needles in disk blocks 99 and 150 lie one
    // block outside at either end. A search that overran its bounds would find them.
    std::shared_ptr<Container> part = std::make_shared<BlockPartition>(whole, 100 * 512, 50 * 512, 512);
    FindParams params;

    Needles()
    {
        disk->SetBytes(99 * 512 + 10, "NEEDLE");
        disk->SetBytes(103 * 512 + 20, "NEEDLE");
        disk->SetBytes(107 * 512 + 30, "NEEDLE");
        disk->SetBytes(150 * 512, "NEEDLE");
        params.dataToFind = "NEEDLE";
        // With -1 a hit counts wherever it lies in a block; the tests expect offsets 20, 30 and 9.
        params.atOffset = -1;
        params.caseMatters = true;
    }

    struct Result {
        bool result;
        int64_t block;
        bool found;
        int32_t offset;
        bool operator==(const Result&) const = default;
    };
    // The block is taken by value and serves as both input and output, so the position after the
    // search comes back in the result. The flag starts as true to expose a search that does not
    // set it. The offset is replaced by -1 when nothing was found, so that whole results can be
    // compared.
    Result Find(const std::shared_ptr<Container>& c, int64_t block, int64_t endBlock, bool reverse)
    {
        params.reverseScan = reverse;
        bool found = true;
        int32_t offset = -1;
        bool result = c->FindInBlocks(params, 500, endBlock, block, found, offset);
        return {result, block, found, found ? offset : -1};
    }
    // Needs at least one logged call, since back() on an empty vector is undefined.
    const FakeDisk::Call& LastFind() const { return disk->calls.back(); }
};

// Must stay in the same namespace as Needles, because the test library finds it by argument lookup
// when it prints a failed comparison.
std::ostream& operator<<(std::ostream& os, const Needles::Result& r)
{
    return os << "{" << r.result << "," << r.block << "," << r.found << "," << r.offset << "}";
}

} // namespace

TEST(FindInBlocks, ForwardStaysInsideTheContainer)
{
    Needles n;
    EXPECT_EQ(n.Find(n.part, 0, 1000, false), (Needles::Result{true, 3, true, 20}));
    EXPECT_EQ(n.LastFind().lowerBound, 100 * 512);
    EXPECT_EQ(n.LastFind().upperBound, 150 * 512); // the end block is cut to the container's end
    EXPECT_EQ(n.Find(n.part, 4, 1000, false), (Needles::Result{true, 7, true, 30}));
    EXPECT_EQ(n.Find(n.part, 8, 1000, false).found, false); // the needle past the end stays unseen
    EXPECT_EQ(n.Find(n.part, 0, 3, false).found, false);     // the end block is not searched
}

TEST(FindInBlocks, ReverseWalksDownAndNeverBelowTheContainersStart)
{
    Needles n;
    EXPECT_EQ(n.Find(n.part, 10, 0, true), (Needles::Result{true, 7, true, 30}));
    // Going backwards, the start block itself is not searched. Passing in the block of the last
    // hit, 7, therefore moves on to the next one at 3 instead of finding the same needle again.
    EXPECT_EQ(n.Find(n.part, 7, 0, true), (Needles::Result{true, 3, true, 20}));
    EXPECT_EQ(n.LastFind().upperBound, 107 * 512);
    Needles::Result last = n.Find(n.part, 3, 0, true);
    EXPECT_FALSE(last.result);
    EXPECT_FALSE(last.found);
    EXPECT_EQ(last.block, 0);
    EXPECT_EQ(n.LastFind().lowerBound, 100 * 512); // disk block 99 with its needle is outside
    // The end block is the lowest block searched.
    EXPECT_FALSE(n.Find(n.part, 7, 4, true).found);
    // Partition block 4 is disk block 100 + 4. The needles in blocks 3 and 7 both fall outside,
    // one below the end block and one in the excluded start block.
    EXPECT_EQ(n.LastFind().lowerBound, 104 * 512);
    EXPECT_EQ(n.Find(n.part, 7, 3, true), (Needles::Result{true, 3, true, 20}));
}

TEST(FindInBlocks, ReverseInANestedContainerStopsAtItsOwnStart)
{
    Needles n;
    auto volume = std::make_shared<BlockPartition>(n.part, 2 * 512, 20 * 512, 512); // disk blocks 102-121
    // Volume block 5 is disk block 100 + 2 + 5 = 107. The offsets of both nested containers must
    // be added on the way down and taken off again on the way back.
    EXPECT_EQ(n.Find(volume, 10, 0, true), (Needles::Result{true, 5, true, 30}));
    EXPECT_FALSE(n.Find(volume, 1, 0, true).found); // only volume block 0 = disk block 102
    EXPECT_EQ(n.LastFind().lowerBound, 102 * 512);
    EXPECT_EQ(n.LastFind().upperBound, 103 * 512);
}

TEST(FindInBlocks, EmptyRangesReturnAtOnce)
{
    Needles n;
    n.disk->calls.clear();
    // Forwards a range is empty when the end is at or below the start, backwards when the start is
    // not above the end. The block comes back unchanged and the disk is not asked.
    EXPECT_EQ(n.Find(n.part, 0, 0, true), (Needles::Result{false, 0, false, -1}));
    EXPECT_EQ(n.Find(n.part, 5, 5, false), (Needles::Result{false, 5, false, -1}));
    EXPECT_EQ(n.Find(n.part, 5, 3, false), (Needles::Result{false, 5, false, -1}));
    EXPECT_EQ(n.Find(n.part, 5, 5, true), (Needles::Result{false, 5, false, -1}));
    EXPECT_TRUE(n.disk->calls.empty());
}

TEST(FindInBlocks, TimeSlicesContinueWhereTheyStopped)
{
    for (bool reverse : {false, true}) {
        Needles n;
        // Each search now gives up after one block, as if its time had run out.
        n.disk->SetBlocksPerSearch(1);
        int64_t block = reverse ? 12 : 0;
        std::vector<int64_t> visited;
        Needles::Result r{};
        // The limit is above the partition's 50 blocks, so it ends the loop only if a search fails
        // to move on.
        for (int guard = 0; guard < 60; ++guard) {
            r = n.Find(n.part, block, reverse ? 0 : 50, reverse);
            block = r.block;
            // A true result without a hit means there is more to search from the returned block;
            // false means the range is used up.
            if (!r.result || r.found)
                break;
            visited.push_back(block);
        }
        if (reverse) {
            // Backwards the returned block has just been searched and becomes the next excluded
            // start: from 12 the first slice reads block 11 and returns 11. Forwards it is the
            // next block to read, so slice one reads 0 and returns 1.
            EXPECT_EQ(visited, (std::vector<int64_t>{11, 10, 9, 8}));
            EXPECT_EQ(r, (Needles::Result{true, 7, true, 30}));
        } else {
            EXPECT_EQ(visited, (std::vector<int64_t>{1, 2, 3}));
            EXPECT_EQ(r, (Needles::Result{true, 3, true, 20}));
        }
    }
}

TEST(FindInBlocks, OnlyTheContiguousRunAndOtherBlockSizes)
{
    auto disk = FakeDisk::Make(512, 64);
    disk->SetBytes(8192 + 512 + 9, "NEEDLE");
    auto whole = std::make_shared<Container>(disk, 512);
    auto split = MappedOn(whole, {{0, 2048}, {8192, 2048}}, 512);
    FindParams p;
    p.dataToFind = "NEEDLE";
    p.atOffset = -1;
    int64_t block = 0;
    bool found = false;
    int32_t offset = 0;
    // Blocks 0 to 3 lie at disk bytes 0 to 2047 and blocks 4 to 7 start at 8192. The search stops
    // at the break and reports false although the needle is in block 5, so a caller has to start
    // again at block 4.
    EXPECT_FALSE(split->FindInBlocks(p, 500, 8, block, found, offset));
    EXPECT_EQ(disk->calls.back().upperBound, 2048);
    block = 4;
    EXPECT_TRUE(split->FindInBlocks(p, 500, 8, block, found, offset));
    EXPECT_TRUE(found);
    EXPECT_EQ(block, 5);
    EXPECT_EQ(offset, 9);

    auto coarse = std::make_shared<Container>(disk, 4096);
    block = 0;
    // The needle is at byte 8192 + 521. With 4096-byte blocks that is block 2, which starts at
    // 8192, and offset 521.
    EXPECT_TRUE(coarse->FindInBlocks(p, 500, coarse->BlockCount(), block, found, offset));
    EXPECT_EQ(block, 2);
    EXPECT_EQ(offset, 512 + 9);
}
