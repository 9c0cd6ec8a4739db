/*
 * Checks how block numbers of a container become byte ranges on the disk, and what happens to
 * reads, writes, equality and names on the way. Each test builds its own fake disk and a container
 * over the whole of it, and most of them stack mappings or partitions on top. The disk logs its
 * calls, so a test compares the offsets and lengths that arrive there, and compares the bytes with
 * the pattern expected at each offset. That log keeps growing until a test clears it, so calls
 * left over from earlier steps must be cleared before a new step is counted.
 */
#include "ModelTestHelpers.h"

#include "framework/MemoryBlock.h"
#include "framework/RuntimeException.h"
#include "model/BlockPartition.h"
#include "model/DataCache.h"

#include <gtest/gtest.h>

using Kind = FakeDisk::Call::Kind;

// A block size of zero or below means "take the disk's own", here 512.
TEST(Container, OnDiskTakesPhysBlockSizeAndDropsPartialBlock)
{
    auto disk = FakeDisk::Make(512, 1001);
    for (int64_t size : {0, -1}) {
        auto c = std::make_shared<Container>(disk, size);
        EXPECT_EQ(c->BlockSize(), 512);
        EXPECT_EQ(c->BlockCount(), 1001);
        EXPECT_TRUE(c->IsPhysical());
        EXPECT_TRUE(c->ParentIsPhysical());
        EXPECT_EQ(c->ParentBlockSize(), 512);
    }
    // A block size unlike the disk's leaves a container placed directly on a disk physical,
    // whereas a partition with a differing block size is not (see NamesAndPhysical).
    auto big = std::make_shared<Container>(disk, 4096);
    EXPECT_TRUE(big->IsPhysical());
    EXPECT_EQ(big->BlockCount(), 125); // 1001 / 8, the partial last block left out
}

// The texts are compared word for word, so rewording an assertion in the model breaks this test.
TEST(Container, AssertionTexts)
{
    auto disk = FakeDisk::Make(512, 64);
    auto c = std::make_shared<Container>(disk, 512);
    auto part = std::make_shared<BlockPartition>(c, 512, 8 * 512, 512);
    auto mapping = std::make_shared<StaticExtentsMapping>(0, 512);
    // 1 << 31 is one more than a signed 32-bit integer can hold, the smallest power of two that
    // must be refused.
    EXPECT_EQ(AssertionOf([&] { std::make_shared<Container>(disk, int64_t(1) << 31); }), "blocksize too big");
    EXPECT_EQ(AssertionOf([&] { std::make_shared<Container>(c, mapping, int64_t(1) << 31); }), "blocksize too big");
    EXPECT_EQ(AssertionOf([&] { std::make_shared<Container>(std::shared_ptr<Container>(), mapping, 512); }), "must provide both parent and mapper");
    EXPECT_EQ(AssertionOf([&] { std::make_shared<Container>(c, std::shared_ptr<ContainerMapping>(), 512); }), "must provide both parent and mapper");
    EXPECT_EQ(AssertionOf([&] { std::make_shared<BlockPartition>(nullptr, 0, 512, 512); }), "must provide both parent and mapper");
    // Block 5 lies inside this partition of 8 blocks, and there a count of zero is refused. At the
    // end position it is allowed, as PhysExtentsEndCases shows.
    EXPECT_EQ(AssertionOf([&] { part->PhysExtents(5, 0); }), "must not ask for empty extents");
    EXPECT_EQ(AssertionOf([&] { c->WriteBlocks(0, MemoryBlock()); }), "unknown data size");
    EXPECT_EQ(AssertionOf([&] { c->ReadBlocks(0, -1); }), "negative block count");
    EXPECT_EQ(AssertionOf([&] { std::make_shared<BlockPartition>(c, -512, 512, 512); }), "offset < 0");
    EXPECT_EQ(AssertionOf([&] { std::make_shared<BlockPartition>(c, 0, -512, 512); }), "length < 0");
    EXPECT_EQ(AssertionOf([&] { c->PhysStartOfContainer(0); }), "blocksize must be above 0");
}

TEST(Container, ReadAcrossTwoExtentsMakesTwoDiskReadsIntoOneBuffer)
{
    auto disk = FakeDisk::Make(512, 64);
    auto parent = std::make_shared<Container>(disk, 512);
    // The first extent holds blocks 0 and 1, the second blocks 2 to 5. Reading blocks 1 and 2
    // therefore takes the last 512 bytes of the one (4096 + 512 = 4608) and the first 512 of the
    // other.
    auto c = MappedOn(parent, {{4096, 1024}, {16384, 2048}}, 512);
    EXPECT_FALSE(c->IsPhysical());
    EXPECT_EQ(c->BlockCount(), 6);
    disk->calls.clear();

    std::shared_ptr<DataCache> buf = c->ReadBlocks(1, 2);
    ASSERT_TRUE(buf);
    EXPECT_EQ(CallsOf(*disk, Kind::Read), (Extents{{4608, 512}, {16384, 512}}));
    EXPECT_EQ(buf->ToString(), PatternAt(4608, 512) + PatternAt(16384, 512));
    EXPECT_EQ(buf->BlockNumber(), 1);
    EXPECT_EQ(buf->BlockCount(), 2);
    EXPECT_TRUE(buf->LittleEndian());
    EXPECT_EQ(ListOf(*buf->PhysExtents()), (Extents{{4608, 512}, {16384, 512}}));
    EXPECT_FALSE(c->IsSinglePhysExtent());
    // The description counts in blocks of the disk: 4096 / 512 = 8, and the first extent's two
    // blocks give 8-9. The further extent is only hinted at by the dots.
    EXPECT_EQ(c->PhysDescription(), "fake0 ([8-9, ...])");
}

// Two kinds of failure are kept apart: a disk error or a hole in the mapping gives a null buffer
// or false, while a request that no buffer or offset can stand for throws.
TEST(Container, ReadAndWriteFailuresAndGaps)
{
    auto disk = FakeDisk::Make(512, 64);
    auto parent = std::make_shared<Container>(disk, 512);
    auto c = MappedOn(parent, {{4096, 1024}, {16384, 1024}}, 512);

    // Only the second half of the read fails, yet no half-filled buffer is handed out, and the
    // disk's message can be asked from the mapped container.
    disk->FailReads(16384, 1, "medium error");
    EXPECT_FALSE(c->ReadBlocks(1, 2));
    EXPECT_EQ(c->LastErrorMsg(), "medium error");

    // Past the mapped extents: no disk call at all, for reads and writes alike.
    disk->calls.clear();
    // The container has blocks 0 to 3, so a request for two blocks at 3 is half mapped. It is
    // refused as a whole, and the part that is mapped is not touched.
    EXPECT_FALSE(c->ReadBlocks(3, 2));
    MemoryBlock data(1024);
    EXPECT_FALSE(c->WriteBlocks(3, data));
    EXPECT_FALSE(c->WriteBlocksUnjournaled(3, data));
    EXPECT_TRUE(disk->calls.empty());

    // A failing second extent leaves the first one written.
    disk->FailWrites(16384, 1, "write protected");
    data.Fill(0xAB);
    EXPECT_FALSE(c->WriteBlocks(1, data));
    EXPECT_EQ(CallsOf(*disk, Kind::Write), (Extents{{4608, 512}, {16384, 512}}));
    EXPECT_EQ(disk->BytesAt(4608, 512), std::string(512, char(0xAB)));
    EXPECT_EQ(disk->BytesAt(16384, 512), PatternAt(16384, 512));
    EXPECT_EQ(c->LastErrorMsg(), "write protected");

    // A damaged map whose second extent lies past the disk's end: the first run is not written either.
    auto pastEnd = MappedOn(parent, {{8192, 1024}, {64 * 512 - 256, 1024}}, 512);
    // Block 1 lies at 8704 and block 2 at 32512, where 512 bytes would end at 33024, past the
    // disk's 32768. The log holds just the second run, so the range is refused before the first
    // run goes out. The write error above differs: it shows up only after the first run is on the
    // disk.
    disk->FailWrites(0, 0, "");
    disk->calls.clear();
    EXPECT_FALSE(pastEnd->WriteBlocks(1, data));
    EXPECT_EQ(CallsOf(*disk, Kind::Write), (Extents{{64 * 512 - 256, 512}}));
    EXPECT_EQ(disk->BytesAt(8704, 512), PatternAt(8704, 512));
    EXPECT_EQ(pastEnd->LastErrorMsg(), "write beyond the end of the disk");

    EXPECT_THROW(parent->ReadBlocks(0, 1 << 23), OutOfBoundsException); // 4 GiB in one buffer
    // 2^60 blocks of 512 bytes make 2^69, more than a 64-bit offset holds, so the bound has to be
    // caught before such a product is used.
    EXPECT_THROW(parent->ReadBlocks(int64_t(1) << 60, 1), OutOfBoundsException);
    EXPECT_THROW(parent->ReadBlocks(-1, 1), OutOfBoundsException);
    EXPECT_THROW(parent->WriteBlocksUnjournaled(-1, data), OutOfBoundsException);
}

// Data need not fill whole blocks: the write starts at 3 * 512 = 1536 and goes out with its exact
// 700 bytes, ending before 2236. The rest of block 4 keeps its old content, with no read to fill
// it up.
TEST(Container, WriteOf700BytesAtBlock3)
{
    auto disk = FakeDisk::Make(512, 16);
    auto c = std::make_shared<Container>(disk, 512);
    MemoryBlock data(700);
    data.Fill(0x5A);
    EXPECT_TRUE(c->WriteBlocksUnjournaled(3, data));
    ASSERT_EQ(disk->calls.size(), 1u);
    EXPECT_EQ(disk->calls[0], (FakeDisk::Call{Kind::Write, 1536, 700, false}));
    EXPECT_EQ(disk->BytesAt(2048, 188), std::string(188, char(0x5A))); // block 4 up to its byte 187
    EXPECT_EQ(disk->BytesAt(2236, 1), PatternAt(2236, 1));

    // The same write through WriteBlocks reaches the disk marked as journaled; the unjournaled one
    // above carries false in that field.
    disk->calls.clear();
    EXPECT_TRUE(c->WriteBlocks(3, data));
    EXPECT_TRUE(disk->calls[0].journaled);
}

TEST(Container, WriteThroughMappingSplitsAtExtents)
{
    auto disk = FakeDisk::Make(512, 64);
    auto parent = std::make_shared<Container>(disk, 512);
    // After sorting, blocks 0 and 1 lie at 2048 and blocks 2 and 3 at 8192, so a write of two
    // blocks at 1 goes to 2560 and then 8192.
    auto c = MappedOn(parent, {{8192, 1024}, {2048, 1024}}, 512); // sorted on the parent: 2048 first
    MemoryBlock data(1024);
    // The value changes every 4 bytes, so 1024 bytes run through 0 to 255 just once. The two
    // halves share no value, and swapped halves would be noticed.
    for (size_t i = 0; i < data.Size(); ++i)
        data.Data()[i] = uint8_t(i / 4);
    ASSERT_TRUE(c->WriteBlocks(1, data));
    EXPECT_EQ(CallsOf(*disk, Kind::Write), (Extents{{2560, 512}, {8192, 512}}));
    EXPECT_EQ(disk->BytesAt(2560, 512), data.StringValue(0, 512));
    EXPECT_EQ(disk->BytesAt(8192, 512), data.StringValue(512, 512));
}

// A 4096-byte container over a 512-byte disk, and a 512-byte container over a 2048-byte disk.
TEST(Container, BlockSizesOtherThanTheDisks)
{
    // Both disks hold 32768 bytes, giving 8 container blocks in the first case and 64 in the
    // second.
    struct Case {
        int64_t diskBlock, diskBlocks, containerBlock, block;
    };
    for (Case k : {Case{512, 64, 4096, 3}, Case{2048, 16, 512, 5}}) {
        auto disk = FakeDisk::Make(k.diskBlock, k.diskBlocks);
        auto c = std::make_shared<Container>(disk, k.containerBlock);
        EXPECT_EQ(c->BlockCount(), k.diskBlock * k.diskBlocks / k.containerBlock);
        // Block 3 of 4096 bytes starts at 12288. Block 5 of 512 bytes starts at 2560, in the
        // middle of a 2048-byte disk block, and the request is still passed on as it is, not
        // widened to the disk's block.
        int64_t at = k.block * k.containerBlock;
        auto buf = c->ReadBlockAt(k.block);
        ASSERT_TRUE(buf);
        EXPECT_EQ(CallsOf(*disk, Kind::Read), (Extents{{at, k.containerBlock}}));
        EXPECT_EQ(buf->ToString(), PatternAt(at, k.containerBlock));

        // The buffer remembers where it was read from, so WriteBack needs no block number. The
        // bytes just before and after the range are checked to be untouched.
        buf->Fill(0xC3);
        EXPECT_TRUE(buf->WriteBack());
        EXPECT_EQ(CallsOf(*disk, Kind::Write), (Extents{{at, k.containerBlock}}));
        EXPECT_EQ(disk->BytesAt(at, k.containerBlock), std::string(size_t(k.containerBlock), char(0xC3)));
        EXPECT_EQ(disk->BytesAt(at - 1, 1), PatternAt(at - 1, 1));
        EXPECT_EQ(disk->BytesAt(at + k.containerBlock, 1), PatternAt(at + k.containerBlock, 1));
        EXPECT_EQ(c->ReadBlockAt(k.block)->ToString(), std::string(size_t(k.containerBlock), char(0xC3)));
    }
}

TEST(Container, PhysExtentsEndCases)
{
    auto disk = FakeDisk::Make(512, 8192);
    auto whole = std::make_shared<Container>(disk, 512);
    auto part = std::make_shared<BlockPartition>(whole, 1048576, 100 * 512, 512);
    auto empty = std::make_shared<BlockPartition>(whole, 4096, 0, 512);
    auto gapped = MappedOn(whole, {{0, 1024}, {4096, 1024}}, 512);
    struct Case {
        const char* name;
        std::shared_ptr<Container> c;
        int64_t first, count;
        Extents expected;
    };
    // Blocks 0 and 1 of the gapped container lie at 0, blocks 2 and 3 at 4096. Four blocks from 3
    // are cut down to block 3 alone, at 4608, and its end position is 4096 + 1024 = 5120. A
    // physical container does no such cutting: block 9000 of a disk with 8192 is simply multiplied
    // out, and a negative count is taken as zero.
    const Case cases[] = {
        {"end of partition", part, 100, 0, {{1048576 + 51200, 0}}},
        {"physical empty", whole, 5, 0, {{2560, 0}}},
        {"physical negative count", whole, 5, -3, {{2560, 0}}},
        {"physical unchecked past the disk", whole, 9000, 2, {{9000 * 512, 1024}}},
        {"partition blocks", part, 2, 3, {{1048576 + 1024, 1536}}},
        {"empty container", empty, 0, 0, {}},
        {"merged across mapping", gapped, 0, 4, {{0, 1024}, {4096, 1024}}},
        {"cut at a gap", gapped, 3, 4, {{4608, 512}}},
        {"end of gapped", gapped, 4, 0, {{5120, 0}}},
    };
    for (const Case& k : cases)
        EXPECT_EQ(ListOf(k.c->PhysExtents(k.first, k.count)), k.expected) << k.name;
    // The start is given in blocks of the size asked for: 1048576 / 512 = 2048 and 1048576 / 4096
    // = 256.
    EXPECT_EQ(part->PhysStartOfContainer(512), 2048);
    EXPECT_EQ(part->PhysStartOfContainer(4096), 256);
}

// Positions are counted in the direct parent's blocks, not the disk's. Block 1 of the coarse
// partition is 8 + 4096 / 512 = 16 within its parent, though on the disk it lies 2048 blocks
// further on.
TEST(Container, ParentBlockAt)
{
    auto disk = FakeDisk::Make(512, 8192);
    auto whole = std::make_shared<Container>(disk, 512);
    auto part = std::make_shared<BlockPartition>(whole, 2048 * 512, 1000 * 512, 512);
    auto coarse = std::make_shared<BlockPartition>(part, 8 * 512, 80 * 512, 4096);
    EXPECT_EQ(part->ParentBlockAt(0), 2048);
    EXPECT_EQ(part->ParentBlockAt(999), 3047);
    EXPECT_EQ(part->ParentBlockAt(1000), 3048); // the end position
    EXPECT_EQ(part->ParentBlockAt(1001), 0);    // past the end
    EXPECT_EQ(coarse->ParentBlockAt(1), 16);
    EXPECT_EQ(coarse->ParentBlockAt(10), 88);
    EXPECT_EQ(coarse->ParentBlockSize(), 512);
    EXPECT_EQ(whole->ParentBlockAt(7), 7);
    // An empty request gives an empty list here, where PhysExtents would assert or give an extent
    // of length zero.
    EXPECT_EQ(ListOf(part->ParentExtents(1, 0)), Extents{});
    EXPECT_EQ(ListOf(coarse->ParentExtents(0, 2)), (Extents{{4096, 8192}}));
}

TEST(Container, IsEqualToAndClone)
{
    auto disk = FakeDisk::Make(512, 4096);
    auto a = std::make_shared<Container>(disk, 512);
    // Size zero resolves to 512 first, so this one equals the container made with 512.
    auto b = std::make_shared<Container>(disk, 0);
    auto other = std::make_shared<Container>(disk, 1024);
    EXPECT_TRUE(a->IsEqualTo(*b));
    EXPECT_FALSE(a->IsEqualTo(*other));

    // A second object for the same device: equal while the writability agrees.
    auto twin = FakeDisk::Make(512, 4096, "/DEV/FAKE0", "LOCAL");
    // The twin's device and host names differ from the first disk's in case alone, so the
    // comparison must ignore case.
    auto onTwin = std::make_shared<Container>(twin, 512);
    EXPECT_TRUE(a->IsEqualTo(*onTwin));
    twin->SetWritable(false);
    EXPECT_FALSE(a->IsEqualTo(*onTwin));

    auto p1 = std::make_shared<BlockPartition>(a, 1024, 4096, 512);
    // Parents are compared by equality, not identity: this partition stands on another container
    // object and still equals the first.
    auto p2 = std::make_shared<BlockPartition>(b, 1024, 4096, 512);
    auto p3 = std::make_shared<BlockPartition>(a, 2048, 4096, 512);
    EXPECT_TRUE(p1->IsEqualTo(*p2));
    EXPECT_FALSE(p1->IsEqualTo(*p3));
    EXPECT_FALSE(p1->IsEqualTo(*a));

    // A clone equals its source and maps to the same bytes but is not physical, and a partition on
    // it cannot be physical either.
    auto clone = a->Clone(0);
    EXPECT_EQ(clone->BlockSize(), 512);
    EXPECT_EQ(clone->BlockCount(), 4096);
    EXPECT_FALSE(clone->IsPhysical());
    EXPECT_TRUE(clone->IsEqualTo(*a));
    EXPECT_EQ(ListOf(clone->PhysExtents(2, 1)), (Extents{{1024, 512}}));
    auto onClone = std::make_shared<BlockPartition>(clone, 0, 4096, 512);
    EXPECT_FALSE(onClone->IsPhysical());

    // Cloning a partition gives a plain container, so its name has no block range. It hangs on the
    // partition's own parent, and 4096 bytes in blocks of 1024 make 4 blocks, with block 1 at 1024
    // + 1024 = 2048.
    auto partClone = p1->Clone(1024);
    EXPECT_EQ(dynamic_cast<BlockPartition*>(partClone.get()), nullptr);
    EXPECT_EQ(partClone->LocalName(), "/dev/fake0");
    EXPECT_EQ(partClone->BlockCount(), 4);
    EXPECT_EQ(partClone->Parent(), a);
    EXPECT_EQ(partClone->ReadBlockAt(1)->ToString(), PatternAt(2048, 1024));
}

TEST(BlockPartition, NamesAndPhysical)
{
    auto disk = FakeDisk::Make(512, 8192, "/dev/disk2");
    disk->SetShortName("disk 2");
    auto whole = std::make_shared<Container>(disk, 512);
    struct Case {
        int64_t offset, length;
        int32_t blockSize;
        const char* localName;
        const char* shortName;
        bool physical;
    };
    // A partition is physical only when it starts at 0, has its parent's block size and is not
    // empty. In the long name the first number is the start in whole blocks, the second the block
    // count less one. The short name counts the start in the partition's blocks if they divide it,
    // else in the disk's (1049088 = 2049 * 512), else in bytes (+100).
    const Case cases[] = {
        {0, 4096, 512, "/dev/disk2 ([0-7])", "disk 2", true},
        {0, 4096, 1024, "/dev/disk2 ([0-3])", "disk 2", false},
        {0, 0, 512, "/dev/disk2 ([0--1])", "disk 2", false},
        {512, 4096, 512, "/dev/disk2 ([1-7])", "disk 2 (+1*512)", false},
        {100, 4096, 512, "/dev/disk2 ([0-7])", "disk 2 (+100)", false},
        {1048576, 1000 * 512, 512, "/dev/disk2 ([2048-999])", "disk 2 (+2048*512)", false},
        {1048576, 1000 * 512 + 300, 512, "/dev/disk2 ([2048-999])", "disk 2 (+2048*512)", false},
        // the start counted in the partition's own blocks where they divide it
        {1048576, 512 * 4096, 4096, "/dev/disk2 ([256-511])", "disk 2 (+256*4096)", false},
        {1048576 + 512, 512 * 4096, 4096, "/dev/disk2 ([256-511])", "disk 2 (+2049*512)", false},
    };
    for (const Case& k : cases) {
        auto p = std::make_shared<BlockPartition>(whole, k.offset, k.length, k.blockSize);
        EXPECT_EQ(p->LocalName(), k.localName);
        EXPECT_EQ(p->LocalShortName(), k.shortName);
        EXPECT_EQ(p->IsPhysical(), k.physical) << k.localName;
        EXPECT_EQ(p->BlockCount(), k.length / k.blockSize);
        EXPECT_EQ(p->HostName(), "local");
    }
    // A run chosen inside a partition is named by where it starts on the disk, in its own blocks.
    auto partition = std::make_shared<BlockPartition>(whole, 1048576, 512 * 4096, 512);
    // The offsets add up before the unit is chosen: 1048576 + 0 is 256 * 4096, and 1048576 + 4096
    // is 2056 * 512.
    EXPECT_EQ(std::make_shared<BlockPartition>(partition, 0, 512 * 4096, 4096)->LocalShortName(), "disk 2 (+256*4096)");
    EXPECT_EQ(std::make_shared<BlockPartition>(partition, 4096, 4096, 512)->LocalShortName(), "disk 2 (+2056*512)");
}
