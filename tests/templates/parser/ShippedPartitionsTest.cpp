// The shipped templates file on partitioned disks made by the real tools: the contexts it finds
// against what the tools report, and the partition map blocks it decodes.

#include "ShippedTemplates.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using Shipped::Range;

namespace {

// The partitions sfdisk reports for an image, in its order.
std::vector<Range> SfdiskRanges(const std::filesystem::path& image)
{
    // A missing key or unreadable JSON ends in an empty list rather than an error, so callers
    // check the number of ranges before they index them. Starts and sizes are in sectors.
    std::string json = Shipped::ToolOutput({"sfdisk", "--json", image.string()});
    std::vector<Range> ranges;
    QJsonArray parts = QJsonDocument::fromJson(QByteArray::fromStdString(json))
                           .object()["partitiontable"].toObject()["partitions"].toArray();
    for (const QJsonValue& p : parts)
        ranges.push_back({p.toObject()["start"].toInteger(), p.toObject()["size"].toInteger()});
    return ranges;
}

// The partition contexts of a disk (every context but the roots), depth first.
Templates::ViewContextList PartitionContexts(const Templates::ViewContextList& all)
{
    Templates::ViewContextList parts;
    for (const auto& c : all)
        if (c->ParentContext())
            parts.push_back(c);
    return parts;
}

// Keeps the order of the contexts, so comparing the result also checks the order in which they
// were found.
std::vector<Range> Ranges(const Templates::ViewContextList& contexts)
{
    std::vector<Range> ranges;
    for (const auto& c : contexts)
        ranges.push_back(Shipped::DiskRange(*c));
    return ranges;
}

// The script is saved beside the image and fed to sfdisk as its input, so the name must be unique
// within the directory.
std::filesystem::path Partitioned(const TestSupport::TempDir& dir, const std::string& name, int64_t mib,
                                  const std::string& script)
{
    std::filesystem::path image = DiskImages::MakeBlankImage(dir, name, mib << 20);
    TestSupport::WriteFile(dir / (name + ".sfdisk"), script);
    std::string out;
    // ASSERT_EQ cannot be used in a function that returns a value. A failure is recorded and the
    // path is still returned, so the caller's own checks have to stop the test.
    EXPECT_EQ(DiskImages::RunToolWithInput({"sfdisk", image.string()}, dir / (name + ".sfdisk"), &out), 0) << out;
    return image;
}

} // namespace

TEST(ShippedTemplates, LoadsWithoutParseError)
{
    ASSERT_SHIPPED_LOADS();
    EXPECT_GT(Templates::Tmpls().Size(), 8u);
    EXPECT_FALSE(Templates::contextsForType("").empty());
}

TEST(ShippedPartitions, MbrWithLogicalPartitionsListsEveryPartitionAsSfdisk)
{
    ASSERT_SHIPPED_LOADS();
    TestSupport::TempDir dir;
    // The extended partition runs from 22528 up to 104448, where the last primary begins, and the
    // logicals at 24576 and 34816 lie inside it. Each logical leaves room in front of it for its
    // boot record.
    std::filesystem::path image = Partitioned(dir, "mbr.img", 64,
        "label: dos\n"
        "start=2048, size=20480, type=83, bootable\n"
        "start=22528, size=81920, type=5\n"
        "start=24576, size=8192, type=83\n"
        "start=34816, size=16384, type=82\n"
        "start=104448, size=16384, type=c\n");
    auto disk = DiskImages::OpenImage(image);
    ASSERT_NE(disk, nullptr);

    auto contexts = Templates::FindAllViewContexts(disk);
    auto parts = PartitionContexts(contexts);
    // Guards the indexing of parts up to 4 below.
    ASSERT_EQ(parts.size(), 5u);
    // sfdisk lists the primaries in slot order, then the logicals; the contexts nest the logicals
    // under the extended partition, right after it.
    std::vector<Range> expected = SfdiskRanges(image);
    ASSERT_EQ(expected.size(), 5u);
    // In start sectors the expected order is 2048, 22528, 24576, 34816, 104448, while sfdisk gives
    // 104448 as its third.
    EXPECT_EQ(Ranges(parts), (std::vector<Range>{expected[0], expected[1], expected[3], expected[4], expected[2]}));
    EXPECT_EQ(parts[1]->Label(), "Extended partition");
    EXPECT_EQ(parts[2]->ParentContext(), parts[1]);
    EXPECT_EQ(parts[3]->ParentContext(), parts[1]);
    // Logical numbering starts at 5 even though only three of the four primary slots are in use.
    EXPECT_EQ(Shipped::Prop(*parts[2], "entry"), "Logical 5");
    EXPECT_EQ(Shipped::Prop(*parts[3], "entry"), "Logical 6");
    EXPECT_EQ(Shipped::Prop(*parts[3], "type"), "Linux swap");
    EXPECT_EQ(Shipped::Prop(*parts[4], "type"), "FAT32");
    // startBlk is 0 although the partition's range on the disk begins at 2048, so it must not be
    // taken for a disk position.
    EXPECT_EQ(Shipped::Prop(*parts[0], "startBlk"), "0");
    EXPECT_EQ(Shipped::Prop(*parts[0], "blkCount"), "20480");

    Shipped::Decoded mbr = Shipped::Decode(disk, 0);
    ASSERT_EQ(mbr.Id(), "pt.mbr");
    EXPECT_EQ(mbr.Int("partitions.firstLBA"), "2048");
    // The MBR counts its own slots: two ordinary primaries and the extended partition, without the
    // logicals.
    EXPECT_NE(mbr.Summary().find("3 partitions"), std::string::npos) << mbr.Summary();
    Shipped::Decoded ebr = Shipped::Decode(disk, 22528);
    ASSERT_EQ(ebr.Id(), "pt.ebr");
    EXPECT_EQ(ebr.Int("logical.sectors"), "8192");
    // The link in an extended boot record is relative to the start of the extended partition, not
    // to the disk, so 22528 has to be added.
    Shipped::Decoded second = Shipped::Decode(disk, 22528 + std::stoll(ebr.Int("next.firstLBA")));
    ASSERT_EQ(second.Id(), "pt.ebr");
    EXPECT_EQ(second.Int("logical.sectors"), "16384");
}

TEST(ShippedPartitions, GptWithThreeVolumesListsEveryPartitionAsSfdisk)
{
    ASSERT_SHIPPED_LOADS();
    TestSupport::TempDir dir;
    std::filesystem::path image = DiskImages::MakeBlankImage(dir, "gpt.img", 96 << 20);
    // A start of 0 lets sgdisk choose the position. The three sizes add up to 80 MiB, which leaves
    // room in the 96 MiB image for alignment and both copies of the table.
    Shipped::ToolOutput({"sgdisk", "-n", "1:2048:+40M", "-t", "1:0700", "-c", "1:Data volume", "-n",
                         "2:0:+20M", "-t", "2:8300", "-c", "2:Linux root", "-n", "3:0:+20M", "-t", "3:0700", "-c",
                         "3:Windows", image.string()});
    // the volumes, made apart and copied into their partitions
    std::vector<Range> expected = SfdiskRanges(image);
    ASSERT_EQ(expected.size(), 3u);
    // Listed in partition order; the loop appends the image path, which these tools take after
    // their options.
    const std::vector<std::vector<std::string>> makers = {
        {"mkfs.fat", "-F", "32", "-n", "GPTFAT"}, {"mke2fs", "-q", "-t", "ext4", "-L", "gptext4"},
        {"mkntfs", "-q", "-F", "-L", "gptntfs"}};
    for (size_t i = 0; i < 3; ++i) {
        // The volume gets exactly the size of its partition, so the file system fills it and the
        // copy cannot run into the next one.
        std::filesystem::path volume = DiskImages::MakeBlankImage(dir, "v" + std::to_string(i), expected[i].size * 512);
        std::vector<std::string> argv = makers[i];
        argv.push_back(volume.string());
        Shipped::ToolOutput(argv);
        // Sectors become a byte offset: a start of 2048 is byte 1048576.
        Shipped::Embed(image, volume, expected[i].start * 512);
    }
    // Opened only after the volumes are in place, since the contexts describe their contents too.
    auto disk = DiskImages::OpenImage(image);
    ASSERT_NE(disk, nullptr);

    auto parts = PartitionContexts(Templates::FindAllViewContexts(disk));
    EXPECT_EQ(Ranges(parts), expected);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(Shipped::Prop(*parts[0], "name"), "Data volume");
    EXPECT_EQ(Shipped::Prop(*parts[0], "type"), "Microsoft basic data");
    EXPECT_EQ(Shipped::Prop(*parts[1], "name"), "Linux root");
    EXPECT_EQ(Shipped::Prop(*parts[1], "type"), "Linux filesystem");
    EXPECT_EQ(Shipped::Prop(*parts[2], "entry"), "GPT 3");
    // what each partition holds, as the containers window's column shows it
    EXPECT_EQ(Shipped::Prop(*parts[0], "volume"), "FAT32 \"GPTFAT\"");
    EXPECT_EQ(Shipped::Prop(*parts[1], "volume"), "ext4 \"gptext4\"");
    // The label is read back from the volume file, which is still in the directory under the name
    // v2.
    EXPECT_EQ(Shipped::Prop(*parts[2], "volume"), "NTFS \"" + Shipped::Blkid(dir / "v2", "LABEL") + "\"");
    ASSERT_EQ(parts[0]->DisplayColumn().size(), 4u);
    EXPECT_EQ(parts[0]->DisplayColumn()[3].first, "Volume");

    Shipped::Decoded header = Shipped::Decode(disk, 1);
    ASSERT_EQ(header.Id(), "pt.gptHeader");
    std::string sgdisk = Shipped::ToolOutput({"sgdisk", "-p", image.string()});
    // The GUID is not set on the command line, so the expected value has to come from sgdisk
    // itself.
    EXPECT_EQ(header.Str("diskGUID"), Shipped::Field(sgdisk, "Disk identifier (GUID): "));
    Shipped::Decoded entries = Shipped::Decode(disk, 2);
    ASSERT_EQ(entries.Id(), "pt.gptEntries");
    // Without an index the path reads the first entry of the array.
    EXPECT_EQ(entries.Str("entries.name"), "Data volume");
    // GUIDs on disk store their first three groups in little-endian order, so this text also
    // checks the byte swapping.
    EXPECT_EQ(entries.Str("entries.typeGUID"), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    std::string info = Shipped::ToolOutput({"sgdisk", "-i", "1", image.string()});
    EXPECT_EQ(entries.Str("entries.uniqueGUID"), Shipped::Field(info, "Partition unique GUID: "));
    EXPECT_EQ(Shipped::Decode(disk, 0).Id(), "pt.mbr"); // the protective MBR

    // the volumes, seen through their partitions
    Shipped::Decoded fat = Shipped::Decode(parts[0], 0);
    EXPECT_EQ(fat.Id(), "fat.boot32");
    // The same boot sector by two routes: block 0 of the partition and its absolute block on the
    // disk must choose the same template.
    EXPECT_EQ(Shipped::Decode(disk, expected[0].start).Id(), "fat.boot32");
}
