// The on-disk records of partition maps, identifiers and checksums, byte for byte.
#include "core/Globals.h"
#include "framework/MemoryBlock.h"
#include "partitions/DiskPartitions.h"
#include "partitions/GUID.h"

#include <gtest/gtest.h>

namespace {

// Checks record bytes against fixed hex strings and by round trips. Hex turns raw bytes into
// spaced pairs, so a failed comparison shows which byte moved. Header and entry images are built
// at fixed offsets in a MemoryBlock, parsed into the record types, and written out again or read
// field by field. The tests share no state; SampleHeaderImage supplies two of them with the same
// header apart from its random GUID.
std::string Hex(const std::string& bytes)
{
    std::string s;
    // The unsigned type matters: a plain char of 0x80 or more could be negative, and c >> 4 would
    // then index before digits.
    for (unsigned char c : bytes) {
        static const char* digits = "0123456789ABCDEF";
        if (!s.empty())
            s += ' ';
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

TEST(GUIDTest, PartsLandInTheUEFIByteLayout)
{
    // The first three parts are stored little-endian and the last keeps its written order:
    // 0x48465300 becomes 00 53 46 48, while 0xAA11... starts AA 11.
    EXPECT_EQ(Hex(GUID(0x48465300, 0x0000, 0x11AA, 0xAA1100306543ECACull).Bytes()),
              "00 53 46 48 00 00 AA 11 AA 11 00 30 65 43 EC AC");
    EXPECT_EQ(Hex(GUID(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C068B6B72699C7ull).Bytes()),
              "A2 A0 D0 EB E5 B9 33 44 87 C0 68 B6 B7 26 99 C7");
    GUID g(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C068B6B72699C7ull);
    EXPECT_EQ(GUID(g.Bytes()), g);
    // A string that isn't 16 bytes long is kept as given, not padded or rejected.
    EXPECT_EQ(GUID("abc").Bytes(), "abc");
}

TEST(GUIDTest, NewRandomIsVersion4WithTheStandardVariantAndDiffers)
{
    std::string previous;
    for (int i = 0; i < 64; ++i) {
        std::string b = GUID::NewRandom().Bytes();
        ASSERT_EQ(b.size(), 16u);
        // The third part is little-endian, so its high byte, with the version nibble, is byte 7
        // and not byte 6.
        EXPECT_EQ(uint8_t(b[7]) >> 4, 4);
        EXPECT_EQ(uint8_t(b[8]) & 0xC0, 0x80);
        EXPECT_NE(b, previous);
        previous = b;
    }
}

TEST(CRC32Test, StandardValues)
{
    EXPECT_EQ(Globals::CRC32(""), 0u);
    EXPECT_EQ(Globals::CRC32("123456789"), 0xCBF43926u);
    EXPECT_EQ(Globals::CRC32(std::string(1, '\0')), 0xD202EF8Du);
}

std::string SampleHeaderImage()
{
    MemoryBlock m(92, true);
    m.SetStringValue(0, "EFI PART");
    m.SetUInt32(8, 0x00010000);
    m.SetUInt32(12, 92);
    m.SetUInt32(16, 0x12345678);
    m.SetUInt64(24, 1);
    m.SetUInt64(32, 20479);
    m.SetUInt64(40, 34);
    m.SetUInt64(48, 20446);
    m.SetStringValue(56, GUID::NewRandom().Bytes());
    m.SetUInt64(72, 2);
    m.SetUInt32(80, 128);
    m.SetUInt32(84, 128);
    m.SetUInt32(88, 0xCAFEBABE);
    return m.ToString();
}

TEST(GPTRecordsTest, HeaderAndEntryImagesRoundTrip)
{
    std::string image = SampleHeaderImage();
    DiskPartitions::GPT_Header h;
    h.SetStringValue(true, image);
    EXPECT_EQ(h.revision, 0x00010000u);
    EXPECT_EQ(h.headerSize, 92u);
    EXPECT_EQ(h.alternateLBA, 20479u);
    EXPECT_EQ(h.partitionEntryArrayCRC32, 0xCAFEBABEu);
    EXPECT_EQ(h.StringValue(true), image);
    // Big-endian images swap the numbers only.
    std::string big = h.StringValue(false);
    EXPECT_EQ(big.substr(0, 8), "EFI PART");
    // In little-endian order the same revision would read 00 00 01 00.
    EXPECT_EQ(Hex(big.substr(8, 4)), "00 01 00 00");
    EXPECT_EQ(big.substr(56, 16), image.substr(56, 16));

    MemoryBlock e(128, true);
    e.SetStringValue(0, GUID(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C068B6B72699C7ull).Bytes());
    e.SetStringValue(16, GUID::NewRandom().Bytes());
    e.SetUInt64(32, 2048);
    e.SetUInt64(40, 4095);
    e.SetUInt64(48, 0x8000000000000001ull);
    // The explicit length 8 is needed because the text contains zero bytes, at which a plain
    // literal would end.
    e.SetStringValue(56, std::string("D\0a\0t\0a\0", 8));
    DiskPartitions::GPT_Entry entry;
    entry.SetStringValue(true, e.ToString());
    EXPECT_EQ(entry.StringValue(true), e.ToString());
    EXPECT_EQ(entry.endingLBA, 4095u);
    EXPECT_EQ(entry.attributes, 0x8000000000000001ull);
    // Trailing zeros are trimmed by byte, not by code unit: the last "a" loses its high byte,
    // leaving 7 of 8, and NameText must still decode it.
    EXPECT_EQ(entry.name(), std::string("D\0a\0t\0a", 7));
    EXPECT_EQ(entry.NameText(), "Data");
    EXPECT_FALSE(entry.IsEmpty());
    entry.setName(std::string(80, 'x'));
    // The name field runs from offset 56 to the entry's end at 128, so 80 bytes are cut to 72.
    EXPECT_EQ(entry.name().size(), 72u);
}

TEST(GPTRecordsTest, HeaderChecksumCoversTheImageWithTheFieldZeroed)
{
    DiskPartitions::GPT_Header h;
    h.SetStringValue(true, SampleHeaderImage());
    std::string image = h.StringValue(true);
    image.replace(16, 4, 4, '\0');
    // h still holds 0x12345678 as its checksum, so the two agree only if ComputedCRC32 counts that
    // field as zero.
    EXPECT_EQ(h.ComputedCRC32(), Globals::CRC32(image));
}

TEST(GPTRecordsTest, NamesDecodeFromUTF16)
{
    DiskPartitions::GPT_Entry e;
    // "Données" with é as U+00E9, and a code unit pair for U+1F600.
    e.setName(std::string("D\0o\0n\0n\0\xE9\0e\0s\0=\xD8\0\xDE", 18));
    // The pair is D83D DE00, stored as 3D D8 00 DE, where 3D is the "=" above. The literal is
    // split after A9 because the hex escape would otherwise take in the "e".
    EXPECT_EQ(e.NameText(), "Donn\xC3\xA9" "es\xF0\x9F\x98\x80");
}

TEST(MapRecordsTest, MBRAndAppleEntriesReadTheirFields)
{
    MemoryBlock block0(512);
    DiskPartitions::MBR_Entry in{0x80, 0x0C, 2048, 0xFFFFFFFFu};
    in.Write(block0, 3);
    // Index 3 is the fourth 16-byte slot, at 446 + 3 * 16 = 494.
    EXPECT_EQ(Hex(block0.StringValue(446 + 48, 16)), "80 00 00 00 0C 00 00 00 00 08 00 00 FF FF FF FF");
    DiskPartitions::MBR_Entry out = DiskPartitions::MBR_Entry::Read(block0, 3);
    EXPECT_EQ(out.status, 0x80);
    EXPECT_EQ(out.type, 0x0C);
    EXPECT_EQ(out.firstLBA, 2048u);
    EXPECT_EQ(out.sectorCount, 0xFFFFFFFFu);

    MemoryBlock pm(512, false);
    pm.SetStringValue(0, "PM");
    pm.SetInt32(4, 3);
    pm.SetUInt32(8, 64);
    // With the top bit set, this count would turn negative if it were read as signed.
    pm.SetUInt32(12, 0x80000000u);
    pm.SetStringValue(16, "firmware");
    pm.SetStringValue(48, "Apple_partition_map_x");
    DiskPartitions::APM_Entry a = DiskPartitions::APM_Entry::Read(pm);
    EXPECT_EQ(a.pmMapBlkCnt, 3);
    EXPECT_EQ(a.pmPyPartStart, 64u);
    EXPECT_EQ(a.pmPartBlkCnt, 0x80000000u);
    EXPECT_EQ(a.pmPartName, "firmware");
    // The type carries the suffix "_x", so an exact comparison with "Apple_partition_map" would
    // fail here.
    EXPECT_TRUE(a.IsMapEntry());
}

} // namespace
