// The raw reads of the Data_ functions over fixed bytes, in both byte orders and out of range.
#include "templates/scripts/ScriptData.h"

#include "framework/MemoryBlock.h"
#include "framework/RuntimeException.h"

#include <gtest/gtest.h>

namespace {

using ScriptData::Order;

// Builds a block exactly as long as the list and keeps the low 8 bits of each value.
MemoryBlock bytes(std::initializer_list<int> values)
{
    MemoryBlock block(values.size());
    size_t k = 0;
    for (int v : values)
        block.SetUInt8(k++, uint8_t(v));
    return block;
}

TEST(ScriptData, IntegerReads)
{
    // All bits set reads the same in both byte orders, so these rows test the sign and zero
    // extension alone: four bytes give -1 signed and 4294967295 unsigned.
    const MemoryBlock ff = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const MemoryBlock m = bytes({0x80, 0x00, 0x12, 0x34, 0x56, 0x78});
    struct Row {
        const MemoryBlock& data;
        int64_t pos;
        int width;
        bool isSigned;
        Order order;
        // Signed results are compared as their 64-bit pattern, so that one column can also hold
        // the largest unsigned value.
        uint64_t expected;
    };
    // The bytes 80 00 are 0x8000 in big order, which is -32768 signed, but 0x0080 in little order,
    // which is 128 even when signed.
    const Row rows[] = {
        {ff, 0, 4, true, Order::Little, uint64_t(-1)},
        {ff, 0, 4, false, Order::Little, 4294967295u},
        {ff, 0, 8, true, Order::Big, uint64_t(-1)},
        {ff, 0, 8, false, Order::Big, 18446744073709551615u},
        {m, 0, 2, true, Order::Big, uint64_t(-32768)},
        {m, 0, 2, false, Order::Big, 32768},
        {m, 0, 2, true, Order::Little, 128},
        {m, 0, 1, true, Order::Little, uint64_t(-128)},
        {m, 0, 1, false, Order::Big, 128},
        {m, 2, 4, false, Order::Big, 0x12345678},
        {m, 2, 4, false, Order::Little, 0x78563412},
        {m, 4, 2, true, Order::Little, 0x7856},
    };
    for (const Row& r : rows) {
        uint64_t got = r.isSigned ? uint64_t(ScriptData::Int(r.data, r.pos, r.width, r.order))
                                  : ScriptData::UInt(r.data, r.pos, r.width, r.order);
        EXPECT_EQ(got, r.expected) << "pos " << r.pos << " width " << r.width;
    }
}

TEST(ScriptData, ReadsOutsideTheBufferFailAndKeepItsByteOrder)
{
    MemoryBlock m = bytes({1, 2, 3, 4});
    // The block is little-endian while the reads below ask for big order. A read that fails must
    // still leave the block's own setting as it was.
    m.SetLittleEndian(true);
    struct Row {
        int64_t pos;
        int width;
    };
    // The buffer ends at 4, so a read fails when its last byte lies outside, not only its first.
    // The two huge positions catch a narrowing to 32 bits: INT64_MIN would become 0, a valid place
    // to read.
    for (Row r : {Row{3, 2}, Row{1, 4}, Row{-1, 1}, Row{4, 1}, Row{0, 8}, Row{int64_t(INT32_MAX) + 1, 1},
                  Row{INT64_MIN, 2}}) {
        EXPECT_THROW(ScriptData::UInt(m, r.pos, r.width, Order::Big), OutOfBoundsException) << r.pos;
        EXPECT_TRUE(m.LittleEndian());
    }
}

TEST(ScriptData, ZeroTerminatedTexts)
{
    // The explicit length 7 keeps the zero byte, which would otherwise end the literal. The block
    // has 17 bytes: six letters, the zero at 6 and ten digits from 7 on.
    MemoryBlock text = MemoryBlock::FromString(std::string("ABCDEF\0", 7) + "0123456789");
    EXPECT_EQ(ScriptData::CString(text, 0, 3), "ABC");
    EXPECT_EQ(ScriptData::CStrLen(text, 0, 3), 3);
    // A maximum of 0 means no limit. With 10 the zero byte at 6 still ends the text first.
    for (int32_t max : {0, 10}) {
        EXPECT_EQ(ScriptData::CString(text, 0, max), "ABCDEF");
        EXPECT_EQ(ScriptData::CStrLen(text, 0, max), 6);
    }
    // Ten bytes to the end of the buffer and no zero byte among them.
    EXPECT_EQ(ScriptData::CString(text, 7, 0), "0123456789");
    EXPECT_EQ(ScriptData::CStrLen(text, 7, 0), 10);
    // The two functions differ when the maximum reaches past the buffer: the text read throws,
    // while the length call returns the maximum of 20 as it is.
    EXPECT_THROW(ScriptData::CString(text, 7, 20), OutOfBoundsException);
    EXPECT_EQ(ScriptData::CStrLen(text, 7, 20), 20);
    // At and past the end.
    EXPECT_EQ(ScriptData::CString(text, 17, 0), "");
    EXPECT_EQ(ScriptData::CStrLen(text, 17, 0), 0);
    // The length without a maximum is the distance to the end, here 17 - 20, and is not raised to
    // 0.
    EXPECT_EQ(ScriptData::CStrLen(text, 20, 0), -3);
    EXPECT_THROW(ScriptData::CString(text, 20, 0), OutOfBoundsException);
    EXPECT_THROW(ScriptData::CString(text, -5, 0), OutOfBoundsException);
}

TEST(ScriptData, LengthPrefixedAndFixedTexts)
{
    MemoryBlock p = MemoryBlock::FromString("\x05Hello");
    // The field size n includes the length byte, so 4 leaves room for three characters. From 6 on
    // the stored length 5 is the limit, and sizes of 1 or less give an empty text.
    for (auto [n, expected] : {std::pair{4, "Hel"}, {5, "Hell"}, {6, "Hello"}, {8, "Hello"}, {1, ""}, {0, ""}, {-3, ""}})
        EXPECT_EQ(ScriptData::PString(p, 0, n), expected) << n;
    MemoryBlock shortP = MemoryBlock::FromString("\x09Hello");
    // The stored length 9 exceeds the buffer, and this fails although a field of 4 would use only
    // three characters.
    EXPECT_THROW(ScriptData::PString(shortP, 0, 4), OutOfBoundsException);

    // The last byte of the field, not the first, tells how many bytes are used: 2 here.
    MemoryBlock d = MemoryBlock::FromString(std::string("Hi\0\0\0\0\0\x02", 8));
    EXPECT_EQ(ScriptData::DString(d, 0, 8), "Hi");
    // compressed Unicode, as UDF records its dstrings: the compression id, then the characters
    MemoryBlock udf = MemoryBlock::FromString(std::string("\x10\x04\x1F\x00\x00\x03", 6));
    // The 3 used bytes are the id 0x10, which stands for 16-bit characters, and 04 1F, the
    // character U+041F, returned as UTF-8.
    EXPECT_EQ(ScriptData::DString(udf, 0, 6), "\xD0\x9F");
    MemoryBlock longD = MemoryBlock::FromString(std::string("Hi\0\x09", 4));
    // The last byte claims 9 used bytes in a field of 4. The next check fails for another reason:
    // the field itself is longer than the buffer.
    EXPECT_THROW(ScriptData::DString(longD, 0, 4), OutOfBoundsException);
    EXPECT_THROW(ScriptData::DString(d, 0, 9), OutOfBoundsException);

    EXPECT_EQ(ScriptData::Bytes(p, 1, 3), "Hel");
    // Position 6 is the end of the buffer, which is allowed for a length of 0.
    EXPECT_EQ(ScriptData::Bytes(p, 6, 0), "");
    EXPECT_THROW(ScriptData::Bytes(p, 0, -1), OutOfBoundsException);
    EXPECT_THROW(ScriptData::Bytes(p, 4, 3), OutOfBoundsException);

    MemoryBlock u = MemoryBlock::FromString(std::string("\0H\0i\x00\xE9\xD8\x00\x00", 9));
    EXPECT_EQ(ScriptData::String16(u, 0, 4), "Hi");
    // The length is in bytes, and characters are read in big order. Seven bytes hold three
    // characters, and the odd last byte is dropped.
    EXPECT_EQ(ScriptData::String16(u, 0, 7), "Hi\xC3\xA9");
    // D800 is half of a surrogate pair with no partner, so it becomes the replacement character
    // U+FFFD.
    EXPECT_EQ(ScriptData::String16(u, 6, 2), "\xEF\xBF\xBD");
    MemoryBlock pair = MemoryBlock::FromString(std::string("\xD8\x3D\xDE\x00\xDE\x00", 6));
    // D83D DE00 join into U+1F600, while the second DE00 stands alone and is replaced.
    EXPECT_EQ(ScriptData::String16(pair, 0, 6), "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(ScriptData, ByteSum)
{
    MemoryBlock b = bytes({0xFF, 0x02, 0x10});
    // The sum keeps only its low 8 bits: FF + 02 is 0x101, which gives 1.
    EXPECT_EQ(ScriptData::ByteSum(b, 0, 2), 1);
    EXPECT_EQ(ScriptData::ByteSum(b, 0, 0), 0);
    EXPECT_EQ(ScriptData::ByteSum(b, 0, -4), 0);
    EXPECT_EQ(ScriptData::ByteSum(b, 1, 2), 0x12);
    EXPECT_THROW(ScriptData::ByteSum(b, 2, 2), OutOfBoundsException);
}

} // namespace
