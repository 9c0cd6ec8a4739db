// The blocks a FAT volume uses, against fsck.fat: volumes made by mkfs.fat inside an MBR partition
// made by sfdisk, with files laid into them that fsck.fat then finds consistent.
#include "DiskImages.h"
#include "FATTestSupport.h"

#include "core/Globals.h"
#include "filesystems/FATFS.h"
#include "model/BlockPartition.h"
#include "model/ExtentsCollection.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionDesc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace {

using namespace DiskImages;
using namespace FATTestSupport;
using TestSupport::TempDir;

TEST(FATAllocation, UsedExtentsCoverEveryClusterFsckCounts)
{
    REQUIRE_TOOLS("sfdisk", "mkfs.fat", "fsck.fat");
    // Eight sectors per cluster leave roughly 10,000 clusters on the FAT32 volume, far below the
    // 65,525 usual for that type, so the width can't be judged from the cluster count alone.
    struct Row {
        int bits;
        int64_t megabytes;
        int sectorsPerCluster;
    } rows[] = {{16, 24, 4}, {32, 40, 1}, {32, 40, 8}};
    for (const Row& row : rows) {
        SCOPED_TRACE("FAT" + std::to_string(row.bits) + ", " + std::to_string(row.sectorsPerCluster) + " sectors per cluster");
        TempDir tmp;
        Volume v = MakeVolume(tmp, row.bits, row.megabytes, row.sectorsPerCluster);
        ASSERT_GT(v.geometry.dataArea, 0);
        {
            // The writer's scope ends before fsck.fat and FATFS open the image.
            VolumeWriter w(v.image, v.geometry);
            // The numbers are the first cluster and the count of clusters: this file takes 100 to
            // 104.
            w.AddFile("ALPHA   BIN", 100, 5);
            w.AddFile("BETA    TXT", 300, 2);
            w.AddFile("GAMMA   DAT", 1000, 40);
            if (row.bits == 32)
                w.Put(512 + 488, std::string(4, '\xFF')); // free count unknown: fsck.fat need not fix it
        }
        int code = 0;
        std::string out = Fsck(tmp, v.image, &code);
        ASSERT_EQ(code, 0) << out;
        int64_t usedClusters = Field(out, R"(\d+ files, (\d+)/\d+ clusters)");
        // 5 + 2 + 40 clusters belong to the files. FAT32 uses one more for its root directory,
        // which FAT16 keeps outside the clusters.
        ASSERT_EQ(usedClusters, 47 + (row.bits == 32 ? 1 : 0)) << out;

        std::shared_ptr<FATFS> fs = OpenVolume(v.image);
        ASSERT_TRUE(fs && fs->IsValid());
        ExtentsCollection used;
        // The first argument says whether clusters marked bad count as used.
        ASSERT_TRUE(fs->AddUsedBlocks(false, used, *fs->Partition())) << fs->Problem();

        const int64_t bpc = v.geometry.bytesPerCluster / 512;
        // Everything before the first cluster counts as used: the reserved sectors, the FAT copies
        // and, on FAT16, the root directory.
        const int64_t system = v.geometry.dataArea / 512;
        // Extents are in 512-byte blocks of the whole disk, so the partition's start has to be
        // added.
        auto clusterBlock = [&](int64_t cluster) { return kPartStart + v.geometry.ClusterByte(cluster) / 512; };
        ExtentsCollection expected;
        expected.Add(kPartStart, system + (row.bits == 32 ? bpc : 0)); // FAT32's root directory in cluster 2
        expected.Add(clusterBlock(100), 5 * bpc);
        expected.Add(clusterBlock(300), 2 * bpc);
        expected.Add(clusterBlock(1000), 40 * bpc);
        EXPECT_EQ(used.Description(1, true, false), expected.Description(1, true, false));
        EXPECT_EQ(used.TotalLength(), system + usedClusters * bpc);

        int64_t count = -1;
        // The count is filled in although the call returns false; callers can't take false to mean
        // that there is none.
        EXPECT_FALSE(fs->GetUsedBlockRange(count));
        EXPECT_EQ(count, used.TotalLength());
    }
}

TEST(FATAllocation, BadClustersAndTopBits)
{
    REQUIRE_TOOLS("sfdisk", "mkfs.fat", "fsck.fat");
    for (int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        TempDir tmp;
        Volume v = MakeVolume(tmp, bits, bits == 32 ? 40 : 24, bits == 32 ? 1 : 4);
        const int64_t bpc = v.geometry.bytesPerCluster / 512;
        // Block of cluster c: p + (c - 2) × bpc.
        const int64_t p = kPartStart + v.geometry.dataArea / 512;
        auto block = [&](int64_t cluster) { return Globals::IntStr(p + (cluster - 2) * bpc); };
        // The last block of a cluster is the one before the next cluster's first, hence cluster -
        // 1 here and cluster - 2 above.
        auto last = [&](int64_t cluster) { return Globals::IntStr(p + (cluster - 1) * bpc - 1); };
        {
            VolumeWriter w(v.image, v.geometry);
            w.AddFile("ALPHA   BIN", 100, 5);
            // The files lie on both sides of cluster 105, which is marked bad next. Left out, it
            // splits the range into 100-104 and 106-110; counted, it joins them into 100-110.
            w.AddFile("BETA    BIN", 106, 5);
            w.SetFatEntry(105, bits == 32 ? 0x0FFFFFF7 : 0xFFF7);
            if (bits == 32)
                w.SetFatEntry(400, 0xF0000000); // only the reserved top bits: free
        }
        std::shared_ptr<FATFS> fs = OpenVolume(v.image);
        ASSERT_TRUE(fs && fs->IsValid());
        ExtentsCollection withoutBad, withBad;
        ASSERT_TRUE(fs->AddUsedBlocks(false, withoutBad, *fs->Partition()));
        ASSERT_TRUE(fs->AddUsedBlocks(true, withBad, *fs->Partition()));
        // The system area ends right before p. FAT32's root directory in cluster 2 begins at p and
        // so extends the same range by one cluster.
        std::string system = "2048-" + Globals::IntStr(p - 1 + (bits == 32 ? bpc : 0));
        EXPECT_EQ(withoutBad.Description(1, true, false),
                  "[" + system + "," + block(100) + "-" + last(104) + "," + block(106) + "-" + last(110) + "]");
        EXPECT_EQ(withBad.Description(1, true, false), "[" + system + "," + block(100) + "-" + last(110) + "]");
    }
}

TEST(FATAllocation, ClustersPastThePartitionEndAreNotCounted)
{
    REQUIRE_TOOLS("sfdisk", "mkfs.fat", "fsck.fat");
    TempDir tmp;
    Volume v = MakeVolume(tmp, 16, 24, 4);
    const int64_t bpc = v.geometry.bytesPerCluster / 512;
    const int64_t p = kPartStart + v.geometry.dataArea / 512;
    // A file in clusters that lie beyond the end of the partition once its entry is shrunk.
    const int64_t partitionBlocks = 40000;
    // The division gives the clusters that fit before the new end. Adding 2 allows for numbering
    // from 2, and 10 more puts the file clearly outside.
    const int64_t farCluster = (kPartStart + partitionBlocks - p) / bpc + 2 + 10;
    {
        VolumeWriter w(v.image, v.geometry);
        w.AddFile("NEAR    BIN", 100, 2);
        w.AddFile("FAR     BIN", farCluster, 3);
    }
    // Only the partition entry is rewritten; the volume's own size and its FAT still include the
    // far file.
    TestSupport::WriteFile(tmp / "layout",
                           "label: dos\nstart=2048, size=" + std::to_string(partitionBlocks) + ", type=6\n");
    ASSERT_EQ(RunToolWithInput({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", v.image.string()}, tmp / "layout"), 0);
    std::shared_ptr<FATFS> fs = OpenVolume(v.image);
    ASSERT_TRUE(fs && fs->IsValid());
    ExtentsCollection used;
    ASSERT_TRUE(fs->AddUsedBlocks(false, used, *fs->Partition())) << fs->Problem();
    // NEAR has clusters 100 and 101, which are blocks p + 98 * bpc to p + 100 * bpc - 1.
    EXPECT_EQ(used.Description(1, true, false),
              "[" + Globals::IntStr(kPartStart) + "-" + Globals::IntStr(p - 1) + "," + Globals::IntStr(p + 98 * bpc) + "-"
                  + Globals::IntStr(p + 100 * bpc - 1) + "]")
        << "the far file's clusters are not on the partition";
}

TEST(FATAllocation, UnreadableFatIsReportedNotWalked)
{
    REQUIRE_TOOLS("sfdisk", "mkfs.fat", "fsck.fat");
    TempDir tmp;
    Volume v = MakeVolume(tmp, 32, 40, 1);
    // The disk ends inside the first FAT copy.
    std::filesystem::resize_file(v.image, uintmax_t(kPartStart * 512 + v.geometry.firstFat + 4096));
    std::shared_ptr<FATFS> fs = OpenVolume(v.image);
    ASSERT_TRUE(fs);
    ExtentsCollection used;
    EXPECT_FALSE(fs->AddUsedBlocks(false, used, *fs->Partition()));
    EXPECT_NE(fs->Problem().find("The FAT can't be read at block"), std::string::npos) << fs->Problem();
    int64_t count = -1;
    EXPECT_FALSE(fs->GetUsedBlockRange(count));
    // On failure the count is set to 0 instead of keeping the caller's -1.
    EXPECT_EQ(count, 0);
}

TEST(FATAllocation, VolumeLargerThanItsPartitionMarksTheEntry)
{
    REQUIRE_TOOLS("sfdisk", "mkfs.fat", "fsck.fat");
    TempDir tmp;
    Volume v = MakeVolume(tmp, 16, 24, 4);
    // Shrink the partition entry below the volume's own size; it still fits the disk.
    TestSupport::WriteFile(tmp / "layout", "label: dos\nstart=2048, size=40000, type=6\n");
    // The options make sfdisk skip its in-use check and leave the kernel alone, as the target is
    // an image file.
    ASSERT_EQ(RunToolWithInput({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", v.image.string()}, tmp / "layout"), 0);
    DiskPartitions map(OpenImage(v.image));
    ASSERT_TRUE(map.Read());
    EXPECT_TRUE(map.NeedsFix());
    // The volume begins where the entry says, so only the length may be flagged: 24 MB take more
    // than the 40000 blocks given.
    EXPECT_FALSE(map.parts[0]->badStart);
    EXPECT_TRUE(map.parts[0]->badLength);
}

} // namespace
