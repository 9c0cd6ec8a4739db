// The disc-dump decoder on real media: the UDF and ISO 9660 images of util-linux's blkid tests and
// images made here by mkudffs and genisoimage, a block of zeros, and blocks cut short.

#include "TestSupport.h"
#include "blockviewer/DiscDump.h"
#include "framework/MemoryBlock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// An image's blocks of a chosen size.
struct Image {
    std::string bytes;
    // n counts units of size rather than fixed 2048-byte blocks, so Block(16) and Block(64, 512)
    // both start at byte 32768. A caller that changes the size has to scale the number too.
    MemoryBlock Block(int64_t n, size_t size = 2048) const
    {
        // A read past the end is recorded as a failure without stopping the test, since a function
        // that returns a value can't use the ASSERT macros. The caller still gets a block of the
        // requested size to go on with.
        if (size_t(n) * size + size > bytes.size()) {
            ADD_FAILURE() << "block " << n << " lies beyond the image's " << bytes.size() << " bytes";
            return MemoryBlock(size);
        }
        return MemoryBlock(bytes.data() + size_t(n) * size, size);
    }
};

// Unpacks a util-linux sample; the test stops at once when the sample is missing or broken.
void Unpack(const std::string& name, Image& image)
{
    const fs::path packed = TestSupport::TestDataDir() / "util-linux" / "images-fs" / (name + ".img.xz");
    ASSERT_SAMPLE_EXISTS(packed);
    // With -dc, xz writes the unpacked image to standard output, which Run collects in
    // image.bytes. A failed ASSERT leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(TestSupport::Run({"xz", "-dc", packed.string()}, &image.bytes), 0) << packed;
}

// Every expected line must be a line of the dump.
void ExpectLines(const std::string& dump, const std::vector<std::string>& lines)
{
    // The newline on both sides makes this a whole-line match: "  Tag Location: 32" is not
    // satisfied by "  Tag Location: 320". It is also why callers put "\n" in front of the dump, as
    // its first line could not match otherwise.
    for (const std::string& line : lines)
        EXPECT_NE(dump.find("\n" + line + "\n"), std::string::npos) << "missing: " << line << "\nin:\n" << dump;
}

// Gives a changed tag a matching checksum again.
void Retag(MemoryBlock& block)
{
    // The checksum is the sum of the tag's 16 bytes modulo 256, leaving out byte 4, where it is
    // stored itself. For the sample's anchor the nonzero bytes are 2 + 2 + 0xD7 + 0x01 + 0xF0 +
    // 0x01 + 0x01 = 0x1CE, and the cast keeps 0xCE.
    unsigned sum = 0;
    for (size_t i = 0; i < 16; ++i)
        sum += i == 4 ? 0 : block.UInt8(i);
    block.SetUInt8(4, uint8_t(sum));
}

// Returns the first capture group of the first match, so the pattern needs a group of digits.
// Without a match the test is marked as failed but runs on with -1, which the caller has to check
// before using the number as a block.
int64_t Number(const std::string& dump, const std::string& pattern)
{
    std::smatch m;
    EXPECT_TRUE(std::regex_search(dump, m, std::regex(pattern))) << pattern << "\nin:\n" << dump;
    return m.empty() ? -1 : std::stoll(m[1]);
}

} // namespace

TEST(DiscDump, UtilLinuxUdfAnchor)
{
    Image udf;
    ASSERT_NO_FATAL_FAILURE(Unpack("udf", udf));
    // The whole dump is compared here, so an added, dropped or reordered line fails as well. The
    // CRC covers the 496 bytes after the 16-byte tag, 512 bytes in all.
    EXPECT_EQ(DiscDump::Udf(udf.Block(256)), "Descriptor Tag:\n"
                                             "  Tag Identifier: 2 (Anchor Volume Descriptor Pointer)\n"
                                             "  Descriptor Version: 2\n"
                                             "  Tag Checksum: 0xCE (valid)\n"
                                             "  Tag Serial Number: 0\n"
                                             "  Descriptor CRC: 0xD701 (valid)\n"
                                             "  Descriptor CRC Length: 496\n"
                                             "  Tag Location: 256\n"
                                             "Anchor Volume Descriptor Pointer:\n"
                                             "  Main Volume Descriptor Sequence Extent: length 32768, location 32\n"
                                             "  Reserve Volume Descriptor Sequence Extent: length 32768, location 48\n");
}

TEST(DiscDump, UtilLinuxUdfVolumeDescriptors)
{
    Image udf;
    ASSERT_NO_FATAL_FAILURE(Unpack("udf", udf));
    // Block 32 is where the anchor's main sequence starts; the partition and logical volume
    // descriptors read below come from the same 16-block extent (32768 / 2048).
    ExpectLines("\n" + DiscDump::Udf(udf.Block(32)),
                {"  Tag Identifier: 1 (Primary Volume Descriptor)", "  Tag Location: 32",
                 "  Volume Identifier: \"test-udf\"", "  Volume Set Identifier: \"47A83A8000000000\"",
                 "  Descriptor Character Set: type 0, \"OSTA Compressed Unicode\"",
                 "  Recording Date and Time: 2008-02-05 12:29:20.000000 (UTC+02:00)",
                 "  Implementation Identifier: \"*genisoimage\", flags 0, suffix 00 00 00 00 00 00 00 00"});
    ExpectLines("\n" + DiscDump::Udf(udf.Block(34)),
                {"Partition Descriptor:", "  Partition Contents: \"+NSR02\", flags 2, suffix 00 00 00 00 00 00 00 00",
                 "  Access Type: 1 (read only)", "  Partition Starting Location: 257", "  Partition Length: 16"});
    // Block 0 of partition 0 is relative to the partition's start at 257, which gives the absolute
    // block 257 read next.
    ExpectLines("\n" + DiscDump::Udf(udf.Block(35)),
                {"  Logical Volume Identifier: \"test-udf\"", "  Logical Block Size: 2048",
                 "  Domain Identifier: \"*OSTA UDF Compliant\", flags 0, suffix 02 01 03 00 00 00 00 00",
                 "  File Set Descriptor Location: length 4096, block 0, partition 0",
                 "  Partition Map 0: type 1, volume sequence number 1, partition number 0"});
    // The file set descriptor lies at the partition's first block.
    ExpectLines("\n" + DiscDump::Udf(udf.Block(257)),
                {"  Tag Identifier: 256 (File Set Descriptor)", "  File Set Identifier: \"test-udf\"",
                 "  Root Directory ICB: length 2048, block 2, partition 0"});
}

TEST(DiscDump, UtilLinuxIsoPrimaryDescriptor)
{
    Image iso;
    ASSERT_NO_FATAL_FAILURE(Unpack("iso", iso));
    // ISO 9660 leaves the first 16 sectors to the system, so the primary descriptor is at byte 16
    // * 2048 = 32768.
    const MemoryBlock pvd = iso.Block(16);
    // A UDF tag starts with a 16-bit little-endian identifier. Here those two bytes are the
    // descriptor type 0x01 and the "C" (0x43) of "CD001", which read as 0x4301 = 17153.
    EXPECT_EQ(DiscDump::Udf(pvd), "Unknown Descriptor Tag: 17153\n");
    ExpectLines("\n" + DiscDump::Iso(pvd),
                {"  Volume Descriptor Type: 1 (Primary Volume Descriptor)", "  Standard Identifier: \"CD001\"",
                 "  System Identifier: \"LINUX\"", "  Volume Identifier: \"IsoVolumeName\"",
                 "  Volume Space Size: 214", "  Logical Block Size: 2048",
                 "  Root Directory Record: length 34, extent 23, data length 2048, flags 2",
                 "  Volume Creation Date and Time: 2009-09-24 10:34:40.00 (UTC+02:00)",
                 "  Volume Expiration Date and Time: not specified"});
}

TEST(DiscDump, MkudffsImageFollowedFromItsAnchor)
{
    REQUIRE_TOOLS("mkudffs");
    TestSupport::TempDir dir;
    const fs::path path = dir / "udf.img";
    // 4 MiB makes 2048 blocks of 2048 bytes, so the anchor at block 256 lies well inside the file.
    TestSupport::WriteFile(path, std::string(4 << 20, '\0'));
    // a volume identifier beyond Latin-1 is recorded in 16 bits, its emoji as a surrogate pair
    ASSERT_EQ(TestSupport::Run({"mkudffs", "--utf8", "--blocksize=2048", "--vid=Dravik \xF0\x9F\x98\x80",
                                "--lvid=DravikLV", path.string()}),
              0);
    Image udf{TestSupport::ReadFile(path)};
    const std::string anchor = DiscDump::Udf(udf.Block(256));
    ExpectLines("\n" + anchor, {"  Tag Identifier: 2 (Anchor Volume Descriptor Pointer)", "  Tag Location: 256"});
    // The main sequence starts with the primary descriptor; the logical volume follows in it.
    const int64_t main = Number(anchor, "Main Volume Descriptor Sequence Extent: length \\d+, location (\\d+)");
    // Stops before the -1 of a failed Number could be used as a block index below.
    ASSERT_GT(main, 0);
    ExpectLines("\n" + DiscDump::Udf(udf.Block(main)),
                {"  Tag Identifier: 1 (Primary Volume Descriptor)", "  Tag Location: " + std::to_string(main),
                 "  Volume Identifier: \"Dravik \xF0\x9F\x98\x80\""});
    // The position of the logical volume descriptor within the sequence is not assumed: the 15
    // blocks after the primary descriptor are searched until one dump shows the name.
    bool logicalVolume = false;
    for (int64_t b = main + 1; b < main + 16 && !logicalVolume; ++b)
        logicalVolume = DiscDump::Udf(udf.Block(b)).find("  Logical Volume Identifier: \"DravikLV\"\n") !=
                        std::string::npos;
    EXPECT_TRUE(logicalVolume);
}

TEST(DiscDump, GenisoimageImageWithJoliet)
{
    REQUIRE_TOOLS("genisoimage");
    TestSupport::TempDir dir;
    fs::create_directory(dir / "root");
    TestSupport::WriteFile(dir / "root" / "a.txt", "hello\n");
    const fs::path path = dir / "cd.iso";
    // -J adds the Joliet descriptor beside the primary one, which is what puts a supplementary
    // descriptor at block 17, directly after block 16.
    ASSERT_EQ(TestSupport::Run({"genisoimage", "-quiet", "-J", "-V", "DRAVIK_CD", "-sysid", "DRAVIK", "-o",
                                path.string(), (dir / "root").string()}),
              0);
    Image iso{TestSupport::ReadFile(path)};
    ExpectLines("\n" + DiscDump::Iso(iso.Block(16)),
                {"  Volume Descriptor Type: 1 (Primary Volume Descriptor)", "  System Identifier: \"DRAVIK\"",
                 "  Volume Identifier: \"DRAVIK_CD\"", "  Logical Block Size: 2048"});
    // The Joliet descriptor records its texts in UCS-2.
    ExpectLines("\n" + DiscDump::Iso(iso.Block(17)),
                {"  Volume Descriptor Type: 2 (Supplementary Volume Descriptor)", "  Escape Sequences: \"%/E\"",
                 "  Volume Identifier: \"DRAVIK_CD\""});
}

TEST(DiscDump, ZerosAreNoUdfTagAndNoIsoDescriptor)
{
    const MemoryBlock zeros(2048);
    // Sixteen zero bytes sum to 0, which equals the stored checksum, so it is the identifier 0
    // that makes this tag unknown and the message mentions no checksum.
    EXPECT_EQ(DiscDump::Udf(zeros), "Unknown Descriptor Tag: 0\n");
    // Type, identifier and version are still printed before the block is turned down, with
    // unprintable identifier bytes written as escapes.
    EXPECT_EQ(DiscDump::Iso(zeros), "Volume Descriptor:\n"
                                    "  Volume Descriptor Type: 0\n"
                                    "  Standard Identifier: \"\\x00\\x00\\x00\\x00\\x00\"\n"
                                    "  Volume Descriptor Version: 0\n"
                                    "  (not an ISO 9660 volume descriptor)\n");
}

TEST(DiscDump, ShortAndDamagedBlocks)
{
    Image udf;
    ASSERT_NO_FATAL_FAILURE(Unpack("udf", udf));
    // A 512-byte view of the primary descriptor ends before its last fields.
    Image iso;
    ASSERT_NO_FATAL_FAILURE(Unpack("iso", iso));
    // 64 blocks of 512 bytes is the same byte offset as block 16 of 2048, so this is the primary
    // descriptor cut to its first quarter.
    const std::string cut = DiscDump::Iso(iso.Block(16 * 4, 512));
    ExpectLines("\n" + cut, {"  Volume Identifier: \"IsoVolumeName\"", "  (the block ends after 512 bytes)"});
    // The application identifier starts at byte 574 of the descriptor, so a cut at 512 must leave
    // out even its label.
    EXPECT_EQ(cut.find("Application Identifier"), std::string::npos);
    EXPECT_EQ(DiscDump::Udf(MemoryBlock(8)), "Unknown Descriptor Tag: the block holds 8 bytes, fewer than a tag\n");
    EXPECT_EQ(DiscDump::Iso(MemoryBlock(4)), "Volume Descriptor:\n  (the block ends after 4 bytes)\n");

    // A tag whose checksum no longer matches is no descriptor; a body byte changed breaks the CRC.
    MemoryBlock anchor = udf.Block(256);
    // Byte 4 is the stored checksum and takes no part in the sum, so the computed value stays 0xCE
    // while the stored one becomes 0x00.
    anchor.SetUInt8(4, 0);
    EXPECT_EQ(DiscDump::Udf(anchor), "Unknown Descriptor Tag: 2 (tag checksum 0x00, computed 0xCE)\n");
    // Taken from the image again, because the next case needs an intact tag; this relies on
    // changes to a block not reaching image.bytes.
    anchor = udf.Block(256);
    // Byte 20 is the low byte of the main extent's location, turning 32 into 33. It lies behind
    // the 16-byte tag, so the tag checksum still matches and only the CRC fails; the fields are
    // dumped all the same.
    anchor.SetUInt8(20, 33);
    ExpectLines("\n" + DiscDump::Udf(anchor), {"  Descriptor CRC: 0xD701 (does not match)",
                                               "  Main Volume Descriptor Sequence Extent: length 32768, location 33"});
    // A CRC length beyond the block, and a partition map table that claims more than it holds.
    anchor = udf.Block(256 * 4, 512);
    // Bytes 10 and 11 hold the CRC length; 16 + 2000 bytes do not fit in a block of 512.
    anchor.SetUInt16(10, 2000);
    // The CRC length is part of the checksummed tag. Without a new checksum the dump would end at
    // the unknown tag and never reach the CRC line.
    Retag(anchor);
    ExpectLines("\n" + DiscDump::Udf(anchor), {"  Descriptor CRC: 0xD701 (its length runs past the block)"});
    MemoryBlock lvd = udf.Block(35);
    // Offset 268 is the number of partition maps. The table starts at 440 with the first map's
    // type, followed at 441 by its length, so the map now claims 200 bytes. Both lie outside the
    // tag, so no Retag is needed.
    lvd.SetUInt32(268, 1000000);
    lvd.SetUInt8(441, 200);
    ExpectLines("\n" + DiscDump::Udf(lvd),
                {"  Number of Partition Maps: 1000000", "  Partition Map 0: type 1, length 200 (does not fit the map table)"});
}
