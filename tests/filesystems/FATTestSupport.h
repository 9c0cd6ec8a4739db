#pragma once
// What the FAT tests share: volumes made by mkfs.fat inside an MBR partition made by sfdisk, the
// layout fsck.fat -v reports of them, and raw writes at byte offsets of the volume.

#include "DiskImages.h"

#include "filesystems/FATFS.h"
#include "framework/MemoryBlock.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionDesc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

namespace FATTestSupport {

using namespace DiskImages;
using TestSupport::TempDir;

constexpr int64_t kPartStart = 2048;

// The layout fsck.fat -v reports, in bytes of the volume.
struct FsckGeometry {
    int64_t bytesPerCluster = 0;
    int64_t firstFat = 0;
    int64_t bytesPerFat = 0;
    int fats = 0;
    int entryBits = 0;
    int64_t rootDir = 0; // FAT16: the fixed root directory; FAT32: cluster 2
    int64_t dataArea = 0;

    int64_t ClusterByte(int64_t cluster) const { return dataArea + (cluster - 2) * bytesPerCluster; }
};

inline int64_t Field(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)))
        return -1;
    return std::stoll(m[1]);
}

// Copies the partition out of the disk image and runs fsck.fat -n -v -l on it (-l lists every file).
inline std::string Fsck(const TempDir& tmp, const std::filesystem::path& image, int* exitCode)
{
    {
        std::ifstream in(image, std::ios::binary);
        in.seekg(std::streamoff(kPartStart * 512));
        std::ofstream out(tmp / "volume.img", std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    std::string out;
    *exitCode = RunTool({"fsck.fat", "-n", "-v", "-l", (tmp / "volume.img").string()}, &out);
    return out;
}

inline FsckGeometry ParseGeometry(const std::string& out)
{
    FsckGeometry g;
    g.bytesPerCluster = Field(out, R"((\d+) bytes per cluster)");
    g.firstFat = Field(out, R"(First FAT starts at byte (\d+))");
    g.bytesPerFat = Field(out, R"((\d+) bytes per FAT)");
    g.fats = int(Field(out, R"((\d+) FATs, \d+ bit entries)"));
    g.entryBits = int(Field(out, R"(\d+ FATs, (\d+) bit entries)"));
    g.dataArea = Field(out, R"(Data area starts at byte (\d+))");
    g.rootDir = g.entryBits == 32 ? g.dataArea : Field(out, R"(Root directory starts at byte (\d+))");
    return g;
}

// Writes into the disk image at byte offsets of the volume.
class VolumeWriter {
public:
    VolumeWriter(const std::filesystem::path& image, const FsckGeometry& g)
        : file(image, std::ios::in | std::ios::out | std::ios::binary)
        , geo(g)
    {
    }

    void SetFatEntry(int64_t cluster, uint32_t value)
    {
        for (int copy = 0; copy < geo.fats; ++copy) {
            MemoryBlock e(size_t(geo.entryBits / 8));
            if (geo.entryBits == 32)
                e.SetUInt32(0, value);
            else
                e.SetUInt16(0, uint16_t(value));
            Put(geo.firstFat + copy * geo.bytesPerFat + cluster * (geo.entryBits / 8), e.ToString());
        }
    }

    // A file of count clusters from first on, listed in the root directory's first free slot.
    void AddFile(const std::string& name83, int64_t first, int64_t count)
    {
        uint32_t end = geo.entryBits == 32 ? 0x0FFFFFFF : 0xFFFF;
        for (int64_t c = first; c < first + count; ++c)
            SetFatEntry(c, c + 1 < first + count ? uint32_t(c + 1) : end);
        MemoryBlock entry(32);
        entry.SetStringValue(0, name83);
        entry.SetUInt8(11, 0x20);
        entry.SetUInt16(20, uint16_t(first >> 16));
        entry.SetUInt16(26, uint16_t(first));
        entry.SetUInt32(28, uint32_t(count * geo.bytesPerCluster));
        for (int64_t slot = 0;; ++slot) {
            if (Get(geo.rootDir + slot * 32, 1)[0] == '\0') {
                Put(geo.rootDir + slot * 32, entry.ToString());
                break;
            }
        }
    }

    void Put(int64_t volumeByte, const std::string& bytes)
    {
        file.seekp(std::streamoff(kPartStart * 512 + volumeByte));
        file.write(bytes.data(), std::streamsize(bytes.size()));
        file.flush();
    }

    std::string Get(int64_t volumeByte, size_t n)
    {
        std::string s(n, '\0');
        file.seekg(std::streamoff(kPartStart * 512 + volumeByte));
        file.read(s.data(), std::streamsize(n));
        return s;
    }

private:
    std::fstream file;
    FsckGeometry geo;
};

struct Volume {
    std::filesystem::path image;
    FsckGeometry geometry;
};

// An MBR disk whose one partition at block 2048 holds a fresh FAT volume.
inline Volume MakeVolume(const TempDir& tmp, int bits, int64_t megabytes, int sectorsPerCluster)
{
    Volume v;
    v.image = MakeBlankImage(tmp, "fat" + std::to_string(bits) + ".img", megabytes << 20);
    TestSupport::WriteFile(tmp / "layout", "label: dos\nstart=2048, type=" + std::string(bits == 32 ? "c" : "6") + "\n");
    EXPECT_EQ(RunToolWithInput({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", v.image.string()}, tmp / "layout"), 0);
    EXPECT_EQ(RunTool({"mkfs.fat", "-F", std::to_string(bits), "-s", std::to_string(sectorsPerCluster), "--offset",
                       std::to_string(kPartStart), v.image.string(), std::to_string((megabytes << 10) - kPartStart / 2)}),
              0);
    int code = 0;
    v.geometry = ParseGeometry(Fsck(tmp, v.image, &code));
    return v;
}

inline std::shared_ptr<FATFS> OpenVolume(const std::filesystem::path& image)
{
    DiskPartitions map(OpenImage(image));
    if (!map.Read() || map.parts.empty())
        return nullptr;
    return std::dynamic_pointer_cast<FATFS>(map.parts[0]->GetFS());
}

} // namespace FATTestSupport
