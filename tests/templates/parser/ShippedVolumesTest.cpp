// The shipped templates file on file system volumes: the util-linux sample images against their
// recorded blkid results, and volumes made by the real tools against what those tools report.

#include "ShippedTemplates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

// One row of the sample table: the image's base name, the block to decode, the template id that
// detection must pick there, and the texts to look for in the summary.
struct Sample {
    std::string file;
    int64_t block; // in 512-byte blocks
    std::string tmpl;
    std::vector<std::string> shows; // texts its summary must hold
};

// A summary that must hold each text.
void ExpectShows(const std::string& summary, const std::vector<std::string>& texts)
{
    // Each text is searched on its own, so their order does not matter, and EXPECT lets one run
    // report every missing text.
    for (const std::string& t : texts)
        EXPECT_NE(summary.find(t), std::string::npos) << "\"" << t << "\" is not in: " << summary;
}

// Reads a little-endian 32-bit number at byte offset o. There is no range check, so the caller
// must know that o + 3 lies inside d.
uint32_t Le32(const std::string& d, size_t o)
{
    // The uint8_t casts come first because char may be signed: a byte 0x83 would otherwise widen
    // to 0xFFFFFF83 and spoil the higher bytes.
    return uint32_t(uint8_t(d[o])) | uint32_t(uint8_t(d[o + 1])) << 8 | uint32_t(uint8_t(d[o + 2])) << 16
           | uint32_t(uint8_t(d[o + 3])) << 24;
}

// An exFAT image as bytes, with the places its boot sector gives.
struct Exfat {
    // The whole image in memory. Changes made here reach the tools and the parser only after the
    // bytes are written back to the file.
    std::string bytes;
    // Byte positions in the image, not sector numbers: the constructor has already multiplied them
    // by the sector size.
    size_t fat = 0, heap = 0, clusterBytes = 0;
    // The heap's clusters are numbered from 2, so the valid numbers run from 2 to clusters + 1.
    uint32_t clusters = 0, root = 0;

    explicit Exfat(const std::filesystem::path& image) : bytes(TestSupport::ReadFile(image))
    {
        // Byte 108 holds the sector size as a power of two: 9 gives 1 << 9 = 512 bytes.
        const size_t sector = size_t(1) << uint8_t(bytes[108]);
        // Byte 109 is a shift as well, counting sectors per cluster: 512-byte sectors and a shift
        // of 3 give clusters of 4096 bytes.
        clusterBytes = sector << uint8_t(bytes[109]);
        // The boot sector counts FAT and heap offsets in sectors. The size_t factor makes the
        // product wider than 32 bits on a 64-bit build.
        fat = Le32(bytes, 80) * sector;
        heap = Le32(bytes, 88) * sector;
        clusters = Le32(bytes, 92);
        root = Le32(bytes, 96);
    }
    // Cluster 2 is the first one in the heap, so Cluster(2) equals heap. The subtraction is
    // unsigned, so n must be at least 2.
    size_t Cluster(uint32_t n) const { return heap + (n - 2) * clusterBytes; }
    // Makes to the successor of cluster from by overwriting its four-byte FAT entry in memory.
    // Neither number is checked, which lets the damage cases store links that lead nowhere.
    void Link(uint32_t from, uint32_t to)
    {
        // Lowest byte first, as Le32 reads it: 0x12345678 is stored as 78 56 34 12.
        for (int k = 0; k < 4; ++k)
            bytes[fat + 4 * from + size_t(k)] = char(to >> (8 * k));
    }
};

// The volume texts that the partition scan gives the containers window's Volume column.
std::vector<std::string> VolumeColumn(const std::shared_ptr<Container>& disk)
{
    std::vector<std::string> volumes;
    // Prop gives "" for a context without a volume text, and such contexts are left out, so the
    // result holds recognised volumes only, in the order of the scan.
    for (const auto& c : Templates::FindAllViewContexts(disk))
        if (std::string v = Shipped::Prop(*c, "volume"); !v.empty())
            volumes.push_back(v);
    return volumes;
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
    // Declared outside the loop, so all samples are unpacked into one directory that lasts until
    // the test ends.
    TestSupport::TempDir dir;
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.file);
        // The table holds bare names: "ext2" stands for images-fs/ext2.img.xz.
        std::filesystem::path image = DiskImages::Unpack(dir, DiskImages::UtilLinuxDir() / "images-fs" / (s.file + ".img.xz"));
        ASSERT_FALSE(image.empty());
        auto volume = DiskImages::OpenImage(image);
        ASSERT_NE(volume, nullptr);
        // The block number depends on the format: the ext superblock at byte 1024 is block 2, and
        // the ISO descriptor in 2048-byte sector 16 is block 64.
        Shipped::Decoded d = Shipped::Decode(volume, s.block);
        // This has to be an ASSERT: Summary() follows the template pointer, which is null when the
        // id reads "(none)".
        ASSERT_EQ(d.Id(), s.tmpl);
        ExpectShows(d.Summary(), s.shows);
        if (s.file == "udf") {
            // the anchor leads to the volume descriptor sequence, which starts with the primary one
            int64_t sector = std::stoll(d.Int("mainSequence.location"));
            // The anchor counts in 2048-byte sectors and the container in 512-byte blocks, hence
            // the factor of 4: sector 257 would be block 1028.
            Shipped::Decoded pvd = Shipped::Decode(volume, sector * 4);
            ASSERT_EQ(pvd.Id(), "udf.primary");
            ExpectShows(pvd.Summary(), {"UDF volume \"test-udf\"", "volume set \"47A83A8000000000\""});
        }
    }
}

TEST(ShippedVolumes, ToolMadeVolumesAgreeWithTheirTools)
{
    ASSERT_SHIPPED_LOADS();
    TestSupport::TempDir dir;
    // Creates a blank image of mib mebibytes, runs the tool on it and returns its path. The path
    // is added as the last argument, so argv carries only the program and its options. A failing
    // tool is recorded by ToolOutput, but the test goes on.
    auto make = [&dir](const std::string& name, int64_t mib, std::vector<std::string> argv) {
        std::filesystem::path image = DiskImages::MakeBlankImage(dir, name, mib << 20);
        argv.push_back(image.string());
        Shipped::ToolOutput(argv);
        return image;
    };

    for (const std::string kind : {"ext2", "ext4"}) {
        SCOPED_TRACE(kind);
        std::filesystem::path image = make(kind, 32, {"mke2fs", "-q", "-t", kind, "-L", "vol-" + kind});
        std::string dump = Shipped::ToolOutput({"dumpe2fs", "-h", image.string()});
        auto volume = DiskImages::OpenImage(image);
        Shipped::Decoded sb = Shipped::Decode(volume, 2);
        ASSERT_EQ(sb.Id(), "ext.super");
        // The expected texts are put together from dumpe2fs's own lines: 32 MiB in blocks of 1024
        // bytes must read "(32768 blocks of 1024)".
        ExpectShows(sb.Summary(), {kind + " \"" + Shipped::Field(dump, "Filesystem volume name:") + "\"",
                                   "UUID " + Shipped::Field(dump, "Filesystem UUID:"),
                                   "(" + Shipped::Field(dump, "Block count:") + " blocks of " +
                                       Shipped::Field(dump, "Block size:") + ")"});
        // the same superblock inside a 4096-byte block
        Shipped::Decoded big = Shipped::Decode(DiskImages::OpenImage(image, 4096), 0);
        // With 4096-byte blocks the superblock begins 1024 bytes into block 0, so a different
        // template matches and its fields are reached through "super.".
        ASSERT_EQ(big.Id(), "ext.superInBlock");
        EXPECT_EQ(big.Str("super.volumeName"), "vol-" + kind);
        // the group descriptors follow in the next file system block (here of 1024 bytes)
        std::string groups = Shipped::ToolOutput({"dumpe2fs", image.string()});
        // Block 4 is byte 2048, right behind the superblock, which fills bytes 1024 to 2047.
        Shipped::Decoded gdt = Shipped::Decode(volume, 4);
        // Cuts the dump behind the first "Block bitmap at ", 16 characters long, and takes the
        // number in front of the next " (": "130 (+129)" gives 130. That is the first group's
        // bitmap, which belongs to the first descriptor.
        std::string bitmap = std::to_string(Shipped::NumberBefore(groups.substr(groups.find("Block bitmap at ") + 16), " ("));
        if (kind == "ext4") {
            // The ext4 volume is expected to have the larger descriptors, whose template nests the
            // familiar fields under "low".
            ASSERT_EQ(gdt.Id(), "ext.groupDescs64");
            EXPECT_EQ(gdt.Int("descriptors.low.blockBitmapLo"), bitmap);
        } else {
            ASSERT_EQ(gdt.Id(), "ext.groupDescs");
            EXPECT_EQ(gdt.Int("descriptors.blockBitmapLo"), bitmap);
        }
    }
    {
        // Label and serial are compared with blkid's values, so the serial that mkfs.exfat picks
        // need not be known beforehand.
        std::filesystem::path image = make("exfat", 16, {"mkfs.exfat", "-L", "MyExfat"});
        Shipped::Decoded boot = Shipped::Decode(DiskImages::OpenImage(image), 0);
        ASSERT_EQ(boot.Id(), "ms.exfat.boot");
        ExpectShows(boot.Summary(), {"exFAT \"" + Shipped::Blkid(image, "LABEL") + "\"",
                                     "serial " + Shipped::Blkid(image, "UUID")});
    }
    {
        // mkntfs needs -F here because its target is a regular file and not a block device.
        std::filesystem::path image = make("ntfs", 16, {"mkntfs", "-q", "-F", "-L", "Ntfs Label"});
        Shipped::Decoded boot = Shipped::Decode(DiskImages::OpenImage(image), 0);
        ASSERT_EQ(boot.Id(), "ms.ntfs.boot");
        ExpectShows(boot.Summary(), {"NTFS \"Ntfs Label\"", "serial " + Shipped::Blkid(image, "UUID")});
        // the first MFT record ($MFT itself)
        int64_t mft = std::stoll(boot.Int("mftCluster")) * 4096 / 512;
        // The boot sector gives the table's place as a cluster number, turned above into 512-byte
        // blocks: cluster 4 would be 4 * 4096 / 512 = block 32.
        Shipped::Decoded rec = Shipped::Decode(DiskImages::OpenImage(image), mft);
        ASSERT_EQ(rec.Id(), "ms.ntfs.record");
        EXPECT_EQ(rec.Int("recordNumber"), "0");
        // Only the first 21 characters, the length of "$STANDARD_INFORMATION", are compared, since
        // the text goes on with the attribute's details.
        EXPECT_EQ(rec.Eval("ElemStr(\"attributes\")").substr(0, 21), "$STANDARD_INFORMATION");
        // record 3 ($Volume): its $VOLUME_NAME attribute holds the label blkid reports
        const int64_t perRecord = std::stoll(boot.Int("clustersPerRecord"));
        // A negative value is a power of two in bytes, so -10 means 1 << 10 = 1024. A positive one
        // counts clusters of 4096 bytes.
        const int64_t recordBytes = perRecord < 0 ? int64_t(1) << -perRecord : perRecord * 4096;
        // Records lie one after another: with 1024-byte records, record 3 starts 3 * 1024 / 512 =
        // 6 blocks behind the first.
        Shipped::Decoded vol = Shipped::Decode(DiskImages::OpenImage(image), mft + 3 * recordBytes / 512);
        ASSERT_EQ(vol.Id(), "ms.ntfs.record");
        // The record header keeps the offset of its first attribute at byte 20.
        int32_t at = vol.block->UInt16(20);
        // Steps from attribute to attribute by the length at offset 4 until type 0x60 turns up.
        // The walk also stops at the end marker 0xFFFFFFFF, at the end of the 512-byte block, and
        // at a length under 16, which could otherwise keep it in place forever.
        while (at + 8 <= 512 && vol.block->UInt32(at) != 0x60 && vol.block->UInt32(at) != 0xFFFFFFFF && vol.block->UInt32(at + 4) >= 16)
            at += int32_t(vol.block->UInt32(at + 4));
        // Tells a found name attribute from the other ways in which the walk can stop.
        ASSERT_EQ(vol.block->UInt32(at), 0x60u);
        const std::string label = "\"" + Shipped::Blkid(image, "LABEL") + "\"";
        // The same attribute is read twice: first the name structure laid 16 bytes into it, then
        // the general attribute structure, whose summary must repeat the label after a colon.
        EXPECT_EQ(vol.StructSummary("ms.ntfs.volumeName", at + 16), label);
        ExpectShows(vol.StructSummary("ms.ntfs.attribute", at), {"$VOLUME_NAME, resident", ": " + label});
    }
    {
        std::filesystem::path content = dir / "content";
        std::filesystem::create_directory(content);
        TestSupport::WriteFile(content / "a.txt", "hello");
        // The make helper does not fit here: genisoimage creates the image itself and takes the
        // source folder, not the image, as its last argument.
        std::filesystem::path image = dir / "iso";
        Shipped::ToolOutput({"genisoimage", "-quiet", "-V", "MY_ISO_VOL", "-J", "-o", image.string(), content.string()});
        // Blocks of 2048 bytes match the ISO sector size, so descriptor sectors serve directly as
        // block numbers, starting at 16.
        auto volume = DiskImages::OpenImage(image, 2048);
        Shipped::Decoded pvd = Shipped::Decode(volume, 16);
        ASSERT_EQ(pvd.Id(), "iso.volume");
        // For an ISO volume blkid's UUID is built from a date and time, which is why it is
        // compared with the creation time.
        ExpectShows(pvd.Summary(), {"primary \"" + Shipped::Blkid(image, "LABEL") + "\"",
                                    "created " + Shipped::Blkid(image, "UUID")});
        // The -J option adds a second descriptor with the Joliet names right behind the primary
        // one, and the terminator follows in sector 18.
        Shipped::Decoded joliet = Shipped::Decode(volume, 17);
        ASSERT_EQ(joliet.Id(), "iso.volume");
        ExpectShows(joliet.Summary(), {"Joliet \"MY_ISO_VOL\""});
        Shipped::Decoded end = Shipped::Decode(volume, 18);
        ASSERT_EQ(end.Id(), "iso.other");
        EXPECT_EQ(end.Summary(), "set terminator");
    }
    // The anchor is at block 256 for either block size, which is byte 131072 with 512-byte blocks
    // and byte 524288 with 2048-byte blocks.
    for (int blockSize : {512, 2048}) {
        SCOPED_TRACE(blockSize);
        std::filesystem::path image = make("udf" + std::to_string(blockSize), 8,
                                           {"mkudffs", "--media-type=hd", "--blocksize=" + std::to_string(blockSize),
                                            "--vid=UdfVolume", "--lvid=UdfLogical"});
        // The container uses the volume's own block size, so the anchor's location is a block
        // number as it stands, without the factor that the udf sample needs.
        auto volume = DiskImages::OpenImage(image, blockSize);
        Shipped::Decoded anchor = Shipped::Decode(volume, 256);
        ASSERT_EQ(anchor.Id(), "udf.anchor");
        int64_t sector = std::stoll(anchor.Int("mainSequence.location"));
        Shipped::Decoded pvd = Shipped::Decode(volume, sector);
        ASSERT_EQ(pvd.Id(), "udf.primary");
        ExpectShows(pvd.Summary(), {"UDF volume \"" + Shipped::Blkid(image, "VOLUME_ID") + "\""});
        bool logicalSeen = false;
        // The logical volume descriptor has no fixed place in the sequence, so up to 15 blocks
        // behind the primary one are tried.
        for (int64_t s = sector + 1; s < sector + 16 && !logicalSeen; ++s) {
            Shipped::Decoded d = Shipped::Decode(volume, s);
            if (d.Id() == "udf.logical") {
                logicalSeen = true;
                ExpectShows(d.Summary(), {"UDF logical volume \"" + Shipped::Blkid(image, "LOGICAL_VOLUME_ID") + "\""});
            }
        }
        // Without this check the test would pass even if no logical volume descriptor had been
        // recognised.
        EXPECT_TRUE(logicalSeen);
    }
}

// A root directory that has grown past its first cluster may hold the label entry in any of its
// clusters: here the third of its chain, behind slots of deleted entries, as blkid finds it.
TEST(ShippedVolumes, ExfatLabelIsFoundAlongTheRootDirectorysClusterChain)
{
    ASSERT_SHIPPED_LOADS();
    TestSupport::TempDir dir;
    std::filesystem::path image = DiskImages::MakeBlankImage(dir, "exfat.img", 16 << 20);
    // The UTF-8 locale lets mkfs.exfat read the Cyrillic label from its command line correctly.
    Shipped::ToolOutput({"env", "LC_ALL=C.UTF-8", "mkfs.exfat", "-L", "Новый том", image.string()});
    Exfat e(image);
    ASSERT_EQ(uint8_t(e.bytes[e.Cluster(e.root)]), 0x83) << "mkfs.exfat puts the label entry first";
    // The entry must be saved before the loop below marks its slot as deleted. A directory entry
    // is 32 bytes long.
    const std::string labelEntry = e.bytes.substr(e.Cluster(e.root), 32);
    // the heap's last two clusters, which a new volume leaves free, continue the chain
    const uint32_t second = e.clusters, third = e.clusters + 1;
    // Goes through both clusters slot by slot. In the root's first cluster only unused slots and
    // the label change, and other entries keep their type. An unused slot of type 0 would end the
    // directory there, so none may stay in front of the label.
    for (size_t o = 0; o < e.clusterBytes; o += 32) {
        // The comparison below casts 0x83 to char because a signed char holds that byte as -125,
        // which would never equal 131.
        char& type = e.bytes[e.Cluster(e.root) + o];
        if (type == 0 || type == char(0x83))
            type = 0x03;
        e.bytes[e.Cluster(second) + o] = 0x03;
    }
    // Replaces 32 bytes with 32 bytes, so nothing behind them moves and the computed offsets stay
    // valid.
    e.bytes.replace(e.Cluster(third), 32, labelEntry);
    // The chain becomes root, second, third, and 0xFFFFFFFF marks its end.
    e.Link(e.root, second);
    e.Link(second, third);
    e.Link(third, 0xFFFFFFFF);
    TestSupport::WriteFile(image, e.bytes);
    // An independent reader must find the label first. This shows that the hand-made chain is
    // sound before the template is judged by it.
    ASSERT_EQ(Shipped::Blkid(image, "LABEL"), "Новый том");
    // The ", serial" straight after the label shows that no complaint about the chain stands
    // between them.
    ExpectShows(Shipped::Decode(DiskImages::OpenImage(image), 0).Summary(), {"exFAT \"Новый том\", serial"});
    EXPECT_EQ(VolumeColumn(DiskImages::OpenImage(image)), std::vector<std::string>{"exFAT \"Новый том\""});

    // A damaged chain ends the walk with what is wrong; the label is not found.
    struct Damage {
        const char* name;
        // The one FAT link to change: the entry of cluster from is made to point to to.
        uint32_t from, to;
        std::string shows;
    } damages[] = {
        {"a loop back to the second cluster", third, second, "(the root directory's cluster chain loops at cluster "},
        {"a cluster past the heap", second, e.clusters + 2,
         "(the root directory's cluster chain leads to cluster " + std::to_string(e.clusters + 2)
             + ", outside the cluster heap)"},
        {"a free cluster", second, 0, "(the root directory's cluster chain leads to cluster 0, outside the cluster heap)"},
    };
    // the label's cluster now holds deleted entries only, so the walk goes on to the FAT's next link
    for (size_t o = 0; o < e.clusterBytes; o += 32)
        e.bytes[e.Cluster(third) + o] = 0x03;
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        // Each case starts from a fresh copy of the intact chain, so damage does not add up from
        // case to case.
        Exfat damaged = e;
        // The highest valid cluster is clusters + 1, so clusters + 2 is the first number past the
        // heap.
        damaged.Link(d.from, d.to);
        TestSupport::WriteFile(image, damaged.bytes);
        ExpectShows(Shipped::Decode(DiskImages::OpenImage(image), 0).Summary(), {"exFAT \"\" " + d.shows});
        // The volume is still listed, but its column shows neither the empty label nor the
        // complaint.
        EXPECT_EQ(VolumeColumn(DiskImages::OpenImage(image)), std::vector<std::string>{"exFAT"});
    }
}

TEST(ShippedVolumes, FatDirectoryEntriesShowShortAndLongNames)
{
    ASSERT_SHIPPED_LOADS();
    TestSupport::TempDir dir;
    std::filesystem::path image = DiskImages::MakeBlankImage(dir, "fat16.img", 16 << 20);
    Shipped::ToolOutput({"mkfs.fat", "-F", "16", "-n", "DIRS", image.string()});
    // The name has 20 characters and a long name entry holds 13, so it needs two: "A long file n"
    // and "ame.txt". The size of 1234 bytes comes back in the summary.
    TestSupport::WriteFile(dir / "A long file name.txt", std::string(1234, 'x'));
    // The file is copied before the folder is made, which settles the order of the directory slots
    // checked below.
    Shipped::ToolOutput({"mcopy", "-i", image.string(), (dir / "A long file name.txt").string(), "::/"});
    Shipped::ToolOutput({"mmd", "-i", image.string(), "::/Sub"});
    std::string fsck = Shipped::ToolOutput({"fsck.fat", "-v", "-n", image.string()});
    // The searched text is 30 characters long, so the cut starts at the byte offset itself, and
    // NumberBefore takes the digits in front of " (".
    int64_t root = Shipped::NumberBefore(fsck.substr(fsck.find("Root directory starts at byte ") + 30), " (");
    // NumberBefore returns -1 when it finds no number, which must not go on into the block
    // calculation.
    ASSERT_GT(root, 0);
    auto volume = DiskImages::OpenImage(image);

    Shipped::Decoded d = Shipped::Decode(volume, root / 512);
    ASSERT_EQ(d.Id(), "fat.directory");
    // the label, two long name parts (last part first), the file's short entry, then the folder's
    EXPECT_EQ(d.StructSummary("fat.shortEntry", 0), "volume label DIRS");
    EXPECT_EQ(d.StructSummary("fat.longEntry", 32), "long name part 2: \"ame.txt\"");
    EXPECT_EQ(d.StructSummary("fat.longEntry", 64), "long name part 1: \"A long file n\"");
    // Entries are 32 bytes each, so offset 96 is the fourth slot. The first 52 characters end with
    // the size, and what follows is not compared.
    EXPECT_EQ(d.StructSummary("fat.shortEntry", 96).substr(0, 52), "file ALONGF~1.TXT \"A long file name.txt\", 1234 bytes");
    std::string sub = d.StructSummary("fat.shortEntry", 160); // after its one long name entry
    ASSERT_EQ(sub.substr(0, 19), "directory SUB \"Sub\"") << sub;
    // the folder's own first block starts with its "." and ".." entries
    int64_t cluster = std::stoll(sub.substr(sub.rfind(' ') + 1));
    int64_t data = Shipped::NumberBefore(fsck.substr(fsck.find("Data area starts at byte ") + 25), " (");
    // Data clusters are numbered from 2 and are taken to be 2048 bytes here: cluster 3 starts 2048
    // bytes, or four blocks, into the data area.
    Shipped::Decoded subDir = Shipped::Decode(volume, (data + (cluster - 2) * 2048) / 512);
    EXPECT_EQ(subDir.Id(), "fat.directory");
}

TEST(ShippedPartitionsApm, AppleMapEntriesAreListedAsParted)
{
    ASSERT_SHIPPED_LOADS();
    TestSupport::TempDir dir;
    std::filesystem::path image = DiskImages::MakeBlankImage(dir, "apm.img", 32 << 20);
    // Two partitions are made, but three are expected below, because the map takes up an entry of
    // its own.
    Shipped::ToolOutput({"parted", "-s", image.string(), "mklabel", "mac", "mkpart", "primary", "1MiB", "10MiB",
                         "mkpart", "primary", "10MiB", "20MiB", "name", "2", "second"});
    std::string parted = Shipped::ToolOutput({"parted", "-s", "-m", image.string(), "unit", "s", "print"});
    // "n:<start>s:<end>s:<size>s::<name>:;" per partition
    std::vector<std::pair<Shipped::Range, std::string>> expected;
    // Starts at the line break in front of partition 1, which skips parted's header lines, then
    // moves on from one line break to the next.
    for (size_t at = parted.find("\n1:"); at != std::string::npos; at = parted.find('\n', at + 1)) {
        std::string line = parted.substr(at + 1, parted.find('\n', at + 1) - at - 1);
        std::vector<std::string> f;
        // Collects the fields that end in a colon, so the closing ";" is dropped. In
        // "1:1s:63s:63s::Apple:;" field 1 is the start, field 3 the size and field 5 the name.
        for (size_t p = 0, q; (q = line.find(':', p)) != std::string::npos; p = q + 1)
            f.push_back(line.substr(p, q - p));
        // The empty piece after the last line break has no fields and is skipped. stoll stops at
        // the "s" behind each number.
        if (f.size() >= 6)
            expected.push_back({{std::stoll(f[1]), std::stoll(f[3])}, f[5]});
    }
    ASSERT_EQ(expected.size(), 3u) << parted;
    auto disk = DiskImages::OpenImage(image);
    std::vector<std::pair<Shipped::Range, std::string>> found;
    // Only contexts with a parent count as partitions, which leaves out a context for the disk
    // itself.
    for (const auto& c : Templates::FindAllViewContexts(disk))
        if (c->ParentContext())
            found.push_back({Shipped::DiskRange(*c), Shipped::Prop(*c, "name")});
    // Both lists are sorted by start sector, so the comparison does not depend on the order in
    // which either side reports them.
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first.start < b.first.start; });
    std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first.start < b.first.start; });
    EXPECT_EQ(found, expected);

    EXPECT_EQ(Shipped::Decode(disk, 0).Id(), "pt.apmDriver");
    // Block 1 holds the first map entry, which describes the partition map itself.
    Shipped::Decoded entry = Shipped::Decode(disk, 1);
    ASSERT_EQ(entry.Id(), "pt.apmEntry");
    EXPECT_EQ(entry.Str("type"), "Apple_partition_map");
}

// The template pop-up lists every template by its label with its namespace's: variants of one
// structure (in a block of its own or inside block 0, descriptor kinds) must read apart.
TEST(ShippedVolumes, EveryTemplateHasANameOfItsOwn)
{
    ASSERT_SHIPPED_LOADS();
    std::map<std::string, std::string> seen; // label -> template id
    for (const auto& t : Templates::All()) {
        // emplace leaves an existing entry alone, so for a repeated label at still points to the
        // first template, and the message can name both.
        auto [at, fresh] = seen.emplace(t->Label(true), t->id);
        EXPECT_TRUE(fresh) << "\"" << t->Label(true) << "\" names both " << at->second << " and " << t->id;
    }
}
