// The "Enabling Writing" window: shown modally over its parent (or none) while the disk
// makes itself writable, and giving back what the disk said; for a remote host's disk, a wait for
// that host's user beside the other windows, which the window's Cancel ends.
#include "../../operations/HungMedium.h"
#include "FakeDisk.h"
#include "TestSupport.h"
#include "UserInput.h"
#include "localdisk/LocalFile.h"
#include "model/GlobalsDisks.h"
#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/window/EnablingWriteWin.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

// A disk that records what was on the screen while it was asked to enable writing.
class WatchedDisk : public FakeDisk {
public:
    WatchedDisk()
        : FakeDisk(512, 16, "/dev/fake0", "local")
    {
    }
    bool answer = true;
    bool raise = false;
    struct Seen {
        QWidget* window = nullptr;
        QWidget* parent = nullptr;
        Qt::WindowModality modality = Qt::NonModal;
        QString title, text;
        bool visible = false;
    };
    std::vector<Seen> seen;

    bool EnableWriting() override
    {
        Seen s;
        s.window = QApplication::activeModalWidget();
        if (s.window) {
            s.parent = s.window->parentWidget();
            s.modality = s.window->windowModality();
            s.title = s.window->windowTitle();
            s.visible = s.window->isVisible();
            if (auto* label = s.window->findChild<QLabel*>("StaticText1"))
                s.text = label->text();
        }
        seen.push_back(s);
        if (raise)
            throw RuntimeException("disk went away");
        return answer;
    }
};

TEST(EnablingWriteWin, ModalOverItsParentOnlyGivingTheDisksResult)
{
    QWidget parent;
    parent.show();
    struct Row {
        QWidget* parent;
        bool answer;
        Qt::WindowModality modality;
    } rows[] = {{&parent, true, Qt::WindowModal}, {nullptr, false, Qt::WindowModal}, {nullptr, true, Qt::WindowModal}};
    for (const Row& row : rows) {
        WatchedDisk disk;
        disk.answer = row.answer;
        EXPECT_EQ(EnablingWriteWin::EnableWriting(disk, row.parent), row.answer);
        ASSERT_EQ(disk.seen.size(), 1u);
        const WatchedDisk::Seen& s = disk.seen[0];
        ASSERT_TRUE(s.window);
        EXPECT_TRUE(s.visible);
        EXPECT_EQ(s.parent, row.parent);
        EXPECT_EQ(s.modality, row.modality);
        EXPECT_EQ(s.title, "Enabling Writing");
        EXPECT_EQ(s.text, "Please wait...");
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr); // gone again
    }
}

TEST(EnablingWriteWin, EachRequestHasItsOwnWindowAndTimer)
{
    WatchedDisk disk;
    EXPECT_TRUE(EnablingWriteWin::EnableWriting(disk, nullptr));
    EXPECT_TRUE(EnablingWriteWin::EnableWriting(disk, nullptr));
    ASSERT_EQ(disk.seen.size(), 2u);
    EXPECT_TRUE(disk.seen[0].visible && disk.seen[1].visible);
    EXPECT_TRUE(QApplication::topLevelWidgets().empty() ||
                std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                             [](QWidget* w) { return w->windowTitle() == "Enabling Writing"; }));
}

TEST(EnablingWriteWin, ACooperativeThreadHasTheWindowShownByTheMainContext)
{
    WatchedDisk disk;
    bool result = false;
    Thread thread([&] { result = EnablingWriteWin::EnableWriting(disk, nullptr); });
    thread.Run();
    ASSERT_TRUE(Thread::RunUntilIdle(10000));
    EXPECT_TRUE(result);
    ASSERT_EQ(disk.seen.size(), 1u);
    EXPECT_TRUE(disk.seen[0].visible);
}

TEST(EnablingWriteWin, AFailureOfTheDiskReachesTheCallerNotTheToolkit)
{
    WatchedDisk disk;
    disk.raise = true;
    EXPECT_THROW(EnablingWriteWin::EnableWriting(disk, nullptr), RuntimeException);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(EnablingWriteWin, ServesTheEnableWritingFlowOfOperations)
{
    Globals::SetEnableWritingRunner(&EnablingWriteWin::EnableWriting);
    WatchedDisk disk;
    disk.SetWritable(false);
    std::vector<std::string> notes;
    Seams::SetDialogResponder([&](const Seams::DialogRequest& request) {
        notes.push_back(request.message);
        return Seams::DialogAnswer{};
    });
    EXPECT_TRUE(Globals::ManageEnableWriting(disk, false, nullptr));
    disk.answer = false;
    EXPECT_FALSE(Globals::ManageEnableWriting(disk, false, nullptr));
    EXPECT_EQ(disk.seen.size(), 2u);
    EXPECT_EQ(notes, (std::vector<std::string>{"Could not enable writing"}));
    Globals::SetEnableWritingRunner({});
}

// A disk whose enabling of writing takes long: a remote host's disk whose user does not answer, or
// a disk of this machine with a volume slow to unmount. Its EnableWriting waits, yielding, until it
// is told the answer or a long while has passed.
class SlowDisk : public FakeDisk {
public:
    explicit SlowDisk(bool local)
        : FakeDisk(512, 16, "/dev/peer0", local ? "local" : "peer"), local(local)
    {
    }
    bool IsLocal() const override { return local; }
    bool EnableWriting() override
    {
        struct Unwound {
            bool& flag;
            ~Unwound() { flag = true; }
        } unwound{waitEnded};
        asked = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
        while (!granted && std::chrono::steady_clock::now() < until)
            Thread::Sleep(10);
        return granted;
    }
    static constexpr int kWaitSeconds = 20;
    const bool local;
    bool asked = false;
    bool granted = false;
    bool waitEnded = false;
};

TEST(EnablingWriteWin, ALongWaitIsEndedByTheWindowsCancel)
{
    struct Row {
        bool local;
        const char* text;
    } rows[] = {{false, "Waiting for the remote user..."}, {true, "Please wait..."}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.local ? "a disk of this machine" : "a remote host's disk");
        SlowDisk disk(row.local);
        bool clicked = false;
        std::optional<bool> modal;
        QString text;
        QTimer clicker;
        QObject::connect(&clicker, &QTimer::timeout, [&] {
            // The wait for the other computer's user stands beside the other windows.
            EnablingWriteWin* window = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* shown = qobject_cast<EnablingWriteWin*>(w); shown && shown->isVisible())
                    window = shown;
            if (!window || !window->cancelBut || !window->cancelBut->isVisible() || !disk.asked || clicked)
                return;
            clicked = true;
            modal = QApplication::activeModalWidget() == window;
            text = window->findChild<QLabel*>("StaticText1")->text();
            QTest::mouseClick(window->cancelBut, Qt::LeftButton);
        });
        clicker.start(10);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(EnablingWriteWin::EnableWriting(disk, nullptr));
        EXPECT_TRUE(clicked) << "no Cancel was offered while the disk was waited for";
        EXPECT_EQ(modal, std::optional<bool>(row.local));
        EXPECT_EQ(text, row.text);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(SlowDisk::kWaitSeconds))
            << "Cancel did not end the wait";
        EXPECT_TRUE(disk.waitEnded);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

        // A disk that answers in time becomes writable.
        clicker.stop();
        QTimer::singleShot(50, [&] { disk.granted = true; });
        EXPECT_TRUE(EnablingWriteWin::EnableWriting(disk, nullptr));
    }
}

// The wait window of a request without a parent blocks no other window: a click on another
// window reaches it while the disk is waited for (there, the click is what the disk waits for).
TEST(EnablingWriteWin, AWaitWithoutAParentLeavesTheOtherWindowsAnswering)
{
    SlowDisk disk(true);
    QWidget other;
    other.setWindowTitle("Other");
    auto* button = new QPushButton("Abort", &other);
    button->setGeometry(10, 10, 80, 24);
    QObject::connect(button, &QPushButton::clicked, [&] { disk.granted = true; });
    other.show();
    bool queued = false;
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        if (queued || !disk.asked)
            return;
        queued = true;
        TestSupport::QueueUserClick(button);
    });
    clicker.start(10);
    EXPECT_TRUE(EnablingWriteWin::EnableWriting(disk, nullptr)) << "the other window did not answer the click";
    EXPECT_TRUE(queued);
}

// The Desktop file of the image's journal leads to a file whose attributes hang: the window
// answers while the journal is looked for, and its Cancel gives the search up, with no other
// journal placed for the disk.
TEST(EnablingWriteWin, AJournalOnAMediumThatHangsIsGivenUpByTheWindowsCancel)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    const auto bound = std::chrono::seconds(15);
    TestSupport::TempDir desktop, images, dir;
    Seams::SetDesktopFolder(desktop.Path().string());
    TestSupport::WriteFile(images / "disk.img", std::string(8 * 512, 'a'));
    TestSupport::WriteFile(dir / "medium.img", "");
    BadSectorDevice medium(dir, dir / "medium.img", {"--slow-stat=60000"}, BadSectorDevice::Attach::FileOnly);
    ASSERT_TRUE(medium.Started()) << "the FUSE file system did not start";
    std::filesystem::create_symlink(medium.File(), desktop / "Journal for disk.img.Tovrin");
    auto disk = std::make_shared<LocalFile>(images / "disk.img", false, 512);
    ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); }));
    medium.MakeStatSlow();
    ASSERT_TRUE(TestSupport::ServeUntil([&] { return medium.StatsAreSlow(); }, bound));

    bool clicked = false;
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        auto* window = qobject_cast<EnablingWriteWin*>(QApplication::activeModalWidget());
        if (!window || clicked || medium.SlowStatsStarted() == 0)
            return;
        clicked = true;
        QTest::mouseClick(window->cancelBut, Qt::LeftButton);
    });
    clicker.start(10);
    EXPECT_FALSE(EnablingWriteWin::EnableWriting(*disk, nullptr));
    EXPECT_TRUE(clicked) << "the window did not answer while the journal was looked for";
    EXPECT_EQ(medium.SlowStatsEnded(), 0u) << "the window waited for the medium";
    EXPECT_FALSE(std::filesystem::exists(desktop / "Journal for disk.img (2).Tovrin")) << "another journal was placed";
    EXPECT_FALSE(disk->CanWrite());
}


// The journal's header write hangs on its medium as writing is enabled, and the user cancels: the
// write is waited for (what the journal holds must be known), and the other windows answer the
// user meanwhile; here a click on one of them is what lets the medium answer.
TEST(EnablingWriteWin, ACancelWhileTheJournalsWriteHangsLeavesTheWindowsAnswering)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    TestSupport::TempDir images;
    TestSupport::WriteFile(images / "disk.img", std::string(8 * 512, 'a'));
    HungMedium medium(Hang::Writes);
    ASSERT_TRUE(medium.device.Started()) << "the FUSE file system did not start";
    // Caught waiting without serving the user, the test ends all the same once the medium answers.
    medium.device.AnswerAfter(std::chrono::seconds(20));
    // The journal is made in the hung file system, and its header's write hangs.
    Seams::SetDesktopFolder(medium.device.File().parent_path().string());
    auto disk = std::make_shared<LocalFile>(images / "disk.img", false, 512);
    ASSERT_TRUE(TestSupport::Own([&] { return disk->Open(); }));

    QWidget other;
    auto* button = new QPushButton("Other", &other);
    button->setGeometry(10, 10, 80, 24);
    bool answered = false;
    QObject::connect(button, &QPushButton::clicked, [&] {
        answered = medium.device.SlowWritesEnded() == 0;
        medium.device.MakeFast();
    });
    other.show();
    bool cancelled = false, queued = false;
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        if (medium.device.SlowWritesStarted() == 0)
            return;
        auto* window = qobject_cast<EnablingWriteWin*>(QApplication::activeModalWidget());
        if (!cancelled && window) {
            cancelled = true;
            QTest::mouseClick(window->cancelBut, Qt::LeftButton);
        } else if (cancelled && !queued) {
            queued = true;
            TestSupport::QueueUserClick(button);
        }
    });
    clicker.start(10);
    EXPECT_FALSE(EnablingWriteWin::EnableWriting(*disk, nullptr));
    EXPECT_TRUE(cancelled) << "the window offered no Cancel while the journal's write hung";
    EXPECT_TRUE(answered) << "the other window did not answer while the cancelled write hung";
    EXPECT_FALSE(disk->CanWrite());
}

} // namespace
