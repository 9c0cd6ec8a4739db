// The partition list window on images made by the real tools: its rows and marks per map kind,
// edits written through the journal or refused with a note, the commands and their notes, the
// Disk items it enables, and the boot partition chooser.
#include "DialogAnswers.h"
#include "../../operations/BadSectorDevice.h"
#include "DiskImages.h"

#include "app/App.h"
#include "app/MenuBar1.h"
#include "blockviewer/BlockViewer.h"
#include "browsers/ContainerOperations.h"
#include "browsers/DisksWin.h"
#include "core/Globals.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "journal/JournalFile.h"
#include "journal/JournalIterator.h"
#include "localdisk/LocalDisks.h"
#include "localdisk/LocalFile.h"
#include "model/BlockPartition.h"
#include "model/Container.h"
#include "model/GlobalsDisks.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionDesc.h"
#include "partitions/window/ChoosePartDlg.h"
#include "partitions/window/PartitionListWin.h"
#include "templates/parser/Parser.h"
#include "templates/parser/Template.h"
#include "templates/parser/Templates.h"
#include "templates/scripts/ViewContext.h"
#include "templates/view/TemplateView.h"
#include "widgets/HierListBox.h"
#include "widgets/ProgressContainer.h"
#include "widgets/ProgressPlainWin.h"
#include "../MapTestSupport.h"
#include "widgets/SelectAllListBox.h"
#include "TestSupport.h"
#include "UserInput.h"

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItem>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <fstream>
#include <set>

namespace {

using namespace DiskImages;
using Button = Seams::DialogAnswer::Button;
using TestSupport::TempDir;

// The window that says what a command waits for, once it shows; none before.
ProgressPlainWin* ShownWaitingWindow()
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* waiting = qobject_cast<ProgressPlainWin*>(top); waiting && waiting->isVisible())
            return waiting;
    return nullptr;
}

// Acts on the chooser once it is on screen: filling it yields, which can run timers early.
void WhenChooserShows(std::function<void(ChoosePartDlg&)> act)
{
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* chooser = dynamic_cast<ChoosePartDlg*>(top); chooser && chooser->isVisible()) {
                timer->stop();
                timer->deleteLater();
                act(*chooser);
                return;
            }
    });
    timer->start();
}

// A button that the user clicks over and over, each click queued a moment after the last one was
// answered, on a turn of the event loop that serves the fibers too: the longest time between two
// answers is how long the program did not answer. A click that another window's click took (a
// press elsewhere in between) is queued again after a while.
class ClickPulse {
public:
    ClickPulse()
        : button("Other")
    {
        button.show();
        QObject::connect(&button, &QPushButton::clicked, [this] {
            longest = std::max(longest, sinceLast.elapsed());
            sinceLast.restart();
            ++answered;
            if (clicking)
                QTimer::singleShot(5, &button, [this] { queue(); });
        });
        QObject::connect(&retry, &QTimer::timeout, [this] {
            if (clicking && sinceQueued.elapsed() > 1000)
                queue();
        });
    }

    bool Start()
    {
        if (!QTest::qWaitForWindowExposed(&button))
            return false;
        sinceLast.start();
        queue();
        retry.start(250);
        return true;
    }

    // A few more clicks are answered, and the clicking stops; false when they were not answered.
    bool Stop()
    {
        const int before = answered;
        const bool more = TestSupport::ServeUntil([&] { return answered >= before + 5; }, std::chrono::seconds(30));
        longest = std::max(longest, sinceLast.elapsed()); // a click still waiting counts too
        clicking = false;
        retry.stop();
        TestSupport::ServeUntil([] { return false; }, std::chrono::milliseconds(100));
        return more;
    }

    QPushButton button;
    qint64 longest = 0;
    int answered = 0;

private:
    void queue()
    {
        sinceQueued.start();
        TestSupport::QueueUserClick(&button);
    }

    QElapsedTimer sinceLast;
    QElapsedTimer sinceQueued;
    QTimer retry;
    bool clicking = true;
};

class PartitionListWinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_TOOLS("sfdisk", "sgdisk");
        Seams::SetDesktopFolder(desktop.Path().string());
        Seams::SetBeepSilent(true);
        TestSupport::AnswerDialogsFrom(dialogs, answers);
    }

    void TearDown() override
    {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isWindow())
                window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        App::SetQuitting(false);
    }

    std::string MakeImage(const std::string& name, int64_t blocks, const std::string& sfdiskScript)
    {
        std::string image = MakeBlankImage(tmp, name, blocks * 512).string();
        TestSupport::WriteFile(tmp / (name + ".layout"), sfdiskScript);
        std::string out;
        EXPECT_EQ(RunToolWithInput({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", image}, tmp / (name + ".layout"), &out),
                  0)
            << out;
        return image;
    }

    // A GPT of two entries whose two copies both fail their entry array checksums: Update GPT
    // checksums asks which copy to keep.
    std::string GPTWithBothCopiesDamaged()
    {
        const std::string image = MapTestSupport::SgdiskImage(
            tmp, "copies.img", {"-n", "1:2048:+1M", "-c", "1:One", "-n", "2:0:+1M", "-c", "2:Two"});
        for (int64_t header : {int64_t(1), int64_t((8 << 20) / 512 - 1)}) {
            std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(header * 512 + 88);
            f.write("\x05\x06\x07\x08", 4);
        }
        return image;
    }

    static PartitionListWin* Show(const std::string& image)
    {
        auto disk = std::make_shared<LocalFile>(image, false, 512);
        // The test's own opening (an image may lie on the suite's FUSE file system).
        EXPECT_TRUE(BadSectorDevice::AskedByTheTest([&] { return disk->Open(); }));
        return PartitionListWin::Open(std::make_shared<Container>(disk, 512));
    }

    // Every cell, a row a line, cells joined by "|"; "*" after a cell drawn in red italics.
    static std::string Rows(const PartitionListWin& w)
    {
        std::string s;
        for (int row = 0; row < w.theList->ListCount(); ++row) {
            for (int column = 0; column < 6; ++column) {
                QTreeWidgetItem* item = w.theList->RowItem(row);
                s += (column ? "|" : "") + w.theList->Cell(row, column);
                if (item->font(column).italic() && item->foreground(column).color() == QColor(192, 0, 0))
                    s += "*";
            }
            s += "\n";
        }
        return s;
    }

    // Types the text into the cell as an in-place edit does, and lets the edit be applied.
    static void Edit(PartitionListWin& w, int row, int column, const std::string& text)
    {
        w.theList->RowItem(row)->setText(column, QString::fromStdString(text));
        QCoreApplication::processEvents();
    }

    // Writes back every block saved in the journal of the window's disk; the number of blocks.
    static size_t RollBackJournal(PartitionListWin& w)
    {
        auto disk = std::dynamic_pointer_cast<LocalFile>(w.Map()->MapContainer()->BaseDisk());
        if (!disk || !disk->Journal())
            return 0;
        std::vector<int64_t> ids;
        JournalEntryInfo entry;
        bool error = false;
        for (auto it = disk->Journal()->NewIterator(); it->GetNextEntry(entry, error);)
            if (entry.blockNumber >= 0)
                ids.push_back(entry.id);
        return TestSupport::Own([&] { return disk->Journal()->Rollback(ids, false); }) ? ids.size() : 0;
    }

    std::vector<std::string> Messages() const
    {
        std::vector<std::string> texts;
        for (const auto& d : dialogs)
            texts.push_back(d.message);
        return texts;
    }

    // The Disk items the window enables, of the window's own (or of the items given), from all of
    // them disabled.
    static std::string Enabled(PartitionListWin& w,
                               const std::vector<const char*>& items = {"DiskViewBlocks", "DiskFixPartitionSize",
                                                                        "DiskCheckVolumeStructure", "DiskExpandPartitionMap",
                                                                        "DiskConverttoGPT", "DiskFixGPTchecksums",
                                                                        "DiskInstallfixedbootloader", "DiskReloadAsGPT"})
    {
        MenuBar1& bar = MenuBar1::Shared();
        for (const char* item : items)
            bar.FindItem(item)->setEnabled(false);
        w.EnableMenuItems();
        std::string s;
        for (const char* item : items)
            if (bar.FindItem(item)->isEnabled())
                s += std::string(s.empty() ? "" : " ") + item;
        return s;
    }

    TempDir desktop;
    TempDir tmp;
    std::vector<Seams::DialogRequest> dialogs;
    std::deque<Button> answers;
};

TEST_F(PartitionListWinTest, RowsMarksAndEditableColumnsPerMapKind)
{
    // An MBR whose image was cut inside its second partition.
    std::string mbr = MakeImage("mbr.img", 16384, "label: dos\nstart=2048, size=4096, type=83, bootable\n"
                                                  "start=6144, size=10240, type=7\n");
    std::filesystem::resize_file(mbr, 12000 * 512);
    PartitionListWin* w = Show(mbr);
    EXPECT_EQ(Rows(*w), "1|2048|6143|2 MB (4096 * 512)|$83|unknown\n"
                        "2|6144|16383*|5 MB (10240 * 512)|$07|unknown\n");
    EXPECT_TRUE(w->theList->ColumnEditable(1) && w->theList->ColumnEditable(4));
    EXPECT_FALSE(w->theList->ColumnEditable(0) || w->theList->ColumnEditable(5));
    EXPECT_EQ(w->infoTxt->text().toStdString(), "Type: MBR. PC BIOS boot loader: None");
    EXPECT_EQ(w->windowTitle().toStdString().rfind("Partitions of ", 0), 0u);

    std::string gpt = MakeBlankImage(tmp, "gpt.img", 8 << 20).string();
    ASSERT_EQ(RunTool({"sgdisk", "-o", "-n", "1:2048:+1M", "-c", "1:Data", "-n", "2:0:+2M", "-c", "2:More", gpt}), 0);
    w = Show(gpt);
    EXPECT_EQ(Rows(*w), "1|2048|4095|1 MB (2048 * 512)|Linux filesystem|unknown\n"
                        "2|4096|8191|2 MB (4096 * 512)|Linux filesystem|unknown\n");
    EXPECT_EQ(w->theList->RowItem(0)->toolTip(4).toStdString(), "Name: Data");
    EXPECT_TRUE(w->theList->ColumnEditable(3));

    REQUIRE_TOOLS("parted");
    std::string apm = MakeBlankImage(tmp, "apm.img", 8 << 20).string();
    ASSERT_EQ(RunTool({"parted", "-s", apm, "mklabel", "mac", "mkpart", "primary", "hfs+", "1MiB", "4MiB"}), 0);
    w = Show(apm);
    DiskPartitions& map = *w->Map();
    ASSERT_EQ(map.partType, DiskPartitions::MapTypeAPM);
    ASSERT_GT(map.Capacity(), int32_t(map.parts.size()));
    EXPECT_EQ(w->theList->ListCount(), map.Capacity()); // the free slots follow the entries
    EXPECT_EQ(w->theList->Cell(map.Capacity() - 1, 0), Globals::IntStr(map.Capacity()));
    EXPECT_FALSE(w->theList->RowTag(map.Capacity() - 1).has_value());
    for (int column = 0; column < 6; ++column)
        EXPECT_FALSE(w->theList->ColumnEditable(column));
    EXPECT_EQ(Enabled(*w), "DiskViewBlocks");
}

TEST_F(PartitionListWinTest, EditsAreWrittenThroughTheJournalOrRefusedWithANote)
{
    std::string image = MakeImage("edit.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"
                                                     "start=8192, size=4096, type=83\n");
    const std::string original = TestSupport::ReadFile(image);
    PartitionListWin* w = Show(image);

    struct Row {
        int column;
        const char* text;
        const char* expected; // the first row afterwards
    } edits[] = {
        {1, "3000", "1|3000|6143|2 MB (3144 * 512)|$83|unknown"},
        {2, "7999", "1|3000|7999|2 MB (5000 * 512)|$83|unknown"},
        {3, "100", "1|3000|3099|50 KB (100 * 512)|$83|unknown"},
        {4, "$0c", "1|3000|3099|50 KB (100 * 512)|$0C|unknown"},
        {3, "  ", "1|3000|3099|50 KB (100 * 512)|$0C|unknown"}, // blank: nothing written
    };
    for (const Row& e : edits) {
        SCOPED_TRACE(e.text);
        Edit(*w, 0, e.column, e.text);
        EXPECT_EQ(Rows(*w).substr(0, Rows(*w).find('\n')), e.expected);
    }
    EXPECT_EQ(Messages(), std::vector<std::string>{"Enable Writing?"}); // asked once, for the first write
    std::string out;
    EXPECT_EQ(RunTool({"sfdisk", "--verify", image}, &out), 0) << out;

    dialogs.clear();
    const std::string written = TestSupport::ReadFile(image);
    const char* refused[][2] = {{"1", "-5"}, {"1", "16384"}, {"2", "20000"}, {"3", "6000"}, {"1", "abc"}, {"3", "0"}};
    for (const auto& r : refused) {
        SCOPED_TRACE(std::string(r[0]) + " " + r[1]);
        Edit(*w, 0, std::stoi(r[0]), r[1]);
        EXPECT_EQ(Rows(*w).substr(0, Rows(*w).find('\n')), "1|3000|3099|50 KB (100 * 512)|$0C|unknown");
    }
    EXPECT_EQ(Messages(), std::vector<std::string>(6, "Modification refused"));
    EXPECT_NE(dialogs[3].explanation.find("overlap partition #2"), std::string::npos) << dialogs[3].explanation;
    EXPECT_TRUE(TestSupport::ReadFile(image) == written);

    // Every edit rolls back from the journal to the image sfdisk made.
    EXPECT_EQ(RollBackJournal(*w), 4u);
    EXPECT_TRUE(TestSupport::ReadFile(image) == original);
}

TEST_F(PartitionListWinTest, DeclinedWritingFailsTheModificationAndKeepsTheDisksMap)
{
    std::string image = MakeImage("declined.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n");
    const std::string original = TestSupport::ReadFile(image);
    PartitionListWin* w = Show(image);
    answers = {Button::Cancel};
    Edit(*w, 0, 3, "1000");
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Enable Writing?", "Modification failed"}));
    EXPECT_EQ(Rows(*w), "1|2048|6143|2 MB (4096 * 512)|$83|unknown\n");
    EXPECT_TRUE(TestSupport::ReadFile(image) == original);
}

TEST_F(PartitionListWinTest, ButtonsAndDiskItemsFollowTheMapAndTheSelection)
{
    std::string image = MakeImage("sel.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"
                                                    "start=8192, size=4096, type=83\n");
    PartitionListWin* w = Show(image);
    EXPECT_FALSE(w->viewBut->isEnabled() || w->infoBut->isEnabled());
    EXPECT_EQ(w->CurrentContainer(), w->Map()->MapContainer());
    EXPECT_TRUE(w->AffectedContainerProviders().empty());
    EXPECT_EQ(Enabled(*w), "DiskViewBlocks DiskConverttoGPT DiskInstallfixedbootloader");

    // The Disk menu's commands on containers act on the selected partitions, as on a selected disk.
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    const std::vector<const char*> onContainers = {"DiskBlockScan", "DiskWritetofile", "DiskCopyBlocks"};
    EXPECT_EQ(Enabled(*w, onContainers), "");

    w->theList->SetSelected(0, true);
    EXPECT_TRUE(w->viewBut->isEnabled() && w->infoBut->isEnabled());
    EXPECT_EQ(w->CurrentContainer(), std::shared_ptr<Container>(w->Map()->parts[0]->Partition()));
    EXPECT_EQ(Enabled(*w, onContainers), "DiskBlockScan DiskWritetofile DiskCopyBlocks");
    w->theList->SetSelected(1, true);
    EXPECT_TRUE(w->viewBut->isEnabled());
    EXPECT_FALSE(w->infoBut->isEnabled());
    EXPECT_EQ(w->CurrentContainer(), nullptr);
    EXPECT_EQ(w->AffectedContainerProviders().size(), 2u);
    EXPECT_EQ(w->CurrentBlockNumber(), -1);

    std::string gpt = MakeBlankImage(tmp, "gpt.img", 8 << 20).string();
    ASSERT_EQ(RunTool({"sgdisk", "-o", "-n", "1:2048:+1M", gpt}), 0);
    EXPECT_EQ(Enabled(*Show(gpt)), "DiskViewBlocks DiskInstallfixedbootloader"); // an intact GPT needs no repair
}

TEST_F(PartitionListWinTest, MapProblemsShowAboveTheListAndEnableTheRepairThatMendsThem)
{
    const int64_t n = (8 << 20) / 512;
    struct Row {
        const char* name;
        std::function<void(const std::string&)> damage;
        const char* problem; // in the text above the list; "" for none
        const char* enabled;
    } rows[] = {
        {"intact", [](const std::string&) {}, "", "DiskViewBlocks DiskInstallfixedbootloader"},
        {"primary entries changed behind their checksum",
         [](const std::string& image) {
             std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(2 * 512 + 128 + 56);
             f.write("X", 1);
         },
         "the partitions shown come from the backup copy",
         "DiskViewBlocks DiskFixGPTchecksums DiskInstallfixedbootloader"},
        {"disk cut", [n](const std::string& image) { std::filesystem::resize_file(image, uintmax_t((n - 100) * 512)); },
         "the disk was cut", "DiskViewBlocks DiskFixPartitionSize DiskInstallfixedbootloader"},
    };
    PartitionListWin* damaged = nullptr;
    int k = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string image = MakeBlankImage(tmp, "problems" + std::to_string(k++) + ".img", 8 << 20).string();
        ASSERT_EQ(RunTool({"sgdisk", "-o", "-n", "1:2048:+1M", "-c", "1:Data", "-n", "2:0:+2M", "-c", "2:More", image}), 0);
        row.damage(image);
        PartitionListWin* w = Show(image);
        EXPECT_EQ(Rows(*w), "1|2048|4095|1 MB (2048 * 512)|Linux filesystem|unknown\n"
                            "2|4096|8191|2 MB (4096 * 512)|Linux filesystem|unknown\n");
        if (*row.problem == '\0') {
            EXPECT_TRUE(w->problemTxt->isHidden());
            EXPECT_EQ(w->theList->y(), 14);
        } else {
            EXPECT_FALSE(w->problemTxt->isHidden());
            EXPECT_NE(w->problemTxt->text().toStdString().find(row.problem), std::string::npos)
                << w->problemTxt->text().toStdString();
            EXPECT_LE(w->problemTxt->geometry().bottom(), w->theList->y()); // above the list, not over it
            EXPECT_GE(w->theList->height(), 60);
        }
        EXPECT_EQ(Enabled(*w), row.enabled);
        if (k == 2)
            damaged = w;
    }

    // The repair says which copy it used; the list then shows no problem.
    ASSERT_NE(damaged, nullptr);
    dialogs.clear();
    ASSERT_TRUE(damaged->HandleMenuCommand("DiskFixGPTchecksums"));
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Enable Writing?", "Checksum fix was successful"}));
    EXPECT_NE(dialogs.back().explanation.find("rebuilt from the backup copy"), std::string::npos)
        << dialogs.back().explanation;
    EXPECT_TRUE(damaged->problemTxt->isHidden());
    EXPECT_EQ(damaged->theList->y(), 14);
    EXPECT_EQ(Enabled(*damaged), "DiskViewBlocks DiskInstallfixedbootloader");
}

TEST_F(PartitionListWinTest, ConvertingWhatNoAnswerCanMendIsRefusedBeforeAnythingIsAsked)
{
    struct Row {
        const char* name;
        int32_t blockSize;
        const char* script;
        const char* why;
    } rows[] = {
        // The map counted in 4096-byte blocks: a GPT is written on 512-byte blocks only.
        {"4096-byte blocks", 4096, "label: dos\nstart=256, size=1024, type=83\n", "only on disks of 512-byte blocks"},
        // The first partition lies in the blocks the GPT's entries need.
        {"partition in the GPT's blocks", 512, "label: dos\nstart=1, size=4096, type=83\nstart=8192, size=4096, type=83\n",
         "converting would overwrite"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string image = MakeImage(std::string("refused") + std::to_string(row.blockSize) + ".img", 32768, row.script);
        const std::string original = TestSupport::ReadFile(image);
        auto disk = std::make_shared<LocalFile>(image, false, 512);
        ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
        PartitionListWin* w = PartitionListWin::Open(std::make_shared<Container>(disk, row.blockSize));
        ASSERT_NE(w, nullptr);
        dialogs.clear();
        ASSERT_TRUE(w->HandleMenuCommand("DiskConverttoGPT"));
        EXPECT_EQ(Messages(), std::vector<std::string>{"Conversion from MBR to GPT failed"});
        ASSERT_FALSE(dialogs.empty());
        EXPECT_NE(dialogs.back().explanation.find(row.why), std::string::npos) << dialogs.back().explanation;
        EXPECT_TRUE(TestSupport::ReadFile(image) == original);
        w->close();
    }
}

TEST_F(PartitionListWinTest, ConvertAsksFirstAndReportsTheResult)
{
    std::string image = MakeImage("convert.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n");
    const std::string original = TestSupport::ReadFile(image);
    PartitionListWin* w = Show(image);
    answers = {Button::Cancel};
    ASSERT_TRUE(w->HandleMenuCommand("DiskConverttoGPT"));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Warning: Not foolproof"});
    EXPECT_TRUE(TestSupport::ReadFile(image) == original);

    dialogs.clear();
    ASSERT_TRUE(w->HandleMenuCommand("DiskConverttoGPT"));
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Warning: Not foolproof", "Enable Writing?",
                                                    "Conversion from MBR to GPT was successful"}));
    EXPECT_EQ(Rows(*w), "1|2048|6143|2 MB (4096 * 512)|Linux filesystem|unknown\n");
    EXPECT_EQ(w->theList->RowItem(0)->toolTip(4).toStdString(), "Name: MBR Type was: $83");
    EXPECT_EQ(w->Map()->partType, DiskPartitions::MapTypeGPT);

    // Reload as GPT on a hybrid map: no note, the GPT's entries, and Refresh keeps them.
    std::string hybrid = MakeBlankImage(tmp, "hybrid.img", 8 << 20).string();
    ASSERT_EQ(RunTool({"sgdisk", "-o", "-n", "1:2048:+1M", "-c", "1:One", "-n", "2:0:+1M", "-c", "2:Two", "-h", "1", hybrid}),
              0);
    PartitionListWin* h = Show(hybrid);
    ASSERT_EQ(h->Map()->partType, DiskPartitions::MapTypeMBR);
    EXPECT_NE(Enabled(*h).find("DiskReloadAsGPT"), std::string::npos);
    dialogs.clear();
    ASSERT_TRUE(h->HandleMenuCommand("DiskReloadAsGPT"));
    EXPECT_TRUE(dialogs.empty());
    EXPECT_EQ(Rows(*h), "1|2048|4095|1 MB (2048 * 512)|Linux filesystem|unknown\n"
                        "2|4096|6143|1 MB (2048 * 512)|Linux filesystem|unknown\n");
    EXPECT_EQ(h->theList->RowItem(1)->toolTip(4).toStdString(), "Name: Two");
    h->refreshBut->click();
    EXPECT_EQ(h->Map()->partType, DiskPartitions::MapTypeGPT);
}

TEST_F(PartitionListWinTest, FixingTheSizeAndInstallingTheLoaderReportTheirResult)
{
    std::string image = MakeImage("fix.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"
                                                    "start=8192, size=8192, type=83\n");
    std::filesystem::resize_file(image, 12000 * 512);
    PartitionListWin* w = Show(image);
    ASSERT_NE(Enabled(*w).find("DiskFixPartitionSize"), std::string::npos);
    ASSERT_TRUE(w->HandleMenuCommand("DiskFixPartitionSize"));
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Warning: Unsafe shrinking", "Partition fix was successful"}));
    EXPECT_EQ(Rows(*w).substr(Rows(*w).find('\n') + 1), "2|8192|11999|2 MB (3808 * 512)|$83|unknown\n");

    // The chooser is answered with Install on its second row.
    dialogs.clear();
    WhenChooserShows([](ChoosePartDlg& chooser) {
        chooser.partPop->setCurrentIndex(1);
        chooser.okBut->click();
    });
    // The loader the build assembled, in its resources folder.
    App::SetResourcesFolder(DRAVIK_BUILD_RESOURCES);
    ASSERT_TRUE(w->HandleMenuCommand("DiskInstallfixedbootloader"));
    App::SetResourcesFolder({});
    EXPECT_EQ(Messages(), std::vector<std::string>{"Boot loader installation was successful"});
    EXPECT_EQ(w->infoTxt->text().toStdString(), "Type: MBR. PC BIOS boot from: #2 (fixed LBA: 8192)");
}

TEST_F(PartitionListWinTest, TypeEditsTakeTheFormTheCellShows)
{
    std::string image = MakeImage("type.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n");
    PartitionListWin* w = Show(image);
    answers = {Button::Action}; // Enable Writing?
    struct Row {
        const char* typed;
        const char* shown; // the Type cell afterwards; "" when refused
        const char* sfdiskType;
    } rows[] = {
        {"0x8e", "$8E", "8e"}, {" $7 ", "$07", "7"}, {"0X0c", "$0C", "c"}, {"Linux", "", ""}, {"xyz", "", ""},
        {"83", "", ""},        {"$183", "", ""},     {"0x", "", ""},       {"$", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        dialogs.clear();
        const std::string before = TestSupport::ReadFile(image);
        const std::string cellBefore = w->theList->Cell(0, 4);
        Edit(*w, 0, 4, row.typed);
        if (*row.shown) {
            EXPECT_EQ(w->theList->Cell(0, 4), row.shown);
            std::string json;
            ASSERT_EQ(RunTool({"sfdisk", "--json", image}, &json), 0);
            QJsonObject table = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object()["partitiontable"].toObject();
            EXPECT_EQ(table["partitions"].toArray()[0].toObject()["type"].toString().toStdString(), row.sfdiskType);
        } else {
            EXPECT_EQ(Messages(), std::vector<std::string>{"Modification refused"});
            EXPECT_NE(dialogs[0].explanation.find("$83 or 0x83"), std::string::npos) << dialogs[0].explanation;
            EXPECT_EQ(w->theList->Cell(0, 4), cellBefore);
            EXPECT_TRUE(TestSupport::ReadFile(image) == before);
        }
    }

    // A GPT's Type cell takes a type's name or GUID.
    std::string gpt = MakeBlankImage(tmp, "gpt.img", 8 << 20).string();
    ASSERT_EQ(RunTool({"sgdisk", "-o", "-n", "1:2048:+1M", "-c", "1:Data", gpt}), 0);
    w = Show(gpt);
    answers = {Button::Action};
    Edit(*w, 0, 4, "linux swap");
    EXPECT_EQ(w->theList->Cell(0, 4), "Linux swap");
    Edit(*w, 0, 4, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    EXPECT_EQ(w->theList->Cell(0, 4), "EFI system");
    std::string out;
    RunTool({"sgdisk", "-i", "1", gpt}, &out);
    EXPECT_NE(out.find("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), std::string::npos) << out;
    EXPECT_NE(out.find("'Data'"), std::string::npos) << out;
    dialogs.clear();
    const std::string before = TestSupport::ReadFile(gpt);
    Edit(*w, 0, 4, "Data");
    EXPECT_EQ(Messages(), std::vector<std::string>{"Modification refused"});
    EXPECT_TRUE(TestSupport::ReadFile(gpt) == before);
}

TEST_F(PartitionListWinTest, LogicalPartitionsAreListedButNotEdited)
{
    // Four primary entries, then the logical partitions of the extended one, which names no
    // volume: it holds none, as the disks and containers windows say too.
    std::string image = MakeImage("logical.img", 32768, "label: dos\nstart=2048, size=2048, type=83\n"
                                                        "start=4096, size=20480, type=5\nstart=24576, size=4096, type=83\n"
                                                        "start=28672, size=4096, type=82\nsize=4096, type=83\n"
                                                        "size=4096, type=82\nsize=+, type=7\n");
    PartitionListWin* w = Show(image);
    EXPECT_EQ(Rows(*w), "1|2048|4095|1 MB (2048 * 512)|$83|unknown\n"
                        "2|4096|24575|10 MB (20480 * 512)|$05|\n"
                        "3|24576|28671|2 MB (4096 * 512)|$83|unknown\n"
                        "4|28672|32767|2 MB (4096 * 512)|$82|unknown\n"
                        "5|6144|10239|2 MB (4096 * 512)|$83|unknown\n"
                        "6|12288|16383|2 MB (4096 * 512)|$82|unknown\n"
                        "7|18432|24575|3 MB (6144 * 512)|$07|unknown\n");
    const std::string before = TestSupport::ReadFile(image);
    Edit(*w, 5, 3, "100");
    EXPECT_EQ(Messages(), std::vector<std::string>{"Modification refused"});
    EXPECT_NE(dialogs[0].explanation.find("logical partition"), std::string::npos) << dialogs[0].explanation;
    EXPECT_TRUE(TestSupport::ReadFile(image) == before);
}

TEST_F(PartitionListWinTest, CancelledShrinkingIsNoFailureAndAJournalRestoreShowsAtOnce)
{
    // The last partition runs to the disk's end: converting asks before shortening it.
    std::string image = MakeImage("cancel.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"
                                                       "start=6144, size=10240, type=7\n");
    const std::string original = TestSupport::ReadFile(image);
    PartitionListWin* w = Show(image);
    const std::string mbrRows = Rows(*w);
    // A window the user made wider stays so.
    w->resize(1000, w->height());
    const int width = w->width();
    answers = {Button::Action, Button::Cancel};
    ASSERT_TRUE(w->HandleMenuCommand("DiskConverttoGPT"));
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Warning: Not foolproof", "Warning: Unsafe shrinking"}));
    EXPECT_TRUE(dialogs[1].defaultIsCancel);
    EXPECT_TRUE(TestSupport::ReadFile(image) == original);

    dialogs.clear();
    answers = {Button::Action, Button::Action, Button::Action};
    ASSERT_TRUE(w->HandleMenuCommand("DiskConverttoGPT"));
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Warning: Not foolproof", "Warning: Unsafe shrinking",
                                                    "Enable Writing?", "Conversion from MBR to GPT was successful"}));
    ASSERT_EQ(w->Map()->partType, DiskPartitions::MapTypeGPT);
    // The window keeps its width and shows the whole line about the map.
    EXPECT_GE(w->width(), width);
    EXPECT_GE(w->infoTxt->width(), QFontMetrics(w->infoTxt->font()).horizontalAdvance(w->infoTxt->text()));

    // Restoring the journal's blocks from elsewhere: the list shows the MBR again without Refresh.
    EXPECT_GT(RollBackJournal(*w), 0u);
    EXPECT_TRUE(TestSupport::ReadFile(image) == original);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->Map()->partType, DiskPartitions::MapTypeMBR);
    EXPECT_EQ(Rows(*w), mbrRows);
    EXPECT_GE(w->width(), width);
}

TEST_F(PartitionListWinTest, ChooserListsEveryEntryAndAnswersTheChosenIndex)
{
    auto bytes = std::make_shared<MemoryBlock>(size_t(16) << 20);
    auto disk = std::make_shared<Container>(std::make_shared<BlockMemory>("Test", "memory", bytes, 512), 512);
    disk->BaseDisk()->Open();
    DiskPartitions map(disk);
    ASSERT_TRUE(map.Read());
    map.parts.clear();
    for (int64_t start : {int64_t(40), int64_t(409640), int64_t(5000000000)})
        map.parts.push_back(std::make_shared<PartitionDesc>(disk, DiskPartitions::MapTypeGPT, start, 100, "x", 512, nullptr));
    map.parts[0]->hasBootSignature = true;
    map.mActivePartIdx = 1;

    struct Row {
        const char* name;
        std::function<void(ChoosePartDlg&)> act;
        int32_t expected;
    } rows[] = {
        {"Install keeps the active row", [](ChoosePartDlg& d) { d.okBut->click(); }, 1},
        {"Return installs", [](ChoosePartDlg& d) { QTest::keyClick(&d, Qt::Key_Return); }, 1},
        {"third row", [](ChoosePartDlg& d) { d.partPop->setCurrentIndex(2); d.okBut->click(); }, 2},
        {"Cancel", [](ChoosePartDlg& d) { d.partPop->setCurrentIndex(2); d.cancelBut->click(); }, -1},
        {"Escape", [](ChoosePartDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChoosePartDlg dialog;
        std::vector<std::string> texts;
        WhenChooserShows([&](ChoosePartDlg& shown) {
            for (int i = 0; i < shown.partPop->count(); ++i)
                texts.push_back(shown.partPop->itemText(i).toStdString());
            row.act(shown);
        });
        EXPECT_EQ(dialog.Choose(map), row.expected);
        EXPECT_EQ(texts, (std::vector<std::string>{"#1 - LBA: 40 (appears bootable)", "#2 - LBA: 409640",
                                                   "#3 - LBA: 5000000000"}));
    }

    map.parts.clear();
    ChoosePartDlg empty;
    WhenChooserShows([](ChoosePartDlg& shown) { shown.okBut->click(); });
    EXPECT_EQ(empty.Choose(map), -1);
}

// At every write of every map command (and at every turn a cooperative thread gets meanwhile) an
// event pass runs and Refresh is pressed, as a loaded machine, or a wait that serves the user,
// lets happen now and then: each command still writes what it meant to, as sgdisk and sfdisk read
// it, says so, and the list then shows it.
TEST_F(PartitionListWinTest, MapCommandsRunWholeThoughTheListIsRefreshedAtEveryWrite)
{
    const std::vector<std::string> twoParts{"-n", "1:2048:+1M", "-c", "1:One", "-n", "2:0:+1M", "-c", "2:Two"};
    auto sgdiskImage = [&](const std::string& name, std::vector<std::string> extra) {
        std::vector<std::string> args = twoParts;
        args.insert(args.end(), extra.begin(), extra.end());
        return MapTestSupport::SgdiskImage(tmp, name, args);
    };
    // The map as the standard tools read it: sfdisk's table, and sgdisk's verdict on a GPT.
    auto toolView = [](const std::string& image) {
        const std::string gpt = MapTestSupport::SfdiskGPT(image);
        return gpt.rfind("gpt", 0) == 0 ? gpt + MapTestSupport::SgdiskProblems(image)
                                        : MapTestSupport::SfdiskReport(image, DiskPartitions::MapTypeMBR, false);
    };
    const std::string linuxFS = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
    struct Row {
        const char* name;
        std::function<std::string()> image;
        std::function<void(PartitionListWin&)> command;
        std::vector<std::string> messages;
        std::string tools;
        const char* rows;
    } rows[] = {
        {"Convert to GPT", [&] { return MakeImage("convert.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"); },
         [](PartitionListWin& w) { w.HandleMenuCommand("DiskConverttoGPT"); },
         {"Warning: Not foolproof", "Enable Writing?", "Conversion from MBR to GPT was successful"},
         "gpt\n2048 4096 " + linuxFS + " MBR Type was: $83\n", "1|2048|6143|2 MB (4096 * 512)|Linux filesystem|unknown\n"},
        {"Update GPT checksums",
         [&] {
             std::string image = sgdiskImage("crc.img", {});
             std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(512 + 88); // the primary's entry array checksum
             f.write("\x05\x06\x07\x08", 4);
             return image;
         },
         [](PartitionListWin& w) { w.HandleMenuCommand("DiskFixGPTchecksums"); },
         {"Enable Writing?", "Checksum fix was successful"},
         "gpt\n2048 2048 " + linuxFS + " One\n4096 2048 " + linuxFS + " Two\n",
         "1|2048|4095|1 MB (2048 * 512)|Linux filesystem|unknown\n2|4096|6143|1 MB (2048 * 512)|Linux filesystem|unknown\n"},
        {"Fix Partition Size",
         [&] {
             std::string image = MakeImage("cut.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"
                                                             "start=8192, size=8192, type=83\n");
             std::filesystem::resize_file(image, 12000 * 512);
             return image;
         },
         [](PartitionListWin& w) { w.HandleMenuCommand("DiskFixPartitionSize"); },
         {"Warning: Unsafe shrinking", "Partition fix was successful"},
         "kind 10\n2048 4096 $83\n8192 3808 $83\n",
         "1|2048|6143|2 MB (4096 * 512)|$83|unknown\n2|8192|11999|2 MB (3808 * 512)|$83|unknown\n"},
        {"boot loader", [&] { return MakeImage("boot.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"); },
         [](PartitionListWin& w) {
             WhenChooserShows([](ChoosePartDlg& chooser) {
                 chooser.partPop->setCurrentIndex(0);
                 chooser.okBut->click();
             });
             App::SetResourcesFolder(DRAVIK_BUILD_RESOURCES);
             w.HandleMenuCommand("DiskInstallfixedbootloader");
             App::SetResourcesFolder({});
         },
         {"Enable Writing?", "Boot loader installation was successful"}, "kind 10\n2048 4096 $83\n",
         "1|2048|6143|2 MB (4096 * 512)|$83|unknown\n"},
        {"Reload as GPT", [&] { return sgdiskImage("hybrid.img", {"-h", "1:2:EE"}); },
         [](PartitionListWin& w) { w.HandleMenuCommand("DiskReloadAsGPT"); }, {}, "",
         "1|2048|4095|1 MB (2048 * 512)|Linux filesystem|unknown\n2|4096|6143|1 MB (2048 * 512)|Linux filesystem|unknown\n"},
        {"cell edit", [&] { return MakeImage("edit.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n"); },
         [](PartitionListWin& w) { Edit(w, 0, 3, "1000"); }, {"Enable Writing?"}, "kind 10\n2048 1000 $83\n",
         "1|2048|3047|500 KB (1000 * 512)|$83|unknown\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string image = row.image();
        QPointer<PartitionListWin> w = Show(image);
        dialogs.clear();
        answers.clear();
        int refreshed = 0;
        {
            // The command's writes are made on a cooperative thread while the window waits for
            // it serving the user: the click comes in that wait.
            MapTestSupport::MeddlingEverywhere meddling([&] {
                if (!w)
                    return;
                const auto click = [&] {
                    if (!w)
                        return;
                    ++refreshed;
                    w->refreshBut->click();
                };
                if (!Thread::OnMainContext()) {
                    QMetaObject::invokeMethod(w, click, Qt::QueuedConnection);
                    return;
                }
                QCoreApplication::processEvents();
                click();
            });
            row.command(*w);
        }
        QCoreApplication::processEvents();
        ASSERT_TRUE(w);
        EXPECT_EQ(Messages(), row.messages);
        if (!dialogs.empty()) {
            EXPECT_EQ(dialogs.back().explanation.find("differ"), std::string::npos) << dialogs.back().explanation;
        }
        if (!row.tools.empty()) {
            EXPECT_GT(refreshed, 0); // a command that writes met the refreshing at its writes
            EXPECT_EQ(toolView(image), row.tools);
        }
        EXPECT_EQ(Rows(*w), row.rows);
        EXPECT_FALSE(w->Map()->Busy());
        w->close();
    }
}

// Cancel in "Which copy of the GPT should be kept?" ends the command: nothing written, nothing said.
TEST_F(PartitionListWinTest, CancellingTheChoiceOfTheGPTCopyWritesAndSaysNothing)
{
    const std::string image = GPTWithBothCopiesDamaged();
    const std::string before = TestSupport::ReadFile(image);
    PartitionListWin* w = Show(image);
    ASSERT_NE(Enabled(*w).find("DiskFixGPTchecksums"), std::string::npos);
    dialogs.clear();
    answers = {Button::Cancel};
    ASSERT_TRUE(w->HandleMenuCommand("DiskFixGPTchecksums"));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Which copy of the GPT should be kept?"});
    EXPECT_TRUE(TestSupport::ReadFile(image) == before);
}

// A viewer of the whole disk on a FAT16 boot sector: its "Reserved sectors" link says which block
// it lands on, and a double-click goes there, while the partition that holds the volume is moved
// away and back, through this window and by sfdisk from outside followed by Refresh here. Until
// the Refresh, a change from outside is unknown to the program, and the link goes where its text
// says in the map read before.
TEST_F(PartitionListWinTest, ALinkGoesWhereItsTextSaysWhileTheMapChanges)
{
    REQUIRE_TOOLS("mkfs.fat");
    Templates::Unload();
    Templates::Parser parser;
    ASSERT_TRUE(parser.ParseFile(TestSupport::SourceDir() / "Resources" / "templates.xml"));
    struct Unload {
        ~Unload() { Templates::Unload(); }
    } unload;
    const std::string image = MakeImage("moved.img", 131072, "label: dos\nstart=2048, size=32768, type=6\n");
    const std::string volume = MakeBlankImage(tmp, "volume.img", 32768 * 512).string();
    std::string out;
    ASSERT_EQ(RunTool({"mkfs.fat", "-F", "16", "-n", "SMALL", volume}, &out), 0) << out;
    ASSERT_EQ(RunTool({"dd", "if=" + volume, "of=" + image, "bs=512", "seek=2048", "conv=notrunc", "status=none"}, &out), 0)
        << out;
    const std::string boot = TestSupport::ReadFile(image).substr(2048 * 512, 512);
    const int64_t reserved = uint8_t(boot[14]) | uint8_t(boot[15]) << 8;
    ASSERT_GT(reserved, 0);

    auto disk = std::make_shared<LocalFile>(image, false, 512);
    ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
    auto container = std::make_shared<Container>(disk, 512);
    PartitionListWin* w = PartitionListWin::Open(container);
    BlockViewer* viewer = BlockViewer::ShowBlocks(container, ViewContext::NewPartition(container), true);
    viewer->show();
    HierListBox* list = viewer->tmplView->lb;

    viewer->SetBlock(2048, 1);
    // The block where the link's text on screen says it lands, and where a double-click on it
    // goes; then back to the boot sector.
    auto follow = [&]() -> std::pair<int64_t, int64_t> {
        QCoreApplication::processEvents();
        EXPECT_EQ(viewer->tmplView->CurrentTemplate(), Templates::Tmpls().Get("fat.boot16"));
        int row = 0;
        for (; row < list->ListCount() && list->Cell(row, 1) != "Reserved sectors"; ++row)
            if (list->RowIsFolder(row) && !list->Expanded(row))
                list->SetExpanded(row, true);
        if (row == list->ListCount()) {
            ADD_FAILURE() << "no Reserved sectors row";
            return {-1, -1};
        }
        const std::string info = list->Cell(row, 3);
        const size_t at = info.find("= block ");
        const int64_t said = at == std::string::npos ? std::stoll(list->Cell(row, 2)) : std::stoll(info.substr(at + 8));
        list->scrollToItem(list->RowItem(row));
        const QPoint click(list->header()->sectionViewportPosition(2) + 4, list->visualItemRect(list->RowItem(row)).center().y());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, click);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, click);
        const int64_t went = viewer->CurrentBlockNumber();
        viewer->SetBlock(2048, 1);
        return {said, went};
    };
    using Lands = std::pair<int64_t, int64_t>;
    const Lands inPartition{2048 + reserved, 2048 + reserved}, inDisk{reserved, reserved};
    EXPECT_EQ(follow(), inPartition);

    // Through this window: the end first, then the start, as the cells take them.
    Edit(*w, 0, 2, "69631");
    Edit(*w, 0, 1, "36864");
    ASSERT_EQ(Rows(*w).substr(0, Rows(*w).find('\n')), "1|36864|69631|16 MB (32768 * 512)|$06|unknown");
    EXPECT_EQ(follow(), inDisk) << "moved away";
    Edit(*w, 0, 1, "2048");
    Edit(*w, 0, 2, "34815");
    EXPECT_EQ(follow(), inPartition) << "moved back";

    // By sfdisk: the viewer and this window know of it once a Refresh, here or in the disks
    // window, has read the map again.
    auto moveBySfdisk = [&](int64_t start) {
        TestSupport::WriteFile(tmp / "move.layout", "label: dos\nstart=" + std::to_string(start) + ", size=32768, type=6\n");
        EXPECT_EQ(RunToolWithInput({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", image}, tmp / "move.layout", &out), 0)
            << out;
    };
    auto host = std::make_shared<LocalDisks>();
    ASSERT_TRUE(TestSupport::Own([&] { return host->AddFile(std::make_shared<LocalFile>(image, false, 512)); }));
    auto* disks = new DisksWin(false);
    // The row is read on a fiber of its own: the disks window's first reading is taken before the
    // map moves, so that its Refresh compares with the map as it was.
    const auto disksRead = [&] {
        return TestSupport::ServeUntil(
            [&] { return disks->driveList->ListCount() == 1 && disks->driveList->Cell(0, 3) != "reading\u2026"; },
            std::chrono::seconds(20));
    };
    disks->ShowDisks(host);
    ASSERT_TRUE(disksRead());
    const auto refreshDisks = [&] {
        QTest::mouseClick(disks->refreshBut, Qt::LeftButton);
        EXPECT_TRUE(disksRead());
    };
    const std::pair<const char*, std::function<void()>> refreshes[] = {
        {"Refresh here", [&] { QTest::mouseClick(w->refreshBut, Qt::LeftButton); }},
        {"Refresh in the disks window", refreshDisks},
    };
    // This window lists the partition's start once it has heard of the change, as the viewer has.
    const auto lists = [&](int64_t start) {
        return TestSupport::ServeUntil(
            [&] { return Rows(*w).rfind("1|" + std::to_string(start) + "|", 0) == 0; }, std::chrono::seconds(20));
    };
    for (const auto& [who, refresh] : refreshes) {
        SCOPED_TRACE(who);
        moveBySfdisk(36864);
        EXPECT_EQ(follow(), inPartition) << "before the Refresh";
        refresh();
        EXPECT_TRUE(lists(36864));
        EXPECT_EQ(follow(), inDisk) << "moved away by sfdisk";
        moveBySfdisk(2048);
        refresh();
        EXPECT_TRUE(lists(2048));
        EXPECT_EQ(follow(), inPartition) << "moved back by sfdisk";
    }
}

} // namespace

// A FAT volume whose table hangs on the disk far longer than the test waits. Its row offers Check
// Volume Structure from what the map's reading found, and the check reads the table beside the
// other windows: a click queued meanwhile is answered before the table is, and a window that
// says the check waits for the disk ends it for good with Cancel, with nothing more said.
TEST_F(PartitionListWinTest, CheckingAVolumeWhoseTableHangsWaitsBesideTheOtherWindows)
{
    REQUIRE_TOOLS("mkfs.fat");
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    const std::string image = MakeImage("hung.img", 32768, "label: dos\nstart=2048, size=16384, type=6\n");
    const std::string volume = MakeBlankImage(tmp, "volume.img", 16384 * 512).string();
    std::string out;
    // The table far from the volume's first block, which the map's reading reads.
    constexpr int64_t kReserved = 512;
    ASSERT_EQ(RunTool({"mkfs.fat", "-F", "16", "-s", "1", "-R", std::to_string(kReserved), volume}, &out), 0) << out;
    ASSERT_EQ(RunTool({"dd", "if=" + volume, "of=" + image, "bs=512", "seek=2048", "conv=notrunc", "status=none"}, &out), 0)
        << out;
    TempDir hungDir;
    BadSectorDevice hung(hungDir, image, {QString("--slow=%1:256:300000").arg(2048 + kReserved)},
                         BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(hung.Started()) << "the FUSE file system did not start";

    const QPointer<PartitionListWin> w = Show(hung.File().string());
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return w && !w->Map()->Busy() && w->theList->ListCount() > 0; }, bound));
    ASSERT_EQ(w->theList->Cell(0, 5), "FAT");
    w->theList->SetSelected(0, true);
    EXPECT_EQ(Enabled(*w), "DiskViewBlocks DiskCheckVolumeStructure DiskConverttoGPT DiskInstallfixedbootloader");
    EXPECT_EQ(hung.SlowReadsStarted(), 0u) << "the table was read before the check";

    QPushButton other("Other");
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    std::optional<bool> clickAfterTheTable;
    QObject::connect(&other, &QPushButton::clicked, [&] { clickAfterTheTable = hung.SlowReadsEnded() > 0; });
    // The command waits inside the event loop that delivered it: what the user does meanwhile is
    // done at the turns of a timer.
    QPointer<ProgressPlainWin> waiting;
    std::string title, enabledMeanwhile;
    std::vector<std::string> modal;
    bool cancelled = false, ended = false;
    QElapsedTimer clock;
    clock.start();
    QTimer turn;
    QObject::connect(&turn, &QTimer::timeout, [&] {
        if (QWidget* over = QApplication::activeModalWidget())
            modal.push_back(over->windowTitle().toStdString());
        if (!waiting && hung.SlowReadsStarted() > 0 && (waiting = ShownWaitingWindow())) {
            title = waiting->windowTitle().toStdString();
            // The menu opened meanwhile offers no second command on the map, and reads nothing.
            enabledMeanwhile = Enabled(*w);
            TestSupport::QueueUserClick(&other);
        } else if (waiting && clickAfterTheTable && waiting->isVisible()
                   && !waiting->Content()->Reports()->WasStopped()) {
            cancelled = true; // clicked until it is seen, as the user clicks a window still appearing
            TestSupport::QueueUserClick(waiting->Content()->CancelButton());
        }
        if (clock.elapsed() > 30000 && w)
            w->close(); // gone wrong: closing the window gives the command up
    });
    turn.start(20);
    QTimer::singleShot(0, w, [&] {
        w->HandleMenuCommand("DiskCheckVolumeStructure");
        ended = true;
    });
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return ended; }, std::chrono::seconds(40)));
    turn.stop();
    ASSERT_TRUE(w) << "the check was not given up by Cancel; slow reads " << hung.SlowReadsStarted() << ", said \"" << title
                   << "\", clicked " << clickAfterTheTable.has_value();
    EXPECT_EQ(title, "Checking the volume of partition #1 on " + Globals::DiskDescription(w->Map()->MapContainer().get())
                         + ": waiting for the disk\u2026");
    EXPECT_TRUE(modal.empty()) << modal.front();
    EXPECT_EQ(enabledMeanwhile, "DiskViewBlocks");
    ASSERT_TRUE(clickAfterTheTable.has_value()) << "the click was not answered";
    EXPECT_FALSE(*clickAfterTheTable) << "the click waited for the volume's table";
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(TestSupport::ServeUntil([&] { return !waiting; }, bound)) << "the waiting window stayed";
    EXPECT_EQ(hung.SlowReadsEnded(), 0u);
    EXPECT_TRUE(dialogs.empty()) << dialogs.front().message;
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return w && !w->Map()->Busy() && w->theList->ListCount() > 0; }, bound));
    EXPECT_EQ(w->theList->Cell(0, 5), "FAT");
}

// Convert to GPT on a disk whose writes hang far longer than the test waits: the command waits
// behind a window that says so, Cancel there ends it before the disk answers, nothing is written
// after the Cancel (the write already with the system may land), and the program's main thread
// asks the disk nothing meanwhile.
TEST_F(PartitionListWinTest, CancelWhileAMapWriteHangsEndsTheCommandAndWritesNothingAfterIt)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    const std::string image = MakeImage("hungwrite.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n");
    const std::string original = TestSupport::ReadFile(image);
    TempDir hungDir;
    BadSectorDevice hung(hungDir, image, {"--slow-write=0:16384:300000"}, BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(hung.Started()) << "the FUSE file system did not start";
    hung.AnswerAfter(std::chrono::seconds(60));
    auto disk = std::make_shared<LocalFile>(hung.File(), false, 512);
    ASSERT_TRUE(hung.AskedByTheTest([&] { return disk->Open() && disk->EnableWriting(); })) << disk->LastErrorMsg();
    const QPointer<PartitionListWin> w = PartitionListWin::Open(std::make_shared<Container>(disk, 512));
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return w && !w->Map()->Busy() && w->theList->ListCount() > 0; }, bound));

    // The command waits inside the event loop that delivered it: the Cancel is clicked at the
    // turns of a timer, once the write hangs and the waiting window shows.
    QPointer<ProgressPlainWin> waiting;
    size_t issued = 0;
    bool clicked = false, ended = false;
    std::optional<bool> closedBeforeTheMedium;
    QTimer turn;
    QObject::connect(&turn, &QTimer::timeout, [&] {
        if (clicked && !closedBeforeTheMedium && (!waiting || !waiting->isVisible() || hung.SlowWritesEnded() > 0)) {
            closedBeforeTheMedium = hung.SlowWritesEnded() == 0;
            hung.MakeFast(); // the map's reading after the command waits for the disk in its turn
        }
        if (clicked || hung.SlowWritesStarted() == 0)
            return;
        waiting = ShownWaitingWindow();
        if (!waiting)
            return;
        issued = hung.WritesAsked();
        clicked = true;
        TestSupport::QueueUserClick(waiting->Content()->CancelButton());
    });
    turn.start(20);
    QTimer::singleShot(0, w, [&] {
        w->HandleMenuCommand("DiskConverttoGPT");
        ended = true;
    });
    // The hung write's own end is the clock. (Once the command has ended, the map is read again
    // inside the command's event loop: the timer's turns look meanwhile.)
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return closedBeforeTheMedium.has_value(); }, std::chrono::seconds(90)))
        << "no window said the command waits for the disk";
    EXPECT_TRUE(*closedBeforeTheMedium) << "Cancel waited for the write";
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return ended; }, bound));
    turn.stop();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return hung.WritesLanded() >= issued; }, bound));
    const auto calm = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    TestSupport::ServeUntil([&] { return std::chrono::steady_clock::now() > calm; }, bound);
    EXPECT_EQ(hung.WritesAsked(), issued) << "a write reached the disk after Cancel";
    if (w)
        w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    hung.AskedByTheTest([&] { disk->Close(); });
}

// Convert to GPT whose journal lies on a medium where the journal's entries hang: Cancel in the
// window that says the command waits ends it, the journal's write under way is waited for (what
// the journal holds must be known), and the other windows answer the user meanwhile; here a click
// on one of them is what lets the medium answer. Nothing reaches the disk.
TEST_F(PartitionListWinTest, CancelWhileTheJournalsWriteHangsLeavesTheWindowsAnswering)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    const std::string image = MakeImage("journalhung.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n");
    const std::string original = TestSupport::ReadFile(image);
    TempDir hungDir;
    TestSupport::WriteFile(hungDir / "unused.img", std::string(4096, 'u'));
    // The journal's header and session marker lie in its first two sectors; its entries after them hang.
    BadSectorDevice hung(hungDir, hungDir / "unused.img", {"--slow-write=2:100000:300000"},
                         BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(hung.Started()) << "the FUSE file system did not start";
    // Caught waiting without serving the user, the test ends all the same once the medium answers.
    hung.AnswerAfter(std::chrono::seconds(20));
    Seams::SetDesktopFolder(hung.File().parent_path().string());
    auto disk = std::make_shared<LocalFile>(image, false, 512);
    ASSERT_TRUE(hung.AskedByTheTest([&] { return disk->Open() && disk->EnableWriting(); })) << disk->LastErrorMsg();
    const QPointer<PartitionListWin> w = PartitionListWin::Open(std::make_shared<Container>(disk, 512));
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return w && !w->Map()->Busy() && w->theList->ListCount() > 0; }, bound));

    QPushButton other("Other");
    other.show();
    std::optional<bool> answered;
    QObject::connect(&other, &QPushButton::clicked, [&] {
        answered = hung.SlowWritesEnded() == 0;
        hung.MakeFast();
    });
    QPointer<ProgressPlainWin> waiting;
    bool cancelled = false, queued = false, ended = false;
    QTimer turn;
    QObject::connect(&turn, &QTimer::timeout, [&] {
        if (hung.SlowWritesStarted() == 0)
            return;
        if (cancelled && !queued && (!waiting || !waiting->isVisible())) {
            queued = true;
            TestSupport::QueueUserClick(&other);
        }
        if (cancelled)
            return;
        waiting = ShownWaitingWindow();
        if (!waiting)
            return;
        cancelled = true;
        TestSupport::QueueUserClick(waiting->Content()->CancelButton());
    });
    turn.start(20);
    QTimer::singleShot(0, w, [&] {
        w->HandleMenuCommand("DiskConverttoGPT");
        ended = true;
    });
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return answered.has_value(); }, std::chrono::seconds(90)))
        << "no window said the command waits for the disk";
    EXPECT_TRUE(*answered) << "the other window did not answer while the cancelled command's journal write hung";
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return ended; }, bound));
    turn.stop();
    EXPECT_EQ(TestSupport::ReadFile(image), original) << "the disk was written after Cancel";
    if (w)
        w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    disk->Close();
}

// A partition's first block fails while the map is read and hangs when it is read again, far
// longer than the test waits, as a medium going bad (or a peer that stops answering) does. The
// list names the volume from what the map's reading found, reading nothing more, and a click kept
// queued all along is answered at once while the window is opened and its list built.
TEST_F(PartitionListWinTest, AVolumeThatFailedWhileTheMapWasReadIsNotReadAgainForTheList)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    constexpr qint64 kPromptMs = 10000;
    const std::string image =
        MakeImage("flaky.img", 16384, "label: dos\nstart=2048, size=4096, type=6\nstart=8192, size=4096, type=83\n");
    TempDir flakyDir;
    // A read that fails is read again at once, as a piece and then sector by sector: all three fail,
    // and any later read of the sector hangs. The second partition is read after it, so no answer
    // kept from the failure stands in for the medium.
    BadSectorDevice flaky(flakyDir, image, {"--fail-then-slow=2048:1:3:60000"}, BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(flaky.Started()) << "the FUSE file system did not start";

    ClickPulse user;
    ASSERT_TRUE(user.Start());
    QPointer<PartitionListWin> w;
    bool opened = false;
    QTimer::singleShot(0, [&] {
        w = Show(flaky.File().string());
        opened = true;
    });
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return opened && w && !w->Map()->Busy() && w->theList->ListCount() == 2; },
                                        bound));
    EXPECT_TRUE(user.Stop());

    EXPECT_LT(user.longest, kPromptMs) << "no click was answered for " << user.longest << " ms";
    EXPECT_EQ(w->theList->Cell(0, 5), "invalid");
    EXPECT_EQ(w->theList->Cell(1, 5), "unknown");
    EXPECT_EQ(flaky.FailedReads(), 3u) << "the map's reading met the failing block otherwise than expected";
    EXPECT_EQ(flaky.SlowReadsStarted(), 0u) << "the failing block was read again";
}


// The window is closed while an edit asks to enable writing, and the question is answered Cancel:
// the edit ends with the window, and nothing more is said of it.
TEST_F(PartitionListWinTest, AWindowClosedAsItsEditEndsSaysNothingMore)
{
    std::string image = MakeImage("closed.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n");
    const std::string original = TestSupport::ReadFile(image);
    const QPointer<PartitionListWin> w = Show(image);
    Seams::SetDialogResponder([&](const Seams::DialogRequest& request) {
        dialogs.push_back(request);
        if (w)
            w->close();
        Seams::DialogAnswer answer;
        answer.button = Button::Cancel;
        return answer;
    });
    Edit(*w, 0, 3, "1000");
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return !w; }, std::chrono::seconds(30)));
    TestSupport::ServeUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Enable Writing?"});
    EXPECT_TRUE(TestSupport::ReadFile(image) == original);
}

// A user who reads each message box of the program for a while, then presses its default button;
// what the boxes said, and every other window of the program shown over one of them meanwhile.
class ReadingUser {
public:
    ReadingUser()
    {
        Seams::SetDialogResponder(nullptr); // the program's own boxes
        QObject::connect(&timer, &QTimer::timeout, [this] { look(); });
        timer.start(20);
    }

    std::vector<std::string> read;
    std::set<std::string> shownOver;

private:
    void look()
    {
        QMessageBox* shown = nullptr;
        for (QWidget* widget : QApplication::allWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
                shown = box;
        if (!shown)
            return;
        if (shown != box) {
            box = shown;
            since.start();
            read.push_back(box->text().toStdString());
        }
        for (QWidget* top : QApplication::topLevelWidgets())
            if (qobject_cast<ProgressPlainWin*>(top) && top->isVisible())
                shownOver.insert(read.back() + ": " + top->windowTitle().toStdString());
        if (since.elapsed() >= 4 * ProgressPlainWin::kWaitWindowAfter.count())
            box->defaultButton()->click();
    }

    QTimer timer;
    QPointer<QMessageBox> box;
    QElapsedTimer since;
};

// While a command waits for the user's answer to its question, only the question shows: no window
// saying that the disk is waited for opens over it, however long the user reads it.
TEST_F(PartitionListWinTest, AQuestionOfACommandShowsAloneWhileTheUserReadsIt)
{
    const std::string mbr = MakeImage("convert.img", 16384, "label: dos\nstart=2048, size=4096, type=83\n");
    const std::string gpt = GPTWithBothCopiesDamaged();
    const struct {
        std::string image;
        const char* command;
        std::vector<std::string> read;
    } cases[] = {
        {mbr, "DiskConverttoGPT", {"Warning: Not foolproof", "Enable Writing?", "Conversion from MBR to GPT was successful"}},
        {gpt, "DiskFixGPTchecksums", {"Which copy of the GPT should be kept?", "Enable Writing?", "Checksum fix was successful"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ReadingUser user;
        PartitionListWin* w = Show(c.image);
        ASSERT_TRUE(w->HandleMenuCommand(c.command));
        EXPECT_TRUE(TestSupport::ServeUntil([&] { return user.read.size() >= c.read.size(); }, std::chrono::seconds(30)));
        TestSupport::ServeUntil([] { return false; }, 2 * ProgressPlainWin::kWaitWindowAfter);
        EXPECT_EQ(user.read, c.read);
        for (const std::string& shown : user.shownOver)
            ADD_FAILURE() << "shown over the question " << shown;
        w->close();
    }
}
