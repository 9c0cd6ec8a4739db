// The rules of the block-range panels on texts, with the focused field as input.

#include "FakeDisk.h"

#include "model/BlockPartition.h"
#include "model/Container.h"
#include "operations/BlockRangeChoice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using Field = BlockRangeChoice::Field;
// Totals and bounds in the tables are in bytes, while the panel texts count blocks: this one is
// 512000 bytes, and a start text of 999 names its last block.
constexpr int64_t kWhole = 1000 * 512; // a container of 1000 blocks of 512 bytes

// One call of Validate and what it must give. The sizes and flags build the rules, in and focus
// are the state of the panel, and out, acceptable and refill are expected back. The two partial
// flags come last with defaults so that rows about whole blocks can leave them out.
struct Row {
    const char* name;
    int64_t totalBytes;
    int64_t blockSize;
    // A negative value means that there is no bound.
    int64_t maxBytes;
    // Needed only for the whole container at its own block size. At another size the whole passes
    // without it, as 500 blocks of 1024 bytes do.
    bool acceptFull;
    // The start counts in the container's own blocks, the count in blocks of the size text. Start
    // 10 with size 2048 leaves 512000 - 5120 = 506880 bytes, or 247.5 blocks, so a count of 1000
    // is cut to 247.
    BlockRangeChoice::Texts in;
    // A value too large in the field being typed in is left alone and the result refused; with the
    // focus elsewhere it is corrected. From start 100, a count of 2000 stays under Count but
    // becomes 900 under Start.
    Field focus;
    BlockRangeChoice::Texts out;
    bool acceptable;
    // Expected when the start text is blank: the start becomes 0 and the old count gives way to
    // the largest that fits, so 7 becomes 1000. A bound of 100 blocks makes that 100, but not
    // while the count field has the focus.
    bool refill;
    // Lets the last block of a run reach past the container's end, so that bytes too few to fill a
    // block can still be chosen: kOdd then holds 126 blocks of 4096 bytes instead of 125.
    bool partialLastBlock = false;
    // The same rounding up for the bound: kFile allows 100 blocks of 4096 bytes with it and 99
    // without.
    bool partialBound = false;
};

constexpr int64_t kOdd = 1001 * 512; // 125 blocks of 4096 bytes and 512 bytes more
constexpr int64_t kFile = 799 * 512; // a file of 99 blocks of 4096 bytes and 3584 bytes more

TEST(BlockRangeChoice, ValidationTable)
{
    // Two rows hold products beyond 64 bits. A start of 999999999999 blocks of 1 GiB must still
    // come back as 999, not wrap round to an offset that seems to lie inside.
    const Row rows[] = {
        {"start inside, count cut to what remains", kWhole, 512, -1, false, {"10", "1000", "512"}, Field::Start, {"10", "990", "512"}, true, false},
        {"whole container refused without the flag", kWhole, 512, -1, false, {"0", "1000", "512"}, Field::Start, {"0", "1000", "512"}, false, false},
        {"whole container with the flag", kWhole, 512, -1, true, {"0", "1000", "512"}, Field::Start, {"0", "1000", "512"}, true, false},
        {"one block less", kWhole, 512, -1, false, {"0", "999", "512"}, Field::None, {"0", "999", "512"}, true, false},
        {"start 1", kWhole, 512, -1, false, {"1", "999", "512"}, Field::None, {"1", "999", "512"}, true, false},
        {"start past the end while typing it", kWhole, 512, -1, true, {"1500", "1000", "512"}, Field::Start, {"1500", "1000", "512"}, false, false},
        {"start past the end, focus moved to the count", kWhole, 512, -1, true, {"1500", "1000", "512"}, Field::Count, {"999", "1000", "512"}, false, false},
        {"then back to the start field", kWhole, 512, -1, true, {"999", "1000", "512"}, Field::Start, {"999", "1", "512"}, true, false},
        {"count too large while typing it", kWhole, 512, -1, true, {"100", "2000", "512"}, Field::Count, {"100", "2000", "512"}, false, false},
        {"count too large, focus elsewhere", kWhole, 512, -1, true, {"100", "2000", "512"}, Field::Start, {"100", "900", "512"}, true, false},
        {"count 0 becomes 1", kWhole, 512, -1, true, {"5", "0", "512"}, Field::Start, {"5", "1", "512"}, true, false},
        {"negative count becomes 1", kWhole, 512, -1, true, {"5", "-7", "512"}, Field::None, {"5", "1", "512"}, true, false},
        {"empty count while typing it", kWhole, 512, -1, true, {"5", "", "512"}, Field::Count, {"5", "", "512"}, false, false},
        {"empty start refills", kWhole, 512, -1, true, {" ", "7", "512"}, Field::Count, {"0", "1000", "512"}, true, true},
        {"empty start refills, the bound waits for the count field", kWhole, 512, 100 * 512, true, {"", "7", "512"}, Field::Count, {"0", "1000", "512"}, false, true},
        {"empty start refills up to the bound", kWhole, 512, 100 * 512, true, {"", "7", "512"}, Field::None, {"0", "100", "512"}, true, true},
        {"negative start becomes 0", kWhole, 512, -1, true, {"-3", "10", "512"}, Field::Count, {"0", "10", "512"}, true, false},
        {"count over the bound", kWhole, 512, 100 * 512, true, {"0", "500", "512"}, Field::Start, {"0", "100", "512"}, true, false},
        {"count over the bound while typing it", kWhole, 512, 100 * 512, true, {"0", "500", "512"}, Field::Count, {"0", "500", "512"}, false, false},
        {"another block size makes the whole acceptable", kWhole, 512, -1, false, {"0", "500", "1024"}, Field::None, {"0", "500", "1024"}, true, false},
        {"count in the chosen size is cut in it", kWhole, 512, -1, true, {"10", "1000", "2048"}, Field::None, {"10", "247", "2048"}, true, false},
        {"size text not a number", kWhole, 512, -1, true, {"10", "100", "abc"}, Field::None, {"10", "100", "abc"}, false, false},
        {"size 0", kWhole, 512, -1, true, {"10", "100", "0"}, Field::None, {"10", "100", "0"}, false, false},
        {"negative size", kWhole, 512, -1, true, {"10", "100", "-512"}, Field::None, {"10", "100", "-512"}, false, false},
        {"empty size", kWhole, 512, -1, true, {"10", "100", ""}, Field::None, {"10", "100", ""}, false, false},
        {"size larger than what remains", kWhole, 512, -1, true, {"999", "1", "4096"}, Field::None, {}, false, false},
        {"bound below one block", kWhole, 512, 100, true, {"0", "1", "512"}, Field::None, {}, false, false},
        {"start times size beyond 64 bits", int64_t(1000) << 30, int64_t(1) << 30, -1, true, {"999999999999", "1", "1073741824"}, Field::Count, {"999", "1", "1073741824"}, true, false},
        {"count times size beyond 64 bits", kWhole, 512, -1, true, {"0", "999999999999", "2147483647"}, Field::Start, {}, false, false},
        {"container without blocks", 0, 512, -1, true, {"0", "0", "512"}, Field::None, {}, false, false},
        // A container directly on its disk reaches its last bytes with a partial last block.
        {"partial last block: the whole container", kOdd, 512, -1, true, {"0", "126", "4096"}, Field::None, {"0", "126", "4096"}, true, false, true},
        {"partial last block: one more is cut", kOdd, 512, -1, true, {"0", "127", "4096"}, Field::Start, {"0", "126", "4096"}, true, false, true},
        {"partial last block: the rest of the last 512-byte block", kOdd, 512, -1, true, {"1000", "9", "4096"}, Field::Size, {"1000", "1", "4096"}, true, false, true},
        {"partial last block: an empty start refills to the end", kOdd, 512, -1, true, {"", "9", "4096"}, Field::None, {"0", "126", "4096"}, true, true, true},
        {"partial last block: the bound still counts whole bytes", kOdd, 512, 126 * 4096 - 1, true, {"0", "126", "4096"}, Field::None, {"0", "125", "4096"}, true, false, true},
        {"partial last block: at its own size nothing changes", kOdd, 512, -1, false, {"0", "1002", "512"}, Field::None, {"0", "1001", "512"}, false, false, true},
        {"whole blocks only elsewhere", kOdd, 512, -1, true, {"0", "126", "4096"}, Field::None, {"0", "125", "4096"}, true, false},
        // A bound directly on its disk (a file written to blocks) gives its last bytes a block of their own.
        {"partial bound: the file's last bytes", kWhole, 512, kFile, true, {"0", "200", "4096"}, Field::None, {"0", "100", "4096"}, true, false, false, true},
        {"partial bound: one more while typing it", kWhole, 512, kFile, true, {"0", "101", "4096"}, Field::Count, {"0", "101", "4096"}, false, false, false, true},
        {"partial bound: whole blocks of its own size", kWhole, 512, kFile, true, {"0", "900", "512"}, Field::None, {"0", "799", "512"}, true, false, false, true},
        {"whole blocks only within another bound", kWhole, 512, kFile, true, {"0", "200", "4096"}, Field::None, {"0", "99", "4096"}, true, false},
    };
    for (const Row& r : rows) {
        BlockRangeChoice rules(r.totalBytes, r.blockSize, r.maxBytes, r.acceptFull, r.partialLastBlock, r.partialBound);
        // Validate corrects the texts in place, so it gets a copy of the constant row.
        BlockRangeChoice::Texts texts = r.in;
        const BlockRangeChoice::Outcome outcome = rules.Validate(texts, r.focus);
        EXPECT_EQ(outcome.acceptable, r.acceptable) << r.name;
        EXPECT_EQ(outcome.refill, r.refill) << r.name;
        // A refused row with an empty expected size checks the two flags only; what happens to its
        // start and count is left open.
        if (!r.out.size.empty() || r.acceptable) {
            EXPECT_EQ(texts.start, r.out.start) << r.name;
            EXPECT_EQ(texts.count, r.out.count) << r.name;
        }
        if (outcome.acceptable) {
            // Nothing pending: the run lies inside (its last block starts inside) and within the bound.
            const int64_t end = outcome.start * r.blockSize + outcome.amount;
            // With a partial last block, 126 blocks of 4096 bytes end at 516096, past the 512512
            // of kOdd, but the last one starts at 512000, which is still inside.
            EXPECT_TRUE(r.partialLastBlock ? end - outcome.blockSize < r.totalBytes : end <= r.totalBytes) << r.name;
            // A partial bound may be passed by less than one block: 100 blocks of 4096 bytes are
            // 409600, over the 409088 of kFile, and taking off 4095 brings them under it. For 101
            // blocks it would not.
            EXPECT_TRUE(r.maxBytes < 0 || outcome.amount - (r.partialBound ? outcome.blockSize - 1 : 0) <= r.maxBytes)
                << r.name;
        }
    }
}

// A change of block size keeps the bytes of a part, but a run that reaches the end must go on
// reaching it. From block 8, 993 blocks of 512 bytes are 124.125 blocks of 4096, which gives 125,
// while 999 blocks that stop short of the end drop their half and give 499 of 1024.
TEST(BlockRangeChoice, ConvertingTheCountKeepsTheRun)
{
    const BlockRangeChoice rules(kOdd, 512, -1, true, true);
    const BlockRangeChoice wholeBlocks(kOdd, 512, -1, true);
    const BlockRangeChoice fileBound(kWhole, 512, kFile, true, true, true);
    struct Row {
        const char* name;
        const BlockRangeChoice& rules;
        // The size text stays empty because both sizes are passed to ConvertCount as numbers.
        BlockRangeChoice::Texts texts;
        // If either size is 0 the count text comes back unchanged. A product beyond 64 bits stops
        // at the largest int64_t.
        int64_t oldSize, newSize;
        const char* count;
    } rows[] = {
        {"a part keeps its bytes", rules, {"0", "1000", ""}, 512, 1024, "500"},
        {"a part keeps its bytes, fraction dropped", rules, {"0", "999", ""}, 512, 1024, "499"},
        {"the whole container stays whole, its last bytes included", rules, {"0", "1001", ""}, 512, 4096, "126"},
        {"a run to the end stays one", rules, {"8", "993", ""}, 512, 4096, "125"},
        {"and back", rules, {"0", "126", ""}, 4096, 512, "1001"},
        {"whole blocks only: the end in whole blocks", wholeBlocks, {"0", "1001", ""}, 512, 4096, "125"},
        {"the whole of a file stays whole, its last bytes included", fileBound, {"0", "799", ""}, 512, 4096, "100"},
        {"larger blocks to smaller", rules, {"0", "3", ""}, 4096, 512, "24"},
        {"old size not usable", rules, {"0", "3", ""}, 0, 512, "3"},
        {"new size not usable", rules, {"0", "3", ""}, 512, 0, "3"},
        {"beyond 64 bits", rules, {"2000", "999999999999", ""}, 2147483647, 1, "9223372036854775807"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.rules.ConvertCount(r.texts, r.oldSize, r.newSize), r.count) << r.name;
}

TEST(BlockRangeChoice, TheResultIsTheContainerOrAPartitionOverTheChosenBytes)
{
    // The disk must have the same size as kWhole, since the rules below are built from that and
    // not from the container.
    auto disk = std::make_shared<Container>(FakeDisk::Make(512, 1000), 512);
    struct Row {
        const char* name;
        BlockRangeChoice::Texts texts;
        // Changes only how the chosen bytes are divided: 100 blocks of 2048 are 204800 bytes
        // either way, seen as 400 blocks of 512 when the container's size is kept.
        bool keepBlockSize;
        // For this row the numbers after it are not compared, so they are left at 0.
        bool itself;
        int64_t offset, length, blockSize;
    } rows[] = {
        {"whole at its own size", {"0", "1000", "512"}, true, true, 0, 0, 0},
        {"1024-byte blocks", {"0", "500", "1024"}, false, false, 0, 512000, 1024},
        {"start in own blocks, count in chosen", {"10", "100", "2048"}, false, false, 5120, 204800, 2048},
        {"kept block size", {"10", "100", "2048"}, true, false, 5120, 204800, 512},
    };
    BlockRangeChoice rules(kWhole, 512, -1, true);
    for (const Row& r : rows) {
        BlockRangeChoice::Texts texts = r.texts;
        auto result = rules.Result(disk, rules.Validate(texts, Field::None), r.keepBlockSize);
        ASSERT_TRUE(result) << r.name;
        if (r.itself) {
            // Compares pointers: the very same container must come back, not a partition that
            // spans it.
            EXPECT_EQ(result, disk) << r.name;
            continue;
        }
        auto part = std::dynamic_pointer_cast<BlockPartition>(result);
        ASSERT_TRUE(part) << r.name;
        EXPECT_EQ(part->ByteOffset(), r.offset) << r.name;
        EXPECT_EQ(part->ByteLength(), r.length) << r.name;
        EXPECT_EQ(part->BlockSize(), r.blockSize) << r.name;
    }
    // A size that is not a number makes the outcome unacceptable, and Result then gives no
    // container, even when the block size is to be kept.
    BlockRangeChoice::Texts bad{"0", "10", "x"};
    EXPECT_FALSE(rules.Result(disk, rules.Validate(bad, Field::None), true));
}

} // namespace
