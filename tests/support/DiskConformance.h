/*
 * Checks a disk implementation against bytes the test itself chose: the parameter's factory builds
 * a disk over them, and sizes, reads, searches and writes are compared with that known content.
 * The fixture skips the test when the factory cannot work on this machine, then hands each test
 * its own fresh disk, so no state passes between tests. Searches run both on the disk directly and
 * through a container with larger blocks. The write test branches on the parameter: a read-only
 * kind must refuse, a writable one must also update data already read and tracked.
 */
#pragma once
// The contract of the disk interface, as one suite that every kind of disk runs. A test folder
// includes this header once and instantiates the suite with the disks it builds:
//   INSTANTIATE_TEST_SUITE_P(ImageFile, DiskConformance, ::testing::Values(DiskMaker{...}), DiskMakerName);

#include "framework/MemoryBlock.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/DiskAccessor.h"
#include "core/FindParams.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

struct DiskMaker {
    std::string name;
    // An open disk holding exactly these bytes, with this physical block size.
    std::function<std::shared_ptr<DiskAccessor>(const std::string& bytes, int32_t blockSize)> make;
    // The disk can be made writable with EnableWriting.
    bool writable = false;
    // Why this kind of disk cannot be made on this machine (root only, a missing tool); empty
    // when it can. The suite skips with the reason.
    std::function<std::string()> unavailable;
};

// GoogleTest builds the test's name from this, so names must be unique within an instantiation and
// hold only letters, digits and underscores.
inline std::string DiskMakerName(const ::testing::TestParamInfo<DiskMaker>& info)
{
    return info.param.name;
}

class DiskConformance : public ::testing::TestWithParam<DiskMaker> {
protected:
    void SetUp() override
    {
        // The function may be left unset, which counts as available; calling an empty
        // std::function would throw.
        if (GetParam().unavailable)
            REQUIRE_AVAILABLE(GetParam().unavailable());
    }
    // The i / 512 term makes neighbouring sectors differ: 512 * 131 is a multiple of 256, so
    // without it each sector would repeat the last and a read from the wrong one would pass. Byte
    // 0 is 0, byte 512 is 1.
    static std::string Bytes(size_t size)
    {
        std::string s(size, '\0');
        for (size_t i = 0; i < size; ++i)
            s[i] = char((i * 131 + i / 512) & 0xFF);
        return s;
    }
    std::shared_ptr<DiskAccessor> Make(const std::string& bytes, int32_t blockSize = 512)
    {
        auto disk = GetParam().make(bytes, blockSize);
        EXPECT_TRUE(disk);
        return disk;
    }
};

TEST_P(DiskConformance, GeometryAndNames)
{
    auto disk = Make(Bytes(8 * 512), 512);
    EXPECT_EQ(disk->PhysBlockSize(), 512);
    EXPECT_EQ(disk->PhysBlockCount(), 8);
    EXPECT_TRUE(disk->IsEqualTo(*disk));
    EXPECT_FALSE(disk->LocalName().empty());
    EXPECT_FALSE(disk->HostName().empty());
    EXPECT_FALSE(disk->IsBusy());
    EXPECT_EQ(Make(Bytes(4 * 2048), 2048)->PhysBlockCount(), 4);
}

TEST_P(DiskConformance, ReadsAtAnyAlignment)
{
    const std::string bytes = Bytes(16 * 512);
    auto disk = Make(bytes);
    // {510, 10} straddles the first sector boundary, {15 * 512, 512} ends exactly at the disk's
    // end, and {3, 7000} is unaligned at both ends, stopping inside sector 13.
    const std::pair<int64_t, int32_t> ranges[] = {{0, 512}, {510, 10}, {256, 1024}, {1, 1}, {512, 4096}, {15 * 512, 512}, {3, 7000}};
    for (auto [offset, length] : ranges) {
        // The 8 spare bytes in front show that the data lands at the requested destination offset
        // and not at the block's start.
        MemoryBlock out{size_t(length) + 8};
        ASSERT_TRUE(disk->ReadData(offset, length, &out, 8)) << offset << "+" << length << ": " << disk->LastErrorMsg();
        EXPECT_EQ(out.StringValue(8, size_t(length)), bytes.substr(size_t(offset), size_t(length))) << offset << "+" << length;
        EXPECT_EQ(disk->LastErrorMsg(), "");
    }
    MemoryBlock out{16};
    EXPECT_FALSE(disk->ReadData(0, 0, &out, 0));
    EXPECT_FALSE(disk->ReadData(0, 16, nullptr, 0));
    EXPECT_FALSE(disk->ReadData(16 * 512, 512, &out, 0)) << "past the end";
}

TEST_P(DiskConformance, FindsForwardAndBackward)
{
    std::string bytes(64 * 512, '.');
    bytes.replace(9 * 512 + 100, 5, "FIND!");
    bytes.replace(40 * 512 + 3, 5, "FIND!");
    auto disk = Make(bytes);
    FindParams params;
    params.atOffset = -1;
    params.caseMatters = true;
    params.dataToFind = "FIND!";
    bool found = false;
    int32_t offset = 0;
    int64_t position = 0;
    // The position goes in as the starting point and comes out as the start of the sector with the
    // match; the offset counts from there.
    EXPECT_TRUE(disk->FindInChunks(params, 512, 60000, 0, int64_t(bytes.size()), position, found, offset));
    EXPECT_TRUE(found);
    EXPECT_EQ(position, 9 * 512);
    EXPECT_EQ(offset, 100);
    params.reverseScan = true;
    position = int64_t(bytes.size());
    EXPECT_TRUE(disk->FindInChunks(params, 512, 60000, 0, int64_t(bytes.size()), position, found, offset));
    EXPECT_EQ(position, 40 * 512);
    EXPECT_EQ(offset, 3);
    // Going backward from byte 4608, the match at 4708 lies behind the start, so the search runs
    // out and returns false.
    position = 9 * 512;
    EXPECT_FALSE(disk->FindInChunks(params, 512, 60000, 0, int64_t(bytes.size()), position, found, offset));
    EXPECT_FALSE(found);
}

TEST_P(DiskConformance, FindsThroughAContainer)
{
    std::string bytes(64 * 512, '.');
    // Offset 600 lies in the second 512-byte sector of block 9, so the result is right only when
    // counted in container blocks, not in disk sectors (19, offset 88).
    bytes.replace(9 * 1024 + 600, 5, "FIND!");
    bytes.replace(25 * 1024 + 7, 5, "FIND!");
    auto container = std::make_shared<Container>(Make(bytes), 1024);
    FindParams params;
    params.atOffset = -1;
    params.dataToFind = "find!";
    bool found = false;
    int32_t offset = 0;
    int64_t block = 0;
    // A call may succeed without a match, so the search resumes from the updated block; the cap of
    // 64 calls keeps one that makes no progress from hanging the test.
    for (int calls = 0; calls < 64 && container->FindInBlocks(params, 60000, 32, block, found, offset) && !found;)
        ++calls;
    EXPECT_TRUE(found);
    EXPECT_EQ(block, 9);
    EXPECT_EQ(offset, 600);
    params.reverseScan = true;
    block = 32;
    found = false;
    for (int calls = 0; calls < 64 && container->FindInBlocks(params, 60000, 0, block, found, offset) && !found;)
        ++calls;
    EXPECT_TRUE(found);
    EXPECT_EQ(block, 25);
    EXPECT_EQ(offset, 7);
}

TEST_P(DiskConformance, WritesWhenEnabledAndAnnouncesThem)
{
    const std::string bytes = Bytes(8 * 512);
    auto disk = Make(bytes);
    MemoryBlock data = MemoryBlock::FromString(std::string(512, 'W'));
    if (!GetParam().writable) {
        EXPECT_FALSE(disk->EnableWriting());
        EXPECT_FALSE(disk->WriteData(0, &data, 0, 512, false));
        EXPECT_FALSE(disk->LastErrorMsg().empty());
        return;
    }
    ASSERT_TRUE(disk->CanWrite() || disk->EnableWriting()) << disk->LastErrorMsg();
    auto container = std::make_shared<Container>(disk, 512);
    // Blocks 2 and 3 are tracked before the write, which touches block 3 alone: the first half
    // must keep its bytes while the second turns to W.
    std::shared_ptr<DataCache> tracked = container->ReadBlocks(2, 2);
    ASSERT_TRUE(tracked);
    tracked->TrackChanges(nullptr, 0, 0, "conformance");
    ASSERT_TRUE(disk->WriteData(3 * 512, &data, 0, 512, true)) << disk->LastErrorMsg();
    EXPECT_EQ(tracked->ToString(), bytes.substr(2 * 512, 512) + std::string(512, 'W'));
    MemoryBlock back{512};
    ASSERT_TRUE(disk->ReadData(3 * 512, 512, &back, 0));
    EXPECT_EQ(back.ToString(), std::string(512, 'W'));
}
