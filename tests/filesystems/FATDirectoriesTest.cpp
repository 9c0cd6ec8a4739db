// The FAT helpers a volume check is built from, against fsck.fat: the chains and directories read
// through them list what fsck.fat -v -n lists and give the files' contents, a table repaired
// through them passes fsck.fat -n, and damaged tables and directories end every walk.
#include "FATTestSupport.h"

#include "core/Globals.h"
#include "model/BlockPartition.h"
#include "model/DiskAccessor.h"
#include "framework/Seams.h"

#include <algorithm>
#include <map>

namespace {

using namespace FATTestSupport;

// The mtools suffix for a byte offset into an image, which lets mmd and mcopy reach the volume
// inside the partition.
const std::string kVolume = "@@" + std::to_string(kPartStart * 512);

// FAT pads names and extensions with spaces to 8 and 3 characters.
std::string Trimmed(std::string s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// What a walk of the directory tree through the helpers finds.
struct Listing {
    std::vector<std::string> paths;
    // Holds 0 for an empty file, which has no cluster.
    std::map<std::string, uint32_t> firstCluster;
    std::map<std::string, std::string> contents;
    int64_t clusters = 0;
};

// Reads 32-byte entries from firstEntry on and calls itself for each subdirectory. Subdirectories
// are entered at 64 to skip "." and "..", which would otherwise lead back up and never end; a root
// has neither and starts at 0.
void Walk(FATFS& fs, const MemoryBlock& dir, size_t firstEntry, const std::string& path, Listing& out)
{
    for (size_t offset = firstEntry; offset + 32 <= dir.Size(); offset += 32) {
        const uint8_t first = dir.UInt8(offset);
        const uint8_t attributes = dir.UInt8(offset + 11);
        // A zero first byte means that no entries follow, so what lies behind it must not be read
        // as names.
        if (first == 0)
            break;
        // Passes over deleted entries (E5), pieces of long names (attributes 0F) and the volume
        // label (bit 08), none of which fsck.fat lists as files.
        if (first == 0xE5 || attributes == 0x0F || (attributes & 0x08) != 0)
            continue;
        std::string ext = Trimmed(dir.StringValue(offset + 8, 3));
        std::string name = path + "/" + Trimmed(dir.StringValue(offset, 8)) + (ext.empty() ? "" : "." + ext);
        out.paths.push_back(name);
        const uint32_t cluster = fs.getClusterFromDirentry(dir, int32_t(offset));
        out.firstCluster[name] = cluster;
        // The path is already recorded, since fsck.fat lists empty files too; only the chain is
        // missing.
        if (cluster == 0)
            continue;
        // readDir follows any chain, so it serves for file contents as well.
        std::optional<MemoryBlock> chain = fs.readDir(int32_t(cluster));
        ASSERT_TRUE(chain) << name;
        out.clusters += int64_t(chain->Size()) / fs.BytesPerCluster();
        // Bit 10 marks a directory. A file's chain is whole clusters, so its contents are cut to
        // the length stored at offset 28 of the entry.
        if ((attributes & 0x10) != 0)
            Walk(fs, *chain, 64, name, out);
        else
            out.contents[name] = chain->StringValue(0, dir.UInt32(offset + 28));
    }
}

// The whole tree from the root: FAT32's root is a chain, FAT16's the fixed area.
Listing WalkVolume(FATFS& fs, const Volume& v)
{
    Listing out;
    if (v.geometry.entryBits == 32) {
        std::optional<MemoryBlock> root = fs.readDir(2);
        // An ASSERT can't be used in a function that returns a value, hence the check and the
        // separate return.
        EXPECT_TRUE(root);
        if (!root)
            return out;
        out.clusters = int64_t(root->Size()) / fs.BytesPerCluster();
        out.paths.push_back("/"); // fsck.fat checks FAT32's root chain like a file
        Walk(fs, *root, 0, "", out);
    } else {
        // The fixed root area has no chain to follow, so its bytes are taken straight from the
        // image, from rootDir up to the data area.
        VolumeWriter reader(v.image, v.geometry);
        MemoryBlock root = MemoryBlock::FromString(reader.Get(v.geometry.rootDir, size_t(v.geometry.dataArea - v.geometry.rootDir)));
        Walk(fs, root, 0, "", out);
    }
    std::sort(out.paths.begin(), out.paths.end());
    return out;
}

std::vector<std::string> FsckFiles(const std::string& out)
{
    std::vector<std::string> files;
    std::regex line(R"(Checking file (\S+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        files.push_back((*it)[1]);
    // Both lists are sorted because the two walks need not visit files in the same order.
    std::sort(files.begin(), files.end());
    return files;
}

class FATDirectories : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        REQUIRE_TOOLS("sfdisk", "mkfs.fat", "fsck.fat", "mcopy", "mmd");
        Seams::SetDesktopFolder(desktop.Path().string());
        bits = GetParam();
        v = MakeVolume(tmp, bits, bits == 32 ? 40 : 24, bits == 32 ? 1 : 4);
        ASSERT_GT(v.geometry.dataArea, 0);
        // 5000 bytes need several clusters at either cluster size, 10 of 512 or 3 of 2048 bytes.
        // The shorter files fit in one, and the empty one has none.
        files = {{"SUB/A.BIN", Random(5000)}, {"SUB/B.TXT", "hello\n"}, {"SUB/EMPTY.TXT", ""},
                 {"SUB/DEEP/C.BIN", Random(300)}, {"ROOT.TXT", "at the top\n"}};
        const std::string image = v.image.string() + kVolume;
        // The directories have to exist before mcopy can put files into them.
        ASSERT_EQ(RunTool({"mmd", "-i", image, "::/SUB", "::/SUB/DEEP"}), 0);
        for (const auto& [name, bytes] : files) {
            TestSupport::WriteFile(tmp / "source", bytes);
            ASSERT_EQ(RunTool({"mcopy", "-i", image, (tmp / "source").string(), "::/" + name}), 0) << name;
        }
    }

    // The same length always gives the same bytes, so a failure can be repeated.
    static std::string Random(size_t n)
    {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i)
            s[i] = char((i * 2654435761u) >> 13);
        return s;
    }

    std::shared_ptr<FATFS> Open()
    {
        std::shared_ptr<FATFS> fs = OpenVolume(v.image);
        // LoadFAT reads the table into the object. A test that changes the image afterwards has to
        // load it again, or the helpers work on old entries.
        EXPECT_TRUE(fs && fs->IsValid() && fs->LoadFAT());
        return fs;
    }

    int Fsck(std::string* out = nullptr)
    {
        int code = 0;
        std::string text = FATTestSupport::Fsck(tmp, v.image, &code);
        if (out)
            *out = text;
        return code;
    }

    TempDir desktop;
    TempDir tmp;
    int bits = 0;
    Volume v;
    std::vector<std::pair<std::string, std::string>> files;
};

TEST_P(FATDirectories, ChainsAndDirectoriesReadAsFsckListsThem)
{
    std::string report;
    ASSERT_EQ(Fsck(&report), 0) << report;
    std::shared_ptr<FATFS> fs = Open();
    ASSERT_TRUE(fs);
    Listing listing = WalkVolume(*fs, v);
    EXPECT_EQ(listing.paths, FsckFiles(report));
    // Both counts include the clusters of directories, and on FAT32 those of the root.
    EXPECT_EQ(listing.clusters, Field(report, R"(\d+ files, (\d+)/\d+ clusters)"));
    for (const auto& [name, bytes] : files)
        EXPECT_TRUE(listing.contents["/" + name] == bytes) << name;
}

TEST_P(FATDirectories, LostChainEndsAreMarkedAndTheTablePassesFsck)
{
    std::string report;
    ASSERT_EQ(Fsck(&report), 0) << report;
    // Keeps just the end of the report with the cluster totals, to compare with the repaired
    // volume.
    const std::string clean = report.substr(report.find("Checking for unused clusters"));
    Listing listing;
    {
        std::shared_ptr<FATFS> fs = Open();
        ASSERT_TRUE(fs);
        listing = WalkVolume(*fs, v);
    }
    {
        // One-cluster chains that lost their end mark, in every copy of the table.
        VolumeWriter w(v.image, v.geometry);
        for (const char* name : {"/SUB/B.TXT", "/SUB/DEEP", "/SUB/DEEP/C.BIN"})
            w.SetFatEntry(listing.firstCluster[name], 0);
    }
    // Makes sure that fsck.fat notices the damage; otherwise its later approval would prove
    // nothing.
    ASSERT_NE(Fsck(), 0);

    std::shared_ptr<FATFS> fs = Open();
    ASSERT_TRUE(fs);
    ASSERT_TRUE(fs->Partition()->BaseDisk()->EnableWriting());
    // Starting at SUB is enough: the walk goes down into DEEP and mends C.BIN there too. The
    // change is made in the loaded table and reaches the image through writeFAT.
    ASSERT_TRUE(fs->updateFATFromDirEntries(int32_t(listing.firstCluster["/SUB"])));
    ASSERT_TRUE(fs->writeFAT(fs->FAT()));
    ASSERT_EQ(Fsck(&report), 0) << report;
    EXPECT_EQ(report.substr(report.find("Checking for unused clusters")), clean);

    // A file of several clusters whose chain is lost can't be mended so.
    VolumeWriter(v.image, v.geometry).SetFatEntry(listing.firstCluster["/SUB/A.BIN"], 0);
    // The entry was changed in the image behind the object's back, so the table is read again.
    ASSERT_TRUE(fs->LoadFAT());
    // A single end mark would make a chain of one cluster, too short for 5000 bytes, so the call
    // has to give up.
    EXPECT_FALSE(fs->updateFATFromDirEntries(int32_t(listing.firstCluster["/SUB"])));
}

TEST_P(FATDirectories, DamagedTablesAndDirectoriesEndTheWalk)
{
    std::shared_ptr<FATFS> fs = Open();
    ASSERT_TRUE(fs);
    Listing listing = WalkVolume(*fs, v);
    const int32_t sub = int32_t(listing.firstCluster["/SUB"]);
    // Clusters are numbered from 2, so the last one is the count plus 1.
    const int32_t lastCluster = int32_t(fs->ClusterCount() + 1);
    const int32_t bad = bits == 32 ? 0x0FFFFFF7 : 0xFFF7;
    {
        VolumeWriter w(v.image, v.geometry);
        w.SetFatEntry(1000, 1001); // a loop
        w.SetFatEntry(1001, 1000);
        w.SetFatEntry(1002, uint32_t(lastCluster + 1)); // into no cluster
        w.SetFatEntry(1003, uint32_t(bad));
        w.SetFatEntry(1004, 0xFFFFFFFF); // FAT32: the top bits are not part of the entry
        w.SetFatEntry(1005, 0xF0000006);
        // A directory in DEEP that is SUB itself.
        MemoryBlock entry(32);
        entry.SetStringValue(0, "LOOP       ");
        entry.SetUInt8(11, 0x10);
        entry.SetUInt16(26, uint16_t(sub));
        // Slot 3 follows ".", ".." and C.BIN.
        w.Put(v.geometry.ClusterByte(listing.firstCluster["/SUB/DEEP"]) + 3 * 32, entry.ToString());
    }
    ASSERT_TRUE(fs->LoadFAT());
    // In turn: two numbers that name no cluster, one past the end, a loop, a chain leading past
    // the end, and a bad cluster. None may return partial data.
    for (int32_t cluster : {0, 1, lastCluster + 1, 1000, 1002, 1003})
        EXPECT_FALSE(fs->readDir(cluster)) << cluster;
    // The table's size in bytes lies far beyond its last entry, and such an index gives 0.
    EXPECT_EQ(fs->nextClusterFromFAT(int32_t(fs->FAT().Size())), 0);
    // FAT32 entries have 28 bits and are sign-extended: 0x0FFFFFF7 - 0x10000000 = -9. FAT16
    // entries are returned unsigned.
    EXPECT_EQ(fs->nextClusterFromFAT(1003), bits == 32 ? -9 : 0xFFF7);
    EXPECT_EQ(fs->nextClusterFromFAT(1004), bits == 32 ? -1 : 0xFFFF);
    if (bits == 32) {
        EXPECT_EQ(fs->nextClusterFromFAT(1005), 6);
    }
    // LOOP makes SUB its own descendant, so without a limit the walk would never return.
    EXPECT_FALSE(fs->updateFATFromDirEntries(sub));
    if (bits == 32) {
        EXPECT_FALSE(fs->updateFATFromDirEntries(2)); // the root has no "." and ".."
    }

    fs->setClusterInFAT(1004, -1);
    MemoryBlock table = fs->FAT();
    // The -1 has to be stored in the entry's own width, with FAT32's top four bits clear.
    EXPECT_EQ(bits == 32 ? table.UInt32(1004 * 4) : table.UInt16(1004 * 2), bits == 32 ? 0x0FFFFFFFu : 0xFFFFu);
}

TEST_P(FATDirectories, TooDeepATreeEndsTheWalk)
{
    // 130 directories each holding the next, one cluster each, from cluster 2000 on.
    const int depth = 130;
    const int64_t firstCluster = 2000;
    {
        VolumeWriter w(v.image, v.geometry);
        for (int i = 0; i < depth; ++i) {
            const int64_t cluster = firstCluster + i;
            // Room for three entries: ".", ".." and the next directory.
            MemoryBlock dir(96);
            auto setEntry = [&](size_t at, const char* name, int64_t target) {
                dir.SetStringValue(at, name);
                dir.SetUInt8(at + 11, 0x10);
                // FAT32 splits a cluster number: the high 16 bits are at offset 20, the low 16 at
                // 26.
                dir.SetUInt16(at + 20, uint16_t(target >> 16));
                dir.SetUInt16(at + 26, uint16_t(target));
            };
            setEntry(0, ".          ", cluster);
            setEntry(32, "..         ", cluster - 1);
            if (i + 1 < depth)
                setEntry(64, "D          ", cluster + 1);
            w.Put(v.geometry.ClusterByte(cluster), dir.ToString());
            // Each directory is a complete one-cluster chain, so depth is the only thing that can
            // stop the walk.
            w.SetFatEntry(cluster, bits == 32 ? 0x0FFFFFFF : 0xFFFF);
        }
    }
    std::shared_ptr<FATFS> fs = Open();
    ASSERT_TRUE(fs);
    EXPECT_FALSE(fs->updateFATFromDirEntries(int32_t(firstCluster)));
    // Starting ten directories further down leaves 120, which must pass; the limit lies between
    // that and 130.
    EXPECT_TRUE(fs->updateFATFromDirEntries(int32_t(firstCluster + 10))); // 120 levels are fine
}

// The generator names the two runs FAT16 and FAT32 in the test output.
INSTANTIATE_TEST_SUITE_P(Fat16And32, FATDirectories, ::testing::Values(16, 32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

} // namespace
