// Recognising volumes: the kinds, labels and sizes that blkid finds on the util-linux samples and
// that mkfs.fat, mke2fs and mkntfs write, on containers of any block size; impossible FAT boot
// sectors give a clear result.
#include "DiskImages.h"

#include "core/Globals.h"
#include "core/Exceptions.h"
#include "filesystems/ExtFS.h"
#include "framework/Seams.h"
#include "filesystems/FATFS.h"
#include "filesystems/HFSFS.h"
#include "filesystems/NTFS.h"
#include "model/BlockPartition.h"
#include "model/DataCache.h"
#include "model/ExtentsCollection.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionDesc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace {

using namespace DiskImages;
using TestSupport::TempDir;

// The entry that DiskPartitions makes for a container without a map.
std::shared_ptr<PartitionDesc> WholeVolume(const std::shared_ptr<Container>& cont)
{
    // The range from block 0 over cont->BlockCount() blocks spans the whole container, so block 0
    // of the volume is block 0 of the container. The 512 stays the same whatever block size the
    // container has.
    return std::make_shared<PartitionDesc>(cont, DiskPartitions::MapTypeNone, 0, cont->BlockCount(), "single", 512,
                                           nullptr);
}

// What Dravik finds on a volume, in the words of blkid's report: type, version, label, size.
std::string Found(PartitionDesc& volume)
{
    // FSInfo chooses the branch below. The FAT and ext probes are then run again only for the
    // details it does not return: the label and, for FAT, the number of bits in kind.
    std::string info = volume.FSInfo();
    std::string label;
    int32_t kind = 0;
    std::shared_ptr<DataCache> blk2;
    const Container& part = *volume.Partition();
    std::shared_ptr<DataCache> blk0 = part.ReadBlockAt(0);
    std::string type, version, size;
    if (info == "FAT") {
        FATFS::ProbeBlock0(blk0.get(), kind, label);
        type = "vfat";
        version = "FAT" + Globals::IntStr(kind);
    } else if (info == "Ext") {
        ExtFS::ProbeBlock0(part, blk0.get(), kind, label, blk2);
        // Every ext volume is called ext2 here, so the text can match blkid only for ext2 samples.
        // The kind set by the probe is not used.
        type = "ext2";
    } else if (info == "HFS" || info == "HFS+") {
        type = info == "HFS" ? "hfs" : "hfsplus";
    } else {
        // Any other answer goes into the text as it is, so an unrecognised volume shows up by that
        // word in the failed comparison.
        type = info == "NTFS" ? "ntfs" : info;
    }
    std::shared_ptr<FileSystem> fs = volume.GetFS();
    // An invalid file system or a negative size leaves size empty, which matches the rows that
    // expect no size. The count is multiplied by the block size of the same partition, so the
    // result is in bytes and can be compared with ID_FS_FSSIZE.
    if (fs && fs->IsValid() && fs->VolumeSizeInBlocks() >= 0)
        size = Globals::IntStr(int64_t(fs->VolumeSizeInBlocks() * double(part.BlockSize())));
    return type + " " + version + " label=" + label + " size=" + size;
}

// Reads the KEY=value lines of an expected-output file. The split is at the first '=', so a value
// may contain more of them; lines without one are skipped and a repeated key keeps its last value.
// A file that cannot be opened gives an empty map.
std::map<std::string, std::string> BlkidValues(const std::filesystem::path& file)
{
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (size_t eq = line.find('='); eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    return values;
}

// Each sample is unpacked once, its expected text is built from blkid's values, and Found must
// give the same text at three block sizes.
TEST(VolumeSamples, KindsLabelsAndSizesEqualBlkids)
{
    const std::filesystem::path dir = UtilLinuxDir();
    ASSERT_SAMPLE_EXISTS(dir);
    TempDir tmp;
    struct Row {
        const char* image;
        const char* expected;
        bool label; // the design reads FAT labels and the ext label
        bool size; // and the sizes of valid FAT and ext volumes (FAT12 volumes are not valid)
    } rows[] = {
        {"fat.img.xz", "low-probe-fat", true, false},
        {"small-fat32.img.xz", "low-probe-small-fat32", true, true},
        {"fat32_mkdosfs_label1.img.xz", "low-probe-fat32_mkdosfs_label1", true, true},
        {"ext2.img.xz", "low-probe-ext2", true, true},
        {"hfs.img.xz", "low-probe-hfs", false, false},
        {"hfsplus.img.xz", "low-probe-hfsplus", false, false},
        {"ntfs.img.xz", "low-probe-ntfs", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.image);
        std::filesystem::path image = Unpack(tmp, dir / "images-fs" / row.image);
        ASSERT_FALSE(image.empty());
        std::map<std::string, std::string> blkid = BlkidValues(dir / "expected" / row.expected);
        // A FAT volume can carry one label in the boot sector and another in the root directory.
        // FATFS::ProbeBlock0 is given only block 0, so the boot sector's label is the one to
        // compare with where blkid lists it.
        std::string label = blkid.count("ID_FS_LABEL_FATBOOT") ? blkid["ID_FS_LABEL_FATBOOT"] : blkid["ID_FS_LABEL"];
        // The layout must match the return of Found to the space. Only vfat keeps its version, cut
        // to five characters such as "FAT32"; the others get an empty one, which leaves two spaces
        // before "label=". Keys missing from the map read as empty strings.
        std::string expected = blkid["ID_FS_TYPE"] + " " + blkid["ID_FS_VERSION"].substr(0, blkid["ID_FS_TYPE"] == "vfat" ? 5 : 0)
            + " label=" + (row.label ? label : "") + " size=" + (row.size ? blkid["ID_FS_FSSIZE"] : "");
        // The same volume through containers of 512, 1024 and 4096-byte blocks.
        for (int32_t bs : {512, 1024, 4096}) {
            SCOPED_TRACE(bs);
            auto cont = OpenImage(image, bs);
            EXPECT_EQ(Found(*WholeVolume(cont)), expected);
            // The HFS and ext probes read byte 1024 of containers of any block size.
            int32_t kind = 0;
            // Hides the outer label, which has already gone into expected, so what the probe
            // writes here cannot change that comparison.
            std::string label;
            std::shared_ptr<DataCache> blk2;
            // A prefix test, so that it takes in both "hfs" and "hfsplus". Passing nullptr for
            // block 0 shows that the probe gets what it needs from the container alone.
            if (blkid["ID_FS_TYPE"].rfind("hfs", 0) == 0) {
                EXPECT_TRUE(HFSFS::ProbeBlock0(*cont, nullptr, kind, blk2));
            }
            if (blkid["ID_FS_TYPE"] == "ext2") {
                EXPECT_TRUE(ExtFS::ProbeBlock0(*cont, nullptr, kind, label, blk2));
                EXPECT_EQ(label, blkid["ID_FS_LABEL"]);
            }
        }
    }
}

// --- volumes made by the real tools -----------------------------------------------------------------

struct ToolVolume {
    const char* name;
    std::vector<std::string> command; // the image path is appended
    const char* fsInfo;
    const char* label;
    // Whether IsValid must hold. This is separate from being recognised: the FAT12 row has its
    // kind and label read but is not valid.
    bool valid;
};

// Formats a blank image with each tool, opens it as one volume and checks the kind, validity,
// label and size against the row.
TEST(VolumeTools, MkfsVolumesAreRecognisedWithSizeAndLabel)
{
    // 67108864 bytes, which is 131072 blocks of 512.
    const int64_t bytes = 64 << 20;
    ToolVolume rows[] = {
        {"FAT16", {"mkfs.fat", "-F", "16", "-n", "SIXTEEN"}, "FAT", "SIXTEEN", true},
        {"FAT32", {"mkfs.fat", "-F", "32", "-n", "THIRTYTWO"}, "FAT", "THIRTYTWO", true},
        {"FAT12", {"mkfs.fat", "-F", "12", "-n", "TWELVE"}, "FAT", "TWELVE", false},
        {"ext2", {"mke2fs", "-q", "-F", "-t", "ext2", "-L", "e2label"}, "Ext", "e2label", true},
        {"ext3", {"mke2fs", "-q", "-F", "-t", "ext3", "-b", "4096", "-L", "journaled"}, "Ext", "journaled", true},
        {"NTFS", {"mkntfs", "-q", "-F", "-f", "-L", "WINVOL"}, "NTFS", "", false},
    };
    TempDir tmp;
    for (const ToolVolume& row : rows) {
        SCOPED_TRACE(row.name);
        REQUIRE_TOOLS(row.command[0]);
        std::string image = MakeBlankImage(tmp, std::string(row.name) + ".img", bytes).string();
        std::vector<std::string> argv = row.command;
        argv.push_back(image);
        std::string out;
        ASSERT_EQ(RunTool(argv, &out), 0) << out;

        auto cont = OpenImage(image);
        auto volume = WholeVolume(cont);
        EXPECT_EQ(volume->FSInfo(), row.fsInfo);
        std::shared_ptr<FileSystem> fs = volume->GetFS();
        ASSERT_TRUE(fs);
        EXPECT_EQ(fs->IsValid(), row.valid);
        std::shared_ptr<DataCache> blk0 = cont->ReadBlockAt(0);
        int32_t kind = 0;
        std::string label;
        std::shared_ptr<DataCache> blk2;
        // Only FAT and ext are probed for a label. For NTFS the string stays empty, which is why
        // its row expects "" although the command sets WINVOL.
        if (std::string(row.fsInfo) == "FAT") {
            EXPECT_TRUE(FATFS::ProbeBlock0(blk0.get(), kind, label));
        } else if (std::string(row.fsInfo) == "Ext") {
            EXPECT_TRUE(ExtFS::ProbeBlock0(*cont, blk0.get(), kind, label, blk2));
        }
        EXPECT_EQ(label, row.label);
        if (row.valid) {
            // mkfs.fat and mke2fs fill the whole image here.
            EXPECT_NEAR(fs->VolumeSizeInBlocks(), double(bytes / 512), double(bytes / 512) * 0.002);
            // The tolerance above is about 262 blocks either way, but a size beyond the end of the
            // image is wrong even by one block, hence this second, one-sided check.
            EXPECT_LE(fs->VolumeSizeInBlocks(), double(bytes / 512));
        } else {
            // Two different answers for volumes that are not valid: -1 for NTFS and 0 for FAT12.
            // Found leaves out both, one by its sign and the other because the volume is invalid.
            EXPECT_EQ(fs->VolumeSizeInBlocks(), std::string(row.name) == "NTFS" ? -1 : 0);
        }
    }
}

// Writes bytes into a file at an offset, as a formatter or a mounted volume would have left them.
void Patch(const std::filesystem::path& file, int64_t offset, const std::string& bytes)
{
    // Opening with in and out together keeps the rest of the file; out alone would empty it. The
    // stream closes on return, so the bytes are in the file before the caller opens the image.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(offset);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good()) << file;
}

// blkid's "TYPE" and "LABEL" of an image (raw label bytes), "" for what it does not report.
std::pair<std::string, std::string> BlkidTypeAndLabel(const std::string& image)
{
    // The exit codes are ignored because blkid also reports failure when it finds nothing, and
    // that case is meant to come back as "". With -p it probes the image itself and not its cache.
    std::string type, label;
    RunTool({"blkid", "-p", "-s", "TYPE", "-o", "value", image}, &type);
    RunTool({"blkid", "-p", "-s", "LABEL", "-o", "value", image}, &label);
    // Drops the newline after the value. If there is none, find gives npos and substr keeps the
    // whole text.
    auto line = [](std::string text) { return text.substr(0, text.find('\n')); };
    return {line(type), line(label)};
}

// Changes a few bytes of freshly made volumes and checks that they are still recognised, or in one
// case refused. Where likeBlkid is set, blkid is asked about the same image as a second opinion.
TEST(VolumeTools, VolumesAsRealDisksLeaveThemAreRecognisedAsBlkidDoes)
{
    // A missing tool fails this test at once, before any image is made.
    for (const char* tool : {"mkfs.fat", "mke2fs", "blkid"})
        ASSERT_FALSE(Tool(tool).empty()) << tool << " is not installed";
    constexpr int64_t kState = 1024 + 58; // the ext superblock's state field
    constexpr int64_t kExtLabel = 1024 + 120;
    struct Row {
        const char* name;
        std::vector<std::string> command; // the image path is appended
        int64_t patchAt;                   // -1: as the tool left it
        std::string patch;
        const char* fsInfo;               // what Dravik finds
        const char* label;
        bool likeBlkid;                   // blkid reports the same kind and label bytes
    };
    // Patches containing NUL give their length explicitly, since a string built from a plain
    // literal would end at the first NUL. 54 + 5 is where the three padding spaces after "FAT16"
    // begin. The state is a little-endian 16-bit field, so "\x06\0" is 6 and "\x01\x01" is 0x0101.
    // The lone byte E9 is expected as the UTF-8 form of U+00E9, so it cannot equal blkid's raw
    // byte and likeBlkid is false.
    const std::vector<Row> rows = {
        {"FAT16 type text padded with NUL bytes", {"mkfs.fat", "-F", "16", "-n", "NULPAD"}, 54 + 5,
         std::string(3, '\0'), "FAT", "NULPAD", true},
        {"ext2 mounted or not cleanly unmounted (state 0)", {"mke2fs", "-q", "-F", "-t", "ext2", "-L", "dirty"}, kState,
         std::string(2, '\0'), "Ext", "dirty", true},
        {"ext2 with errors and orphans (state 6)", {"mke2fs", "-q", "-F", "-t", "ext2", "-L", "orphans"}, kState,
         std::string("\x06\0", 2), "Ext", "orphans", true},
        {"ext2 state with an unknown flag", {"mke2fs", "-q", "-F", "-t", "ext2"}, kState, std::string("\x01\x01", 2),
         "unknown", "", false},
        {"ext label in UTF-8", {"mke2fs", "-q", "-F", "-t", "ext2", "-L", "Gr\u00f6\u00dfe"}, -1, "", "Ext",
         "Gr\u00f6\u00dfe", true},
        {"ext label byte that is no UTF-8", {"mke2fs", "-q", "-F", "-t", "ext2"}, kExtLabel, std::string("A\xE9\0", 3),
         "Ext", "A\u00e9", false},
    };
    TempDir tmp;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string image = MakeBlankImage(tmp, "v.img", 64 << 20).string();
        std::vector<std::string> argv = row.command;
        argv.push_back(image);
        std::string out;
        ASSERT_EQ(RunTool(argv, &out), 0) << out;
        if (row.patchAt >= 0)
            Patch(image, row.patchAt, row.patch);

        auto cont = OpenImage(image);
        ASSERT_TRUE(cont);
        // A FAT boot sector ends in the same 55 AA signature as an MBR, so reading the map must
        // not take it for a partition table. Read still succeeds without a map and gives one entry
        // for the whole container.
        DiskPartitions map(cont);
        ASSERT_TRUE(map.Read());
        EXPECT_EQ(map.partType, DiskPartitions::MapTypeNone) << "block 0 is no map";
        ASSERT_EQ(map.parts.size(), 1u);
        EXPECT_EQ(map.parts[0]->FSInfo(), row.fsInfo);
        int32_t kind = 0;
        std::string label;
        std::shared_ptr<DataCache> blk0 = cont->ReadBlockAt(0), blk2;
        if (std::string(row.fsInfo) == "FAT")
            EXPECT_TRUE(FATFS::ProbeBlock0(blk0.get(), kind, label));
        else
            ExtFS::ProbeBlock0(*cont, blk0.get(), kind, label, blk2);
        // For the row expected as "unknown" the probe's result is not checked, but the label must
        // still be empty.
        EXPECT_EQ(label, row.label);
        if (row.likeBlkid) {
            const auto [type, blkidLabel] = BlkidTypeAndLabel(image);
            // Translates blkid's words into those of FSInfo: vfat becomes FAT and ext2 becomes
            // Ext. Any other type is compared unchanged and fails against these rows.
            EXPECT_EQ(type == "vfat" ? "FAT" : type.rfind("ext", 0) == 0 ? "Ext" : type, row.fsInfo);
            EXPECT_EQ(blkidLabel, label);
        }
    }
}

// Checks the exact text of Info for a FAT32 and an ext2 volume, and how ext answers the calls
// about used blocks.
TEST(VolumeTools, InfoTextsOfFatAndExt)
{
    REQUIRE_TOOLS("mkfs.fat", "mke2fs", "mlabel");
    TempDir tmp;
    std::string fat = MakeBlankImage(tmp, "fat.img", 40 << 20).string();
    // One sector per cluster gives this small volume enough clusters for FAT32, which needs at
    // least 65525: 40 MB is 81920 sectors, and most of them are left for data.
    ASSERT_EQ(RunTool({"mkfs.fat", "-F", "32", "-s", "1", fat}), 0);
    auto fatFS = WholeVolume(OpenImage(fat))->GetFS();
    ASSERT_TRUE(fatFS && fatFS->IsValid());
    std::string info = fatFS->Info();
    // The comparison stops before "Minimum", so the exact minimum size is not fixed here; the next
    // check only asks that the line exists. NO NAME is what mkfs.fat writes when no label is
    // given.
    EXPECT_EQ(info.substr(0, info.find("Minimum")), "Type: FAT32\nLabel: NO NAME\nCurrent Volume Size: 40 MB (81920 * 512)\n");
    EXPECT_NE(info.find("\nMinimum Volume Size: "), std::string::npos);
    // a label in code page 850, as mtools writes it there ("ÕÕÕ", bytes $E5)
    ASSERT_EQ(RunTool({"env", "MTOOLS_DEFAULT_CODEPAGE=850", "mlabel", "-i", fat, "::\xC3\x95\xC3\x95\xC3\x95"}), 0);
    // The volume is opened anew so that the label is read from the changed image. Each byte E5
    // must come out as the two UTF-8 bytes C3 95.
    info = WholeVolume(OpenImage(fat))->GetFS()->Info();
    EXPECT_EQ(info.substr(0, info.find("Current")), "Type: FAT32\nLabel: \xC3\x95\xC3\x95\xC3\x95\n");

    std::string ext = MakeBlankImage(tmp, "ext.img", 10 << 20).string();
    ASSERT_EQ(RunTool({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "4096", ext}), 0);
    auto extFS = WholeVolume(OpenImage(ext))->GetFS();
    ASSERT_TRUE(extFS && extFS->IsValid());
    EXPECT_EQ(extFS->Info(), "Volume size: 10 MB (20480 * 512)");
    // Starts at -1 to show that the call sets it to 0 even though it returns false.
    int64_t used = -1;
    EXPECT_FALSE(extFS->GetUsedBlockRange(used));
    EXPECT_EQ(used, 0);
    ExtentsCollection none;
    // Used blocks cannot be listed for ext, so the call must fail and leave an explanation in
    // Problem.
    EXPECT_FALSE(extFS->AddUsedBlocks(false, none, *extFS->Partition()));
    EXPECT_FALSE(extFS->Problem().empty());
}

// --- signature tests byte by byte -------------------------------------------------------------------

std::shared_ptr<Container> BlockTwoDisk(const std::string& header, size_t at, bool littleEndian)
{
    // The buffer is 16 blocks of 512 bytes, and byte 1024 is the start of block 2, where the HFS
    // header lies. The header goes in at offset at within that block.
    auto bytes = std::make_shared<MemoryBlock>(8192, littleEndian);
    bytes->SetStringValue(1024 + at, header);
    return MemoryDisk(bytes, 512);
}

// Builds headers with a two-byte signature at offset 0 and four characters at offset 8, and checks
// which kind each pair gives. The lower-case "hx" is refused, so case matters.
TEST(VolumeSignatures, HfsHeaderKinds)
{
    struct Row {
        std::string signature;
        std::string atEight;
        int32_t kind;
    } rows[] = {
        {"H+", "HFSJ", 203}, {"H+", "10.0", 202}, {"BD", "HFSJ", 201}, {"HX", "HFSJ", 205}, {"HX", "10.0", 204}, {"hx", "HFSJ", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.signature + row.atEight);
        // Two signature bytes and six NUL bytes put atEight at offset 8. The buffer starts out
        // little-endian, so a probe that left it switched to big-endian would be noticed below.
        auto cont = BlockTwoDisk(row.signature + std::string(6, '\0') + row.atEight, 0, true);
        // No row expects -5, so the refused row proves that the probe itself sets kind to 0.
        int32_t kind = -5;
        std::shared_ptr<DataCache> blk2;
        EXPECT_EQ(HFSFS::ProbeBlock0(*cont, nullptr, kind, blk2), row.kind != 0);
        EXPECT_EQ(kind, row.kind);
        // The block is handed back even for a refused signature, and the next line needs it.
        ASSERT_TRUE(blk2);
        EXPECT_TRUE(blk2->LittleEndian()); // the probe puts the byte order back
    }
}

// Starts from a superblock that passes and overwrites one field per row, so a refusal can only
// come from that field.
TEST(VolumeSignatures, ExtSuperblockChecks)
{
    struct Row {
        const char* name;
        size_t offset;
        // 0x80000001 has the top bit set: read as a signed number it is negative and would slip
        // past a check for the upper limit alone.
        uint32_t value;
        int width;
        bool ext;
    } rows[] = {
        // Any state made only of the flags clean (1), errors (2) and orphans (4): 0 is a mounted
        // volume or one not cleanly unmounted.
        {"good", 58, 1, 2, true},       {"state 0", 58, 0, 2, true},          {"state 7", 58, 7, 2, true},
        {"state 8, no such flag", 58, 8, 2, false}, {"state 0x0101", 58, 0x0101, 2, false},
        {"exponent 16", 24, 16, 4, false}, {"exponent top bit", 24, 0x80000001u, 4, false}, {"first data block 2", 20, 2, 4, false},
        {"revision 2", 76, 2, 4, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto bytes = std::make_shared<MemoryBlock>(8192);
        bytes->SetUInt16(1024 + 56, 0xEF53);
        bytes->SetUInt16(1024 + 58, 1);
        // 10 << 18 is 2621440 blocks. The exponent 2 set in the next line makes them 1024 << 2 =
        // 4096 bytes each, 10 GiB in all.
        bytes->SetUInt32(1024 + 4, 10u << 18);
        bytes->SetUInt32(1024 + 24, 2);
        // Fills all 16 bytes of the label field with no closing NUL, so the probe has to stop at
        // the width of the field.
        bytes->SetStringValue(1024 + 120, "ExactlySixteen!!");
        // Must come after the good values, since it replaces one of them.
        bytes->SetUIntN(1024 + row.offset, row.width, row.value);
        auto cont = MemoryDisk(bytes, 512);
        int32_t kind = 0;
        // A refused superblock must leave the caller's label as it was.
        std::string label = "unchanged";
        std::shared_ptr<DataCache> blk2;
        EXPECT_EQ(ExtFS::ProbeBlock0(*cont, nullptr, kind, label, blk2), row.ext);
        EXPECT_EQ(label, row.ext ? "ExactlySixteen!!" : "unchanged");
        if (row.ext) {
            // 10 GiB in 4096-byte blocks: more than 32 bits of bytes.
            ExtFS fs(cont, nullptr, {});
            EXPECT_TRUE(fs.IsValid());
            // 10 * 2097152 = 20971520 blocks of 512 bytes, the same number as in the Info text.
            EXPECT_EQ(fs.VolumeSizeInBlocks(), 10.0 * (1 << 21));
            EXPECT_EQ(fs.Info(), "Volume size: 10 GB (20971520 * 512)");
        }
    }
}

// The probe wants the jump bytes EB 52 90, the name in upper or lower case, and the AA55 signature
// at 510. The last two rows each break one of these.
TEST(VolumeSignatures, NtfsBootSector)
{
    struct Row {
        std::string start;
        bool signature;
        bool ntfs;
    } rows[] = {{"\xEB\x52\x90ntfs    ", true, true}, {"\xEB\x58\x90NTFS    ", true, false}, {"\xEB\x52\x90NTFS    ", false, false}};
    for (const Row& row : rows) {
        MemoryBlock block(512);
        block.SetStringValue(0, row.start);
        if (row.signature)
            block.SetUInt16(510, 0xAA55);
        // 7 is neither of the expected results, so both 0 and 1 must have been written by the
        // probe.
        int32_t kind = 7;
        std::string label;
        EXPECT_EQ(NTFS::ProbeBlock0(&block, kind, label), row.ntfs);
        EXPECT_EQ(kind, row.ntfs ? 1 : 0);
    }
    int32_t kind = 7;
    std::string label;
    // With no block at all the probe returns false before touching kind, unlike a refused block,
    // which sets it to 0.
    EXPECT_FALSE(NTFS::ProbeBlock0(nullptr, kind, label));
    EXPECT_EQ(kind, 7);
}

// --- FAT boot sectors -------------------------------------------------------------------------------

MemoryBlock Fat16BootSector()
{
    // A FAT16 boot sector that passes the checks, returned by value so that each test can spoil
    // its own copy. The 1000000 sectors do not fit into the 16-bit total at 19, so that is 0 and
    // the count stands in the 32-bit total at 32.
    MemoryBlock b(512);
    b.SetStringValue(0, "\xEB\x3C\x90MSWIN4.1");
    b.SetUInt16(11, 512);
    b.SetUInt8(13, 4);
    b.SetUInt16(14, 4);
    b.SetUInt8(16, 2);
    b.SetUInt16(17, 512);
    b.SetUInt16(19, 0);
    b.SetUInt32(32, 1000000);
    b.SetUInt16(22, 250);
    b.SetUInt8(38, 0x29);
    b.SetStringValue(43, "SEVENCH    ");
    b.SetStringValue(54, "FAT16   ");
    b.SetUInt16(510, 0xAA55);
    return b;
}

// Checks what the probe returns and also what it does to kind and label when it refuses a sector.
TEST(FATBootSector, ProbeKindsAndLabels)
{
    MemoryBlock b = Fat16BootSector();
    int32_t kind = -1;
    std::string label;
    EXPECT_TRUE(FATFS::ProbeBlock0(&b, kind, label));
    EXPECT_EQ(kind, 16);
    EXPECT_EQ(label, "SEVENCH");

    MemoryBlock fat32(512);
    // 4096 is the largest sector size accepted. This block also shows that the type text may be
    // lower case, that 0x28 is accepted at 66 as well as 0x29, and that a label of spaces reads as
    // empty.
    fat32.SetUInt16(11, 4096);
    fat32.SetStringValue(82, "fat32   ");
    fat32.SetUInt8(66, 0x28);
    fat32.SetStringValue(71, "           ");
    fat32.SetUInt16(510, 0xAA55);
    EXPECT_TRUE(FATFS::ProbeBlock0(&fat32, kind, label));
    EXPECT_EQ(kind, 32);
    EXPECT_EQ(label, "");

    // Without the extended signature the probe fails and leaves label alone, while kind, 32 from
    // the call before, still reads 32.
    fat32.SetUInt8(66, 0);
    label = "kept";
    EXPECT_FALSE(FATFS::ProbeBlock0(&fat32, kind, label));
    EXPECT_EQ(kind, 32);
    EXPECT_EQ(label, "kept");

    // A sector size FAT cannot have: no FAT boot sector, as blkid has it.
    for (uint16_t bytesPerSector : {0, 256, 768, 8192}) {
        SCOPED_TRACE(bytesPerSector);
        MemoryBlock odd = Fat16BootSector();
        odd.SetUInt16(11, bytesPerSector);
        // Reset for each size, so that the 0 expected below must come from this call.
        kind = -1;
        EXPECT_FALSE(FATFS::ProbeBlock0(&odd, kind, label));
        EXPECT_EQ(kind, 0);
    }

    b.SetUInt16(510, 0);
    EXPECT_FALSE(FATFS::ProbeBlock0(&b, kind, label));
    EXPECT_EQ(kind, 0);
    kind = 5;
    EXPECT_FALSE(FATFS::ProbeBlock0(nullptr, kind, label));
    EXPECT_EQ(kind, 5);
}

// The size comes from the boot sector and not from the container, which is only 1 MiB here. With
// 512-byte blocks, a sector of 2048 bytes counts as four, so 1000000 sectors make 4000000 blocks.
TEST(FATBootSector, SizeInBlocksFollowsTheSectorSize)
{
    auto bytes = std::make_shared<MemoryBlock>(1 << 20);
    bytes->SetStringValue(0, Fat16BootSector().ToString());
    EXPECT_EQ(FATFS(MemoryDisk(bytes, 512), nullptr, {}).VolumeSizeInBlocks(), 1000000.0);
    bytes->SetUInt16(11, 2048);
    EXPECT_EQ(FATFS(MemoryDisk(bytes, 512), nullptr, {}).VolumeSizeInBlocks(), 4000000.0);
}

// Spoils one geometry field per row. Such a volume must be invalid, and its calls must fail with a
// message instead of dividing by zero or marking blocks as used.
TEST(FATBootSector, ImpossibleGeometryIsNotAValidVolume)
{
    struct Row {
        const char* name;
        size_t offset;
        int width;
        uint32_t value;
    } rows[] = {
        {"zero bytes per sector", 11, 2, 0},     {"bytes per sector 100", 11, 2, 100},
        {"bytes per sector 8192, above FAT's 4096", 11, 2, 8192},
        {"zero sectors per cluster", 13, 1, 0},  {"three sectors per cluster", 13, 1, 3},
        {"zero reserved sectors", 14, 2, 0},     {"zero FATs", 16, 1, 0},
        {"zero FAT size", 22, 2, 0},             {"zero total sectors", 32, 4, 0},
        {"FATs larger than the volume", 22, 2, 65535},
    };
    auto fine = std::make_shared<MemoryBlock>(1 << 20);
    fine->SetStringValue(0, Fat16BootSector().ToString());
    // The unspoiled sector is valid, so the failures below come from the changed fields.
    EXPECT_TRUE(FATFS(MemoryDisk(fine), nullptr, {}).IsValid());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto bytes = std::make_shared<MemoryBlock>(1 << 20);
        bytes->SetStringValue(0, Fat16BootSector().ToString());
        bytes->SetUIntN(row.offset, row.width, row.value);
        // Two FATs of 65535 sectors take 131070, which still fits into 1000000 sectors. The total
        // has to be lowered to 70000 before they exceed the volume.
        if (std::string(row.name) == "FATs larger than the volume")
            bytes->SetUInt32(32, 70000);
        FATFS fs(MemoryDisk(bytes), nullptr, {});
        EXPECT_FALSE(fs.IsValid());
        ExtentsCollection used;
        EXPECT_FALSE(fs.AddUsedBlocks(false, used, *fs.Partition()));
        EXPECT_FALSE(fs.Problem().empty());
        // A failed call must not leave part of a result in the collection.
        EXPECT_EQ(used.TotalLength(), 0);
        EXPECT_FALSE(fs.Info().empty());
    }
    // A sector smaller than the container's block leaves no whole blocks per sector.
    EXPECT_FALSE(FATFS(MemoryDisk(fine, 2048), nullptr, {}).IsValid());
}

} // namespace

namespace {

// Sets three sizes on real FAT16 volumes and checks which of the two total-sector fields receives
// the count, and that writing is refused until it is enabled.
TEST(FATVolumeSize, SetVolumeSizeWritesTheBootSector)
{
    REQUIRE_TOOLS("mkfs.fat");
    TempDir tmp;
    Seams::SetDesktopFolder(tmp.Path().string()); // the journal goes there
    // The count goes into the 16-bit field at 19 while it fits, and the other field is then 0:
    // 65535 still fits, 65536 moves to offset 32. With 1024-byte sectors, 1001 blocks are 500.5
    // sectors, rounded down to 500.
    struct Row {
        int sectorSize;
        double blocks;
        uint16_t at19;
        uint32_t at32;
    } rows[] = {{512, 65535, 65535, 0}, {512, 65536, 0, 65536}, {1024, 1001, 500, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.blocks);
        std::filesystem::path image = MakeBlankImage(tmp, "fat.img", 48 << 20);
        ASSERT_EQ(RunTool({"mkfs.fat", "-F", "16", "-S", std::to_string(row.sectorSize), image.string()}), 0);
        auto disk = std::make_shared<LocalFile>(image, false, 512);
        ASSERT_TRUE(disk->Open());
        auto cont = std::make_shared<Container>(disk, 512);
        FATFS fs(cont, nullptr, {});
        ASSERT_TRUE(fs.IsValid());
        // Taken before the first attempt to write, as the reference for the comparison of the
        // whole sector below.
        const std::string before = TestSupport::ReadFile(image).substr(0, 512);

        // Not writable yet: the assertion, and the boot sector unchanged in memory and on disk.
        EXPECT_THROW(fs.SetVolumeSizeInBlocks(row.blocks), Exceptions::AssertException);
        // 48 << 11 is 98304, the number of 512-byte blocks in 48 MiB; the refused call has not
        // changed the size the object reports.
        EXPECT_EQ(fs.VolumeSizeInBlocks(), double(48 << 11));

        ASSERT_TRUE(disk->EnableWriting()) << disk->LastErrorMsg();
        ASSERT_TRUE(fs.SetVolumeSizeInBlocks(row.blocks));
        // Read again through the file's path, so this shows what reached the disk and not what the
        // object holds in memory.
        MemoryBlock after = MemoryBlock::FromString(TestSupport::ReadFile(image).substr(0, 512));
        EXPECT_EQ(after.UInt16(19), row.at19);
        EXPECT_EQ(after.UInt32(32), row.at32);
        // Nothing else in the sector changes.
        after.SetUInt16(19, MemoryBlock::FromString(before).UInt16(19));
        after.SetUInt32(32, MemoryBlock::FromString(before).UInt32(32));
        EXPECT_EQ(after.ToString(), before);
        // The size reported is the one stored, not the one asked for: the 1001 blocks of the last
        // row come back as 500 * 2 = 1000.
        EXPECT_EQ(fs.VolumeSizeInBlocks(), double(row.at19 ? row.at19 : row.at32) * (row.sectorSize / 512));
        // The next row makes its image under the same name, so this one is closed first.
        disk->Close();
    }
}

} // namespace
