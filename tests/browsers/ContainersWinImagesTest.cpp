// The containers window through the shipped templates file on disks partitioned by sfdisk: every
// partition sfdisk reports is a row with the same start and size, and View opens a viewer on
// exactly that range; a disk that is one volume gets a row for it, named as blkid names it; links
// in a partition's structures land on the same disk block in a viewer of the whole disk and in one
// of the partition.

#include "../operations/BadSectorDevice.h"
#include "BrowsersFixture.h"
#include "DiskImages.h"
#include "UserInput.h"

#include "browsers/ContainersWin.h"
#include "browsers/DisksWin.h"
#include "core/Globals.h"
#include "localdisk/LocalDevice.h"
#include "localdisk/LocalDisks.h"
#include "platform/SmartPreferences.h"
#include "widgets/SelectAllListBox.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/ExtentsCollection.h"
#include "model/IntRange.h"
#include "templates/parser/Parser.h"
#include "templates/parser/Template.h"
#include "templates/parser/Templates.h"
#include "templates/scripts/ViewContext.h"
#include "templates/view/TemplateView.h"
#include "widgets/HierListBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItem>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace {

// A viewer of the whole image, its Auto-Template box clicked into the state asked for; none when
// the image does not open.
BlockViewer* ShowWholeImage(const std::filesystem::path& image, bool autoTemplate)
{
    auto disk = DiskImages::OpenImage(image);
    if (!disk)
        return nullptr;
    BlockViewer* viewer = BlockViewer::ShowBlocks(disk, ViewContext::NewPartition(disk), false);
    viewer->show();
    if (viewer->autoTmplChk->isChecked() != autoTemplate)
        QTest::mouseClick(viewer->autoTmplChk, Qt::LeftButton);
    return viewer;
}

struct Range {
    int64_t start = 0;
    int64_t size = 0;
    auto operator<=>(const Range&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Range& r)
{
    return os << r.start << "+" << r.size;
}

// The digits of a cell up to its first " (" (the grouping delimiters left out).
int64_t NumberOf(const std::string& cell)
{
    std::string digits;
    for (char c : cell.substr(0, cell.find(" (")))
        if (c >= '0' && c <= '9')
            digits += c;
    return digits.empty() ? -1 : std::stoll(digits);
}

class ContainersWinImagesTest : public BrowsersFixture {
protected:
    void SetUp() override
    {
        BrowsersFixture::SetUp();
        for (const char* tool : {"sfdisk", "mkfs.fat", "mke2fs", "mkntfs", "dd"})
            ASSERT_FALSE(DiskImages::Tool(tool).empty()) << tool << " is not installed (scripts/setup)";
        Templates::Unload();
        const std::filesystem::path file = TestSupport::SourceDir() / "Resources" / "templates.xml";
        std::string reports;
        Templates::Parser parser;
        parser.SetReportSink([&](const Templates::Parser::Report& r) { reports += r.message + "\n" + r.explanation; });
        ASSERT_TRUE(parser.ParseFile(file)) << file << "\n" << reports;
        autoTemplate = App::Prefs().BoolValue(kAutoTemplate, false);
    }
    void TearDown() override
    {
        BrowsersFixture::TearDown();
        Templates::Unload();
        // A test that clicks a viewer's Auto-Template check box leaves the next test the setting
        // it found.
        App::Prefs().SetValue(kAutoTemplate, autoTemplate);
    }

    // An image of the size partitioned by the sfdisk script.
    std::filesystem::path Partitioned(const std::string& name, int64_t mib, const std::string& script)
    {
        std::filesystem::path image = DiskImages::MakeBlankImage(dir, name, mib << 20);
        TestSupport::WriteFile(dir / (name + ".sfdisk"), script);
        std::string out;
        EXPECT_EQ(DiskImages::RunToolWithInput({"sfdisk", image.string()}, dir / (name + ".sfdisk"), &out), 0) << out;
        return image;
    }

    // The partitions sfdisk reports.
    static std::vector<Range> Sfdisk(const std::filesystem::path& image)
    {
        std::string json;
        EXPECT_EQ(DiskImages::RunTool({"sfdisk", "--json", image.string()}, &json), 0) << json;
        std::vector<Range> ranges;
        const QJsonArray parts = QJsonDocument::fromJson(QByteArray::fromStdString(json))
                                     .object()["partitiontable"].toObject()["partitions"].toArray();
        for (const QJsonValue& p : parts)
            ranges.push_back({p.toObject()["start"].toInteger(), p.toObject()["size"].toInteger()});
        return ranges;
    }

    // A volume made by the tool in a file of the partition's size, copied into the partition.
    void MakeVolume(const std::filesystem::path& image, const Range& part, std::vector<std::string> maker)
    {
        const std::filesystem::path volume =
            DiskImages::MakeBlankImage(dir, "volume" + std::to_string(volumes++), part.size * 512);
        maker.push_back(volume.string());
        std::string out;
        ASSERT_EQ(DiskImages::RunTool(maker, &out), 0) << maker[0] << ": " << out;
        ASSERT_EQ(DiskImages::RunTool({"dd", "if=" + volume.string(), "of=" + image.string(), "bs=512",
                                       "seek=" + std::to_string(part.start), "conv=notrunc", "status=none"},
                                      &out),
                  0)
            << out;
    }

    // Every partition is a row with its start and size; View on the row opens a viewer whose range
    // lies on exactly those disk sectors.
    void ExpectRowsAndViews(const std::filesystem::path& image, const std::vector<Range>& partitions)
    {
        auto disk = DiskImages::OpenImage(image);
        ASSERT_NE(disk, nullptr) << image;
        ContainersWin* window = ContainersWin::ShowContainers(disk);
        HierListBox* list = window->containerList;
        // Open every folder, so that nested rows (logical partitions) are listed too.
        for (int row = 0; row < list->ListCount(); ++row)
            if (list->RowIsFolder(row) && !list->Expanded(row))
                list->SetExpanded(row, true);
        std::map<Range, int> rows;
        for (int row = 0; row < list->ListCount(); ++row)
            if (list->RowDepth(row) > 0)
                rows.emplace(Range{NumberOf(list->Cell(row, 3)), NumberOf(list->Cell(row, 2))}, row);
        for (const Range& part : partitions) {
            auto found = rows.find(part);
            ASSERT_NE(found, rows.end()) << "no row for the partition " << part;
            EXPECT_EQ(list->Cell(found->second, 3).find(" (*512)") != std::string::npos, true);
            list->clearSelection();
            list->SetSelected(found->second, true);
            window->viewBut_Action();
            BlockViewer* viewer = BlockViewer::FindViewer(*window->ContextOfRow(found->second)->TheContainer(),
                                                          window->ContextOfRow(found->second));
            ASSERT_NE(viewer, nullptr) << part;
            const ExtentsCollection extents = viewer->CurrentContainer()->PhysExtents(
                viewer->LimitStartBlk(), viewer->LimitEndBlk() - viewer->LimitStartBlk());
            ASSERT_EQ(extents.Count(), 1) << part;
            const IntRange shown = *extents.AtOffset(0);
            EXPECT_EQ((Range{shown.Offset() / 512, shown.Length() / 512}), part);
            viewer->close();
        }
    }

    // The disk sector a viewer shows.
    static int64_t DiskSector(BlockViewer* viewer)
    {
        const std::optional<IntRange> at = viewer->CurrentContainer()->PhysExtents(viewer->CurrentBlockNumber(), 1).AtOffset(0);
        return at ? at->Offset() / 512 : -1;
    }

    // The viewer's block shown through the template; the row of the label (its n-th, from 0), with
    // its folders opened.
    static int ShowThrough(BlockViewer* viewer, const std::string& tmpl, const std::string& label, int n = 0)
    {
        viewer->tmplView->SetTemplate(Templates::Tmpls().Get(tmpl));
        HierListBox* list = viewer->tmplView->lb;
        for (int row = 0; row < list->ListCount(); ++row) {
            if (list->Cell(row, 1) == label && n-- == 0)
                return row;
            if (list->RowIsFolder(row) && !list->Expanded(row))
                list->SetExpanded(row, true);
        }
        return -1;
    }

    // Double-clicks the value cell of the row, as the user does.
    static void DoubleClickValue(BlockViewer* viewer, int row)
    {
        HierListBox* list = viewer->tmplView->lb;
        list->scrollToItem(list->RowItem(row));
        const QPoint at(list->header()->sectionViewportPosition(2) + 4, list->visualItemRect(list->RowItem(row)).center().y());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    }

    // A 256 MiB GPT disk as a new user makes one: a FAT32 EFI system partition "MYESP", ext4
    // "rootfs" with 1 KiB blocks, NTFS "WinData" and exFAT "Photos". The volume files stay in dir
    // as volume0 to volume3, for the tools that read a volume.
    std::filesystem::path FourVolumes(std::vector<Range>& parts)
    {
        const std::filesystem::path image =
            Partitioned("four.img", 256,
                        "label: gpt\n"
                        "start=2048, size=131072, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
                        "size=65536, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
                        "size=65536, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
                        "size=65536, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n");
        if (DiskImages::Tool("mkfs.exfat").empty())
            ADD_FAILURE() << "mkfs.exfat is not installed (scripts/setup)";
        parts = Sfdisk(image);
        if (parts.size() != 4) {
            ADD_FAILURE() << "sfdisk made " << parts.size() << " partitions";
            return image;
        }
        volumes = 0;
        MakeVolume(image, parts[0], {"mkfs.fat", "-F", "32", "-n", "MYESP"});
        MakeVolume(image, parts[1], {"mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-L", "rootfs"});
        MakeVolume(image, parts[2], {"mkntfs", "-q", "-F", "-L", "WinData"});
        MakeVolume(image, parts[3], {"mkfs.exfat", "-L", "Photos"});
        return image;
    }

    // An MBR disk whose extended partition holds a chain of three logical partitions, made by
    // sfdisk; the partitions sfdisk lists, the extended one first.
    std::filesystem::path LogicalChain(std::vector<Range>& partitions)
    {
        const std::filesystem::path image = Partitioned("ebr.img", 64,
                                                        "label: dos\n"
                                                        "start=2048, size=81920, type=5\n"
                                                        "start=4096, size=8192, type=83\n"
                                                        "start=14336, size=8192, type=83\n"
                                                        "start=24576, size=8192, type=83\n");
        partitions = Sfdisk(image);
        return image;
    }

    // A viewer of the whole disk, shown.
    static BlockViewer* ViewWhole(const std::shared_ptr<Container>& disk)
    {
        BlockViewer* viewer = BlockViewer::ShowBlocks(disk, ViewContext::NewPartition(disk), true);
        viewer->show();
        return viewer;
    }

    // The viewer View opens on the partition's row of the containers window.
    static BlockViewer* ViewPartition(const std::shared_ptr<Container>& disk, int64_t start)
    {
        ContainersWin* window = ContainersWin::ShowContainers(disk);
        HierListBox* rows = window->containerList;
        for (int row = 0; row < rows->ListCount(); ++row) {
            if (rows->RowDepth(row) != 1 || NumberOf(rows->Cell(row, 3)) != start)
                continue;
            rows->clearSelection();
            rows->SetSelected(row, true);
            QTest::mouseClick(window->viewBut, Qt::LeftButton);
            BlockViewer* viewer =
                BlockViewer::FindViewer(*window->ContextOfRow(row)->TheContainer(), window->ContextOfRow(row));
            if (viewer)
                viewer->show();
            return viewer;
        }
        ADD_FAILURE() << "no row for the partition at " << start;
        return nullptr;
    }

    // The number a tool prints after the label on one of its lines; -1 when there is none.
    static int64_t ToolValue(const std::string& output, const std::string& label)
    {
        const size_t at = output.find(label);
        if (at == std::string::npos)
            return -1;
        const size_t digits = output.find_first_of("0123456789", at + label.size());
        return digits == std::string::npos ? -1 : std::stoll(output.substr(digits));
    }

    int volumes = 0;
    static constexpr const char* kAutoTemplate = "AutoChooseTemplate";
    bool autoTemplate = false;
};

// Little-endian unsigned integers of a byte string.
int64_t LE(const std::string& bytes, size_t at, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = v << 8 | uint8_t(bytes.at(at + size_t(i)));
    return int64_t(v);
}

// The sector of a FAT32 volume where its root directory starts, from its boot sector.
int64_t FatRootSector(const std::string& boot)
{
    return LE(boot, 14, 2) + LE(boot, 16, 1) * LE(boot, 36, 4) + (LE(boot, 44, 4) - 2) * LE(boot, 13, 1);
}

TEST_F(ContainersWinImagesTest, MbrWithLogicalPartitions)
{
    const std::filesystem::path image = Partitioned("mbr.img", 64,
                                                    "label: dos\n"
                                                    "start=2048, size=20480, type=83\n"
                                                    "start=22528, size=81920, type=5\n"
                                                    "start=24576, size=8192, type=83\n"
                                                    "start=34816, size=16384, type=82\n"
                                                    "start=104448, size=16384, type=c\n");
    const std::vector<Range> partitions = Sfdisk(image);
    ASSERT_EQ(partitions.size(), 5u);
    ExpectRowsAndViews(image, partitions);
}

TEST_F(ContainersWinImagesTest, GptWithFat32Ext4AndNtfs)
{
    const std::filesystem::path image =
        Partitioned("gpt.img", 96,
                    "label: gpt\n"
                    "start=2048, size=81920, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Data\"\n"
                    "size=40960, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"Root\"\n"
                    "size=40960, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Windows\"\n");
    const std::vector<Range> partitions = Sfdisk(image);
    ASSERT_EQ(partitions.size(), 3u);
    MakeVolume(image, partitions[0], {"mkfs.fat", "-F", "32", "-n", "DATA"});
    MakeVolume(image, partitions[1], {"mke2fs", "-q", "-F", "-t", "ext4", "-L", "root"});
    MakeVolume(image, partitions[2], {"mkntfs", "-q", "-F", "-L", "windows"});
    ExpectRowsAndViews(image, partitions);
}

TEST_F(ContainersWinImagesTest, ADamagedMapSaysWhatWasFoundAndWhatWasLeftOut)
{
    const std::filesystem::path image = Partitioned("cut.img", 16,
                                                    "label: gpt\n"
                                                    "start=2048, size=20480, name=\"First\"\n"
                                                    "start=22528, size=10000, name=\"Second\"\n");
    std::filesystem::resize_file(image, 30000 * 512);
    auto disk = DiskImages::OpenImage(image);
    ASSERT_NE(disk, nullptr) << image;
    ContainersWin* window = ContainersWin::ShowContainers(disk);
    ASSERT_FALSE(window->problemTxt->isHidden());
    const std::string text = window->problemTxt->text().toStdString();
    EXPECT_NE(text.find("the disk was cut"), std::string::npos) << text;
    EXPECT_NE(text.find("Partition #2 of disk"), std::string::npos) << text;
    EXPECT_NE(text.find("runs past the disk's last block 29999: only 7472 of its blocks are on the disk"),
              std::string::npos)
        << text;
    EXPECT_LE(window->problemTxt->geometry().bottom(), window->containerList->y());

    // An intact map says nothing.
    const std::filesystem::path intact = Partitioned("intact.img", 16, "label: gpt\nstart=2048, size=20480\n");
    ContainersWin* quiet = ContainersWin::ShowContainers(DiskImages::OpenImage(intact));
    EXPECT_TRUE(quiet->problemTxt->isHidden());
    EXPECT_EQ(quiet->containerList->y(), 14);
}

// A disk that is one volume without a partition map gets a row for the volume; its Volume column
// holds the file system and label blkid reports. A FAT boot sector with 0 bytes per sector is no
// volume for blkid, and none here.
TEST_F(ContainersWinImagesTest, VolumesWithoutAMapAreRowsNamedAsBlkidNamesThem)
{
    for (const char* tool : {"blkid", "mkfs.exfat", "genisoimage"})
        ASSERT_FALSE(DiskImages::Tool(tool).empty()) << tool << " is not installed (scripts/setup)";
    TestSupport::WriteFile(dir / "a.txt", "hello");
    const struct {
        std::string name;
        std::vector<std::string> maker; // the image's path follows; genisoimage writes it with -o
        std::string kind;               // as the Volume column names blkid's TYPE; "" for none
        bool zeroBytesPerSector = false;
    } cases[] = {
        {"exfat.img", {"mkfs.exfat", "-L", "Ex Label"}, "exFAT"},
        {"ntfs.img", {"mkntfs", "-q", "-F", "-L", "Speicher_N3"}, "NTFS"},
        {"fat16.img", {"mkfs.fat", "-F", "16", "-n", "NO MAP"}, "FAT16"},
        {"fat32.img", {"mkfs.fat", "-F", "32", "-n", "NOMAP32"}, "FAT32"},
        {"cd.iso", {"genisoimage", "-quiet", "-V", "CD_LABEL", "-o"}, "ISO 9660"},
        {"zero.img", {"mkfs.fat", "-F", "16", "-n", "ZERO"}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path image = dir / c.name;
        std::vector<std::string> argv = c.maker;
        if (argv[0] == "genisoimage") {
            argv.push_back(image.string());
            argv.push_back((dir / "a.txt").string());
        } else {
            DiskImages::MakeBlankImage(dir, c.name, 40 << 20);
            argv.push_back(image.string());
        }
        std::string out;
        ASSERT_EQ(DiskImages::RunTool(argv, &out), 0) << out;
        if (c.zeroBytesPerSector) {
            std::string bytes = TestSupport::ReadFile(image);
            bytes[11] = bytes[12] = '\0';
            TestSupport::WriteFile(image, bytes);
        }
        auto blkid = [&](const std::string& tag) {
            std::string value;
            DiskImages::RunTool({"blkid", "-p", "-s", tag, "-o", "value", image.string()}, &value);
            return value.substr(0, value.find('\n'));
        };
        EXPECT_EQ(blkid("TYPE").empty(), c.kind.empty()) << blkid("TYPE");

        auto disk = DiskImages::OpenImage(image);
        ASSERT_NE(disk, nullptr);
        ContainersWin* window = ContainersWin::ShowContainers(disk);
        HierListBox* list = window->containerList;
        std::vector<int> volumeRows;
        for (int row = 0; row < list->ListCount(); ++row)
            if (list->RowDepth(row) == 1)
                volumeRows.push_back(row);
        if (c.kind.empty()) {
            EXPECT_TRUE(volumeRows.empty());
        } else {
            ASSERT_EQ(volumeRows.size(), 1u);
            const int row = volumeRows[0];
            int volumeColumn = -1;
            for (int column = 0; column < list->ColumnCount(); ++column)
                if (list->headerItem()->text(column) == "Volume")
                    volumeColumn = column;
            ASSERT_GE(volumeColumn, 0);
            EXPECT_EQ(list->Cell(row, 0), "Volume");
            EXPECT_EQ(list->Cell(row, volumeColumn), c.kind + " \"" + blkid("LABEL") + "\"");
            EXPECT_EQ((Range{NumberOf(list->Cell(row, 3)), NumberOf(list->Cell(row, 2))}),
                      (Range{0, int64_t(std::filesystem::file_size(image) / 512)}));
        }
        // The window opens wide enough for every column.
        EXPECT_EQ(CutText(list), "");
        window->close();
    }
}

// The $VOLUME_NAME attribute of the NTFS $Volume record shows the label blkid reports, as a row
// of the record's template.
TEST_F(ContainersWinImagesTest, NtfsVolumeNameAttributeShowsTheLabel)
{
    ASSERT_FALSE(DiskImages::Tool("blkid").empty()) << "blkid is not installed (scripts/setup)";
    const std::filesystem::path image = DiskImages::MakeBlankImage(dir, "ntfs.img", 16 << 20);
    std::string out;
    ASSERT_EQ(DiskImages::RunTool({"mkntfs", "-q", "-F", "-L", "Speicher_N3", image.string()}, &out), 0) << out;
    std::string label;
    DiskImages::RunTool({"blkid", "-p", "-s", "LABEL", "-o", "value", image.string()}, &label);
    label = label.substr(0, label.find('\n'));
    ASSERT_EQ(label, "Speicher_N3");
    // Record 3 from the boot sector's fields: MFT cluster, cluster and record sizes.
    const std::string boot = TestSupport::ReadFile(image).substr(0, 512);
    auto byte = [&](size_t at) { return int64_t(uint8_t(boot[at])); };
    const int64_t cluster = (byte(11) | byte(12) << 8) * byte(13);
    const int64_t perRecord = int8_t(boot[64]);
    const int64_t record = perRecord < 0 ? int64_t(1) << -perRecord : perRecord * cluster;
    int64_t mft = 0;
    for (int i = 7; i >= 0; --i)
        mft = mft << 8 | byte(48 + size_t(i));

    auto disk = DiskImages::OpenImage(image);
    BlockViewer* viewer = BlockViewer::ShowBlocks(disk, ViewContext::NewPartition(disk), true);
    viewer->SetBlock((mft * cluster + 3 * record) / 512, 1);
    const int row = ShowThrough(viewer, "ms.ntfs.record", "Volume name");
    ASSERT_GE(row, 0);
    EXPECT_EQ(viewer->tmplView->lb->Cell(row, 2), "\"" + label + "\"");
}

// A link's number counts in the container of the structure that holds it: the FAT32 boot sector
// of a partition at block 2081 leads to the partition's FSInfo and backup boot sectors, whether it
// is seen in a viewer of the whole disk or in one of the partition from this window; a number for
// which no partition is known says which container it counts in.
TEST_F(ContainersWinImagesTest, LinksLandOnTheSameDiskBlockInEveryViewer)
{
    const std::filesystem::path image =
        Partitioned("links.img", 48, "label: gpt\nstart=2081, size=81920, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n");
    const std::vector<Range> partitions = Sfdisk(image);
    ASSERT_EQ(partitions.size(), 1u);
    ASSERT_EQ(partitions[0].start, 2081);
    MakeVolume(image, partitions[0], {"mkfs.fat", "-F", "32", "-n", "LINKS"});
    // What mkfs.fat wrote: the sectors of the FSInfo and backup boot sectors in the volume.
    const std::string boot = TestSupport::ReadFile(image).substr(size_t(2081 * 512), 512);
    const int64_t fsInfo = uint8_t(boot[48]) | uint8_t(boot[49]) << 8;
    const int64_t backup = uint8_t(boot[50]) | uint8_t(boot[51]) << 8;
    ASSERT_GT(fsInfo, 0);
    ASSERT_GT(backup, fsInfo);
    auto disk = DiskImages::OpenImage(image);
    ASSERT_NE(disk, nullptr);

    struct Case {
        const char* label;
        int64_t number;
    } cases[] = {{"FSInfo sector", fsInfo}, {"Backup boot sector", backup}};

    // The whole disk.
    BlockViewer* whole = BlockViewer::ShowBlocks(disk, ViewContext::NewPartition(disk), true);
    whole->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        whole->SetBlock(2081, 1);
        const int row = ShowThrough(whole, "fat.boot32", c.label);
        ASSERT_GE(row, 0);
        HierListBox* list = whole->tmplView->lb;
        EXPECT_EQ(list->Cell(row, 2), std::to_string(c.number));
        EXPECT_NE(list->Cell(row, 3).find("(block of Partition from block 2081)"), std::string::npos) << list->Cell(row, 3);
        DoubleClickValue(whole, row);
        EXPECT_EQ(whole->CurrentBlockNumber(), 2081 + c.number);
    }

    // The partition, from its row in this window.
    ContainersWin* window = ContainersWin::ShowContainers(disk);
    HierListBox* rows = window->containerList;
    int partitionRow = -1;
    for (int row = 0; row < rows->ListCount(); ++row)
        if (rows->RowDepth(row) == 1)
            partitionRow = row;
    ASSERT_GE(partitionRow, 0);
    rows->SetSelected(partitionRow, true);
    QTest::mouseClick(window->viewBut, Qt::LeftButton);
    BlockViewer* part = BlockViewer::FindViewer(*window->ContextOfRow(partitionRow)->TheContainer(),
                                                window->ContextOfRow(partitionRow));
    ASSERT_NE(part, nullptr);
    part->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        part->SetBlock(0, 1);
        const int row = ShowThrough(part, "fat.boot32", c.label);
        ASSERT_GE(row, 0);
        EXPECT_EQ(part->tmplView->lb->Cell(row, 3).find("(block of"), std::string::npos) << part->tmplView->lb->Cell(row, 3);
        DoubleClickValue(part, row);
        EXPECT_EQ(DiskSector(part), 2081 + c.number);
    }

    // The same volume where no map lists it: the number counts in the disk, and the row says so.
    const std::filesystem::path unlisted = DiskImages::MakeBlankImage(dir, "unlisted.img", 48 << 20);
    MakeVolume(unlisted, partitions[0], {"mkfs.fat", "-F", "32", "-n", "LINKS"});
    auto bare = DiskImages::OpenImage(unlisted);
    BlockViewer* plain = BlockViewer::ShowBlocks(bare, ViewContext::NewPartition(bare), true);
    plain->show();
    plain->SetBlock(2081, 1);
    const int row = ShowThrough(plain, "fat.boot32", "FSInfo sector");
    ASSERT_GE(row, 0);
    EXPECT_NE(plain->tmplView->lb->Cell(row, 3).find("(block of unlisted.img ("), std::string::npos)
        << plain->tmplView->lb->Cell(row, 3);
}

// The cluster numbers of a FAT volume count in the volume whatever viewer shows it: on the ESP's
// boot sector in a viewer of the whole disk the root directory cluster reads the volume's block,
// says which block of the disk that is, and opens it; the first cluster of a file's entry there
// opens the file's bytes. A viewer of the partition lands on the same disk sectors.
TEST_F(ContainersWinImagesTest, FatClusterLinksCountInTheVolumeInEveryViewer)
{
    std::vector<Range> parts;
    const std::filesystem::path image = FourVolumes(parts);
    ASSERT_EQ(parts.size(), 4u);
    const int64_t esp = parts[0].start;
    ASSERT_FALSE(DiskImages::Tool("mcopy").empty()) << "mcopy is not installed (scripts/setup)";
    const std::filesystem::path file = dir / "HELLO.TXT";
    TestSupport::WriteFile(file, "hello from the ESP\n");
    std::string out;
    ASSERT_EQ(DiskImages::RunTool({"mcopy", "-i", image.string() + "@@" + std::to_string(esp * 512), file.string(),
                                   "::HELLO.TXT"},
                                  &out),
              0)
        << out;
    const std::string bytes = TestSupport::ReadFile(image);
    const std::string boot = bytes.substr(size_t(esp * 512), 512);
    ASSERT_EQ(LE(boot, 11, 2), 512);
    const int64_t rootCluster = LE(boot, 44, 4);
    const int64_t root = FatRootSector(boot);
    auto disk = DiskImages::OpenImage(image);
    ASSERT_NE(disk, nullptr);
    BlockViewer* whole = ViewWhole(disk);
    BlockViewer* part = ViewPartition(disk, esp);
    ASSERT_NE(part, nullptr);
    struct Case {
        BlockViewer* viewer;
        int64_t first; // the viewer's block of the volume's first sector
    } viewers[] = {{whole, esp}, {part, 0}};
    for (const Case& c : viewers) {
        SCOPED_TRACE(c.first == 0 ? "partition viewer" : "whole-disk viewer");
        c.viewer->SetBlock(c.first, 1);
        int row = ShowThrough(c.viewer, "fat.boot32", "Root directory cluster");
        ASSERT_GE(row, 0);
        HierListBox* list = c.viewer->tmplView->lb;
        EXPECT_EQ(list->Cell(row, 2), std::to_string(root) + " (cluster " + std::to_string(rootCluster) + ")");
        if (c.first > 0) {
            EXPECT_NE(list->Cell(row, 3).find("= block " + std::to_string(esp + root) + " here"), std::string::npos)
                << list->Cell(row, 3);
        }
        DoubleClickValue(c.viewer, row);
        EXPECT_EQ(DiskSector(c.viewer), esp + root);

        // The root directory: the label entry, then the file's, whose first cluster holds its bytes.
        row = ShowThrough(c.viewer, "fat.directory", "First cluster", 1);
        ASSERT_GE(row, 0);
        DoubleClickValue(c.viewer, row);
        EXPECT_EQ(bytes.substr(size_t(DiskSector(c.viewer)) * 512, 19), "hello from the ESP\n");
    }
}

// A viewer that stays open while the disk's map is written anew finds the partitions again: the
// ESP's boot sector, no longer inside a partition once the map moves it, counts its clusters in
// the disk and not in the partition that was there.
TEST_F(ContainersWinImagesTest, AMapWrittenWhileAViewerIsOpenIsReadAgainForTheNextBlock)
{
    const std::filesystem::path image =
        Partitioned("moved.img", 64, "label: gpt\nstart=2048, size=69632, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n");
    const std::vector<Range> parts = Sfdisk(image);
    ASSERT_EQ(parts.size(), 1u);
    MakeVolume(image, parts[0], {"mkfs.fat", "-F", "32", "-n", "MYESP"});
    const int64_t root = FatRootSector(TestSupport::ReadFile(image).substr(2048 * 512, 512));
    auto disk = DiskImages::OpenImage(image);
    ASSERT_NE(disk, nullptr);
    BlockViewer* whole = ViewWhole(disk);
    const std::string inPartition = "= block " + std::to_string(2048 + root) + " here";
    whole->SetBlock(2048, 1);
    int row = ShowThrough(whole, "fat.boot32", "Root directory cluster");
    ASSERT_GE(row, 0);
    EXPECT_NE(whole->tmplView->lb->Cell(row, 3).find(inPartition), std::string::npos)
        << whole->tmplView->lb->Cell(row, 3);

    // The map now has its partition further on; the disk tells of the write as after any write.
    TestSupport::WriteFile(dir / "moved.sfdisk", "label: gpt\nstart=8192, size=32768, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n");
    std::string out;
    ASSERT_EQ(DiskImages::RunToolWithInput({"sfdisk", image.string()}, dir / "moved.sfdisk", &out), 0) << out;
    DataCache::NotifyChunkChange(*disk->BaseDisk(), IntRange(0, 34 * 512));
    whole->SetBlock(2048, 1);
    row = ShowThrough(whole, "fat.boot32", "Root directory cluster");
    ASSERT_GE(row, 0);
    EXPECT_EQ(whole->tmplView->lb->Cell(row, 3).find(inPartition), std::string::npos)
        << "the link still counts in the partition that the map no longer has: " << whole->tmplView->lb->Cell(row, 3);
}

// Every number of a volume's structures that stands for a block, sector or cluster of the volume
// is a link to that block, in a viewer of the whole disk and in one of the partition: the values
// are the ones dumpe2fs and dump.exfat print, and the blocks reached hold what the number says
// (the first FAT, the MFT and its mirror, the superblock, the exFAT root directory).
TEST_F(ContainersWinImagesTest, VolumeNumbersAreLinksToTheirBlocks)
{
    for (const char* tool : {"dumpe2fs", "dump.exfat"})
        ASSERT_FALSE(DiskImages::Tool(tool).empty()) << tool << " is not installed (scripts/setup)";
    std::vector<Range> parts;
    const std::filesystem::path image = FourVolumes(parts);
    ASSERT_EQ(parts.size(), 4u);
    const std::string bytes = TestSupport::ReadFile(image);
    auto sector = [&](int p, int64_t s) { return bytes.substr(size_t((parts[size_t(p)].start + s) * 512), 512); };
    std::string ext, exfat;
    ASSERT_EQ(DiskImages::RunTool({"dumpe2fs", (dir / "volume1").string()}, &ext), 0) << ext;
    ASSERT_EQ(DiskImages::RunTool({"dump.exfat", (dir / "volume3").string()}, &exfat), 0) << exfat;
    const std::string gdt = ext.find("64bit") != std::string::npos ? "ext.groupDescs64" : "ext.groupDescs";
    const std::string fat = sector(0, 0), ntfs = sector(2, 0);
    const int64_t ntfsCluster = LE(ntfs, 11, 2) * LE(ntfs, 13, 1) / 512;
    const int64_t exfatCluster = int64_t(1) << LE(sector(3, 0), 109, 1);
    auto isMft = [](const std::string& b) { return b.substr(0, 4) == "FILE"; };
    auto any = [](const std::string&) { return true; };

    struct Case {
        int part;
        int64_t block; // of the structure, in the volume
        std::string tmpl, label;
        int64_t target; // the sector the link leads to, in the volume
        std::function<bool(const std::string&)> holds;
    } cases[] = {
        {0, 0, "fat.boot32", "Reserved sectors", LE(fat, 14, 2),
         [](const std::string& b) { return b.substr(0, 4) == "\xF8\xFF\xFF\x0F"; }},
        {1, 2, "ext.super", "First data block", 2 * ToolValue(ext, "First block:"),
         [](const std::string& b) { return b.substr(56, 2) == "\x53\xEF"; }},
        {1, 4, gdt, "Block bitmap", 2 * ToolValue(ext, "Block bitmap at"), any},
        {1, 4, gdt, "Inode bitmap", 2 * ToolValue(ext, "Inode bitmap at"), any},
        {1, 4, gdt, "Inode table", 2 * ToolValue(ext, "Inode table at"), any},
        {2, 0, "ms.ntfs.boot", "MFT cluster", LE(ntfs, 48, 8) * ntfsCluster, isMft},
        {2, 0, "ms.ntfs.boot", "MFT mirror cluster", LE(ntfs, 56, 8) * ntfsCluster, isMft},
        {3, 0, "ms.exfat.boot", "FAT offset (sectors)", ToolValue(exfat, "FAT Offset(sector offset):"), any},
        {3, 0, "ms.exfat.boot", "Cluster heap offset (sectors)", ToolValue(exfat, "Cluster Heap Offset (sector offset):"),
         any},
        {3, 0, "ms.exfat.boot", "Root directory cluster",
         ToolValue(exfat, "Cluster Heap Offset (sector offset):") +
             (ToolValue(exfat, "Root Cluster (cluster offset):") - 2) * exfatCluster,
         [](const std::string& b) { return uint8_t(b[0]) == 0x83; }},
    };
    auto disk = DiskImages::OpenImage(image);
    ASSERT_NE(disk, nullptr);
    BlockViewer* whole = ViewWhole(disk);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl + " " + c.label);
        ASSERT_GT(c.target, 0);
        EXPECT_TRUE(c.holds(sector(c.part, c.target)));
        const int64_t start = parts[size_t(c.part)].start;
        BlockViewer* part = ViewPartition(disk, start);
        ASSERT_NE(part, nullptr);
        for (BlockViewer* viewer : {whole, part}) {
            SCOPED_TRACE(viewer == whole ? "whole-disk viewer" : "partition viewer");
            viewer->SetBlock(viewer == whole ? start + c.block : c.block, 1);
            const int row = ShowThrough(viewer, c.tmpl, c.label);
            ASSERT_GE(row, 0);
            EXPECT_EQ(NumberOf(viewer->tmplView->lb->Cell(row, 2)), c.target) << viewer->tmplView->lb->Cell(row, 2);
            DoubleClickValue(viewer, row);
            EXPECT_EQ(DiskSector(viewer), start + c.target);
        }
        part->close();
    }
}

// The logical partition of an extended boot record counts from the record: its link leads to the
// partition sfdisk lists, from every record of the chain, in a viewer of the whole disk and in one
// of the extended partition.
TEST_F(ContainersWinImagesTest, LogicalPartitionLinksLeadToThePartitions)
{
    std::vector<Range> partitions;
    const std::filesystem::path image = LogicalChain(partitions);
    ASSERT_EQ(partitions.size(), 4u);
    const int64_t extended = partitions[0].start;
    const std::string bytes = TestSupport::ReadFile(image);
    const int64_t second = LE(bytes, size_t(extended * 512 + 470), 4); // the next record, in the extended partition
    auto disk = DiskImages::OpenImage(image);
    ASSERT_NE(disk, nullptr);
    BlockViewer* whole = ViewWhole(disk);
    BlockViewer* inExtended = ViewPartition(disk, extended);
    ASSERT_NE(inExtended, nullptr);
    for (BlockViewer* viewer : {whole, inExtended}) {
        SCOPED_TRACE(viewer == whole ? "whole-disk viewer" : "extended partition viewer");
        const int64_t first = viewer == whole ? extended : 0;
        const int64_t records[] = {first, first + second};
        for (size_t i = 0; i < 2; ++i) {
            viewer->SetBlock(records[i], 1);
            const int row = ShowThrough(viewer, "pt.ebr", "First sector (relative)");
            ASSERT_GE(row, 0);
            DoubleClickValue(viewer, row);
            EXPECT_EQ(DiskSector(viewer), partitions[i + 1].start);
        }
    }
}

// The templates' rules test a block in the partition that holds it: with Auto-Template on, a
// viewer of the whole disk decodes the ext superblock, the FAT root directory and each volume's
// first block as a viewer of the partition does, and still the disk's own maps and the first
// extended boot record as what they are.
TEST_F(ContainersWinImagesTest, AutoTemplateChoosesInThePartitionThatHoldsTheBlock)
{
    std::vector<Range> parts;
    const std::filesystem::path image = FourVolumes(parts);
    ASSERT_EQ(parts.size(), 4u);
    const std::string boot = TestSupport::ReadFile(image).substr(size_t(parts[0].start * 512), 512);
    const int64_t root = FatRootSector(boot);
    const std::filesystem::path mbrImage = Partitioned("extended.img", 16,
                                                       "label: dos\n"
                                                       "start=2048, size=20480, type=5\n"
                                                       "start=4096, size=8192, type=83\n");
    struct Case {
        std::filesystem::path image;
        int64_t block;
        const char* tmpl;
    } cases[] = {
        {image, parts[1].start + 2, "ext.super"},     {image, parts[0].start + root, "fat.directory"},
        {image, parts[0].start, "fat.boot32"},        {image, parts[2].start, "ms.ntfs.boot"},
        {image, parts[3].start, "ms.exfat.boot"},     {image, 0, "pt.mbr"},
        {image, 1, "pt.gptHeader"},                   {image, 2, "pt.gptEntries"},
        {mbrImage, 0, "pt.mbr"},                      {mbrImage, 2048, "pt.ebr"},
    };
    std::map<std::filesystem::path, BlockViewer*> viewers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image.filename().string() + " block " + std::to_string(c.block));
        BlockViewer*& viewer = viewers[c.image];
        if (!viewer) {
            viewer = ShowWholeImage(c.image, true);
            ASSERT_NE(viewer, nullptr);
            ASSERT_TRUE(viewer->autoTmplChk->isChecked());
        }
        viewer->SetBlock(c.block, -1);
        EXPECT_TRUE(viewer->tmplView->isVisible());
        EXPECT_EQ(viewer->tmplView->CurrentTemplate(), Templates::Tmpls().Get(c.tmpl))
            << (viewer->tmplView->CurrentTemplate() ? viewer->tmplView->CurrentTemplate()->Label(true) : "none");
    }
}

// A viewer that opens on a block without being told to choose a template shows the one template
// that suits the block: the Template tab names the template its pop-up marks and selects.
TEST_F(ContainersWinImagesTest, TheTemplateTabAndItsPopUpAgreeOnFirstOpen)
{
    const std::filesystem::path image = DiskImages::MakeBlankImage(dir, "esp.img", 40 << 20);
    std::string out;
    ASSERT_EQ(DiskImages::RunTool({"mkfs.fat", "-F", "32", "-n", "MYESP", image.string()}, &out), 0) << out;
    BlockViewer* viewer = ShowWholeImage(image, false);
    ASSERT_NE(viewer, nullptr);
    ASSERT_FALSE(viewer->autoTmplChk->isChecked());
    viewer->TabPanel1->setCurrentIndex(1);
    QComboBox* popup = viewer->tmplView->templatePopup;
    std::vector<std::string> marked;
    for (int i = 0; i < popup->count(); ++i)
        if (popup->itemText(i).startsWith(QString::fromUtf8("\u2022 ")))
            marked.push_back(popup->itemText(i).mid(2).toStdString());
    ASSERT_EQ(marked, std::vector<std::string>{"FAT:FAT32 boot sector"});
    EXPECT_EQ(viewer->tmplView->infoTxt->text().toStdString(), marked[0]);
    EXPECT_EQ(popup->currentText().mid(2).toStdString(), marked[0]);
    EXPECT_GT(viewer->tmplView->lb->ListCount(), 0);
}

// Until the user chooses a template, the Template tab shows the one that suits the block on
// screen, whatever suited the blocks the viewer showed while the tab was hidden: the name above
// the list is the template the pop-up marks and selects. A new viewer (Auto-Template off, as on
// first run) goes to the block typed in the Hex tab's block field, then Ctrl+2 turns to the tab.
// A template the user chooses in the pop-up stays from block to block.
TEST_F(ContainersWinImagesTest, TheTemplateTabShowsWhatSuitsTheBlockOnScreenUntilTheUserChooses)
{
    ASSERT_FALSE(DiskImages::Tool("sgdisk").empty()) << "sgdisk is not installed (scripts/setup)";
    const std::filesystem::path gpt = DiskImages::MakeBlankImage(dir, "gpt.img", 64 << 20);
    std::string out;
    ASSERT_EQ(DiskImages::RunTool({"sgdisk", "-n", "1:2048:+40M", "-t", "1:0700", gpt.string()}, &out), 0) << out;
    const std::vector<Range> parts = Sfdisk(gpt);
    ASSERT_EQ(parts.size(), 1u);
    ASSERT_EQ(parts[0].start, 2048);
    MakeVolume(gpt, parts[0], {"mkfs.fat", "-F", "32", "-n", "MYESP"});
    const std::filesystem::path fat16 = DiskImages::MakeBlankImage(dir, "fat16.img", 16 << 20);
    ASSERT_EQ(DiskImages::RunTool({"mkfs.fat", "-F", "16", "-n", "SMALL", fat16.string()}, &out), 0) << out;
    const std::string boot16 = TestSupport::ReadFile(fat16).substr(0, 512);
    const int64_t rootDir = LE(boot16, 14, 2) + LE(boot16, 16, 1) * LE(boot16, 22, 2);

    // The template shown, or "none"; and whether the info text, the pop-up's marks and its
    // selection tell the same about the block on screen.
    auto shown = [](BlockViewer* viewer) {
        const TemplateView* view = viewer->tmplView;
        const std::shared_ptr<Templates::Template>& tmpl = view->CurrentTemplate();
        return tmpl ? tmpl->Label(true) : std::string("none");
    };
    auto agree = [](BlockViewer* viewer) -> ::testing::AssertionResult {
        const TemplateView* view = viewer->tmplView;
        const QComboBox* popup = view->templatePopup;
        std::vector<std::string> marked;
        for (int i = 0; i < popup->count(); ++i)
            if (popup->itemText(i).startsWith(QString::fromUtf8("\u2022 ")))
                marked.push_back(popup->itemText(i).mid(2).toStdString());
        const std::string info = view->infoTxt->text().toStdString();
        const std::string selected = popup->currentIndex() < 0 ? "" : popup->currentText().mid(2).toStdString();
        if (view->CurrentTemplate()) {
            const std::string label = view->CurrentTemplate()->Label(true);
            if (info != label || selected != label || view->lb->ListCount() == 0)
                return ::testing::AssertionFailure() << "shows " << label << ", says " << info << ", selects " << selected;
            return ::testing::AssertionSuccess();
        }
        if (marked.size() == 1 || !selected.empty() || info.find("suitable template") == std::string::npos)
            return ::testing::AssertionFailure() << "shows nothing, marks " << marked.size() << ", says " << info;
        return ::testing::AssertionSuccess();
    };

    struct Case {
        std::filesystem::path image;
        int64_t block;
        const char* tmpl;
    } cases[] = {{gpt, 2048, "fat.boot32"}, {fat16, rootDir, "fat.directory"}};
    BlockViewer* gptViewer = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image.filename().string());
        BlockViewer* viewer = ShowWholeImage(c.image, false);
        ASSERT_NE(viewer, nullptr);
        ASSERT_FALSE(viewer->autoTmplChk->isChecked());
        viewer->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
        ASSERT_EQ(viewer->TabPanel1->currentIndex(), 0);
        viewer->blkEdit->setText(QString::number(c.block));
        QTest::keyClick(viewer->blkEdit, Qt::Key_Return);
        ASSERT_EQ(viewer->CurrentBlockNumber(), c.block);
        QTest::keyClick(viewer->blkEdit, Qt::Key_2, Qt::ControlModifier);
        ASSERT_EQ(viewer->TabPanel1->currentIndex(), 1);
        EXPECT_EQ(shown(viewer), Templates::Tmpls().Get(c.tmpl)->Label(true));
        EXPECT_TRUE(agree(viewer));
        if (c.image == gpt)
            gptViewer = viewer;
    }
    ASSERT_NE(gptViewer, nullptr);

    // Moving on without a choice: the tab follows the block.
    for (int64_t block : {int64_t(0), int64_t(2049), int64_t(2048)}) {
        SCOPED_TRACE(block);
        gptViewer->SetBlock(block, -1);
        EXPECT_TRUE(agree(gptViewer));
    }
    EXPECT_EQ(shown(gptViewer), Templates::Tmpls().Get("fat.boot32")->Label(true));

    // The user's choice stays, on blocks it does not suit too, even where another suits best.
    QComboBox* popup = gptViewer->tmplView->templatePopup;
    const std::string chosen = Templates::Tmpls().Get("fat.boot16")->Label(true);
    const int item = popup->findText(QString::fromStdString("  " + chosen));
    ASSERT_GE(item, 0);
    popup->setCurrentIndex(item);
    for (int64_t block : {int64_t(2049), int64_t(0), int64_t(2048)}) {
        SCOPED_TRACE(block);
        gptViewer->SetBlock(block, -1);
        EXPECT_EQ(shown(gptViewer), chosen);
        EXPECT_EQ(gptViewer->tmplView->infoTxt->text().toStdString(), chosen);
        EXPECT_EQ(popup->currentText().toStdString(), "  " + chosen);
    }
}

// The next-record field of an extended boot record counts from the extended partition, the
// container the record belongs to: in a viewer of the whole disk it leads from each record of
// sfdisk's chain to the next one, a block that ends in 55 AA.
TEST_F(ContainersWinImagesTest, NextExtendedBootRecordLinksLeadAlongTheChain)
{
    std::vector<Range> partitions;
    const std::filesystem::path image = LogicalChain(partitions);
    ASSERT_EQ(partitions.size(), 4u);
    const int64_t extended = partitions[0].start;
    const std::string bytes = TestSupport::ReadFile(image);
    auto field = [&](int64_t block, size_t at) {
        const size_t o = size_t(block) * 512 + at;
        return int64_t(uint8_t(bytes[o]) | uint8_t(bytes[o + 1]) << 8 | uint8_t(bytes[o + 2]) << 16 |
                       uint32_t(uint8_t(bytes[o + 3])) << 24);
    };
    auto disk = DiskImages::OpenImage(image);
    ASSERT_NE(disk, nullptr);
    BlockViewer* whole = BlockViewer::ShowBlocks(disk, ViewContext::NewPartition(disk), true);
    whole->show();
    whole->SetBlock(extended, 1);
    for (size_t hop = 1; hop <= 2; ++hop) {
        SCOPED_TRACE(hop);
        // what sfdisk wrote: the next record, relative to the extended partition
        const int64_t next = field(whole->CurrentBlockNumber(), 470);
        ASSERT_GT(next, 0);
        const int row = ShowThrough(whole, "pt.ebr", "First sector (in the extended partition)");
        ASSERT_GE(row, 0);
        HierListBox* list = whole->tmplView->lb;
        EXPECT_EQ(list->Cell(row, 2), std::to_string(next));
        EXPECT_NE(list->Cell(row, 3).find("(block of Extended partition from block " + std::to_string(extended) + ")"),
                  std::string::npos)
            << list->Cell(row, 3);
        DoubleClickValue(whole, row);
        const int64_t landed = whole->CurrentBlockNumber();
        EXPECT_EQ(landed, extended + next);
        // a record (55 AA) whose logical partition, relative to the record, is the next one sfdisk lists
        EXPECT_EQ(bytes.substr(size_t(landed) * 512 + 510, 2), "\x55\xAA");
        EXPECT_EQ(landed + field(landed, 454), partitions[hop + 1].start);
    }
}

} // namespace

namespace {

// Sets the entry count of both GPT headers of an image and gives each header its right checksum,
// as a tool that wrote a bad count would.
void SetGptEntryCount(const std::filesystem::path& image, uint32_t count)
{
    std::string bytes = TestSupport::ReadFile(image);
    for (size_t header : {size_t(512), bytes.size() - 512}) {
        ASSERT_EQ(bytes.substr(header, 8), "EFI PART") << header;
        auto put32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                bytes[header + at + size_t(i)] = char(v >> (8 * i));
        };
        put32(80, count);
        put32(16, 0);
        put32(16, Globals::CRC32(std::string_view(bytes).substr(header, 92)));
    }
    TestSupport::WriteFile(image, bytes);
}

// The partition rows (below the disk's row) of a containers window, all folders opened.
int PartitionRows(ContainersWin* window)
{
    HierListBox* list = window->containerList;
    int rows = 0;
    for (int row = 0; row < list->ListCount(); ++row) {
        if (list->RowIsFolder(row) && !list->Expanded(row))
            list->SetExpanded(row, true);
        rows += list->RowDepth(row) > 0;
    }
    return rows;
}

} // namespace

// A GPT whose two headers claim 0xFFFFFFFF entries (with right checksums) cannot be read: the
// note says none of its partitions is listed, and none is; no block of the disk is taken for
// its entry array.
TEST_F(ContainersWinImagesTest, ADamagedGptsNoteAndListSayTheSame)
{
    ASSERT_FALSE(DiskImages::Tool("sgdisk").empty()) << "sgdisk is not installed (scripts/setup)";
    const std::filesystem::path image = DiskImages::MakeBlankImage(dir, "gpt.img", 64 << 20);
    std::string out;
    ASSERT_EQ(DiskImages::RunTool({"sgdisk", "-o", "-n", "1:2048:+16M", "-t", "1:ef00", "-n", "2:0:+16M", "-n",
                                   "3:0:+16M", "-n", "4:0:0", image.string()},
                                  &out),
              0)
        << out;
    auto entriesTemplate = [&](int64_t block) {
        auto disk = DiskImages::OpenImage(image);
        std::shared_ptr<Templates::Template> tmpl;
        const TestSupport::TestsOwnUse own; // the test's check of the image
        Templates::DetectTemplate(disk->ReadBlockAt(block), std::make_shared<ViewContext>("partition", "Partition", disk),
                                  tmpl);
        return tmpl && tmpl->Label(false) == "GPT partition entries";
    };
    // The intact map: four partitions, its entries where the header says.
    ContainersWin* intact = ContainersWin::ShowContainers(DiskImages::OpenImage(image));
    EXPECT_EQ(PartitionRows(intact), 4);
    EXPECT_TRUE(intact->problemTxt->isHidden());
    EXPECT_TRUE(entriesTemplate(2));
    intact->close();

    SetGptEntryCount(image, 0xFFFFFFFF);
    ContainersWin* window = ContainersWin::ShowContainers(DiskImages::OpenImage(image));
    ASSERT_FALSE(window->problemTxt->isHidden());
    const std::string note = window->problemTxt->text().toStdString();
    EXPECT_NE(note.find("neither copy can be used, so none of its partitions is listed"), std::string::npos) << note;
    EXPECT_EQ(PartitionRows(window), 0);
    for (int64_t block : {int64_t(2), int64_t(2050), int64_t(4098), int64_t(34818), int64_t(100000)})
        EXPECT_FALSE(entriesTemplate(block)) << block;
}

// The bytes of an sgdisk image of 128 entries, and the places of its two GPT copies.
struct GptImage {
    std::string bytes;
    size_t Header(bool primary) const { return primary ? 512 : bytes.size() - 512; }
    size_t Array(bool primary) const { return primary ? 1024 : bytes.size() - 33 * 512; }
    // Where entry slot (from 0) keeps its first block.
    size_t FirstBlock(bool primary, size_t slot) const { return Array(primary) + 128 * slot + 32; }
    void Put(size_t at, uint64_t v, int width)
    {
        for (int i = 0; i < width; ++i)
            bytes[at + size_t(i)] = char(v >> (8 * i));
    }
    void FixHeaderChecksum(bool primary)
    {
        Put(Header(primary) + 16, 0, 4);
        Put(Header(primary) + 16, Globals::CRC32(std::string_view(bytes).substr(Header(primary), 92)), 4);
    }
    void FixArrayChecksum(bool primary)
    {
        Put(Header(primary) + 88, Globals::CRC32(std::string_view(bytes).substr(Array(primary), 128 * 128)), 4);
    }
};

// The partitions `sgdisk -p` lists from the copy it loads, as start and size.
std::vector<Range> SgdiskList(const std::filesystem::path& image, std::string& out)
{
    DiskImages::RunTool({"sgdisk", "-p", image.string()}, &out);
    std::vector<Range> ranges;
    std::istringstream lines(out.substr(std::min(out.size(), out.find("Number  Start"))));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        int64_t number = 0, first = 0, last = 0;
        if (fields >> number >> first >> last)
            ranges.push_back({first, last - first + 1});
    }
    return ranges;
}

// Whatever damage the map's reader handles, the containers window, the view contexts and the
// viewer a double-click opens show the partitions of the copy the reader chose, as sgdisk lists
// them from the copy it loads; a damaged primary's entry (partition 2 moved by 100 blocks) never
// shows.
TEST_F(ContainersWinImagesTest, EveryDamagedGptIsListedFromTheCopyItsReaderChose)
{
    ASSERT_FALSE(DiskImages::Tool("sgdisk").empty()) << "sgdisk is not installed (scripts/setup)";
    const bool primary = true, backup = false;
    struct Row {
        const char* name;
        std::function<void(GptImage&)> damage;
    } rows[] = {
        {"primary entry changed, array checksum left", [&](GptImage& g) { g.Put(g.FirstBlock(primary, 1), 22628, 8); }},
        {"primary header checksum wrong",
         [&](GptImage& g) {
             g.Put(g.FirstBlock(primary, 1), 22628, 8);
             g.FixArrayChecksum(primary); // the header's own checksum no longer matches
         }},
        {"primary entry count changed",
         [&](GptImage& g) {
             g.Put(g.FirstBlock(primary, 1), 22628, 8);
             g.Put(g.Header(primary) + 80, 200, 4); // the array's checksum covers 128
             g.FixHeaderChecksum(primary);
         }},
        {"primary entry count out of bounds",
         [&](GptImage& g) {
             g.Put(g.FirstBlock(primary, 1), 22628, 8);
             g.Put(g.Header(primary) + 80, 100000, 4);
             g.FixHeaderChecksum(primary);
         }},
        {"primary entry size out of bounds",
         [&](GptImage& g) {
             g.Put(g.FirstBlock(primary, 1), 22628, 8);
             g.Put(g.Header(primary) + 84, 100, 4);
             g.FixHeaderChecksum(primary);
         }},
        {"primary header gone", [&](GptImage& g) { g.Put(g.Header(primary), 0, 8); }},
        {"backup entry changed, array checksum left", [&](GptImage& g) { g.Put(g.FirstBlock(backup, 1), 22628, 8); }},
        {"backup header checksum wrong",
         [&](GptImage& g) {
             g.Put(g.FirstBlock(backup, 1), 22628, 8);
             g.FixArrayChecksum(backup);
         }},
        // (sgdisk misreads a backup whose entry count was changed: that damage has no row.)
        {"backup entry size out of bounds",
         [&](GptImage& g) {
             g.Put(g.Header(backup) + 84, 100, 4);
             g.FixHeaderChecksum(backup);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::filesystem::path image = DiskImages::MakeBlankImage(dir, "three.img", 64 << 20);
        std::string out;
        ASSERT_EQ(DiskImages::RunTool({"sgdisk", "-o", "-n", "1:2048:+10M", "-n", "2:22528:+10M", "-n", "3:43008:+10M",
                                       image.string()},
                                      &out),
                  0)
            << out;
        GptImage gpt{TestSupport::ReadFile(image)};
        row.damage(gpt);
        TestSupport::WriteFile(image, gpt.bytes);
        const std::vector<Range> expected = SgdiskList(image, out);
        ASSERT_EQ(expected, (std::vector<Range>{{2048, 20480}, {22528, 20480}, {43008, 20480}})) << out;

        auto disk = DiskImages::OpenImage(image);
        ASSERT_NE(disk, nullptr);
        std::vector<Range> contexts;
        for (const auto& context : TestSupport::Own([&] { return Templates::FindAllViewContexts(disk); })) {
            const std::optional<IntRange> first = context->TheContainer()->PhysExtents(0, 1).AtOffset(0);
            if (context->ParentContext() && first)
                contexts.push_back({first->Offset() / 512, context->TheContainer()->BlockCount()
                                                               * context->TheContainer()->BlockSize() / 512});
        }
        EXPECT_EQ(contexts, expected);

        ContainersWin* window = ContainersWin::ShowContainers(disk);
        ASSERT_NE(window, nullptr);
        HierListBox* list = window->containerList;
        std::vector<Range> listed;
        for (int r = 0; r < list->ListCount(); ++r)
            if (list->RowDepth(r) > 0)
                listed.push_back({NumberOf(list->Cell(r, 3)), NumberOf(list->Cell(r, 2))});
        EXPECT_EQ(listed, expected);

        // A double-click on partition 2's row opens a viewer whose first block is the partition's.
        for (int r = 0; r < list->ListCount(); ++r) {
            if (list->RowDepth(r) == 0 || NumberOf(list->Cell(r, 3)) != expected[1].start)
                continue;
            list->scrollToItem(list->RowItem(r));
            const QPoint at = list->visualItemRect(list->RowItem(r)).center();
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
            BlockViewer* viewer = BlockViewer::FindViewer(*window->ContextOfRow(r)->TheContainer(), window->ContextOfRow(r));
            ASSERT_NE(viewer, nullptr);
            const std::optional<IntRange> first = viewer->CurrentContainer()->PhysExtents(viewer->LimitStartBlk(), 1).AtOffset(0);
            ASSERT_TRUE(first.has_value());
            EXPECT_EQ(first->Offset() / 512, expected[1].start);
            viewer->close();
        }
        window->close();
    }
}

// An extended boot record whose link leads back to the first record (relative block 0) ends the
// chain, and the window names the loop.
TEST_F(ContainersWinImagesTest, ALinkBackToTheFirstExtendedBootRecordIsNamedAsALoop)
{
    const std::filesystem::path image = Partitioned("loop.img", 32,
                                                    "label: dos\n"
                                                    "start=2048, size=4096, type=6\n"
                                                    "start=8192, size=40960, type=5\n"
                                                    "start=10240, size=8192, type=83\n"
                                                    "start=20480, size=8192, type=c\n");
    ASSERT_EQ(Sfdisk(image).size(), 4u);
    std::string bytes = TestSupport::ReadFile(image);
    // The second record (at 8192 + 10240 - 2048 = 18432 or wherever the first one's link says).
    auto le32 = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 | uint32_t(uint8_t(bytes[at + 2])) << 16
            | uint32_t(uint8_t(bytes[at + 3])) << 24;
    };
    const size_t second = (8192 + size_t(le32(8192 * 512 + 446 + 16 + 8))) * 512;
    ASSERT_EQ(uint8_t(bytes[second + 446 + 4]), 0x0C);
    ASSERT_EQ(uint8_t(bytes[second + 446 + 16 + 4]), 0x00); // the chain's end as sfdisk writes it
    bytes[second + 446 + 16 + 4] = 0x05;                    // now a link to relative block 0
    bytes[second + 446 + 16 + 12] = 0x10;
    TestSupport::WriteFile(image, bytes);

    ContainersWin* window = ContainersWin::ShowContainers(DiskImages::OpenImage(image));
    EXPECT_EQ(PartitionRows(window), 4); // the FAT16 one, the extended one, its two logical ones
    ASSERT_FALSE(window->problemTxt->isHidden());
    const std::string note = window->problemTxt->text().toStdString();
    EXPECT_NE(note.find("the chain of extended boot records loops back to block 8192"), std::string::npos) << note;
}

// The disks window names the volumes of a disk as the containers window does (its short kinds:
// FAT for FAT12/16/32, Ext for ext2/3/4); an extended partition is no volume.
TEST_F(ContainersWinImagesTest, TheDisksWindowNamesTheVolumesTheContainersWindowNames)
{
    for (const char* tool : {"sgdisk", "mkfs.exfat", "genisoimage"})
        ASSERT_FALSE(DiskImages::Tool(tool).empty()) << tool << " is not installed (scripts/setup)";
    const std::filesystem::path gpt = DiskImages::MakeBlankImage(dir, "gpt.img", 128 << 20);
    std::string out;
    ASSERT_EQ(DiskImages::RunTool({"sgdisk", "-o", "-n", "1:2048:+40M", "-t", "1:ef00", "-n", "2:0:+32M", "-n",
                                   "3:0:+24M", "-t", "3:0700", "-n", "4:0:0", "-t", "4:0700", gpt.string()},
                                  &out),
              0)
        << out;
    std::vector<Range> parts = Sfdisk(gpt);
    ASSERT_EQ(parts.size(), 4u);
    MakeVolume(gpt, parts[0], {"mkfs.fat", "-F", "32", "-n", "MYESP"});
    MakeVolume(gpt, parts[1], {"mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-L", "rootfs"});
    MakeVolume(gpt, parts[2], {"mkntfs", "-q", "-F", "-L", "WinData"});
    MakeVolume(gpt, parts[3], {"mkfs.exfat", "-L", "Photos"});

    const std::filesystem::path mbr = Partitioned("mbr.img", 96,
                                                  "label: dos\n"
                                                  "start=2048, size=32768, type=6\n"
                                                  "start=36864, type=5\n"
                                                  "start=38912, size=32768, type=83\n"
                                                  "start=73728, size=90112, type=c\n");
    parts = Sfdisk(mbr);
    ASSERT_EQ(parts.size(), 4u);
    MakeVolume(mbr, parts[0], {"mkfs.fat", "-F", "16", "-n", "DOS"});
    MakeVolume(mbr, parts[2], {"mke2fs", "-q", "-F", "-t", "ext2", "-L", "old"});
    MakeVolume(mbr, parts[3], {"mkfs.fat", "-F", "32", "-n", "DATA"});

    const std::filesystem::path exfat = DiskImages::MakeBlankImage(dir, "exfat.img", 16 << 20);
    ASSERT_EQ(DiskImages::RunTool({"mkfs.exfat", "-L", "Bare", exfat.string()}, &out), 0) << out;
    TestSupport::WriteFile(dir / "a.txt", "hello");
    const std::filesystem::path iso = dir / "cd.iso";
    ASSERT_EQ(DiskImages::RunTool({"genisoimage", "-quiet", "-V", "CD", "-o", iso.string(), (dir / "a.txt").string()}),
              0);

    std::filesystem::create_directories(dir / "no-sys");
    Seams::SetSysfsRoot((dir / "no-sys").string());
    auto* disks = new DisksWin(false);
    disks->ShowDisks(std::make_shared<LocalDisks>());
    const struct {
        std::filesystem::path image;
        std::string volumes;
    } cases[] = {
        {gpt, "FAT, Ext, NTFS, exFAT"}, {mbr, "FAT, Ext, FAT"}, {exfat, "exFAT"}, {iso, "ISO 9660"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image.filename().string());
        ASSERT_TRUE(Attach(disks, c.image, false));
        std::string listed = "(no row)";
        for (int row = 0; row < disks->driveList->ListCount(); ++row)
            if (disks->driveList->Cell(row, 0).rfind(c.image.filename().string() + " (", 0) == 0)
                listed = disks->driveList->Cell(row, 3);
        EXPECT_EQ(listed, c.volumes);

        ContainersWin* window = ContainersWin::ShowContainers(DiskImages::OpenImage(c.image));
        HierListBox* list = window->containerList;
        PartitionRows(window);
        int volumeColumn = -1;
        for (int column = 0; column < list->ColumnCount(); ++column)
            if (list->headerItem()->text(column) == "Volume")
                volumeColumn = column;
        ASSERT_GE(volumeColumn, 0);
        std::string named;
        for (int row = 0; row < list->ListCount(); ++row) {
            std::string kind = list->Cell(row, volumeColumn);
            kind = kind.substr(0, kind.find(" \""));
            if (kind.empty())
                continue;
            if (kind.rfind("FAT", 0) == 0)
                kind = "FAT";
            else if (kind.rfind("ext", 0) == 0)
                kind = "Ext";
            named += (named.empty() ? "" : ", ") + kind;
        }
        EXPECT_EQ(named, c.volumes);
        window->close();
    }
}

// An ISO 9660 and a UDF image named on the command line open their view in the block size their
// row in the disks window counts them in, as when the user opens the row: a block number leads to
// the same bytes in both, and the disk's structure counts the blocks the row counts. The row names
// the volume.
TEST_F(ContainersWinImagesTest, AnImageNamedOnTheCommandLineIsViewedInTheBlockSizeOfItsRow)
{
    REQUIRE_TOOLS("genisoimage", "mkudffs");
    std::filesystem::create_directories(dir / "no-sys");
    Seams::SetSysfsRoot((dir / "no-sys").string());
    TestSupport::WriteFile(dir / "a.txt", "hello");
    const std::filesystem::path iso = dir / "cd.iso";
    ASSERT_EQ(DiskImages::RunTool({"genisoimage", "-quiet", "-V", "CD", "-o", iso.string(), (dir / "a.txt").string()}), 0);
    const std::filesystem::path udf = DiskImages::MakeBlankImage(dir, "udf.img", 10 << 20);
    std::string out;
    ASSERT_EQ(DiskImages::RunTool({"mkudffs", "--media-type=hd", "--blocksize=2048", udf.string()}, &out), 0) << out;
    const struct {
        std::filesystem::path image;
        std::string volumes;
    } cases[] = {{iso, "ISO 9660"}, {udf, "UDF"}};
    for (const auto& [image, volumes] : cases) {
        SCOPED_TRACE(image.filename().string());
        const int64_t blocks = int64_t(std::filesystem::file_size(image) / 2048);
        App::openFile(image, true);
        DisksWin* window = DisksWin::LocalDisksWindow();
        ASSERT_TRUE(TestSupport::ServeUntil([window] { return !window->Attaching() && !window->Listing(); },
                                            std::chrono::seconds(30)));
        int row = -1;
        for (int i = 0; i < window->driveList->ListCount(); ++i)
            if (window->driveList->Cell(i, 0).rfind(image.filename().string() + " (", 0) == 0)
                row = i;
        ASSERT_GE(row, 0);
        EXPECT_NE(window->driveList->Cell(row, 2).find("(" + std::to_string(blocks) + " * 2048)"), std::string::npos)
            << window->driveList->Cell(row, 2);
        EXPECT_EQ(window->driveList->Cell(row, 3), volumes);
        BlockViewer* viewer = nullptr;
        for (BlockViewer* v : Windows<BlockViewer>())
            if (v->CurrentContainer()->BaseDisk()->LocalShortName() == image.filename().string())
                viewer = v;
        ASSERT_TRUE(viewer) << "no view opened";
        EXPECT_EQ(viewer->CurrentContainer()->BlockSize(), 2048);
        EXPECT_NE(viewer->windowTitle().indexOf(QString("(of %1*2048)").arg(blocks)), -1)
            << viewer->windowTitle().toStdString();
        ContainersWin* structure = ContainersWin::ShowContainers(viewer->CurrentContainer());
        EXPECT_EQ(structure->containerList->Cell(0, 1), "2048");
        EXPECT_EQ(structure->containerList->Cell(0, 2), Globals::BigNumStr(blocks));
        structure->close();
        viewer->close();
    }
}

// A disk whose partition entries take seconds to read: a click queued as the window system queues
// the user's is answered while the containers window reads the disk, and the window then lists
// the disk's partitions.
TEST_F(ContainersWinImagesTest, AClickIsAnsweredWhileASlowDiskIsRead)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    ASSERT_FALSE(DiskImages::Tool("sgdisk").empty()) << "sgdisk is not installed (scripts/setup)";
    constexpr int kSlowMs = 5000;
    const auto image = dir / "gpt.img";
    TestSupport::WriteFile(image, std::string(16 << 20, '\0'));
    ASSERT_EQ(DiskImages::RunTool({"sgdisk", "-n", "1:0:+2M", "-n", "2:0:+2M", image.string()}), 0);
    // The sector of the GPT's first partition entries.
    BadSectorDevice device(dir, image, QStringList{QString("--slow=2:1:%1").arg(kSlowMs)});
    ASSERT_FALSE(device.loop.empty()) << "the FUSE file could not be attached to a loop device";
    auto disk = std::make_shared<LocalDevice>(device.loop.substr(5));
    ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); })) << disk->LastErrorMsg();

    QPushButton other("Other");
    other.resize(120, 40);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    bool reading = false;
    std::optional<bool> answeredWhileReading;
    QObject::connect(&other, &QPushButton::clicked, [&] { answeredWhileReading = reading; });
    // Not user input: it runs in the first event pass, also in one that holds user input back.
    QTimer::singleShot(0, &other, [&] { TestSupport::QueueUserClick(&other); });
    reading = true;
    const auto start = std::chrono::steady_clock::now();
    QPointer<ContainersWin> window = ContainersWin::ShowContainers(std::make_shared<Container>(disk, 512));
    const auto took = std::chrono::steady_clock::now() - start;
    reading = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answeredWhileReading && std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(answeredWhileReading) << "the click was lost";
    EXPECT_TRUE(*answeredWhileReading) << "the click waited for the slow read";
    EXPECT_GE(took, std::chrono::milliseconds(kSlowMs / 2)) << "the slow sector was not read while the window was made";
    ASSERT_TRUE(window);
    HierListBox* list = window->containerList;
    for (int row = 0; row < list->ListCount(); ++row)
        if (list->RowIsFolder(row) && !list->Expanded(row))
            list->SetExpanded(row, true);
    std::vector<Range> partitions;
    for (int row = 0; row < list->ListCount(); ++row)
        if (list->RowDepth(row) > 0)
            partitions.push_back(Range{NumberOf(list->Cell(row, 3)), NumberOf(list->Cell(row, 2))});
    EXPECT_EQ(partitions, (std::vector<Range>{{2048, 4096}, {6144, 4096}}));
    window->close();
    disk->Close();
    Thread::RunUntilIdle(kSlowMs);
}
