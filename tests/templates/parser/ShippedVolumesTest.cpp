// The shipped templates file on file system volumes: the util-linux sample images against their
// recorded blkid results, and volumes made by the real tools against what those tools report.

#include "ShippedTemplates.h"

#include <gtest/gtest.h>

namespace {

struct Sample {
    std::string file;
    int64_t block; // in 512-byte blocks
    std::string tmpl;
    std::vector<std::string> shows; // texts its summary must hold
};

// A summary that must hold each text.
void ExpectShows(const std::string& summary, const std::vector<std::string>& texts)
{
    for (const std::string& t : texts)
        EXPECT_NE(summary.find(t), std::string::npos) << "\"" << t << "\" is not in: " << summary;
}

} // namespace

TEST(ShippedVolumes, UtilLinuxSamplesAgreeWithTheirBlkidResults)
{
    ASSERT_SAMPLE_EXISTS(DiskImages::UtilLinuxDir() / "images-fs");
    ASSERT_SHIPPED_LOADS();
    // the expectations are those of expected/low-probe-<name>
    const Sample samples[] = {
        {"ext2", 2, "ext.super", {"ext2 \"test-ext2\"", "UUID 22f0eac3-5c89-4ec1-9076-60799119aaea", "(100 blocks of 1024)"}},
        {"fat", 0, "fat.boot16", {"FAT12 \"TEST-FAT\"", "serial DEAD-BEEF"}},
        {"fat32_mkdosfs_label1", 0, "fat.boot32", {"FAT32 \"label1\"", "serial 92B4-BA66"}},
        {"small-fat32", 0, "fat.boot32", {"FAT32 \"TESTVFAT\"", "serial 1423-AAE1"}},
        {"hfs", 2, "hfs.mdb", {"HFS \"BBB\""}},
        {"hfsplus", 2, "hfs.plus", {"HFS Plus \"123456789ABCDE\"", "4096-byte blocks"}},
        {"ntfs", 0, "ms.ntfs.boot", {"NTFS \"Новый том\"", "serial 09CBB6DE30C87310", "4096-byte clusters"}},
        {"iso", 64, "iso.volume", {"primary \"IsoVolumeName\"", "created 2009-09-24-10-34-40-00"}},
        {"udf", 1024, "udf.anchor", {"main sequence"}},
    };
    TestSupport::TempDir dir;
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.file);
        std::filesystem::path image = DiskImages::Unpack(dir, DiskImages::UtilLinuxDir() / "images-fs" / (s.file + ".img.xz"));
        ASSERT_FALSE(image.empty());
        auto volume = DiskImages::OpenImage(image);
        ASSERT_NE(volume, nullptr);
        Shipped::Decoded d = Shipped::Decode(volume, s.block);
        ASSERT_EQ(d.Id(), s.tmpl);
        ExpectShows(d.Summary(), s.shows);
        if (s.file == "udf") {
            // the anchor leads to the volume descriptor sequence, which starts with the primary one
            int64_t sector = std::stoll(d.Int("mainSequence.location"));
            Shipped::Decoded pvd = Shipped::Decode(volume, sector * 4);
            ASSERT_EQ(pvd.Id(), "udf.primary");
            ExpectShows(pvd.Summary(), {"UDF volume \"test-udf\"", "volume set \"47A83A8000000000\""});
        }
    }
}
