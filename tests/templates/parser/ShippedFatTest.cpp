// The shipped templates file on FAT volumes made by mkfs.fat, against fsck.fat and blkid.

#include "ShippedTemplates.h"

#include <gtest/gtest.h>

namespace {

// Formats a blank image as FAT12, FAT16 and FAT32 in turn, decodes its boot sector through the
// shipped templates and compares the result with what fsck.fat and blkid say about the same image.
// Most expected values come from the tools, so the templates are checked against independent
// readers. Numbers are kept as strings where they serve both as a command argument and as the
// expected decoded text.
struct FatCase {
    std::string bits;
    int64_t mib;
    std::string clusterSectors;
    std::string label;
    std::string serial; // as mkfs.fat takes it
};

} // namespace

TEST(ShippedFat, BootSectorsOfTheThreeKindsAgreeWithFsckAndBlkid)
{
    ASSERT_SHIPPED_LOADS();
    const FatCase cases[] = {{"12", 2, "1", "SMALL", "0a0b0c0d"},
                             {"16", 16, "4", "MIDDLE VOL", "1234abcd"},
                             {"32", 40, "1", "BIG", "deadbeef"}};
    for (const FatCase& c : cases) {
        SCOPED_TRACE("FAT" + c.bits);
        TestSupport::TempDir dir;
        std::filesystem::path image = DiskImages::MakeBlankImage(dir, "fat.img", c.mib << 20);
        Shipped::ToolOutput({"mkfs.fat", "-F", c.bits, "-n", c.label, "-i", c.serial, "-s", c.clusterSectors,
                             image.string()});
        std::string fsck = Shipped::ToolOutput({"fsck.fat", "-v", "-n", image.string()});
        auto volume = DiskImages::OpenImage(image);
        ASSERT_NE(volume, nullptr);

        Shipped::Decoded boot = Shipped::Decode(volume, 0);
        // FAT12 and FAT16 share one template; only FAT32 has its own.
        ASSERT_EQ(boot.Id(), c.bits == "32" ? "fat.boot32" : "fat.boot16");
        EXPECT_EQ(boot.Eval("Trim(ElemStr(\"label\"))"), Shipped::Blkid(image, "LABEL_FATBOOT"));
        EXPECT_EQ(boot.Int("bpb.sectorsPerCluster"), c.clusterSectors);
        // Cluster size in bytes is the product of two decoded fields: with 512-byte sectors, 4
        // sectors per cluster give 2048.
        EXPECT_EQ(std::stoll(boot.Int("bpb.sectorsPerCluster")) * std::stoll(boot.Int("bpb.bytesPerSector")),
                  Shipped::NumberBefore(fsck, " bytes per cluster"));
        std::string summary = boot.Summary();
        EXPECT_NE(summary.find(Shipped::Blkid(image, "VERSION")), std::string::npos) << summary;
        EXPECT_NE(summary.find("serial " + Shipped::Blkid(image, "UUID")), std::string::npos) << summary;
        EXPECT_NE(summary.find("\"" + Shipped::Blkid(image, "LABEL") + "\""), std::string::npos) << summary;
    }
}
