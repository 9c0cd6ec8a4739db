// What the local host reports of a disk's contents, on images made by the real tools: partition
// map kind, volume kinds and the block size in which the disk is best viewed.
#include "TestSupport.h"
#include "localdisk/LocalDisks.h"
#include "localdisk/LocalFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>

namespace fs = std::filesystem;

namespace {

using TestSupport::TempDir;

struct Row {
    const char* name;
    std::vector<std::string> tools;
    // Makes the image at the path.
    std::function<bool(const fs::path&, const TempDir&)> make;
    int32_t partType;
    std::string volumes;
    int32_t blockSize;
};

bool Blank(const fs::path& image, int64_t size)
{
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out.seekp(size - 1);
    out.put('\0');
    return bool(out);
}

bool Udf(const fs::path& image, int blockSize)
{
    return Blank(image, 8 << 20) &&
           TestSupport::Run({"mkudffs", "-b", std::to_string(blockSize), "--media-type=hd", image.string()}) == 0;
}

// Zeros over the 2048-byte descriptor at byte 32768.
bool WipeBlock16(const fs::path& image)
{
    std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(32768);
    const std::string zeros(2048, '\0');
    out.write(zeros.data(), std::streamsize(zeros.size()));
    return bool(out);
}

// A GPT disk with a FAT32 volume made by mkfs.fat in its partition at block 2048.
bool GptWithFat(const fs::path& image)
{
    return Blank(image, 40 << 20) && TestSupport::Run({"sgdisk", "-o", "-n", "1:2048:+34M", image.string()}) == 0 &&
           TestSupport::Run({"mkfs.fat", "-F", "32", "--offset=2048", image.string(), "34816"}) == 0;
}

// Zeros over the bytes per sector of the boot sector at block 2048.
bool ZeroBytesPerSector(const fs::path& image)
{
    std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(2048 * 512 + 11);
    out.write("\0\0", 2);
    return bool(out);
}

const Row kRows[] = {
    {"ISO 9660", {"genisoimage"},
     [](const fs::path& image, const TempDir& tmp) {
         fs::create_directories(tmp / "tree");
         TestSupport::WriteFile(tmp / "tree" / "hello.txt", "hello");
         return TestSupport::Run({"genisoimage", "-quiet", "-o", image.string(), (tmp / "tree").string()}) == 0;
     },
     0, "ISO 9660;", 2048},
    {"UDF in 2048-byte blocks", {"mkudffs"}, [](const fs::path& image, const TempDir&) { return Udf(image, 2048); },
     0, "UDF;", 2048},
    {"UDF in 4096-byte blocks", {"mkudffs"}, [](const fs::path& image, const TempDir&) { return Udf(image, 4096); },
     0, "UDF;", 4096},
    {"UDF with only its anchor", {"mkudffs"},
     [](const fs::path& image, const TempDir&) { return Udf(image, 2048) && WipeBlock16(image); }, 0, "UDF;", 2048},
    {"GPT with a FAT volume", {"sgdisk", "mkfs.fat"},
     [](const fs::path& image, const TempDir&) { return GptWithFat(image); }, 12, "FAT;", 512},
    // blkid rejects a FAT boot sector without a sector size: a partition of no known volume.
    {"GPT with a FAT volume whose bytes per sector are 0", {"sgdisk", "mkfs.fat"},
     [](const fs::path& image, const TempDir&) { return GptWithFat(image) && ZeroBytesPerSector(image); }, 12,
     "unknown;", 512},
    {"blank disk", {}, [](const fs::path& image, const TempDir&) { return Blank(image, 1 << 20); }, -2, "", 512},
};

TEST(LocalDisksContent, MapKindVolumesAndPreferredBlockSizeOfRealImages)
{
    LocalDisks host;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        REQUIRE_AVAILABLE(TestSupport::MissingTools(row.tools));
        TempDir tmp;
        const fs::path image = tmp / "disk.img";
        ASSERT_TRUE(row.make(image, tmp));
        auto disk = std::make_shared<LocalFile>(image, false, 512);
        ASSERT_TRUE(disk->Open());
        DiskContentInfo info = host.GetDiskContentInfo(disk);
        std::string volumes;
        for (const std::string& v : info.volumes)
            volumes += v + ";";
        EXPECT_EQ(info.blockSize, row.blockSize);
        EXPECT_FALSE(info.iPod);
        if (row.partType != -2) { // -2: whatever the map reader makes of it
            EXPECT_EQ(info.partType, row.partType);
            EXPECT_EQ(volumes, row.volumes);
        }
    }
}

} // namespace
