// The containers window through the shipped templates file on disks partitioned by sfdisk: every
// partition sfdisk reports is a row with the same start and size, and View opens a viewer on
// exactly that range.

#include "BrowsersFixture.h"
#include "DiskImages.h"

#include "browsers/ContainersWin.h"
#include "model/Container.h"
#include "model/ExtentsCollection.h"
#include "model/IntRange.h"
#include "templates/parser/Parser.h"
#include "templates/parser/Templates.h"
#include "templates/scripts/ViewContext.h"
#include "widgets/HierListBox.h"

#include <QJsonArray>
#include <QLabel>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>

namespace {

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
    }
    void TearDown() override
    {
        BrowsersFixture::TearDown();
        Templates::Unload();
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

    int volumes = 0;
};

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

} // namespace
