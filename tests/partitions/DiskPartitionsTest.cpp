// Reading partition maps: what the real tools wrote, read back exactly; corrupt and hostile maps
// give a clear result; the verification marks and the map's one-line description.
#include "DiskImages.h"
#include "LoopDevice.h"
#include "MapTestSupport.h"

#include "core/Globals.h"
#include "filesystems/FileSystem.h"
#include "framework/Seams.h"
#include "model/BlockPartition.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionDesc.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace {

using namespace DiskImages;
using namespace MapTestSupport;
using TestSupport::TempDir;

// --- the util-linux samples -------------------------------------------------------------------------

// "#1:         34       2014  0x0 name='ThisIsName' ..." lines of blkid's partition report.
std::vector<std::pair<int64_t, int64_t>> ExpectedPartitions(const std::filesystem::path& file, int maxNumber)
{
    // A file that can't be opened yields no rows, so the comparison in the caller fails instead of
    // passing on nothing.
    std::ifstream in(file);
    std::vector<std::pair<int64_t, int64_t>> out;
    std::string line;
    // The anchor and the '#' pass over other report lines. From the sample line above, the
    // captures are 1, 34 and 2014: number, start and size in blocks, the size being a count and
    // not an end block.
    std::regex row(R"(^#(\d+):\s+(\d+)\s+(\d+))");
    while (std::getline(in, line)) {
        std::smatch m;
        // The number is tested first, so rows above maxNumber are dropped even though blkid
        // reports them. The order of the file is kept, and the caller compares in that order.
        if (std::regex_search(line, m, row) && std::stoi(m[1]) <= maxNumber)
            out.emplace_back(std::stoll(m[2]), std::stoll(m[3]));
    }
    return out;
}

// Checks the reader against listings stored with the samples, so no partitioning tool has to be
// installed. Starts and sizes are compared as one ordered list: a missing, extra or swapped
// partition fails as surely as a wrong number.
TEST(DiskPartitionsSamples, GptAndDosImagesGiveBlkidsStartsAndSizes)
{
    const std::filesystem::path dir = UtilLinuxDir();
    ASSERT_SAMPLE_EXISTS(dir);
    TempDir tmp;
    struct Row {
        const char* image;
        const char* expected;
        int32_t kind;
        int maxNumber; // blkid also lists the BSD label nested in the DOS one; the design reads the MBR alone
    } rows[] = {{"gpt.img.xz", "lowprobe-pt-gpt", DiskPartitions::MapTypeGPT, 128},
                {"dos+bsd.img.xz", "lowprobe-pt-dos+bsd", DiskPartitions::MapTypeMBR, 4}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.image);
        std::filesystem::path image = Unpack(tmp, dir / "images-pt" / row.image);
        // Stop here when unpacking gave no file, since the path is opened next.
        ASSERT_FALSE(image.empty());
        DiskPartitions map(OpenImage(image));
        ASSERT_TRUE(map.Read());
        EXPECT_EQ(map.partType, row.kind);
        // The streamed message is evaluated only when the expectation fails, and then the list has
        // at least one element, so front() is not called on an empty list.
        EXPECT_TRUE(map.Problems().empty()) << map.Problems().front();
        std::vector<std::pair<int64_t, int64_t>> found;
        for (const auto& p : map.parts)
            found.emplace_back(p->startBlk, p->allocatedBlocks);
        EXPECT_EQ(found, ExpectedPartitions(dir / "expected" / row.expected, row.maxNumber));
    }
}

// A volume written straight onto a disk also has a boot sector or other data in its first blocks.
// It must not be taken for a partition table: Read still succeeds and gives one entry spanning the
// whole disk.
TEST(DiskPartitionsSamples, BareVolumesHaveNoMap)
{
    const std::filesystem::path dir = UtilLinuxDir();
    ASSERT_SAMPLE_EXISTS(dir);
    TempDir tmp;
    for (const char* image : {"fat.img.xz", "small-fat32.img.xz", "ntfs.img.xz", "ext2.img.xz", "hfsplus.img.xz"}) {
        SCOPED_TRACE(image);
        std::filesystem::path file = Unpack(tmp, dir / "images-fs" / image);
        ASSERT_FALSE(file.empty());
        auto cont = OpenImage(file);
        DiskPartitions map(cont);
        ASSERT_TRUE(map.Read());
        // Kind 0 stands for no map, and the single entry runs from block 0 over the container's
        // full block count.
        EXPECT_EQ(Report(map), "kind 0\n0 " + Globals::IntStr(cont->BlockCount()) + " single\n");
        // The lone entry still has to be recognised as a volume. The exact kind is left open
        // because the samples hold different ones.
        EXPECT_NE(map.parts[0]->FSInfo(), "unknown");
    }
}

// --- maps made by the real tools --------------------------------------------------------------------

TEST(DiskPartitionsTools, SfdiskPrimariesReadAsFourEntries)
{
    REQUIRE_TOOLS("sfdisk");
    TempDir tmp;
    std::string image = MakeBlankImage(tmp, "mbr.img", 16 << 20).string();
    // The image has 32768 sectors of 512 bytes. The four entries lie end to end: 2048 to 6143,
    // 6144 to 10239, 10240 to 18431 and 18432 to 20479. Type 5 sits in the third slot and the boot
    // flag in the fourth, which the index checks below rely on.
    TestSupport::WriteFile(tmp / "layout", "label: dos\nstart=2048, size=4096, type=83\nstart=6144, size=4096, type=c\n"
                                           "start=10240, size=8192, type=5\nstart=18432, size=2048, type=7, bootable\n");
    std::string out;
    // The image is an ordinary file, so sfdisk is told not to test whether a device is in use and
    // not to inform the kernel of the change.
    ASSERT_EQ(RunToolWithInput({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image}, tmp / "layout", &out), 0) << out;

    DiskPartitions map(OpenImage(image));
    ASSERT_TRUE(map.Read());
    // The expected text is taken from sfdisk itself in Report's format, so both the layout and the
    // tool's own choices are compared.
    EXPECT_EQ(Report(map), SfdiskReport(image, DiskPartitions::MapTypeMBR, false));
    ASSERT_EQ(map.parts.size(), 4u);
    EXPECT_EQ(map.parts[2]->typeStr, "$05"); // the extended partition is one entry like any other
    // The index counts from 0 in the parts list, so the fourth entry is 3.
    EXPECT_EQ(map.mActivePartIdx, 3);
    EXPECT_TRUE(map.parts[3]->active);
    EXPECT_EQ(map.Description(), "Type: MBR. PC BIOS boot loader: None");
    EXPECT_FALSE(map.NeedsFix());
    EXPECT_TRUE(map.CanConvertToGPT());
    // Nothing but a dos label was written, so there is no GPT behind this MBR to switch to.
    EXPECT_FALSE(map.CanReloadAsGPT());
}

// Covers partitions described outside the MBR: the extended partition at 4096 holds a chain of
// records, and the reader has to follow it and turn relative starts into disk blocks. The fourth
// primary ends at sector 32767, the last one of the 16 MiB image.
TEST(DiskPartitionsTools, SfdiskLogicalPartitionsReadFromTheExtendedChain)
{
    REQUIRE_TOOLS("sfdisk");
    TempDir tmp;
    std::string image = MakeBlankImage(tmp, "logical.img", 16 << 20).string();
    // Starts like 63 and a primary after the extended partition; three logicals, one bootable.
    TestSupport::WriteFile(tmp / "layout", "label: dos\nstart=63, size=1985, type=c\nstart=4096, size=20480, type=f\n"
                                           "start=28672, size=2048, type=83\nstart=30720, size=2048, type=8e\n"
                                           "size=4096, type=83\nsize=4096, type=82, bootable\nsize=+, type=7\n");
    std::string out;
    ASSERT_EQ(RunToolWithInput({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image}, tmp / "layout", &out), 0) << out;

    DiskPartitions map(OpenImage(image));
    ASSERT_TRUE(map.Read());
    EXPECT_EQ(Report(map), SfdiskReport(image, DiskPartitions::MapTypeMBR, false));
    ASSERT_EQ(map.parts.size(), 7u);
    // The four primaries come first in slot order and the logicals follow in chain order, so
    // indexes 4, 5 and 6 are the logical ones although they lie on the disk before the third and
    // fourth primaries.
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(map.parts[i]->logical, i >= 4) << i;
    // Index 5 is the second logical partition, the one given the bootable flag. Its flag is stored
    // in its own boot record, not in the MBR.
    EXPECT_TRUE(map.parts[5]->active);
    EXPECT_EQ(map.mActivePartIdx, -1); // the MBR's own boot flag is on no primary entry
    // The extended partition holds its logical partitions: nothing overlaps.
    EXPECT_FALSE(map.NeedsFix());
    EXPECT_TRUE(map.Problems().empty());
    EXPECT_TRUE(map.CanConvertToGPT());
}

// Names, type GUIDs and unique GUIDs are checked against two independent tools. sfdisk supplies
// the layout and the GUIDs, sgdisk the names.
TEST(DiskPartitionsTools, SgdiskNamesAndTypesReadAsTheToolsShowThem)
{
    REQUIRE_TOOLS("sgdisk", "sfdisk");
    TempDir tmp;
    std::string image = MakeBlankImage(tmp, "gpt.img", 32 << 20).string();
    std::string out;
    // A start of 0 takes the next free place and an end of 0 the last usable sector, so partition
    // 4 fills what the first three leave. The four types differ, so a mixed-up type GUID can't go
    // unnoticed.
    ASSERT_EQ(RunTool({"sgdisk", "-o", "-n", "1:2048:+1M", "-t", "1:ef00", "-c", "1:EFI System", "-n", "2:0:+8M", "-t",
                       "2:8300", "-c", "2:Linux root", "-n", "3:0:+4M", "-t", "3:af00", "-c", "3:Mac Data", "-n", "4:0:0",
                       "-t", "4:0700", "-c", "4:Windows Data", image},
                      &out),
              0)
        << out;

    DiskPartitions map(OpenImage(image));
    ASSERT_TRUE(map.Read());
    EXPECT_TRUE(map.Problems().empty()) << map.Problems().front();
    EXPECT_EQ(Report(map), SfdiskReport(image, DiskPartitions::MapTypeGPT, true));
    EXPECT_FALSE(map.NeedsChecksumFix()); // both copies intact and equal: nothing to repair
    EXPECT_FALSE(map.NeedsFix());

    // The type and unique GUIDs, as sfdisk prints them.
    std::string json;
    ASSERT_EQ(RunTool({"sfdisk", "--json", image}, &json), 0);
    // Missing keys give an empty array in Qt instead of an error, so a changed JSON shape shows up
    // as a wrong count in the next check.
    QJsonArray rows = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object()["partitiontable"].toObject()["partitions"].toArray();
    // Has to be fatal, because the loop uses the row number to index map.parts.
    ASSERT_EQ(size_t(rows.size()), map.parts.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        QJsonObject row = rows[i].toObject();
        // The printed GUID is converted to the stored form before comparing. A GPT keeps the first
        // three GUID fields in little-endian order, so the text and the bytes on disk don't run in
        // the same order.
        EXPECT_EQ(map.parts[size_t(i)]->gptTypeID, GuidFromText(row["type"].toString().toStdString()));
        EXPECT_EQ(map.parts[size_t(i)]->gptUniqueID, GuidFromText(row["uuid"].toString().toStdString()));
    }
    // sgdisk -p agrees on the names and the first sector.
    ASSERT_EQ(RunTool({"sgdisk", "-p", image}, &out), 0);
    EXPECT_NE(out.find("2048          "), std::string::npos);
    // For a GPT, typeStr carries the partition's name, which is why it can be looked up in
    // sgdisk's listing.
    for (const auto& p : map.parts)
        EXPECT_NE(out.find(p->typeStr), std::string::npos) << p->typeStr;
}

// An Apple map describes itself and its free space as entries too. The reader lists all of them,
// while parted leaves the free space out, so the two lists are made comparable before the check.
TEST(DiskPartitionsTools, PartedAppleMapReadsEveryMapEntry)
{
    REQUIRE_TOOLS("parted");
    TempDir tmp;
    std::string image = MakeBlankImage(tmp, "mac.img", 20 << 20).string();
    std::string out;
    ASSERT_EQ(RunTool({"parted", "-s", image, "mklabel", "mac", "mkpart", "Alpha", "hfs+", "1MiB", "8MiB", "mkpart",
                       "Beta", "ext2", "8MiB", "15MiB"},
                      &out),
              0)
        << out;
    // Machine-readable output in sectors gives whole numbers, where the default units would be
    // rounded.
    ASSERT_EQ(RunTool({"parted", "-s", "-m", image, "unit", "s", "print"}, &out), 0);

    DiskPartitions map(OpenImage(image));
    ASSERT_TRUE(map.Read());
    EXPECT_EQ(map.partType, DiskPartitions::MapTypeAPM);
    // parted lists the map's own entry and the partitions, not the free-space entries.
    std::string expected;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        // The fields are number, start, end and size, and the end is skipped. A line such as
        // 2:2048s:16383s:14336s: becomes "2048 14336". The two header lines don't have this shape
        // and fall out.
        if (std::regex_search(line, m, std::regex(R"(^\d+:(\d+)s:\d+s:(\d+)s:)")))
            expected += m[1].str() + " " + m[2].str() + "\n";
    }
    std::string found;
    for (const auto& p : map.parts)
        if (p->typeStr != "Apple_Free")
            found += Globals::IntStr(p->startBlk) + " " + Globals::IntStr(p->allocatedBlocks) + "\n";
    EXPECT_EQ(found, expected);
    EXPECT_EQ(map.parts[0]->typeStr, "Apple_partition_map");
    // The capacity is the number of blocks the map reserves for itself, read from its own entry,
    // and not the number of entries in use.
    EXPECT_EQ(map.Capacity(), int32_t(map.parts[0]->allocatedBlocks));
    EXPECT_EQ(map.parts[0]->FSInfo(), "APM");
    EXPECT_EQ(map.Description(), "Type: APM");
}

// Partition numbers in a GPT count the disk's logical sectors, so the same table means other byte
// positions on 4096-byte sectors. sgdisk takes the sector size from the device, which is why the
// image is attached as a loop device here.
TEST(DiskPartitionsTools, GptOn4096ByteSectorsReadsInThoseSectors)
{
    REQUIRE_AVAILABLE(TestSupport::LoopDevice::Unavailable());
    REQUIRE_TOOLS("sgdisk");
    TempDir tmp;
    std::string image = MakeBlankImage(tmp, "gpt4k.img", 32 << 20).string();
    std::string out, expected;
    // Declared outside the block so that the result can be checked after the loop device is gone.
    int made = -1;
    {
        // The inner block ends the loop device's lifetime before the image is opened as a file
        // below. The sfdisk listing is therefore taken inside it, while the node still exists.
        TestSupport::LoopDevice loop(image, false, 4096);
        if (loop.Node().empty())
            GTEST_FAIL() << "no loop device: " << loop.Why();
        // Sector 256 is the usual 1 MiB start: 256 * 4096 = 1048576 bytes. With +4M the first
        // partition takes 1024 sectors.
        made = RunTool({"sgdisk", "-o", "-n", "1:256:+4M", "-c", "1:First", "-n", "2:0:0", "-c", "2:Second", loop.Node()}, &out);
        expected = SfdiskReport(loop.Node(), DiskPartitions::MapTypeGPT, true);
    }
    ASSERT_EQ(made, 0) << out;

    DiskPartitions map(OpenImage(image, 4096));
    ASSERT_TRUE(map.Read());
    EXPECT_TRUE(map.Problems().empty()) << map.Problems().front();
    EXPECT_EQ(Report(map), expected);
    ASSERT_EQ(map.parts.size(), 2u);
    EXPECT_EQ(map.parts[0]->startBlk, 256);
    // The partition's own container starts at byte 256 × 4096.
    ASSERT_TRUE(map.parts[0]->Partition());
    // Guards against scaling with 512: that would give byte 131072 in place of 1048576.
    EXPECT_EQ(map.parts[0]->Partition()->ByteOffset(), 256 * 4096);
    EXPECT_FALSE(map.NeedsFix());
}

// A disk of 8192 sectors of 4096 bytes that sgdisk partitions on a loop device: partition 1 from
// 256 to 5375 holds a FAT16 volume of 4096-byte sectors that fills it exactly, partition 2 the rest.
class Gpt4kDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_AVAILABLE(TestSupport::LoopDevice::Unavailable());
        REQUIRE_TOOLS("sgdisk", "mkfs.fat");
        // An ASSERT inside Make returns from Make alone. This wrapper carries the failure on into
        // SetUp, and googletest then skips the test body, which would otherwise run on a half-made
        // disk.
        ASSERT_NO_FATAL_FAILURE(Make());
    }
    void Make();

    // Held by the fixture so that the image stays on disk until the test body has finished.
    TempDir tmp;
    struct {
        std::string image;
        std::string lastUsable; // as sgdisk gives it
        std::string sfdisk;     // sfdisk's listing, as Report gives a map
    } disk;
};

// Partitions the image through a loop device first, then lets that device go and writes the volume
// into the image as a file. The listings are saved on the way because the tests run when the node
// no longer exists.
void Gpt4kDisk::Make()
{
    disk.image = MakeBlankImage(tmp, "gpt4k.img", 32 << 20).string();
    std::string out;
    {
        TestSupport::LoopDevice loop(disk.image, false, 4096);
        ASSERT_FALSE(loop.Node().empty()) << "no loop device: " << loop.Why();
        // 20 MiB is 5120 sectors of 4096 bytes, which puts the first partition at 256 to 5375. The
        // second takes everything up to the last usable sector.
        ASSERT_EQ(RunTool({"sgdisk", "-o", "-n", "1:256:+20M", "-c", "1:First", "-n", "2:0:0", loop.Node()}, &out), 0)
            << out;
        ASSERT_EQ(RunTool({"sgdisk", "-p", loop.Node()}, &out), 0) << out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(last usable sector is (\d+))"))) << out;
        // The match refers to text inside out, so the number is copied before out is used again.
        disk.lastUsable = m[1];
        disk.sfdisk = SfdiskReport(loop.Node(), DiskPartitions::MapTypeGPT, true);
    }
    const std::string volume = (tmp / "vol.img").string();
    // The size passed with -C counts 1024-byte units: 20480 * 1024 = 20 MiB = 5120 * 4096, exactly
    // the partition's length. One sector to a cluster leaves somewhat under 5120 clusters, still
    // above the 4085 that FAT16 needs.
    ASSERT_EQ(RunTool({"mkfs.fat", "-F", "16", "-s", "1", "-S", "4096", "-C", volume, "20480"}), 0);
    // dd seeks in units of bs, so the volume lands at sector 256. Without notrunc the image would
    // be cut off behind the volume, losing the second partition and the backup GPT.
    ASSERT_EQ(RunTool({"dd", "if=" + volume, "of=" + disk.image, "bs=4096", "seek=256", "conv=notrunc", "status=none"}), 0);
}

// Sets a volume that fills its partition exactly against one that is too large, so a size taken in
// 512-byte units or off by one block shows in either half. The second half changes the image and
// therefore needs a new map.
TEST_F(Gpt4kDisk, VolumesOn4096ByteSectorsAreMeasuredInBytes)
{
    {
        DiskPartitions map(OpenImage(disk.image, 4096));
        ASSERT_TRUE(map.Read());
        ASSERT_EQ(map.parts.size(), 2u);
        // The second partition ends at the last usable block of the disk's GPT.
        EXPECT_EQ(Globals::IntStr(map.parts[1]->startBlk + map.parts[1]->allocatedBlocks - 1), disk.lastUsable);
        // An exact fit is the boundary: 5120 volume blocks in 5120 partition blocks must not be
        // flagged.
        EXPECT_FALSE(map.NeedsFix()) << "the volume fits its partition exactly";
        EXPECT_FALSE(map.parts[0]->badLength);
        ASSERT_TRUE(map.parts[0]->GetFS());
        // Counted in the partition's blocks, as the partition list counts them.
        EXPECT_NE(map.parts[0]->GetFS()->Info().find("Current Volume Size: 20 MB (5120 * 4096)"), std::string::npos)
            << map.parts[0]->GetFS()->Info();
    }
    // The volume's boot sector now claims 10240 sectors: it runs past its partition.
    {
        // Opening for reading and writing keeps the image's contents, and the enclosing block
        // closes the stream, so the change has reached the file before the map is read again.
        std::fstream file(disk.image, std::ios::in | std::ios::out | std::ios::binary);
        // Byte 19 of a FAT boot sector starts its 16-bit count of total sectors.
        file.seekp(256 * 4096 + 19);
        // Stored low byte first, so this is 0x2800 = 10240 sectors. At 4096 bytes that makes 40
        // MiB, twice the partition.
        const char sectors[2] = {0x00, 0x28};
        file.write(sectors, 2);
    }
    DiskPartitions map(OpenImage(disk.image, 4096));
    ASSERT_TRUE(map.Read());
    EXPECT_TRUE(map.NeedsFix());
    EXPECT_TRUE(map.parts[0]->badLength);
    // The oversized volume is the first partition's fault: its neighbour keeps a good length
    // although the volume claims blocks inside it.
    EXPECT_FALSE(map.parts[1]->badLength);
    ASSERT_EQ(map.Problems().size(), 1u);
    EXPECT_NE(map.Problems()[0].find("holds a FAT volume of 40 MB (10240 * 4096), larger than the partition's 20 MB "
                                     "(5120 * 4096)"),
              std::string::npos)
        << map.Problems()[0];
    // Partitions may use the blocks up to the one sgdisk names: the second partition fits, and the
    // refusal names the first.
    EXPECT_FALSE(map.AutoFix());
    // rfind with position 0 can match only at the start of the text, so comparing with 0 tests for
    // a prefix. The same form is used for other messages in these tests.
    EXPECT_EQ(map.WriteError().rfind("Partition #1 runs into the next partition or holds a volume larger", 0), 0u)
        << map.WriteError();
}

// The sector size can't be learned from a plain file, so the reader has to find the header at
// another place and go on in the sector size which that place implies.
TEST_F(Gpt4kDisk, GptOf4096ByteSectorsReadIn512ByteBlocksIsReadInItsSectors)
{
    // The image as a file is opened in 512-byte blocks, where block 1 holds no GPT header.
    DiskPartitions map(OpenImage(disk.image));
    // The first reading leaves the map working in 4096-byte blocks. The second one on the same
    // object must start afresh, with the same two partitions and still a single problem, not a
    // doubled list.
    for (int reading = 0; reading < 2; ++reading) {
        SCOPED_TRACE(reading);
        ASSERT_TRUE(map.Read());
        EXPECT_EQ(map.partType, DiskPartitions::MapTypeGPT);
        EXPECT_EQ(Report(map), disk.sfdisk);
        // The starts in the report are sectors of this size, so whoever turns them into bytes has
        // to use the map's container and not the one the map was opened with.
        EXPECT_EQ(map.MapContainer()->BlockSize(), 4096);
        ASSERT_EQ(map.Problems().size(), 1u);
        EXPECT_NE(map.Problems()[0].find("its header lies at byte 4096"), std::string::npos) << map.Problems()[0];
        // The unexpected sector size is told to the user but is not damage, so a non-empty problem
        // list alone doesn't mean a damaged map.
        EXPECT_FALSE(map.MapDamaged());
        ASSERT_EQ(map.parts.size(), 2u);
        EXPECT_EQ(map.parts[0]->FSInfo(), "FAT");
        EXPECT_FALSE(map.NeedsFix());
    }
}

// --- corrupt and hostile maps -----------------------------------------------------------------------

TEST(DiskPartitionsHostile, GptHeadersAreCheckedBeforeUse)
{
    // The sizes and counts come straight from the header and must be refused before they are used
    // for an allocation or a read. In the last row the values are plausible, but 16000 * 128 bytes
    // fill 4000 blocks of 512 and the disk has 2048.
    struct Row {
        const char* name;
        uint32_t entrySize;
        uint32_t count;
        const char* problem;
    } rows[] = {
        {"entry size 8", 8, 128, "entry size 8"},
        {"entry size 130", 130, 128, "entry size 130"},
        {"count 0xFFFFFFFF", 128, 0xFFFFFFFFu, "4294967295 entries"},
        {"array past the disk", 128, 16000, "does not lie on the disk"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SyntheticDisk disk(2048);
        disk.SetGPT({SyntheticDisk::Entry(34, 100, "A")}, row.entrySize, row.count);
        DiskPartitions map(disk.Open());
        EXPECT_FALSE(map.Read());
        // After a failed read the kind is -1, which is distinct from 0, a disk that simply has no
        // map.
        EXPECT_EQ(map.partType, -1);
        ASSERT_EQ(map.Problems().size(), 3u); // the primary copy, the backup, and what is left out
        // The primary copy is reported first and the backup second. Both carry the same bad value,
        // so neither can stand in for the other.
        EXPECT_NE(map.Problems()[0].find(row.problem), std::string::npos) << map.Problems()[0];
        EXPECT_EQ(map.Problems()[1].rfind("Backup GPT header", 0), 0u) << map.Problems()[1];
        EXPECT_NE(map.Problems()[1].find(row.problem), std::string::npos) << map.Problems()[1];
        EXPECT_NE(map.Problems()[2].find("none of its partitions is listed"), std::string::npos) << map.Problems()[2];
        EXPECT_TRUE(map.MapDamaged());
        EXPECT_TRUE(map.parts.empty());
    }
}

// A checksum mismatch alone doesn't make the partitions unreadable. When both copies have one, the
// entries are still listed from the primary and the faults are reported.
TEST(DiskPartitionsHostile, WrongChecksumsAreReportedAndTheMapStillRead)
{
    SyntheticDisk disk(2048);
    disk.SetGPT({SyntheticDisk::Entry(34, 1000, "Data"), SyntheticDisk::Entry(1001, 2014, "More")}, 128, 128, false);
    DiskPartitions map(disk.Open());
    ASSERT_TRUE(map.Read());
    // The end block belongs to the partition, so the lengths are 1000 - 34 + 1 = 967 and 2014 -
    // 1001 + 1 = 1014.
    EXPECT_EQ(Report(map), "kind 12\n34 967 Data\n1001 1014 More\n");
    // Both copies fail their checksums: the primary is read, and each fault is named.
    ASSERT_EQ(map.Problems().size(), 4u);
    EXPECT_NE(map.Problems()[0].find("header checksum"), std::string::npos);
    EXPECT_NE(map.Problems()[1].find("array checksum"), std::string::npos);
    EXPECT_NE(map.Problems()[2].find("Backup GPT header"), std::string::npos);
    EXPECT_NE(map.Problems()[3].find("Backup GPT partition entries"), std::string::npos);
    EXPECT_FALSE(map.ReadFromBackup());
    EXPECT_TRUE(map.NeedsChecksumFix());

    // The counterpart with the default arguments: it shows that the four problems above come from
    // the checksums and not from the way the disk is made.
    SyntheticDisk good(2048);
    good.SetGPT({SyntheticDisk::Entry(34, 1000, "Data")});
    DiskPartitions goodMap(good.Open());
    ASSERT_TRUE(goodMap.Read());
    EXPECT_TRUE(goodMap.Problems().empty());
}

// With one copy damaged, the list of partitions must be the same as on an intact disk. Which copy
// was used and what was wrong are reported beside it.
TEST(DiskPartitionsHostile, EachGPTCopyIsCheckedAndAnIntactOneRead)
{
    // A header changed and given a fresh checksum, as a careless tool might leave it.
    auto rewrite = [](SyntheticDisk& disk, int64_t block, const std::function<void(DiskPartitions::GPT_Header&)>& change) {
        DiskPartitions::GPT_Header h;
        h.SetStringValue(true, disk.bytes->StringValue(size_t(block) * 512, 92));
        change(h);
        // Computed after the change, so the header passes its checksum and the altered field is
        // the single fault left for the reader to find.
        h.headerCRC32 = h.ComputedCRC32();
        disk.bytes->SetStringValue(size_t(block) * 512, h.StringValue(true));
    };
    // On this disk of 2048 blocks the primary header is in block 1 and the backup in 2047. Byte 16
    // of a header begins its checksum, so writing 1 there spoils the checksum and leaves the
    // fields as they were.
    struct Row {
        const char* name;
        std::function<void(SyntheticDisk&)> damage;
        // Damage to the primary moves the reading to the backup. Damage to the backup leaves the
        // primary in use.
        bool fromBackup;
        const char* problem;
    } rows[] = {
        {"primary names another block as its own",
         [&](SyntheticDisk& d) { rewrite(d, 1, [](auto& h) { h.myLBA = 7; }); }, true, "its own block as 7"},
        {"primary entries beyond the disk",
         [&](SyntheticDisk& d) { rewrite(d, 1, [](auto& h) { h.partitionEntryLBA = 5000; }); }, true,
         "does not lie on the disk"},
        {"backup header checksum", [](SyntheticDisk& d) { d.bytes->SetUInt32(2047 * 512 + 16, 1); }, false,
         "Backup GPT header of disk memory disk: header checksum"},
        {"backup names another block as its own",
         [&](SyntheticDisk& d) { rewrite(d, 2047, [](auto& h) { h.myLBA = 1; }); }, false, "its own block as 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SyntheticDisk disk(2048);
        disk.SetGPT({SyntheticDisk::Entry(34, 1000, "Data")});
        row.damage(disk);
        DiskPartitions map(disk.Open());
        EXPECT_TRUE(map.Read());
        EXPECT_EQ(Report(map), "kind 12\n34 967 Data\n");
        EXPECT_EQ(map.ReadFromBackup(), row.fromBackup);
        // The text is copied with a guard, so a map without problems fails the next check instead
        // of indexing an empty list.
        const std::string first = map.Problems().empty() ? std::string() : map.Problems()[0];
        EXPECT_NE(first.find(row.problem), std::string::npos) << first;
        // Holds for a bad backup as well: the partitions read perfectly, but the two copies no
        // longer protect each other.
        EXPECT_TRUE(map.NeedsChecksumFix());
        EXPECT_TRUE(map.MapDamaged());
    }
}

// Separates what a map knows from what it logs. Problems are collected at each reading, while the
// log gets them once for an opened disk, so reading a map repeatedly doesn't flood it.
TEST(DiskPartitionsHostile, AMapReadAgainLogsItsProblemsOncePerDisk)
{
    SyntheticDisk disk(2048);
    disk.SetGPT({SyntheticDisk::Entry(34, 1000, "Data")}, 128, 128, false);
    std::vector<std::string> log;
    Seams::SetLogSink([&](Seams::LogLevel, const std::string& text) { log.push_back(text); });
    // Kept in a variable because the two maps must share one container. Calling Open a second time
    // would make it another disk, as the end of this test shows.
    const std::shared_ptr<Container> cont = disk.Open();
    DiskPartitions first(cont);
    ASSERT_TRUE(first.Read());
    ASSERT_TRUE(first.Read());
    DiskPartitions again(cont);
    ASSERT_TRUE(again.Read());
    EXPECT_EQ(again.Problems().size(), 4u) << "each reading still knows what is wrong";
    EXPECT_EQ(log.size(), 4u);
    // The same bytes opened anew count as a different disk: the log grows from 4 to 8 lines. What
    // has been logged is therefore not remembered by content.
    DiskPartitions otherDisk(disk.Open());
    ASSERT_TRUE(otherDisk.Read());
    EXPECT_EQ(log.size(), 8u) << "another disk logs its own problems";
}

TEST(DiskPartitionsHostile, UnsupportedRevisionFailsWithOneLogLine)
{
    SyntheticDisk disk(2048);
    disk.SetGPT({SyntheticDisk::Entry(34, 100, "A")});
    // Bytes 8 to 11 of a header hold the revision, normally 0x00010000. The checksum isn't renewed
    // here, yet the log mentions the format alone: a header of an unknown revision is given up
    // without further complaints about it.
    disk.bytes->SetUInt32(512 + 8, 0x00010001);
    disk.bytes->SetUInt32(2047 * 512 + 8, 0x00010001); // the backup's too
    std::vector<std::string> log;
    Seams::SetLogSink([&](Seams::LogLevel, const std::string& text) { log.push_back(text); });
    DiskPartitions map(disk.Open());
    EXPECT_FALSE(map.Read());
    EXPECT_EQ(map.partType, -1);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "GPT header of disk memory disk has unsupported format");
    EXPECT_EQ(log[1], "Backup GPT header of disk memory disk has unsupported format");
    EXPECT_EQ(log[2], "GPT of disk memory disk: neither copy can be used, so none of its partitions is listed");
}

TEST(DiskPartitionsHostile, EntriesOutsideTheDiskAreMarkedBad)
{
    // Starts and lengths beyond the disk, an ending before the start, a start past 2^63.
    SyntheticDisk disk(1000);
    // The arguments are first and last block on a disk of 1000. 990 to 1039 asks for 50 blocks of
    // which 10 exist, 1000 is one past the last block, 500 to 400 gives 400 - 500 + 1 = -99, and
    // 2^63 doesn't fit a signed 64-bit block number.
    disk.SetGPT({SyntheticDisk::Entry(990, 1039, "Past end"), SyntheticDisk::Entry(1000, 1049, "Beyond"),
                 SyntheticDisk::Entry(500, 400, "Backwards"), SyntheticDisk::Entry(0x8000000000000000ull, 0x8000000000000010ull, "Huge")});
    DiskPartitions map(disk.Open());
    // Bad entries don't make the reading fail. They stay in the list with their marks, so the user
    // can see and repair them.
    ASSERT_TRUE(map.Read());
    ASSERT_EQ(map.parts.size(), 4u);
    // Must come before the call to FSInfo on this entry below. The volume is examined on demand,
    // and that call changes the type from not analysed to unreadable.
    EXPECT_EQ(map.parts[1]->PartType(), PartitionDesc::VolTypeNotAnalysed);
    EXPECT_TRUE(map.NeedsFix());
    const PartitionDesc& pastEnd = *map.parts[0];
    EXPECT_FALSE(pastEnd.badStart);
    EXPECT_TRUE(pastEnd.badLength);
    // The part that lies on the disk: 1000 - 990 = 10. The entry's container is cut to the same
    // length, so reads through it can't run past the end of the disk.
    EXPECT_EQ(pastEnd.availableBlocks, 10);
    ASSERT_TRUE(pastEnd.Partition());
    EXPECT_EQ(pastEnd.Partition()->BlockCount(), 10);
    const PartitionDesc& beyond = *map.parts[1];
    EXPECT_TRUE(beyond.badStart);
    EXPECT_EQ(beyond.availableBlocks, 0);
    // With no block available there is no container at all, so callers have to test Partition()
    // before using it.
    EXPECT_FALSE(beyond.Partition());
    EXPECT_EQ(map.parts[1]->FSInfo(), "invalid");
    EXPECT_EQ(map.parts[1]->PartType(), PartitionDesc::VolTypeUnreadable);
    EXPECT_TRUE(map.parts[2]->badLength);
    // The negative length is kept as computed instead of being set to zero, and the mark tells
    // that it is unusable.
    EXPECT_EQ(map.parts[2]->allocatedBlocks, -99);
    EXPECT_FALSE(map.parts[2]->Partition());
    EXPECT_TRUE(map.parts[3]->badStart);
    EXPECT_FALSE(map.parts[3]->Partition());
}

TEST(DiskPartitionsHostile, AppleMapWithImpossibleCountsStaysBounded)
{
    SyntheticDisk disk(400);
    // Apple's partition structures are big-endian, so this has to be set before the numbers below
    // are written.
    disk.bytes->SetLittleEndian(false);
    disk.bytes->SetStringValue(0, "ER");
    disk.bytes->SetUInt16(2, 512);
    disk.bytes->SetStringValue(512, "PM");
    // An entry gives the number of map entries at byte 4, its start at 8, its length at 12 and its
    // type as text at 48. The claimed 300 entries would fit on the 400 blocks, so it is the
    // reader's own limit that stops it.
    disk.bytes->SetInt32(512 + 4, 300);
    disk.bytes->SetUInt32(512 + 8, 1);
    disk.bytes->SetUInt32(512 + 12, 300);
    disk.bytes->SetStringValue(512 + 48, "Apple_partition_map");
    std::vector<std::string> warnings;
    Seams::SetLogSink([&](Seams::LogLevel level, const std::string& text) {
        if (level == Seams::LogLevel::Warning)
            warnings.push_back(text);
    });
    DiskPartitions map(disk.Open());
    ASSERT_TRUE(map.Read());
    // The list ends at 256 entries although 300 are announced, while the capacity keeps the map's
    // stated length of 300 blocks.
    EXPECT_EQ(map.parts.size(), 256u);
    EXPECT_EQ(map.Capacity(), 300);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Disk 'memory disk' appears to have too many partition map entries: 300");

    // A block size of zero can't be used to place any entry, so it must end in a refusal with a
    // reason and not in a division by it.
    disk.bytes->SetUInt16(2, 0);
    DiskPartitions zeroBlockSize(disk.Open());
    EXPECT_FALSE(zeroBlockSize.Read());
    EXPECT_FALSE(zeroBlockSize.Problems().empty());
}

TEST(DiskPartitionsHostile, AppleMapInBlocksOfAnOddSizeIsReadInItsOwnBlocks)
{
    // Map blocks of 1000 bytes over a disk of 512-byte blocks: no whole factor, so the map is read
    // through a view in its own block size.
    SyntheticDisk disk(40);
    disk.bytes->SetLittleEndian(false);
    disk.bytes->SetStringValue(0, "ER");
    disk.bytes->SetUInt16(2, 1000);
    auto entry = [&](int index, uint32_t start, uint32_t count, const std::string& type) {
        // Entry positions count in map blocks, so entry 1 lies at byte 1000 and entry 2 at byte
        // 2000, neither on a 512-byte boundary.
        const size_t at = size_t(index) * 1000;
        disk.bytes->SetStringValue(at, "PM");
        // The total number of map entries is repeated in every entry, so both get 2.
        disk.bytes->SetInt32(at + 4, 2);
        disk.bytes->SetUInt32(at + 8, start);
        disk.bytes->SetUInt32(at + 12, count);
        disk.bytes->SetStringValue(at + 48, type);
    };
    entry(1, 1, 2, "Apple_partition_map");
    entry(2, 10, 5, "Apple_HFS");
    DiskPartitions map(disk.Open());
    ASSERT_TRUE(map.Read()) << (map.Problems().empty() ? "" : map.Problems().front());
    EXPECT_EQ(map.partType, DiskPartitions::MapTypeAPM);
    ASSERT_EQ(map.parts.size(), 2u);
    EXPECT_EQ(map.parts[1]->typeStr, "Apple_HFS");
    // Starts and lengths stay in the map's own blocks: the volume covers bytes 10000 to 14999 of
    // the 20480 on the disk.
    EXPECT_EQ(map.parts[1]->startBlk, 10);
    EXPECT_EQ(map.parts[1]->allocatedBlocks, 5);

    // A block too small to hold one entry is refused, with the reason.
    disk.bytes->SetUInt16(2, 64);
    // Opened as a new map, so that nothing learned from the 1000-byte reading is carried over.
    DiskPartitions tiny(disk.Open());
    EXPECT_FALSE(tiny.Read());
    ASSERT_EQ(tiny.Problems().size(), 1u);
    EXPECT_NE(tiny.Problems()[0].find("block size 64"), std::string::npos) << tiny.Problems()[0];
}

// An extended boot record at block: its logical partition (relative to the record) and the next
// record (relative to the extended partition; 0 ends the chain).
void SetEBR(SyntheticDisk& disk, int64_t block, uint32_t logicalStart, uint32_t logicalCount, uint32_t next,
            bool signature = true)
{
    // Builds a complete block and writes it at once, so calling this again for the same block
    // replaces the whole record, link included.
    MemoryBlock record(512);
    DiskPartitions::MBR_Entry{0, 0x83, logicalStart, logicalCount}.Write(record, 0);
    // Slot 0 describes the logical partition and slot 1 the link. A next of 0 leaves slot 1
    // unwritten, so a real link to relative block 0 has to be patched in by the caller.
    if (next != 0)
        DiskPartitions::MBR_Entry{0, 0x05, next, 10}.Write(record, 1);
    if (signature) {
        record.SetUInt8(510, 0x55);
        record.SetUInt8(511, 0xAA);
    }
    disk.bytes->SetStringValue(size_t(block) * 512, record.ToString());
}

// Links are data from the disk and may loop, leave the extended partition or go on for long. The
// reader stops at the first bad link and keeps the logical partitions found until then.
TEST(DiskPartitionsHostile, ExtendedChainsAreBoundedAndCheckedBeforeUse)
{
    constexpr int64_t kExtended = 100; // blocks 100 to 2099
    struct Row {
        const char* name;
        std::function<void(SyntheticDisk&)> chain;
        // The number of logical partitions read before the chain ends, not counting the extended
        // partition itself.
        size_t logicals;
        const char* problem; // "" for none
    } rows[] = {
        {"a record pointing to itself", [](SyntheticDisk& d) { SetEBR(d, 100, 1, 10, 100); SetEBR(d, 200, 1, 10, 100); },
         2, "loops back to block 200"},
        {"a link of relative block 0, back to the first record",
         [](SyntheticDisk& d) {
             // Links count from the extended partition: 100 + 100 leads to the record at block
             // 200, and 100 + 0 from there leads back to block 100. A reader that tests just for a
             // record naming itself would run round this loop forever.
             SetEBR(d, 100, 1, 10, 100);
             SetEBR(d, 200, 1, 10, 0);
             d.bytes->SetUInt8(200 * 512 + 446 + 16 + 4, 0x05); // the link: type 5, block 0, 10 blocks
             d.bytes->SetUInt32(200 * 512 + 446 + 16 + 12, 10);
         },
         2, "loops back to block 100"},
        {"a record beyond the extended partition",
         [](SyntheticDisk& d) { SetEBR(d, 100, 1, 10, 2000); }, 1, "block 2100 lies outside the extended partition"},
        {"a chain longer than the bound",
         [](SyntheticDisk& d) {
             // Seventy sound records at blocks 100, 110 and so on up to 790, all inside the
             // extended partition. Nothing is wrong but the length, so the 64 logical partitions
             // come from the bound alone.
             for (uint32_t k = 0; k < 70; ++k)
                 SetEBR(d, kExtended + 10 * k, 1, 5, 10 * (k + 1));
         },
         64, "more than 64 extended boot records"},
        {"no boot mark: an empty extended partition", [](SyntheticDisk& d) { SetEBR(d, 100, 1, 10, 0, false); }, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SyntheticDisk disk(4000);
        disk.SetMBR(0, 0, 0x05, uint32_t(kExtended), 2000);
        row.chain(disk);
        DiskPartitions map(disk.Open());
        ASSERT_TRUE(map.Read());
        // The extended partition is the first entry and the logicals follow it. Read succeeds in
        // all rows: a faulty chain costs its remaining partitions, not the map.
        ASSERT_EQ(map.parts.size(), 1 + row.logicals);
        for (size_t i = 1; i < map.parts.size(); ++i) {
            EXPECT_TRUE(map.parts[i]->logical);
            // A logical start is stored relative to its boot record, so a start below 100 would
            // mean that the record's position wasn't added.
            EXPECT_GE(map.parts[i]->startBlk, kExtended);
        }
        if (*row.problem) {
            ASSERT_EQ(map.Problems().size(), 1u);
            EXPECT_NE(map.Problems()[0].find(row.problem), std::string::npos) << map.Problems()[0];
        } else {
            EXPECT_TRUE(map.Problems().empty());
        }
    }
}

// --- MBR details and verification -------------------------------------------------------------------

TEST(DiskPartitionsMBR, EmptySlotsDropAndTheActiveIndexFollows)
{
    SyntheticDisk disk(4000);
    disk.SetMBR(1, 0x80, 0x83, 63, 100);
    // Slots 0 and 2 stay empty, so the used slots 1 and 3 become entries 0 and 1 of the list.
    disk.SetMBR(3, 0x00, 0x07, 1000, 100);
    DiskPartitions map(disk.Open());
    ASSERT_TRUE(map.Read());
    EXPECT_EQ(Report(map), "kind 10\n63 100 $83\n1000 100 $07\n");
    // The flag is in slot 1, but the index follows the list without empty slots and is therefore
    // 0.
    EXPECT_EQ(map.mActivePartIdx, 0);

    SyntheticDisk onlyEmptyActive(4000);
    // A boot flag on an empty slot counts for nothing. Carried over as index 0 it would wrongly
    // mark the partition from slot 1, which moves up to that place.
    onlyEmptyActive.SetMBR(0, 0x80, 0x00, 0, 0);
    onlyEmptyActive.SetMBR(1, 0x00, 0x83, 63, 100);
    DiskPartitions map2(onlyEmptyActive.Open());
    ASSERT_TRUE(map2.Read());
    EXPECT_EQ(map2.mActivePartIdx, -1);
}

// An MBR with a real entry beside the protective one is read as an MBR, and switching to the GPT
// is a separate step that the caller has to ask for.
TEST(DiskPartitionsMBR, HybridMBRKeepsItsEntriesUntilReloadedAsGPT)
{
    SyntheticDisk disk(2048);
    disk.SetGPT({SyntheticDisk::Entry(34, 1000, "Data")});
    // Names the same blocks as the GPT entry: 34 + 967 - 1 = 1000. Slot 0 keeps the protective
    // entry.
    disk.SetMBR(1, 0, 0x07, 34, 967);
    DiskPartitions map(disk.Open());
    ASSERT_TRUE(map.Read());
    EXPECT_EQ(map.partType, DiskPartitions::MapTypeMBR);
    EXPECT_EQ(map.parts.size(), 2u);
    EXPECT_TRUE(map.CanReloadAsGPT());
    ASSERT_TRUE(map.ReloadAsGPT());
    EXPECT_EQ(Report(map), "kind 12\n34 967 Data\n");
    // The choice made by ReloadAsGPT outlasts it: a plain Read on the same object stays with the
    // GPT and doesn't fall back to the MBR.
    ASSERT_TRUE(map.Read());
    EXPECT_EQ(map.partType, DiskPartitions::MapTypeGPT);
}

// sgdisk puts the protective entry of a hybrid MBR first, or after the others when asked to
// (-h 1:2:EE): either way the disk is backed by its GPT.
TEST(DiskPartitionsTools, HybridMBRWithItsProtectiveEntryInAnySlotReloadsAsGPT)
{
    REQUIRE_TOOLS("sgdisk");
    TempDir tmp;
    for (const char* hybrid : {"1:2", "1:2:EE"}) {
        SCOPED_TRACE(hybrid);
        const std::string image = MakeBlankImage(tmp, "hybrid.img", 8 << 20).string();
        std::string out;
        ASSERT_EQ(RunTool({"sgdisk", "-o", "-n", "1:2048:+1M", "-c", "1:One", "-n", "2:0:+1M", "-c", "2:Two", "-h", hybrid,
                           image},
                          &out),
                  0)
            << out;
        // The container is made from a lambda called on the spot. It returns a value, and ASSERT
        // can't be used in such a function, hence the EXPECT for Open.
        DiskPartitions map(std::make_shared<Container>(
            [&] {
                auto disk = std::make_shared<LocalFile>(image, false, 512);
                EXPECT_TRUE(disk->Open());
                return disk;
            }(),
            512));
        ASSERT_TRUE(map.Read());
        EXPECT_EQ(map.partType, DiskPartitions::MapTypeMBR);
        // The two hybrid partitions and the protective entry, in whichever slot it is.
        EXPECT_EQ(map.parts.size(), 3u);
        EXPECT_TRUE(map.CanReloadAsGPT());
        ASSERT_TRUE(map.ReloadAsGPT());
        // 1 MiB is 2048 sectors, so the first partition covers 2048 to 4095 and the second starts
        // at 4096. The protective entry is gone from the list.
        EXPECT_EQ(Report(map), "kind 12\n2048 2048 One\n4096 2048 Two\n");
    }
}

TEST(DiskPartitionsMBR, VerificationMarksOverlapsAndTheRoomForAGPT)
{
    // A runs from 63 to 162, so B at 100 cuts into it, and the earlier partition gets the mark,
    // not B. 900 + 200 passes the disk's 1000 blocks. A GPT needs block 0, the header in block 1
    // and 32 blocks for 128 entries of 128 bytes, which makes 34 the first free block.
    struct Row {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> entries;
        std::string marks; // per entry in map order: S badStart, L badLength, - none
        bool canConvert;
    } rows[] = {
        {"B starts inside A", {{63, 100}, {100, 50}}, "L-", true},
        {"first starts at block 0", {{0, 10}, {100, 50}}, "S-", false},
        {"start 33 leaves no room for a GPT", {{33, 10}}, "-", false},
        {"start 34 leaves room", {{34, 10}}, "-", true},
        {"runs past the end", {{900, 200}}, "L", true},
        {"starts at the end", {{1000, 1}}, "SL", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SyntheticDisk disk(1000);
        for (size_t i = 0; i < row.entries.size(); ++i)
            disk.SetMBR(int(i), 0, 0x83, row.entries[i].first, row.entries[i].second);
        DiskPartitions map(disk.Open());
        ASSERT_TRUE(map.Read());
        // The map needs a fix exactly when one of its entries carries a mark, so the expected
        // value follows from the marks column.
        EXPECT_EQ(map.NeedsFix(), row.marks.find_first_not_of('-') != std::string::npos);
        std::string marks;
        for (const auto& p : map.parts)
            marks += std::string(p->badStart ? "S" : "") + (p->badLength ? "L" : "") + (p->badStart || p->badLength ? "" : "-");
        EXPECT_EQ(marks, row.marks);
        EXPECT_EQ(map.CanConvertToGPT(), row.canConvert);
    }
}

TEST(DiskPartitionsMBR, BootCodeAndDescription)
{
    // Lengths are passed because the code contains zero bytes, at which a string made from the
    // literal alone would end. "\xC0" and "Chain" are separate literals since C is a hex digit and
    // would be read as part of the escape.
    struct Row {
        const char* name;
        std::string code; // placed at byte 0
        uint8_t activeSlot; // 4: none
        // The fixed LBA follows "LBA:" with its low byte first: 00 08 00 00 is 2048, the start of
        // partition 1. 00 09 00 00 is 2304, inside that partition but not at its start. With the
        // top bit set the number isn't accepted as an LBA.
        const char* description;
    } rows[] = {
        {"zero code", "", 4, "Type: MBR. PC BIOS boot loader: None"},
        {"standard code", std::string("\xFA\x33\xC0Invalid partition table\0Error loading operating system\0Missing operating system\0", 83), 1,
         "Type: MBR. PC BIOS boot from: #2"},
        {"chain boot", std::string("\xFA\x33\xC0" "Chain booting error\0", 23), 4, "Type: MBR. PC BIOS boot is undefined"},
        {"chameleon", std::string("\xFA\x33\xC0GPT\0", 7), 4, "Type: MBR. PC BIOS boot loader: Chameleon"},
        {"fixed LBA at a partition", std::string("\xEB\x10LBA:\x00\x08\x00\x00", 10), 4,
         "Type: MBR. PC BIOS boot from: #1 (fixed LBA: 2048)"},
        {"fixed LBA nowhere", std::string("\xEB\x10LBA:\x00\x09\x00\x00", 10), 4,
         "Type: MBR. PC BIOS boot LBA: 2304 (won't boot, probably!)"},
        {"fixed LBA of 2^31", std::string("\xEB\x10LBA:\x00\x00\x00\x80", 10), 4, "Type: MBR. PC BIOS boot is undefined"},
        {"unknown code", "\xFA\x33\xC0\x8E", 4, "Type: MBR. PC BIOS boot loader: Unknown"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SyntheticDisk disk(8192);
        disk.bytes->SetStringValue(0, row.code);
        // At most one slot is made active. Slot 4 doesn't exist, so that value leaves both flags
        // clear. Slots count from 0, while the description counts partitions from 1.
        disk.SetMBR(0, row.activeSlot == 0 ? 0x80 : 0, 0x0C, 2048, 2048);
        disk.SetMBR(1, row.activeSlot == 1 ? 0x80 : 0, 0x83, 4096, 2048);
        DiskPartitions map(disk.Open());
        ASSERT_TRUE(map.Read());
        EXPECT_EQ(map.Description(), row.description);
    }
}

// These disks state their sector size in the boot sector, and the MBR counts in those sectors
// while the container counts in 512-byte blocks.
TEST(DiskPartitionsMBR, IPodMBRCountsTheDevicesSectors)
{
    SyntheticDisk disk(8192);
    disk.bytes->SetStringValue(430, "Apple iPod");
    // 2048 / 512 = 4, so start 10 and length 20 become 40 and 80.
    disk.bytes->SetUInt16(11, 2048);
    // Type 0 with a length: on this kind of map the entry is listed and not dropped as an empty
    // slot.
    disk.SetMBR(0, 0, 0x00, 10, 20);
    DiskPartitions map(disk.Open());
    ASSERT_TRUE(map.Read());
    EXPECT_EQ(Report(map), "kind 11\n40 80 $00\n");
    // A sector size below the container's 512 bytes isn't scaled down, and the numbers are taken
    // as they stand. Reading again on the same map picks up the changed value.
    disk.bytes->SetUInt16(11, 256);
    ASSERT_TRUE(map.Read());
    EXPECT_EQ(Report(map), "kind 11\n10 20 $00\n");
}

// The map lists the disk in its own blocks, while the entry's container works in 512-byte blocks,
// so the two counts differ for the same bytes.
TEST(DiskPartitionsMBR, NoMapGivesOneEntryInHalfKilobyteBlocks)
{
    SyntheticDisk disk(100, 2048);
    DiskPartitions map(disk.Open());
    ASSERT_TRUE(map.Read());
    EXPECT_EQ(Report(map), "kind 0\n0 100 single\n");
    ASSERT_TRUE(map.parts[0]->Partition());
    // 100 blocks of 2048 bytes are 204800 bytes, which is 400 blocks of 512.
    EXPECT_EQ(map.parts[0]->Partition()->BlockCount(), 400);
    EXPECT_EQ(map.Description(), "Type: -");
    EXPECT_FALSE(map.NeedsFix());
}

} // namespace

namespace {

// What the disks window lists for a disk: the map kind and the volume kind of every partition,
// read through a container of the disk's own block size.
TEST(DiskPartitionsTools, ContentInfoOfADiskWithVolumesOfEveryKind)
{
    REQUIRE_TOOLS("sgdisk", "mkfs.fat", "mke2fs", "mkntfs");
    TempDir tmp;
    const int64_t mib = 1 << 20;
    std::string image = MakeBlankImage(tmp, "disk.img", 80 * mib).string();
    // The first partition starts at sector 2048, that is 1 MiB, and the next ones follow directly
    // at 41, 53 and 65 MiB. The table of volumes below has to match these positions.
    ASSERT_EQ(RunTool({"sgdisk", "-o", "-n", "1:2048:+40M", "-n", "2:0:+12M", "-n", "3:0:+12M", "-n", "4:0:+4M", image}), 0);
    // The fourth partition has no row here and stays blank, so that an unrecognised volume is
    // covered as well.
    struct Volume {
        int64_t startMiB, sizeMiB;
        std::vector<std::string> command;
    } volumes[] = {
        {1, 40, {"mkfs.fat", "-F", "32"}},
        {41, 12, {"mke2fs", "-q", "-F", "-t", "ext3"}},
        {53, 12, {"mkntfs", "-q", "-F", "-f"}},
    };
    for (const Volume& v : volumes) {
        // Sized like its partition, so the tool makes a volume that fills the partition and
        // doesn't run over into the next one.
        std::filesystem::path file = MakeBlankImage(tmp, "volume.img", v.sizeMiB * mib);
        std::vector<std::string> argv = v.command;
        argv.push_back(file.string());
        std::string out;
        ASSERT_EQ(RunTool(argv, &out), 0) << out;
        std::ifstream in(file, std::ios::binary);
        // Opened for reading and writing so that the rest of the image survives. Both streams
        // close at the end of each turn, so the data is in the file before the map opens it.
        std::fstream disk(image, std::ios::in | std::ios::out | std::ios::binary);
        disk.seekp(std::streamoff(v.startMiB * mib));
        disk << in.rdbuf();
    }
    auto disk = std::make_shared<LocalFile>(image, false, 512);
    ASSERT_TRUE(disk->Open());
    DiskPartitions map(std::make_shared<Container>(disk, 0));
    ASSERT_TRUE(map.Read());
    std::string volumesFound;
    for (const auto& p : map.parts)
        volumesFound += p->FSInfo() + ";";
    EXPECT_EQ(map.partType, DiskPartitions::MapTypeGPT);
    // The order is that of the partitions, and the ext3 volume is shown under the family name Ext.
    // The blank partition gives "unknown", which is a valid answer and not a failed reading.
    EXPECT_EQ(volumesFound, "FAT;Ext;NTFS;unknown;");
}

} // namespace
