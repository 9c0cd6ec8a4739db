#include "framework/MemoryBlock.h"
#include "framework/RuntimeException.h"
#include "framework/StackNames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

TEST(MemoryBlock, TypedAccessInBothByteOrders)
{
    MemoryBlock m(16);
    m.SetUInt32(0, 0x11223344);
    EXPECT_EQ(m.UInt8(0), 0x44);
    EXPECT_EQ(m.UInt16(0), 0x3344);
    EXPECT_EQ(m.UInt24(0), 0x223344u);
    m.SetLittleEndian(false);
    EXPECT_EQ(m.UInt32(0), 0x44332211u);
    m.SetInt64(8, -2);
    EXPECT_EQ(m.UInt8(8), 0xFF);
    EXPECT_EQ(m.UInt8(15), 0xFE);
    EXPECT_EQ(m.Int64(8), -2);
    m.SetDouble(0, 1.5);
    EXPECT_EQ(m.Double(0), 1.5);
    m.SetUIntN(0, 3, 0xABCDEF);
    EXPECT_EQ(m.UInt8(0), 0xAB);
    EXPECT_EQ(m.UIntN(0, 3), 0xABCDEFu);
}

TEST(MemoryBlock, EveryAccessOutsideTheBlockRaises)
{
    MemoryBlock m(8);
    EXPECT_THROW(m.UInt32(5), OutOfBoundsException);
    EXPECT_THROW(m.SetUInt64(1, 0), OutOfBoundsException);
    EXPECT_THROW(m.StringValue(4, 5), OutOfBoundsException);
    EXPECT_THROW(m.Ptr(SIZE_MAX, 2), OutOfBoundsException);
    EXPECT_THROW(m.UIntN(0, 9), OutOfBoundsException);
    EXPECT_NO_THROW(m.UInt64(0));
    EXPECT_EQ(m.StringValue(8, 0), "");
}

TEST(MemoryBlock, StringsAndCopies)
{
    MemoryBlock m = MemoryBlock::FromString(std::string("ab\0cd", 5));
    EXPECT_EQ(m.CString(0), "ab");
    EXPECT_EQ(m.CString(3), "cd");
    EXPECT_EQ(m.Mid(3, 2).ToString(), "cd");
    m.Fill(0x20, 1, 2);
    EXPECT_EQ(m.StringValue(0, 5), "a  cd");
}

// A read lands at the kernel's full copying speed only in a buffer that starts on a cache line;
// the sizes of disk reads and chunks, made every way a block is made, grown and moved.
TEST(MemoryBlock, LargeBlocksStartOnACacheLine)
{
    auto onLine = [](const MemoryBlock& m) { return reinterpret_cast<uintptr_t>(m.Data()) % 64 == 0; };
    for (size_t size : {size_t(4096), size_t(1) << 20, (size_t(2) << 20) + 1}) {
        SCOPED_TRACE(size);
        std::vector<MemoryBlock> blocks;
        blocks.emplace_back(size);
        blocks.emplace_back(size, true, MemoryBlock::Unfilled{});
        blocks.push_back(MemoryBlock::FromString(std::string(size, 'x')));
        MemoryBlock grown(16);
        grown.Resize(size);
        blocks.push_back(std::move(grown));
        for (const MemoryBlock& m : blocks) {
            EXPECT_TRUE(onLine(m));
            EXPECT_EQ(m.Size(), size);
        }
        EXPECT_EQ(blocks[0].UInt8(size - 1), 0);
        EXPECT_EQ(blocks[3].UInt8(size - 1), 0);
        EXPECT_EQ(blocks[2].UInt8(size - 1), 'x');
    }
}

// Chunk-sized blocks lie in huge pages (the kernel copies into them faster) and a freed one is
// kept for the next: a block made from a kept one holds what it was made with, never the bytes
// of the block before, and bytes survive a block's growing into and shrinking out of that size.
TEST(MemoryBlock, ChunkSizedBlocksStartOnAHugePageAndAreMadeAfreshFromKeptMemory)
{
    const size_t chunk = MemoryBlock::LargeFrom();
    for (size_t size : {chunk, chunk + 1, size_t(5) << 20}) {
        SCOPED_TRACE(size);
        for (int round = 0; round < 3; ++round) {
            MemoryBlock cleared(size);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(cleared.Data()) % (size_t(2) << 20), 0u);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(cleared.Data()), size).find_first_not_of('\0'),
                      std::string::npos)
                << "a block made cleared holds the bytes of one freed before it";
            cleared.Fill(0xAA);
        }
        MemoryBlock copy = MemoryBlock::FromString(std::string(size, 'c'));
        EXPECT_EQ(copy.UInt8(0), 'c');
        EXPECT_EQ(copy.UInt8(size - 1), 'c');
    }
    MemoryBlock grown = MemoryBlock::FromString("head");
    grown.Resize(chunk * 3);
    grown.SetUInt8(chunk * 3 - 1, 7);
    EXPECT_EQ(grown.StringValue(0, 4), "head");
    EXPECT_EQ(grown.UInt8(chunk), 0);
    grown.Resize(16);
    EXPECT_EQ(grown.StringValue(0, 4), "head");
    grown.Resize(chunk * 3);
    EXPECT_EQ(grown.StringValue(0, 4), "head");
    EXPECT_EQ(grown.UInt8(chunk * 3 - 1), 0) << "growing again shows the bytes cut off before";
}

TEST(StackNames, NormalisedToModuleDotFunction)
{
    EXPECT_EQ(StackNames::Normalise("Exceptions::Assert(bool, std::__cxx11::basic_string<char> const&)"),
              "Exceptions.Assert");
    EXPECT_EQ(StackNames::Normalise("Container::ReadBlockAt(long)"), "Container.ReadBlockAt");
    EXPECT_EQ(StackNames::Normalise("ns::inner::Cls::Run<int>(int)"), "Cls.Run");
    EXPECT_EQ(StackNames::Normalise("main"), "%main");
    EXPECT_TRUE(StackNames::IsExceptionConstructor("RuntimeException.RuntimeException"));
}
