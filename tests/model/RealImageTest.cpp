#include "ModelTestHelpers.h"

#include "TestSupport.h"
#include "model/BlockPartition.h"
#include "model/DataCache.h"

#include <gtest/gtest.h>

// A disk image partitioned by parted with a FAT volume made by mkfs.fat in its partition, read
// and written through a partition container and a container of another block size on it.
TEST(RealImage, FatVolumeInAnMbrPartition)
{
    REQUIRE_TOOLS("parted", "mkfs.fat");
    TestSupport::TempDir dir;
    const std::string image = (dir / "disk.img").string();
    TestSupport::WriteFile(image, std::string(8 << 20, '\0'));
    std::string out;
    ASSERT_EQ(TestSupport::Run({"parted", "-s", image, "mklabel", "msdos", "mkpart", "primary", "fat16", "2048s", "14335s"},
                               &out),
              0)
        << out;
    ASSERT_EQ(TestSupport::Run({"mkfs.fat", "--offset=2048", "-n", "DRAVIKTEST", image}, &out), 0) << out;

    std::string bytes = TestSupport::ReadFile(image);
    auto disk = FakeDisk::Make(512, int64_t(bytes.size()) / 512, "/dev/sdz");
    disk->SetBytes(0, bytes);
    auto whole = std::make_shared<Container>(disk, 0);
    auto mbr = whole->ReadBlockAt(0);
    ASSERT_TRUE(mbr);
    int64_t start = mbr->UInt32(446 + 8);
    int64_t sectors = mbr->UInt32(446 + 12);
    EXPECT_EQ(start, 2048);

    auto part = std::make_shared<BlockPartition>(whole, start * 512, sectors * 512, 512);
    EXPECT_EQ(part->LocalName(), "/dev/sdz ([2048-12287])");
    EXPECT_EQ(part->LocalShortName(), "sdz (+2048*512)");
    auto boot = part->ReadBlockAt(0);
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->UInt16(510), 0xAA55);
    EXPECT_EQ(boot->StringValue(0x2B, 11), "DRAVIKTEST ");
    EXPECT_EQ(boot->StringValue(0x36, 5), "FAT12");
    EXPECT_EQ(boot->UInt16(11), 512);

    auto coarse = part->Clone(4096);
    EXPECT_EQ(coarse->BlockCount(), 12288 / 8);
    auto first = coarse->ReadBlockAt(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->StringValue(0, 512), boot->ToString());
    EXPECT_EQ(part->ParentBlockAt(0), 2048);
    EXPECT_EQ(coarse->ParentBlockAt(1), 2048 + 8);

    // A change of the volume label through the partition lands in the image's partition and is
    // seen by the tracking boot-block buffer.
    boot->TrackChanges(nullptr, 0, 0, "FileSystem");
    auto edit = boot->CloneData();
    edit->SetStringValue(0x2B, "REPAIRED   ");
    ASSERT_TRUE(part->WriteBlocksUnjournaled(0, *edit));
    EXPECT_EQ(disk->BytesAt(2048 * 512 + 0x2B, 11), "REPAIRED   ");
    EXPECT_EQ(boot->StringValue(0x2B, 11), "REPAIRED   ");
    EXPECT_EQ(whole->ReadBlockAt(0)->ToString(), mbr->ToString());
}
