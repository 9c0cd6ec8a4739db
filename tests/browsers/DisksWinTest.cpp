// The disks window over a fake host (listing order and texts, the empty-list hint, binding) and
// over this machine's host (attaching images, drops, ejecting and detaching).

#include "../operations/BadSectorDevice.h"
#include "../operations/HungMedium.h"
#include "../operations/window/HungFileAbort.h"
#include "BrowsersFixture.h"
#include "DiskImages.h"
#include "UserInput.h"
#include "FakeDisk.h"
#include "LoopDevice.h"
#include "app/ContainerProvider.h"
#include "app/FileTypes1.h"
#include "core/Globals.h"
#include "browsers/DisksWin.h"
#include "localdisk/DisksHost.h"
#include "localdisk/LocalDevice.h"
#include "localdisk/LocalDisks.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "operations/BlockIteratorTask.h"
#include "operations/scan/BlockScanClearUnreadables.h"
#include "operations/scan/FileLogger.h"
#include "operations/window/BlockCommands.h"
#include "partitions/DiskPartitions.h"
#include "widgets/SelectAllListBox.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

namespace {

class FakeHost : public DisksHost {
public:
    void Add(std::shared_ptr<DiskAccessor> disk, DiskContentInfo info)
    {
        disks.emplace_back(std::move(disk), std::move(info));
    }
    void FindDisks(std::vector<std::shared_ptr<DiskAccessor>>& found) override
    {
        for (auto& d : disks)
            found.push_back(d.first);
    }
    DiskContentInfo GetDiskContentInfo(const std::shared_ptr<DiskAccessor>& disk) override
    {
        for (auto& d : disks)
            if (d.first == disk)
                return d.second;
        return {};
    }
    std::string HostName() override { return name; }

    std::vector<std::pair<std::shared_ptr<DiskAccessor>, DiskContentInfo>> disks;
    std::string name = "fake";
};

DiskContentInfo Info(int32_t partType, bool iPod, int32_t blockSize, std::vector<std::string> volumes = {})
{
    DiskContentInfo info;
    info.partType = partType;
    info.iPod = iPod;
    info.blockSize = blockSize;
    info.volumes = std::move(volumes);
    return info;
}

std::vector<std::string> Row(const SelectAllListBox* list, int row)
{
    return {list->Cell(row, 0), list->Cell(row, 1), list->Cell(row, 2), list->Cell(row, 3)};
}

class DisksWinTest : public BrowsersFixture {
protected:
    void SetUp() override
    {
        BrowsersFixture::SetUp();
        // No devices of this machine: only attached files are listed.
        Seams::SetSysfsRoot(emptySys.Path().string());
    }

    DisksWin* LocalWindow()
    {
        auto* window = new DisksWin(false);
        window->ShowDisks(localHost);
        return window;
    }

    std::filesystem::path Image(const std::string& name, size_t bytes = 4096)
    {
        std::filesystem::path file = dir / name;
        TestSupport::WriteFile(file, std::string(bytes, 'x'));
        return file;
    }

    TestSupport::TempDir emptySys;
    std::shared_ptr<LocalDisks> localHost = std::make_shared<LocalDisks>();
};

} // namespace

TEST_F(DisksWinTest, ListsTheHostsDisksInItsOrderWithTheirTexts)
{
    auto host = std::make_shared<FakeHost>();
    host->Add(FakeDisk::Make(512, 100, "/dev/fake9"), Info(10, false, 512, {"FAT", "unknown"}));
    host->Add(FakeDisk::Make(512, 5, "/dev/fake1"), Info(0, true, 2048));
    host->Add(FakeDisk::Make(512, 8, "/dev/fake5"), Info(11, false, 512));
    host->Add(FakeDisk::Make(512, 8, "/dev/fake2"), Info(20, true, 512, {"HFS+"}));
    host->Add(FakeDisk::Make(512, 8, "/dev/fake3"), Info(-1, false, 512));
    host->Add(FakeDisk::Make(2048, 8, "/dev/fake4"), Info(21, true, 0));
    DisksWin window(false);
    window.ShowDisks(host);
    ServeUntilListed(&window);

    EXPECT_EQ(window.windowTitle().toStdString(), "Disks - fake");
    const SelectAllListBox* list = window.driveList;
    ASSERT_EQ(list->ListCount(), 6);
    using R = std::vector<std::string>;
    EXPECT_EQ(Row(list, 0), (R{"/dev/fake9", "MBR", Globals::SizeBlkStr(100, 512), "FAT, unknown"}));
    // 5 blocks of 512 listed in 2048: one block, the rest dropped.
    EXPECT_EQ(Row(list, 1), (R{"/dev/fake1", "iPod (unformatted)", Globals::SizeBlkStr(1, 2048), ""}));
    EXPECT_EQ(Row(list, 2), (R{"/dev/fake5", "WinPod", Globals::SizeBlkStr(8, 512), ""}));
    EXPECT_EQ(Row(list, 3), (R{"/dev/fake2", "ER (iPod)", Globals::SizeBlkStr(8, 512), "HFS+"}));
    EXPECT_EQ(Row(list, 4), (R{"/dev/fake3", "", Globals::SizeBlkStr(8, 512), ""}));
    // A block size of 0 from the host is never divided by: the disk's own one stands in.
    EXPECT_EQ(Row(list, 5), (R{"/dev/fake4", "MacPod", Globals::SizeBlkStr(8, 2048), ""}));

    EXPECT_FALSE(window.infoTxt->isVisibleTo(&window));
    EXPECT_TRUE(window.driveList->isVisibleTo(&window));
    EXPECT_EQ(list->SelCount(), 0);
    EXPECT_FALSE(window.viewBut->isEnabled());
    EXPECT_TRUE(window.refreshBut->isEnabled());
    EXPECT_EQ(window.CurrentContainer(), nullptr);
    EXPECT_TRUE(window.AffectedContainerProviders().empty());

    window.driveList->SetSelected(1, true);
    EXPECT_TRUE(window.viewBut->isEnabled());
    std::shared_ptr<Container> one = window.CurrentContainer();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->BlockSize(), 2048) << "the row's block size";
    window.driveList->SetSelected(3, true);
    EXPECT_EQ(window.CurrentContainer(), nullptr);
    EXPECT_EQ(window.AffectedContainerProviders().size(), 2u);

    window.refreshBut_Action();
    ServeUntilListed(&window);
    EXPECT_EQ(list->ListCount(), 6);
    EXPECT_EQ(list->SelCount(), 0);
    EXPECT_FALSE(window.viewBut->isEnabled());

    // Bound for good: the same host only brings it forward, another one beeps.
    const int beeps = Seams::BeepCount();
    window.ShowDisks(host);
    ServeUntilListed(&window);
    EXPECT_EQ(Seams::BeepCount(), beeps);
    window.ShowDisks(std::make_shared<FakeHost>());
    ServeUntilListed(&window);
    EXPECT_EQ(Seams::BeepCount(), beeps + 1);
    EXPECT_EQ(window.windowTitle().toStdString(), "Disks - fake");
    EXPECT_EQ(list->ListCount(), 6);
}

TEST_F(DisksWinTest, TypeOfAGptImageMadeBySgdisk)
{
    ASSERT_TRUE(TestSupport::HaveTool("sgdisk")) << "sgdisk is not installed";
    const std::filesystem::path image = dir / "gpt.img";
    TestSupport::WriteFile(image, std::string(2 << 20, '\0'));
    ASSERT_EQ(TestSupport::Run({"sgdisk", "-o", "-n", "1:0:0", image.string()}), 0);
    DisksWin* window = LocalWindow();
    ASSERT_TRUE(Attach(window, image, false));
    ASSERT_EQ(window->driveList->ListCount(), 1);
    EXPECT_EQ(window->driveList->Cell(0, 1), "GPT");

    // A GPT whose primary entries changed behind their checksum is marked as damaged.
    const std::filesystem::path damaged = dir / "damaged.img";
    TestSupport::WriteFile(damaged, std::string(2 << 20, '\0'));
    ASSERT_EQ(TestSupport::Run({"sgdisk", "-o", "-n", "1:0:0", damaged.string()}), 0);
    std::string bytes = TestSupport::ReadFile(damaged);
    bytes[2 * 512 + 56] = 'X';
    TestSupport::WriteFile(damaged, bytes);
    ASSERT_TRUE(Attach(window, damaged, false));
    ASSERT_EQ(window->driveList->ListCount(), 2);
    EXPECT_EQ(window->driveList->Cell(0, 1) + " " + window->driveList->Cell(1, 1), "GPT (damaged) GPT");

    auto host = std::make_shared<FakeHost>();
    host->Add(FakeDisk::Make(512, 8, "/dev/fake7"), Info(12, true, 512));
    DisksWin fake(false);
    fake.ShowDisks(host);
    ServeUntilListed(&fake);
    EXPECT_EQ(fake.driveList->Cell(0, 1), "GPT (iPod)");
}

// A write of the map through the program (here the repair of a GPT whose backup header was
// damaged) has the row read again: its Type tells the repaired map without a Refresh.
TEST_F(DisksWinTest, TypeFollowsAWriteOfTheMap)
{
    ASSERT_TRUE(TestSupport::HaveTool("sgdisk")) << "sgdisk is not installed";
    const std::filesystem::path image = dir / "gpt.img";
    TestSupport::WriteFile(image, std::string(2 << 20, '\0'));
    ASSERT_EQ(TestSupport::Run({"sgdisk", "-o", "-n", "1:0:0", image.string()}), 0);
    std::string bytes = TestSupport::ReadFile(image);
    bytes[bytes.size() - 512 + 16] ^= 0x5A; // the backup header's checksum
    TestSupport::WriteFile(image, bytes);
    DisksWin* window = LocalWindow();
    ASSERT_TRUE(Attach(window, image, false));
    ASSERT_EQ(window->driveList->Cell(0, 1), "GPT (damaged)");

    window->driveList->SetSelected(0, true);
    DiskPartitions map(window->CurrentContainer());
    ASSERT_TRUE(TestSupport::Own([&] { return map.Read(); }));
    ASSERT_TRUE(TestSupport::Own([&] { return map.FixChecksums(); })) << map.WriteError();
    EXPECT_TRUE(TestSupport::ServeUntil([window] { return window->driveList->Cell(0, 1) == "GPT"; },
                                        std::chrono::seconds(30)))
        << "the row still says " << window->driveList->Cell(0, 1);
    ServeUntilListed(window);
}

// The Type column names the partition map blkid finds (PTTYPE "dos" or "gpt"), unless blkid finds a
// file system on the whole image (TYPE): then the sector ending in 55 AA is the volume's boot
// record (exFAT, NTFS, FAT without a map), which blkid also takes for an empty "dos" table when
// the file system does not rule it out (exFAT). A boot indicator other than 0 and $80 is no map.
TEST_F(DisksWinTest, TypeOfToolMadeImagesIsTheMapBlkidFinds)
{
    for (const char* tool : {"blkid", "sfdisk", "mkfs.exfat", "mkntfs", "mkfs.fat", "genisoimage"})
        ASSERT_FALSE(DiskImages::Tool(tool).empty()) << tool << " is not installed (scripts/setup)";
    auto blank = [this](const std::string& name) { return DiskImages::MakeBlankImage(dir, name, 16 << 20); };
    auto partitioned = [&](const std::string& name, const std::string& script) {
        std::filesystem::path image = blank(name);
        TestSupport::WriteFile(dir / (name + ".sfdisk"), script);
        EXPECT_EQ(DiskImages::RunToolWithInput({"sfdisk", image.string()}, dir / (name + ".sfdisk")), 0);
        return image;
    };
    auto made = [&](const std::string& name, std::vector<std::string> argv) {
        std::filesystem::path image = blank(name);
        argv.push_back(image.string());
        std::string out;
        EXPECT_EQ(DiskImages::RunTool(argv, &out), 0) << argv[0] << ": " << out;
        return image;
    };
    // An MBR whose first boot indicator is neither 0 nor $80: blkid takes the sector for boot code.
    auto badIndicator = [&](const std::string& name) {
        std::filesystem::path image = partitioned(name, "label: dos\nstart=2048, type=c\n");
        std::string bytes = TestSupport::ReadFile(image);
        bytes[446] = '\x12';
        TestSupport::WriteFile(image, bytes);
        return image;
    };
    TestSupport::WriteFile(dir / "a.txt", "hello");
    const std::filesystem::path iso = dir / "cd.iso";
    ASSERT_EQ(DiskImages::RunTool({"genisoimage", "-quiet", "-V", "CD", "-o", iso.string(), (dir / "a.txt").string()}), 0);

    const struct {
        std::filesystem::path image;
        std::string type;
    } cases[] = {
        {made("exfat.img", {"mkfs.exfat", "-L", "EX"}), ""},
        {made("ntfs.img", {"mkntfs", "-q", "-F", "-L", "NT"}), ""},
        {made("fat.img", {"mkfs.fat", "-F", "16", "-n", "NOMAP"}), ""},
        {iso, ""},
        {partitioned("dos.img", "label: dos\nstart=2048, type=c\n"), "MBR"},
        {partitioned("gpt.img", "label: gpt\nstart=2048\n"), "GPT"},
        {badIndicator("indicator.img"), ""},
    };
    const std::map<std::string, std::string> names{{"", ""}, {"dos", "MBR"}, {"gpt", "GPT"}};
    DisksWin* window = LocalWindow();
    for (const auto& c : cases)
        ASSERT_TRUE(Attach(window, c.image, false)) << c.image;
    ASSERT_EQ(window->driveList->ListCount(), int(std::size(cases)));
    // Seven images at once may take longer than the moment the list waits for them (a busy machine).
    ASSERT_TRUE(TestSupport::ServeUntil(
        [window] {
            for (int row = 0; row < window->driveList->ListCount(); ++row)
                if (window->driveList->Cell(row, 3) == "reading\u2026")
                    return false;
            return true;
        },
        std::chrono::seconds(20)));
    // The window is wide enough for every column, the Type column and the images' folders too.
    EXPECT_EQ(CutText(window->driveList), "");
    for (int row = 0; row < window->driveList->ListCount(); ++row) {
        const std::string where = window->driveList->Cell(row, 0);
        for (const auto& c : cases) {
            if (where.rfind(c.image.filename().string() + " (", 0) != 0)
                continue;
            SCOPED_TRACE(where);
            auto blkid = [&](const std::string& tag) {
                std::string value;
                DiskImages::RunTool({"blkid", "-p", "-s", tag, "-o", "value", c.image.string()}, &value);
                return value.substr(0, value.find('\n'));
            };
            EXPECT_EQ(window->driveList->Cell(row, 1), c.type);
            EXPECT_EQ(blkid("TYPE").empty() ? names.at(blkid("PTTYPE")) : "", c.type)
                << "blkid: " << blkid("TYPE") << " " << blkid("PTTYPE");
        }
    }
}

TEST_F(DisksWinTest, EmptyHostShowsTheHint)
{
    struct Case {
        bool remote;
        unsigned uid, euid; // the note follows the real user id alone
        std::string hint;
    };
    const std::string withNote = "\nNo accessible disks found.\nYou may drag files here to view them.\n\nNote: You may "
                                 "need to be\nroot user to see local disks";
    const std::string withoutNote = "\nNo accessible disks found.\nYou may drag files here to view them.";
    const std::vector<Case> cases = {
        {false, 1000, 1000, withNote},
        {true, 1000, 1000, "\nNo accessible disks found.\n\nNote: You may need to be\nroot user to see local disks"},
        {false, 0, 0, withoutNote},
        {false, 1000, 0, withNote},
        {false, 0, 1000, withoutNote},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "uid " << c.uid << ", euid " << c.euid);
        Seams::SetRealUserId([uid = c.uid] { return uid; });
        Seams::SetEffectiveUserId([euid = c.euid] { return euid; });
        DisksWin window(c.remote);
        window.ShowDisks(std::make_shared<FakeHost>());
        ServeUntilListed(&window);
        EXPECT_EQ(window.infoTxt->text().toStdString(), c.hint);
        EXPECT_TRUE(window.infoTxt->isVisibleTo(&window));
        EXPECT_FALSE(window.driveList->isVisibleTo(&window));
        EXPECT_TRUE(window.refreshBut->isDefault());
        EXPECT_FALSE(window.viewBut->isDefault());
        EXPECT_EQ(window.acceptDrops(), !c.remote);
    }
}

TEST_F(DisksWinTest, AttachesImagesOnceAndRefusesWhatIsNoFile)
{
    DisksWin* window = LocalWindow();
    const std::filesystem::path image = Image("a.img");
    EXPECT_TRUE(Attach(window, image, false));
    ASSERT_EQ(window->driveList->ListCount(), 1);
    EXPECT_EQ(window->driveList->Cell(0, 0), "a.img (" + dir.Path().string() + ")");
    EXPECT_EQ(window->driveList->Cell(0, 2), Globals::SizeBlkStr(8, 512));

    EXPECT_FALSE(Attach(window, image, true));
    EXPECT_EQ(Messages().back(), "Can't attach file 'a.img'");
    EXPECT_EQ(dialogs.back().explanation, "It appears that this file is already attached, or one with the same name.");
    EXPECT_TRUE(Windows<BlockViewer>().empty()) << "a refused file opens no viewer";

    // A document that is not there is refused as missing, not as attached.
    EXPECT_FALSE(Attach(window, dir / "gone.img", true));
    EXPECT_EQ(Messages().back(), "Can't attach file 'gone.img'");
    EXPECT_EQ(dialogs.back().explanation, "The file can't be found.");
    EXPECT_FALSE(Attach(window, Image("empty.img", 0), false));
    EXPECT_EQ(dialogs.back().explanation, "The file is empty.");
    EXPECT_FALSE(Attach(window, dir.Path(), false));
    EXPECT_EQ(Messages().back(), "Can't attach folders or volumes.");
    EXPECT_EQ(window->driveList->ListCount(), 1);

    // Given as a document: attached and viewed in 512-byte blocks.
    EXPECT_TRUE(Attach(window, Image("b.img"), true));
    const std::vector<BlockViewer*> viewers = Windows<BlockViewer>();
    ASSERT_EQ(viewers.size(), 1u);
    EXPECT_EQ(viewers[0]->CurrentContainer()->BlockSize(), 512);

    // A peer's window attaches nothing.
    DisksWin remote(true);
    remote.ShowDisks(std::make_shared<FakeHost>());
    ServeUntilListed(&remote);
    EXPECT_FALSE(Attach(&remote, Image("c.img"), false));
    EXPECT_EQ(Messages().back(), "Can't attach file c.img");
}

TEST_F(DisksWinTest, DropAttachesUntilTheFirstRefusalAndRebuildsOnce)
{
    DisksWin* window = LocalWindow();
    window->Event_DropObject({Image("first.img"), dir.Path(), Image("third.img")});
    ASSERT_TRUE(TestSupport::ServeUntil([window] { return !window->Attaching() && !window->Listing(); }, std::chrono::seconds(30)));
    ASSERT_EQ(window->driveList->ListCount(), 1);
    EXPECT_EQ(window->driveList->Cell(0, 0).rfind("first.img", 0), 0u);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"Can't attach folders or volumes."}));
    EXPECT_TRUE(Windows<BlockViewer>().empty()) << "a drop never opens a view";
}

// A file on a medium whose answers hang, given to the open command or dropped: it is asked about
// on workers behind a window with Abort, the call returns and the windows answer meanwhile, and
// Abort ends the attaching while the medium still hangs: nothing attached, nothing told.
TEST_F(DisksWinTest, AFileOnAMediumThatHangsIsGivenUpAtAbortWhileTheWindowsAnswer)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    DisksWin* window = LocalWindow();
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> attach;
    } cases[] = {
        {"open", [window](const std::filesystem::path& file) { window->AddDiskImage(file, true); }},
        {"drop", [window](const std::filesystem::path& file) { window->Event_DropObject({file}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir mediumDir;
        TestSupport::WriteFile(mediumDir / "medium.img", std::string(8 * 512, 'm'));
        BadSectorDevice slowMedium(mediumDir, mediumDir / "medium.img", {"--slow-stat=60000"},
                                   BadSectorDevice::Attach::FileOnly);
        ASSERT_TRUE(slowMedium.Started()) << "the FUSE file system did not start";
        slowMedium.MakeStatSlow();
        ASSERT_TRUE(TestSupport::ServeUntil([&] { return slowMedium.StatsAreSlow(); }, bound));

        c.attach(slowMedium.File());
        EXPECT_EQ(slowMedium.SlowStatsEnded(), 0u) << "the call waited for the medium";
        EXPECT_TRUE(window->Attaching());
        HungFileAbort::AbortWhileItHangs(slowMedium, "Open " + slowMedium.File().string(),
                                        "Opening " + slowMedium.File().string() + "\u2026");
        EXPECT_TRUE(TestSupport::ServeUntil([window] { return !window->Attaching() && !window->Listing(); }, bound));
        window->refreshBut_Action();
        ServeUntilListed(window);
        EXPECT_EQ(window->driveList->ListCount(), 0) << "nothing attached";
        EXPECT_TRUE(Windows<BlockViewer>().empty());
        EXPECT_TRUE(Messages().empty()) << Messages().front();
    }
}

TEST_F(DisksWinTest, EjectDetachesImagesAndClosesTheirWindowsFirst)
{
    DisksWin* window = LocalWindow();
    ASSERT_TRUE(Attach(window, Image("one.img"), true));
    ASSERT_TRUE(Attach(window, Image("two.img"), false));
    ASSERT_EQ(Windows<BlockViewer>().size(), 1u);
    window->driveList->SetSelected(0, true);
    window->_DiskEject_Action();
    ASSERT_EQ(window->driveList->ListCount(), 1);
    EXPECT_EQ(window->driveList->Cell(0, 0).rfind("two.img", 0), 0u);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(Windows<BlockViewer>().empty()) << "the viewer on the detached image closed";
    window->refreshBut_Action();
    ServeUntilListed(window);
    EXPECT_EQ(window->driveList->ListCount(), 1) << "the host forgot the image";
    EXPECT_TRUE(Messages().empty());
}

// Eject of an image whose read hangs, by its shortcut: the row and the image's view go at once and
// a click queued behind the key is answered before the read returns; the close does not wait for
// the hung read either, the eject having given it up.
TEST_F(DisksWinTest, EjectOfAnImageWhoseReadHangsAnswersAtOnceAndClosesItOffTheMainThread)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(20);
    TestSupport::TempDir mediumDir;
    TestSupport::WriteFile(mediumDir / "medium.img", std::string(8 * 512, 'm'));
    BadSectorDevice slowMedium(mediumDir, mediumDir / "medium.img", {"--slow=0:1:60000"},
                               BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(slowMedium.Started()) << "the FUSE file system did not start";
    QPushButton other("Other");
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    std::optional<bool> clickAfterTheSlowRead;
    QObject::connect(&other, &QPushButton::clicked, [&] { clickAfterTheSlowRead = slowMedium.SlowReadsEnded() > 0; });

    // The view's opening waits serving the user until its read returns: the user's Eject comes
    // from inside that wait, once the image's reads hang.
    DisksWin* window = LocalWindow();
    bool ejected = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (ejected || window->driveList->ListCount() != 1 || Windows<BlockViewer>().empty() ||
            slowMedium.SlowReadsStarted() == 0)
            return;
        ejected = true;
        window->driveList->SetSelected(0, true);
        window->activateWindow();
        TestSupport::QueueUserKey(window->driveList, Qt::Key_E, Qt::ControlModifier);
        TestSupport::QueueUserClick(&other);
    });
    poll.start(10);
    window->AddDiskImage(slowMedium.File(), true);
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return clickAfterTheSlowRead.has_value(); }, bound))
        << "the image's view did not open, or the click was not answered";
    poll.stop();
    EXPECT_FALSE(*clickAfterTheSlowRead) << "the click waited for the hung read";
    EXPECT_EQ(window->driveList->ListCount(), 0) << "Eject did not run, or left the row";
    EXPECT_TRUE(TestSupport::ServeUntil([&] { return Windows<BlockViewer>().empty(); }, bound))
        << "the image's view stayed open";
    EXPECT_TRUE(TestSupport::ServeUntil([] { return !LocalDisks::Closing(); }, bound)) << "the close did not end";
    EXPECT_EQ(slowMedium.SlowReadsEnded(), 0u) << "the close waited for the hung read";
    window->refreshBut_Action();
    ServeUntilListed(window);
    EXPECT_EQ(window->driveList->ListCount(), 0) << "the host still lists the image";
    EXPECT_TRUE(Messages().empty());
}

// Eject of an image while an erase of it waits on a write that hangs: the erase ends at once, as
// at its Abort, and its note says where and that the write under way may or may not have landed.
// Once the medium answers, that write may land and nothing follows it: the file system tells every
// write as it arrives.
TEST_F(DisksWinTest, EjectEndsAnEraseWhoseWriteHangsAndNothingIsWrittenAfterIt)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    constexpr int64_t kBlocks = 8192; // four chunks of an erase
    const std::string bytes(size_t(kBlocks * 512), 'j');
    HungMedium medium(Hang::Writes, bytes);
    BadSectorDevice& device = medium.device;
    ASSERT_TRUE(device.Started()) << "the FUSE file system did not start";
    // A main thread caught waiting on the medium is freed after a while, to see the test fail.
    device.AnswerAfter(std::chrono::seconds(60));
    DisksWin* window = LocalWindow();
    ASSERT_TRUE(Attach(window, device.File(), false));
    auto disk = std::any_cast<std::shared_ptr<DiskAccessor>>(window->driveList->CellTag(0, 0));
    ASSERT_TRUE(device.AskedByTheTest([&] { return disk->EnableWriting(); })) << disk->LastErrorMsg();
    auto erase = std::make_shared<BlockIteratorTask>(nullptr, std::nullopt, std::make_shared<Container>(disk, 512),
                                                     nullptr, 0, nullptr, false, true);
    erase->Start();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return device.SlowWritesStarted() > 0; }, bound))
        << "the erase never wrote: " << erase->Message();
    const size_t issued = device.WritesAsked();

    window->driveList->SetSelected(0, true);
    window->_DiskEject_Action();
    EXPECT_TRUE(TestSupport::ServeUntil([&] { return erase->HasFinished() || device.SlowWritesEnded() > 0; }, bound));
    EXPECT_EQ(device.SlowWritesEnded(), 0u) << "the erase went on until the medium answered";
    EXPECT_TRUE(erase->WasStopped());
    const std::string start = disk->LocalShortName() + " was ejected at block 0: 0 blocks were written; blocks 0 to ";
    const std::string end = ", being written then, may or may not have been";
    const std::string note = erase->Message();
    ASSERT_TRUE(note.starts_with(start) && note.ends_with(end)) << note;
    const int64_t underWay = std::stoll(note.substr(start.size())) + 1;
    EXPECT_LT(underWay, kBlocks) << note;

    // The medium answers: the write under way may land, and none follows it.
    ASSERT_TRUE(device.ReleaseAndSettle(bound)) << "the program went on asking the medium";
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return device.WritesLanded() >= issued; }, bound)) << device.output;
    ASSERT_TRUE(TestSupport::ServeUntil([] { return !LocalDisks::Closing(); }, bound)) << "the close did not end";
    ASSERT_TRUE(device.ReleaseAndSettle(bound)) << "the program went on asking the medium";
    for (const auto& [offset, length] : device.WritesAskedFrom(issued))
        EXPECT_LE(offset + length, underWay * 512)
            << "a write of " << length << " bytes at " << offset << " reached the medium after the Eject";
    const std::string now = device.AskedByTheTest([&] { return TestSupport::ReadFile(medium.dir / "medium.img"); });
    EXPECT_TRUE(now.compare(size_t(underWay * 512), std::string::npos, bytes, size_t(underWay * 512)) == 0)
        << "blocks past those being written at the Eject were written";
    EXPECT_EQ(window->driveList->ListCount(), 0);
}

// Eject while a command waits on the disk's medium: the command ends at once, as at its Abort,
// with one note that says how far it came and nothing the medium did not say. The clearing scan
// waits on the write that clears block 17; the backup of the used blocks on a read of its file's
// blocks.
TEST_F(DisksWinTest, EjectEndsACommandWaitingOnTheMediumWithOneTrueNote)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(30);
    FileTypes1::Initialize(); // the application does this when it starts
    BlockIteratorTask::SetProgressWindowMaker(&BlockCommands::OpenProgressWindow); // real progress windows
    const std::filesystem::path markers = dir / "markers";
    std::filesystem::create_directory(markers);
    const std::string marker(512, 'm');
    TestSupport::WriteFile(markers / "m.binary", marker);
    const std::filesystem::path fat = dir / "fat.img";
    DiskImages::MakeFatImage(fat, dir, std::string(1 << 20, 'f'));
    if (HasFatalFailure())
        return;
    std::string scanned(8192 * 512, 's');
    scanned.replace(17 * 512, 512, marker);
    scanned.replace(18 * 512, 512, marker);
    struct Row {
        const char* name;
        std::string bytes;
        QString hang; // of the FUSE file system
        bool writes;
    } rows[] = {
        {"the clearing scan", scanned, "--slow-write=0:1000000:600000", true},
        // Blocks 1500 to 1899 lie among BIG.BIN's blocks, which only the copying reads (the
        // listing's probes for other volumes read up to block 1280 and at 2048).
        {"Backup Used Blocks", TestSupport::ReadFile(fat), "--slow=1500:400:600000", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::TempDir mediumDir;
        TestSupport::WriteFile(mediumDir / "medium.img", row.bytes);
        BadSectorDevice device(mediumDir, mediumDir / "medium.img", {row.hang}, BadSectorDevice::Attach::FileOnly);
        ASSERT_TRUE(device.Started()) << "the FUSE file system did not start";
        // A main thread caught waiting on the medium is freed after a while, to see the test fail.
        device.AnswerAfter(std::chrono::seconds(60));
        DisksWin* window = LocalWindow();
        ASSERT_TRUE(Attach(window, device.File(), false));
        auto disk = std::any_cast<std::shared_ptr<DiskAccessor>>(window->driveList->CellTag(0, 0));
        std::shared_ptr<BlockIteratorTask> scan;
        if (row.writes) {
            ASSERT_TRUE(device.AskedByTheTest([&] { return disk->EnableWriting(); })) << disk->LastErrorMsg();
            auto container = std::make_shared<Container>(disk, 512);
            scan = std::make_shared<BlockIteratorTask>(
                container, std::nullopt, nullptr, nullptr, 0,
                std::make_shared<BlockScanClearUnreadables>(*container, std::make_shared<FileLogger>(dir / "scan.txt", true),
                                                            markers),
                false, true);
            scan->Start();
        } else {
            Seams::SetDialogResponder([this](const Seams::DialogRequest& request) {
                Seams::DialogAnswer answer;
                if (request.kind == Seams::DialogRequest::Kind::Message)
                    dialogs.push_back(request);
                answer.path = (dir / "backup.Tovrin").string();
                return answer;
            });
            BlockCommands::doBackup(std::make_shared<ContainerProvider>(std::make_shared<Container>(disk, 512), nullptr, 0));
        }
        const auto started = [&] { return row.writes ? device.SlowWritesStarted() : device.SlowReadsStarted(); };
        const auto ended = [&] { return row.writes ? device.SlowWritesEnded() : device.SlowReadsEnded(); };
        ASSERT_TRUE(TestSupport::ServeUntil([&] { return started() > 0; }, bound)) << "the command never waited";
        const auto running = [&] { return scan ? !scan->HasFinished() : BlockCommands::BackupRunning(); };
        ASSERT_TRUE(running());
        dialogs.clear();

        window->driveList->SetSelected(0, true);
        window->_DiskEject_Action();
        EXPECT_TRUE(TestSupport::ServeUntil([&] { return !running() || ended() > 0; }, bound));
        EXPECT_EQ(ended(), 0u) << "the command went on until the medium answered";
        const std::string name = disk->LocalShortName();
        if (row.writes) {
            EXPECT_EQ(Messages(), (std::vector<std::string>{
                                      "Scan stopped: " + name + " was ejected while block 17 was being cleared: it may "
                                      "or may not have been; 0 blocks were replaced before it, and the blocks after it "
                                      "were not looked at."}));
        } else {
            ASSERT_EQ(Messages().size(), 1u);
            const std::string start = name + " was ejected at block ";
            const std::string note = Messages().front();
            EXPECT_TRUE(note.starts_with(start) && note.ends_with(": the backup was not made.")) << note;
            if (note.starts_with(start))
                EXPECT_LE(std::stoll(note.substr(start.size())), 1500) << note;
            EXPECT_FALSE(std::filesystem::exists(dir / "backup.Tovrin"));
        }
        device.MakeFast();
        ASSERT_TRUE(TestSupport::ServeUntil([] { return !LocalDisks::Closing(); }, bound)) << "the close did not end";
        Thread::RunUntilIdle(5000);
        TestSupport::AnswerDialogsFrom(dialogs, answers);
        delete window;
    }
    BlockIteratorTask::SetProgressWindowMaker(nullptr);
}

TEST_F(DisksWinTest, EjectOfDevicesKeepsTheRowsOfThoseThatStay)
{
    REQUIRE_AVAILABLE(TestSupport::LoopDevice::Unavailable());
    TestSupport::LoopDevice loop(Image("loop.img", 1 << 20));
    if (loop.Node().empty())
        GTEST_FAIL() << "no loop device available: " << loop.Why();
    const std::string node = loop.Node();
    TestSupport::TempDir sys;
    Seams::SetSysfsRoot(TestSupport::SysfsShowingOnly(sys.Path(), {&loop}));

    for (const bool ejects : {false, true}) {
        Seams::SetCommandRunner([ejects](const std::vector<std::string>& argv) {
            Seams::CommandResult result;
            result.exitCode = argv.at(0) == "eject" && !ejects ? 1 : 0;
            if (result.exitCode != 0)
                result.errorOutput = "eject: unable to eject\n";
            return result;
        });
        auto host = std::make_shared<LocalDisks>();
        DisksWin window(false);
        window.ShowDisks(host);
        ServeUntilListed(&window);
        ASSERT_TRUE(Attach(&window, Image(ejects ? "img2.img" : "img1.img"), false));
        int deviceRow = -1;
        for (int row = 0; row < window.driveList->ListCount(); ++row)
            if (window.driveList->Cell(row, 0) == node)
                deviceRow = row;
        ASSERT_GE(deviceRow, 0) << node << " is not listed";
        const int rows = window.driveList->ListCount();
        ASSERT_EQ(rows, 2) << "the test's loop device and image, and no other disk of the machine";
        window.driveList->SetSelected(deviceRow, true);
        window.driveList->SetSelected(rows - 1, true); // the image, listed after the devices
        dialogs.clear();
        window._DiskEject_Action();
        ASSERT_TRUE(TestSupport::ServeUntil([] { return !LocalDisks::Closing(); }, std::chrono::seconds(30)));
        if (ejects) {
            EXPECT_EQ(window.driveList->ListCount(), rows - 2);
            EXPECT_TRUE(Messages().empty());
        } else {
            EXPECT_EQ(window.driveList->ListCount(), rows - 1) << "the device that did not eject stays";
            // Said once: Dravik let the disk go, the system kept the device, in the system's words.
            const std::string name = node.substr(5);
            EXPECT_EQ(Messages(), (std::vector<std::string>{"Dravik let " + name + " go, but the system kept the device"}));
            EXPECT_EQ(dialogs.back().explanation, "Nothing in Dravik reads or writes " + name +
                                                      " any more; a refresh of the list opens it again. The system "
                                                      "did not eject it: eject: unable to eject");
        }
    }
}

TEST_F(DisksWinTest, OpenFileAttachesToThisMachineAlsoAfterTheWindowWasClosed)
{
    FileTypes1::Initialize(); // the application does this when it starts
    const std::filesystem::path first = Image("open-first.img");
    Seams::SetDialogResponder([&](const Seams::DialogRequest& request) {
        dialogs.push_back(request);
        Seams::DialogAnswer answer;
        if (request.kind == Seams::DialogRequest::Kind::OpenFile)
            answer.path = first.string();
        return answer;
    });
    EXPECT_FALSE(App::MenuHandlers().HandleMenuCommand("FileOpenFile"));
    DisksWin* window = DisksWin::LocalDisksWindow();
    EXPECT_EQ(window->windowTitle().toStdString(), "Disks - local");
    ASSERT_TRUE(TestSupport::ServeUntil([window] { return !window->Attaching() && !window->Listing(); }, std::chrono::seconds(30)));
    auto listed = [](DisksWin* w, const std::string& name) {
        for (int row = 0; row < w->driveList->ListCount(); ++row)
            if (w->driveList->Cell(row, 0).rfind(name, 0) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(listed(window, "open-first.img"));
    EXPECT_TRUE(Windows<BlockViewer>().empty()) << "Open File only attaches";

    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    App::openFile(Image("open-second.img"), false);
    DisksWin* again = DisksWin::LocalDisksWindow();
    EXPECT_NE(again->windowTitle().toStdString(), "Disks") << "bound to this machine";
    ASSERT_TRUE(TestSupport::ServeUntil([again] { return !again->Attaching() && !again->Listing(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(listed(again, "open-first.img"));
    EXPECT_TRUE(listed(again, "open-second.img"));
    for (const Seams::DialogRequest& request : dialogs)
        EXPECT_NE(request.kind, Seams::DialogRequest::Kind::Message) << request.message;
}

namespace {

// A disk whose first 64 sectors hang far longer than the test waits, beside a healthy one, both
// real loop devices over the FUSE file system of the tests; the window lists these two only.
class DisksWinHungDiskTest : public DisksWinTest {
protected:
    static constexpr int kSlowMs = 60000;

    void SetUp() override
    {
        DisksWinTest::SetUp();
        REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
        ASSERT_FALSE(DiskImages::Tool("mkfs.fat").empty()) << "mkfs.fat is missing (dosfstools)";
        const auto healthyImage = healthyDir / "healthy.img";
        ASSERT_EQ(DiskImages::RunTool({"mkfs.fat", "-F", "16", "-C", healthyImage.string(), "32768"}), 0);
        const auto hungImage = hungDir / "hung.img";
        TestSupport::WriteFile(hungImage, TestSupport::ReadFile(healthyImage));
        hung.emplace(hungDir, hungImage, QStringList{QString("--slow=0:64:%1").arg(kSlowMs)});
        healthy.emplace(healthyDir, healthyImage, QStringList{});
        ASSERT_FALSE(hung->loop.empty() || healthy->loop.empty()) << "the FUSE files could not be attached to loop devices";
        std::filesystem::create_directories(ownSys.Path() / "block");
        for (const std::string& loop : {hung->loop, healthy->loop}) {
            const std::string name = loop.substr(5);
            std::filesystem::create_directory_symlink("/sys/block/" + name, ownSys.Path() / "block" / name);
        }
        Seams::SetSysfsRoot(ownSys.Path().string());
        other.resize(120, 40);
        other.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    }

    void TearDown() override
    {
        DisksWinTest::TearDown();
        // The devices are let go of before their file systems are asked to go.
        localHost.reset();
        Seams::SetSysfsRoot("/sys");
    }

    int RowOf(DisksWin* window, const std::optional<BadSectorDevice>& device) const
    {
        for (int row = 0; row < window->driveList->ListCount(); ++row)
            if (window->driveList->Cell(row, 0) == device->loop)
                return row;
        return -1;
    }

    // Serves events and fibers until done holds or the test's own bound has passed.
    static bool ServeUntil(const std::function<bool()>& done)
    {
        return TestSupport::ServeUntil(done, std::chrono::seconds(20));
    }

    // A click on another window, queued now as the window system queues the user's; whether it
    // was answered before the hung disk's read returned, once it is answered.
    std::optional<bool>& QueueClickOnOther()
    {
        clickAfterTheSlowRead.reset();
        QObject::disconnect(&other, nullptr, nullptr, nullptr);
        QObject::connect(&other, &QPushButton::clicked, [this] { clickAfterTheSlowRead = hung->SlowReadsEnded() > 0; });
        TestSupport::QueueUserClick(&other);
        return clickAfterTheSlowRead;
    }

    TestSupport::TempDir hungDir, healthyDir, ownSys;
    std::optional<BadSectorDevice> hung, healthy;
    QPushButton other{"Other"};
    std::optional<bool> clickAfterTheSlowRead;
};

} // namespace

// Listing and refreshing answer the user at once; the healthy disk is listed whole, the hung one
// in a row of its own that says it is being read.
TEST_F(DisksWinHungDiskTest, ListingAndRefreshingWaitForNoDisk)
{
    DisksWin* window = nullptr;
    for (const char* pass : {"listing", "refresh"}) {
        SCOPED_TRACE(pass);
        if (!window)
            window = LocalWindow();
        else
            QTest::mouseClick(window->refreshBut, Qt::LeftButton);
        const std::optional<bool>& answered = QueueClickOnOther();
        EXPECT_EQ(hung->SlowReadsEnded(), 0u) << "the listing waited for the hung disk";
        ASSERT_TRUE(ServeUntil([&] {
            const int row = RowOf(window, healthy);
            return answered && row >= 0 && window->driveList->Cell(row, 3) == "FAT";
        })) << "the healthy disk was not listed whole";
        EXPECT_FALSE(*answered) << "the click waited for the hung disk";
        const int hungRow = RowOf(window, hung);
        ASSERT_GE(hungRow, 0) << "the hung disk has no row";
        EXPECT_EQ(window->driveList->Cell(hungRow, 3), "reading\u2026");
        EXPECT_FALSE(window->driveList->Cell(hungRow, 2).empty()) << "the hung disk's size is known without reading it";
        EXPECT_EQ(window->driveList->ListCount(), 2);
        EXPECT_EQ(hung->SlowReadsEnded(), 0u);
    }
}

// Opening the hung disk shows its view at once, saying which block it is reading and showing no
// bytes for it; closing the view meanwhile works.
TEST_F(DisksWinHungDiskTest, OpeningAHungDiskShowsItsViewReadingAtOnce)
{
    DisksWin* window = LocalWindow();
    int hungRow = -1;
    ASSERT_TRUE(ServeUntil([&] { return (hungRow = RowOf(window, hung)) >= 0; }));
    struct Seen {
        std::string title;
        bool shownBytes;
        bool afterTheSlowRead;
    };
    std::optional<Seen> seen;
    // The double-click's opening waits serving the user: what the user sees then is looked at,
    // and the view closed, from inside that wait.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (BlockViewer* viewer : Windows<BlockViewer>()) {
            if (seen)
                break;
            seen = Seen{viewer->windowTitle().toStdString(), viewer->EditedCopy() != nullptr, hung->SlowReadsEnded() > 0};
            viewer->close();
        }
    });
    poll.start(10);
    QTreeWidgetItem* item = window->driveList->RowItem(hungRow);
    const QPoint at = window->driveList->visualItemRect(item).center();
    QTest::mouseClick(window->driveList->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(window->driveList->viewport(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(ServeUntil([&] { return seen.has_value(); })) << "no view of the hung disk showed";
    poll.stop();
    EXPECT_FALSE(seen->afterTheSlowRead) << "the view showed only once the hung read had returned";
    EXPECT_NE(seen->title.find("Blk 0 "), std::string::npos) << seen->title;
    EXPECT_NE(seen->title.find("reading\u2026"), std::string::npos) << seen->title;
    EXPECT_FALSE(seen->shownBytes) << "the view showed bytes before its block was read";
    EXPECT_TRUE(ServeUntil([] { return Windows<BlockViewer>().empty(); })) << "the view did not close";
    EXPECT_EQ(hung->SlowReadsEnded(), 0u);
}
