// The file dialogs: choosing in a real folder, and a file whose reading or attributes hang (the
// FUSE file system of the tests) while the dialog goes on answering the user.

#include "../../operations/BadSectorDevice.h"
#include "TestSupport.h"
#include "UserInput.h"
#include "framework/Seams.h"
#include "framework/ui/FileDialog.h"
#include "framework/ui/MessageDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

// Paths and rows shown as text in failures.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

using Clock = std::chrono::steady_clock;
using Kind = Seams::DialogRequest::Kind;
using TestSupport::ServeUntil;

// How long a hung file takes, how long the test waits for the dialog, and within what a click has
// to be answered: far more than the 0.1 s a user may wait, for a loaded machine.
constexpr int kHangMs = 120000;
// Has to stay well below kHangMs. A dialog that waits for the hung file would need 120 s, so it
// cannot finish within these 20 s and pass by being patient.
constexpr auto kBound = std::chrono::seconds(20);
// Has to stay below kBound. The watchdog frees a blocked dialog only after kBound, so a click
// stuck behind the hang waits far longer than 5 s and fails the check.
constexpr auto kAnswered = std::chrono::seconds(5);

// The tests reach the dialog's widgets by object name, here "entries". Renaming one in the dialog
// makes findChild return null, which the helpers do not check.
QTreeWidget* List(FileDialog& dialog)
{
    return dialog.findChild<QTreeWidget*>("entries");
}

// The rows of the list, the "Reading" or error row among them.
QStringList Rows(FileDialog& dialog)
{
    QStringList rows;
    QTreeWidget* list = List(dialog);
    for (int row = 0; row < list->topLevelItemCount(); ++row)
        rows << list->topLevelItem(row)->text(0);
    return rows;
}

bool Reading(FileDialog& dialog)
{
    // Only the last row is looked at, because names already read can stand above the "Reading" row
    // while attributes are still awaited.
    const QStringList rows = Rows(dialog);
    return !rows.isEmpty() && rows.last().startsWith("Reading ");
}

// The rows once the folder has been read.
QStringList Listed(FileDialog& dialog)
{
    // The result of the wait is not needed: after a timeout the "Reading" row is still among the
    // rows, and the caller's comparison fails on it.
    ServeUntil([&] { return !Reading(dialog); }, kBound);
    return Rows(dialog);
}

// Finds a row by its exact text in the first column, or gives null. The tree owns the item, so the
// pointer must not be kept once the list is filled again, as on a change of folder.
QTreeWidgetItem* Row(FileDialog& dialog, const QString& name)
{
    const auto found = List(dialog)->findItems(name, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.first();
}

void DoubleClick(FileDialog& dialog, const QString& name)
{
    QTreeWidgetItem* item = Row(dialog, name);
    // In a helper, ASSERT leaves only the helper: the test goes on and fails at its next check. It
    // also needs the function to return void.
    ASSERT_TRUE(item) << name.toStdString() << " is not listed";
    // A click, then the second press that makes it double, as the window system delivers them.
    const QPoint at = List(dialog)->visualItemRect(item).center();
    // The viewport receives the tree's mouse events, and visualItemRect is in its coordinates. The
    // position is taken once, so both presses land on the same point even if the first changes the
    // list.
    QTest::mouseClick(List(dialog)->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(List(dialog)->viewport(), Qt::LeftButton, {}, at);
}

// Selects a row without entering it. The folder has to be listed already, because the row is
// looked up at once.
void Click(FileDialog& dialog, const QString& name)
{
    QTreeWidgetItem* item = Row(dialog, name);
    ASSERT_TRUE(item) << name.toStdString() << " is not listed";
    QTest::mouseClick(List(dialog)->viewport(), Qt::LeftButton, {}, List(dialog)->visualItemRect(item).center());
}

void Type(FileDialog& dialog, const QString& text)
{
    auto* edit = dialog.findChild<QLineEdit*>("fileName");
    // A save dialog starts with its default name in the box, and typing would add to it.
    edit->clear();
    QTest::keyClicks(edit, text);
    // Return makes the dialog act on the name. The answer may come later, so callers wait for the
    // effect with ServeUntil instead of checking straight away.
    QTest::keyClick(edit, Qt::Key_Return);
}

bool Ended(FileDialog& dialog)
{
    // Accepting and rejecting both hide the dialog, so callers also check the path or the result.
    // A dialog that has not been shown yet counts as ended too.
    return !dialog.isVisible();
}

// Answers the next message box with the button of the caption, and keeps its text.
class BoxAnswer {
public:
    // Create it before the action that opens the box. The box may open inside that very call, and
    // then only a timer can get to it, from the box's own event loop. The lambda keeps `this`, so
    // the object has to stay where it was built.
    explicit BoxAnswer(const QString& caption)
    {
        QObject::connect(&timer, &QTimer::timeout, [this, caption] {
            // Null while no modal widget is up, and also when it is not a message box; the timer
            // then simply tries again.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            text = box->text();
            plain = box->textFormat() == Qt::PlainText;
            // One object answers one box. Without the stop, a later tick could click in the next
            // box as well. The text is read before the click, since the click closes the box.
            timer.stop();
            for (QAbstractButton* button : box->buttons())
                if (button->text() == caption)
                    button->click();
        });
        timer.start(10);
    }
    QTimer timer;
    // Empty until a box has been found. Tests wait for it to fill, or check that it stayed empty
    // to show that no box came.
    QString text;
    // Whether the box shows its text as it is. Otherwise a file name with tags in it, such as
    // "<b>missing</b>.img", could be shown as formatted text.
    bool plain = false;
};

// A real folder: a subfolder, files of two types, a hidden one.
class Folder {
public:
    Folder()
    {
        // The names carry the checks. "B.IMG" has to match "*.img" and sort after "a.dimg", so
        // case must not count in either: by character code, B would come before a. ".hidden" is
        // expected in no listing, not even under the "any" type.
        std::filesystem::create_directory(dir / "sub");
        TestSupport::WriteFile(dir / "sub" / "inner.img", "i");
        TestSupport::WriteFile(dir / "a.dimg", "a");
        TestSupport::WriteFile(dir / "B.IMG", "b");
        TestSupport::WriteFile(dir / "notes.txt", "n");
        TestSupport::WriteFile(dir / ".hidden", "h");
    }
    Seams::DialogRequest Request(Kind kind) const
    {
        Seams::DialogRequest request;
        request.kind = kind;
        request.initialFolder = dir.Path().string();
        // ";;" separates the types. Index 0, the disk images, is in force when the dialog opens;
        // index 1 takes any name.
        request.filter = "Disk images (*.dimg *.img);;any (*)";
        return request;
    }
    QString Path(const std::string& name) const { return QString::fromStdString((dir / name).string()); }
    TestSupport::TempDir dir;
};

} // namespace

TEST(FileDialog, ListsFoldersFirstAndFiltersByType)
{
    Folder folder;
    FileDialog dialog(folder.Request(Kind::OpenFile));
    dialog.show();
    // "sub" matches neither pattern: folders are listed whatever the type, while "notes.txt" is
    // left out.
    EXPECT_EQ(Listed(dialog), QStringList({"sub", "a.dimg", "B.IMG"}));
    EXPECT_EQ(Row(dialog, "sub")->text(2), "Folder");
    EXPECT_EQ(Row(dialog, "a.dimg")->text(2), "dimg File");
    dialog.findChild<QComboBox*>("types")->setCurrentIndex(1);
    // Rows, not Listed: the list has to be right as soon as the type changes, with no wait for
    // another reading of the folder.
    EXPECT_EQ(Rows(dialog), QStringList({"sub", "a.dimg", "B.IMG", "notes.txt"}));
}

TEST(FileDialog, OpenTakesAnExistingFileTypedOrDoubleClickedAndRefusesAMissingOne)
{
    Folder folder;
    {
        FileDialog dialog(folder.Request(Kind::OpenFile));
        dialog.show();
        // Typed without waiting for the list, because a name can be taken before the folder has
        // been read.
        Type(dialog, "a.dimg");
        ASSERT_TRUE(ServeUntil([&] { return Ended(dialog); }, kBound));
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.SelectedPath(), folder.Path("a.dimg"));
    }
    {
        FileDialog dialog(folder.Request(Kind::OpenFile));
        dialog.show();
        // A double-click needs the row on screen, so the listing has to be finished first.
        Listed(dialog);
        DoubleClick(dialog, "B.IMG");
        ASSERT_TRUE(ServeUntil([&] { return Ended(dialog); }, kBound));
        EXPECT_EQ(dialog.SelectedPath(), folder.Path("B.IMG"));
    }
    {
        FileDialog dialog(folder.Request(Kind::OpenFile));
        dialog.show();
        // Set up before the name is typed, so that it is already polling when the box opens.
        BoxAnswer note("OK");
        Type(dialog, "<b>missing</b>.img");
        ASSERT_TRUE(ServeUntil([&] { return !note.text.isEmpty(); }, kBound));
        EXPECT_EQ(note.text, folder.Path("<b>missing</b>.img") + " does not exist.");
        EXPECT_TRUE(note.plain);
        // The text is stored before the button is clicked, so the box may still be open here. The
        // dialog's own state is checked once the box has gone.
        ServeUntil([] { return !QApplication::activeModalWidget(); }, kBound);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_TRUE(dialog.SelectedPath().isEmpty());
    }
}

TEST(FileDialog, EntersASubfolderByDoubleClickByNameAndGoesUp)
{
    Folder folder;
    FileDialog dialog(folder.Request(Kind::OpenFile));
    dialog.show();
    Listed(dialog);
    DoubleClick(dialog, "sub");
    EXPECT_EQ(Listed(dialog), QStringList({"inner.img"}));
    EXPECT_EQ(dialog.Folder(), folder.Path("sub"));
    dialog.findChild<QToolButton*>("up")->click();
    EXPECT_EQ(Listed(dialog), QStringList({"sub", "a.dimg", "B.IMG"}));
    EXPECT_EQ(dialog.Folder(), QString::fromStdString(folder.dir.Path().string()));
    // The name of a folder leads into it; it does not end the dialog as a file's name does.
    Type(dialog, "sub");
    // Wait for the folder to change first. Until then the old list is complete, and Listed would
    // return its rows at once.
    ASSERT_TRUE(ServeUntil([&] { return dialog.Folder() == folder.Path("sub"); }, kBound));
    EXPECT_EQ(Listed(dialog), QStringList({"inner.img"}));
    EXPECT_TRUE(dialog.isVisible());
}

TEST(FileDialog, SaveAsksBeforeReplacingAndTakesANewName)
{
    Folder folder;
    Seams::DialogRequest request = folder.Request(Kind::SaveFile);
    request.defaultName = "a.dimg";
    {
        FileDialog dialog(request);
        dialog.show();
        EXPECT_EQ(dialog.findChild<QLineEdit*>("fileName")->text(), "a.dimg");
        // Held in an optional because one BoxAnswer serves one box and cannot be moved or copied.
        // in_place builds it where it stays.
        std::optional<BoxAnswer> ask(std::in_place, "Cancel");
        dialog.findChild<QPushButton*>("action")->click();
        ASSERT_TRUE(ServeUntil([&] { return !ask->text.isEmpty(); }, kBound));
        EXPECT_EQ(ask->text, folder.Path("a.dimg") + " already exists.\nDo you want to replace it?");
        ServeUntil([] { return !QApplication::activeModalWidget(); }, kBound);
        EXPECT_TRUE(dialog.isVisible());
        // Destroys the used answer and builds a new one with an empty text, ready for the second
        // question.
        ask.emplace("Replace");
        dialog.findChild<QPushButton*>("action")->click();
        ASSERT_TRUE(ServeUntil([&] { return Ended(dialog); }, kBound));
        EXPECT_EQ(dialog.SelectedPath(), folder.Path("a.dimg"));
    }
    {
        // No file has this name, so the dialog has to end without a question. No BoxAnswer is set
        // up: a box would stay open and the dialog with it.
        FileDialog dialog(request);
        dialog.show();
        Type(dialog, "new.dimg");
        ASSERT_TRUE(ServeUntil([&] { return Ended(dialog); }, kBound));
        EXPECT_EQ(dialog.SelectedPath(), folder.Path("new.dimg"));
    }
}

TEST(FileDialog, ChooseFolderListsFoldersAndTakesTheSelectedOrCurrentOne)
{
    Folder folder;
    // First with nothing selected, where the current folder is the answer, then with "sub"
    // selected, where that row is.
    for (const bool select : {false, true}) {
        FileDialog dialog(folder.Request(Kind::ChooseFolder));
        dialog.show();
        EXPECT_EQ(Listed(dialog), QStringList({"sub"}));
        if (select)
            Click(dialog, "sub");
        dialog.findChild<QPushButton*>("action")->click();
        ASSERT_TRUE(ServeUntil([&] { return Ended(dialog); }, kBound));
        EXPECT_EQ(dialog.SelectedPath(), select ? folder.Path("sub") : QString::fromStdString(folder.dir.Path().string()));
    }
}

// A folder entered by a double-click of the user is the one Choose chooses: the name the first
// click put in the box stays behind in the folder it named.
TEST(FileDialog, ChooseFolderTakesTheFolderEnteredByDoubleClick)
{
    Folder folder;
    std::filesystem::create_directory(folder.dir / "v2");
    FileDialog dialog(folder.Request(Kind::ChooseFolder));
    dialog.show();
    EXPECT_EQ(Listed(dialog), QStringList({"sub", "v2"}));
    QTreeWidget* list = List(dialog);
    // The row's position is read only now, after Listed has filled the list above.
    TestSupport::QueueUserDoubleClick(list->viewport(), list->visualItemRect(Row(dialog, "v2")).center());
    ASSERT_TRUE(ServeUntil([&] { return dialog.Folder() == folder.Path("v2"); }, kBound));
    EXPECT_EQ(Listed(dialog), QStringList());
    // A name left in the box would be looked up inside the new folder, as "v2" within "v2", which
    // does not exist.
    EXPECT_EQ(dialog.findChild<QLineEdit*>("fileName")->text(), "");
    // Catches the message the dialog would show if it refused the folder. The wait below then ends
    // at once, and the comparison with "" prints the message in the failure.
    BoxAnswer note("OK");
    TestSupport::QueueUserClick(dialog.findChild<QPushButton*>("action"));
    ASSERT_TRUE(ServeUntil([&] { return Ended(dialog) || !note.text.isEmpty(); }, kBound));
    EXPECT_EQ(note.text, "");
    EXPECT_EQ(dialog.SelectedPath(), folder.Path("v2"));
}

namespace {

// Installed on the application: records how long each queued click waited to reach a widget.
class ClickClock : public QObject {
public:
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        // Clicks queued shortly after each other on the same spot can arrive as a double-click,
        // whose second press has its own event type.
        const bool press = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
        // An application filter sees the same press several times: at the window object, which is
        // not a widget, and again at parents if a widget ignores it. Clearing queuedAt at the
        // first widget counts each click once.
        if (press && receiver->isWidgetType() && queuedAt) {
            slowest = std::max(slowest, Clock::now() - *queuedAt);
            queuedAt.reset();
            ++answered;
        }
        // Lets the event go on. Returning true would swallow it, and Cancel would never be
        // pressed.
        return false;
    }
    // Only one click may be under way, because a second call would overwrite the first one's time.
    // Callers check queuedAt before they queue.
    void Queue(QWidget* widget)
    {
        queuedAt = Clock::now();
        TestSupport::QueueUserClick(widget);
    }
    std::optional<Clock::time_point> queuedAt;
    Clock::duration slowest{};
    // A click that never arrives does not show in `slowest`, so a test has to check this count as
    // well.
    int answered = 0;
};

// Makes the file system fast once the test's bound has passed, also while the main thread hangs
// on the file: a dialog that waits for it is then seen waiting, and the test ends.
class Watchdog {
public:
    explicit Watchdog(qint64 pid)
        : thread([this, pid] {
            std::unique_lock<std::mutex> lock(mutex);
            // Gives the value of `done` at the end of the wait. It is false only when the bound
            // passed with the watchdog still alive, and then the signal is sent; destruction in
            // time sends none.
            if (!woken.wait_for(lock, kBound, [this] { return done; }))
                ::kill(pid_t(pid), SIGUSR1);
        })
    {
    }
    ~Watchdog()
    {
        {
            // Set under the lock, so the change cannot fall between the thread's check of `done`
            // and its going to sleep, where the notification would be lost.
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        woken.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable woken;
    bool done = false;
    // Declared last so that the mutex, the condition variable and the flag exist before the thread
    // starts to use them.
    std::thread thread;
};

// Reads delays the file's data while its attributes come at once; Stats delays the attributes.
enum class Hang { Reads, Stats };

// The FUSE file system in a fresh folder, its one file hanging in reads or in every question of
// its attributes.
struct HungFile {
    // The comma expression writes the 64 KiB backing file before the device is built on it. For
    // Reads the option becomes "--slow=0:1:120000".
    explicit HungFile(Hang hang)
        : device(dir, (TestSupport::WriteFile(dir / "backing.img", std::string(64 * 1024, 'b')), dir / "backing.img"),
                 {hang == Hang::Reads ? QString("--slow=0:1:%1").arg(kHangMs) : QString("--slow-stat=%1").arg(kHangMs)},
                 BadSectorDevice::Attach::FileOnly)
    {
        if (hang == Hang::Stats) {
            device.MakeStatSlow();
            // The wait may run out without the delay being in force, and nothing is reported here.
            // That is why the tests assert StatsAreSlow before they go on.
            ServeUntil([&] { return device.StatsAreSlow(); }, kBound);
        }
    }
    QString Mount() const { return QString::fromStdString(device.mountPoint.string()); }
    // Has to come before the device: it is built first, as the device needs the backing file in
    // it, and destroyed last.
    TestSupport::TempDir dir;
    BadSectorDevice device;
};

// What a dialog on the hung file came back with.
struct Driven {
    Seams::DialogAnswer answer;
    size_t statsEnded = 0; // slow stats that had returned when the dialog did
    // False if no dialog was ever seen. The other values then say nothing about the dialog, so
    // tests assert this first.
    bool shown = false;
};

// Shows the dialog through MessageDialog::Show with a click queued on "Look in:" whenever none
// waits; once it is up, start runs; once ready holds and a few more clicks were answered, Cancel
// is clicked. A watchdog makes the file system fast once the test's bound has passed.
Driven Drive(const Seams::DialogRequest& request, HungFile& hung, ClickClock& clicks,
             const std::function<void(FileDialog&)>& start, const std::function<bool(FileDialog&)>& ready)
{
    Driven driven;
    // MessageDialog::Show creates the dialog and returns only when it has ended, so the timer has
    // to find it among the top-level widgets while Show is running.
    FileDialog* dialog = nullptr;
    QLabel* label = nullptr;
    // Started once the dialog is visible, so the time before that does not count towards its
    // bound.
    std::optional<Watchdog> watchdog;
    int clicksAfter = 0;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (!dialog) {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* shown = dynamic_cast<FileDialog*>(top); shown && shown->isVisible())
                    dialog = shown;
            if (!dialog)
                return;
            for (QLabel* each : dialog->findChildren<QLabel*>())
                if (each->text() == "Look in:")
                    label = each;
            watchdog.emplace(hung.device.fs.processId());
            start(*dialog);
        }
        // The last click has not reached a widget yet. Queuing another would spoil its time.
        if (clicks.queuedAt)
            return;
        // The count rises only on ticks where `ready` holds. The first two such ticks click the
        // label again, and the third clicks Cancel, so the dialog has to go on answering after it
        // got ready.
        if (ready(*dialog) && ++clicksAfter >= 3) {
            clicks.Queue(dialog->findChild<QPushButton*>("cancel"));
            driver.stop();
        } else {
            clicks.Queue(label);
        }
    });
    driver.start(50);
    // The last way out when `ready` never holds and Cancel is never clicked: it rejects the dialog
    // so that Show returns. It is set 10 s beyond kBound to leave the watchdog time to free a
    // blocked main thread.
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, [&] {
        if (dialog)
            dialog->reject();
    });
    giveUp.start(kBound + std::chrono::seconds(10));
    qApp->installEventFilter(&clicks);
    // Runs an event loop of its own, in which both timers above fire.
    driven.answer = MessageDialog::Show(request);
    qApp->removeEventFilter(&clicks);
    // Read as soon as Show returns. Later a slow stat could end by itself and look as if the
    // dialog had waited for it.
    driven.statsEnded = hung.device.SlowStatsEnded();
    driven.shown = dialog != nullptr;
    return driven;
}

} // namespace

TEST(FileDialog, ListsAFolderWhoseFileHangsAndAnswersMeanwhile)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    for (const Hang hang : {Hang::Reads, Hang::Stats}) {
        for (const Kind kind : {Kind::OpenFile, Kind::SaveFile, Kind::ChooseFolder}) {
            SCOPED_TRACE(testing::Message() << (hang == Hang::Reads ? "reads" : "stats") << " hang, kind " << int(kind));
            HungFile hung(hang);
            // Checks both directions: slow attributes for Stats, and quick ones for Reads, where a
            // delay would blur what is being tested.
            ASSERT_TRUE(hung.device.StatsAreSlow() == (hang == Hang::Stats)) << hung.device.output;
            Seams::DialogRequest request;
            request.kind = kind;
            // Opens one level above the mounted file system; the hung file comes into play only
            // when its folder is typed in.
            request.initialFolder = hung.dir.Path().string();
            ClickClock clicks;
            bool listed = false, readingShown = false;
            const Driven driven = Drive(
                request, hung, clicks,
                // The folder typed in and Return: every kind goes there.
                [&](FileDialog& dialog) { Type(dialog, hung.Mount() + "/"); },
                [&](FileDialog& dialog) {
                    // Until the folder has changed, the rows belong to the one before and must not
                    // count.
                    if (dialog.Folder() != hung.Mount())
                        return false;
                    // Collected over many calls, because the "Reading" row may be gone by the next
                    // tick.
                    readingShown |= Reading(dialog);
                    // A folder chooser lists no files, so there is no name to wait for: being seen
                    // reading, or an empty list, is enough. The other kinds have to show the
                    // file's name, even while its attributes hang.
                    listed |= kind == Kind::ChooseFolder ? readingShown || Rows(dialog).isEmpty()
                                                         : Rows(dialog).contains("dravik-test-disk");
                    return listed;
                });
            ASSERT_TRUE(driven.shown) << "no file dialog showed";
            EXPECT_EQ(driven.answer.button, Seams::DialogAnswer::Button::Cancel);
            EXPECT_TRUE(listed) << "the folder's file was not listed";
            // Without clicks `slowest` stays 0 and the next check would pass without having
            // measured anything.
            EXPECT_GT(clicks.answered, 2);
            EXPECT_LT(clicks.slowest, kAnswered)
                << "a click waited " << std::chrono::duration_cast<std::chrono::milliseconds>(clicks.slowest).count() << " ms";
            EXPECT_EQ(hung.device.SlowReadsStarted(), 0u) << "the dialog read the file";
            // With quick attributes the reading can be over between two ticks, so the "Reading"
            // row is required only when they hang.
            if (hang == Hang::Stats) {
                EXPECT_TRUE(readingShown) << "the list did not say it was reading the folder";
                EXPECT_EQ(driven.statsEnded, 0u) << "the dialog waited for the file's attributes";
            }
        }
    }
}

TEST(FileDialog, ThePathOfAHungFileTypedInLeavesTheDialogAnswering)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    for (const Kind kind : {Kind::OpenFile, Kind::SaveFile}) {
        SCOPED_TRACE(int(kind));
        HungFile hung(Hang::Stats);
        ASSERT_TRUE(hung.device.StatsAreSlow()) << hung.device.output;
        Seams::DialogRequest request;
        request.kind = kind;
        request.initialFolder = hung.dir.Path().string();
        ClickClock clicks;
        // Turns true once the file system has been asked for the attributes. Only then is a dialog
        // that goes on answering worth anything as a result; if it never does, Cancel is not
        // clicked and Drive gives up.
        bool asked = false;
        const Driven driven = Drive(
            request, hung, clicks,
            [&](FileDialog& dialog) { Type(dialog, QString::fromStdString(hung.device.File().string())); },
            [&](FileDialog&) { return asked |= hung.device.SlowStatsStarted() > 0; });
        ASSERT_TRUE(driven.shown) << "no file dialog showed";
        EXPECT_TRUE(asked) << "the typed path was never checked";
        EXPECT_EQ(driven.answer.button, Seams::DialogAnswer::Button::Cancel);
        EXPECT_EQ(driven.statsEnded, 0u) << "the dialog waited for the file's attributes";
        EXPECT_LT(clicks.slowest, kAnswered)
            << "a click waited " << std::chrono::duration_cast<std::chrono::milliseconds>(clicks.slowest).count() << " ms";
    }
}

TEST(FileDialog, ACheckAnsweredAfterTheNameChangedIsDropped)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    HungFile hung(Hang::Stats);
    ASSERT_TRUE(hung.device.StatsAreSlow()) << hung.device.output;
    Seams::DialogRequest request;
    request.kind = Kind::OpenFile;
    request.initialFolder = hung.dir.Path().string();
    FileDialog dialog(request);
    dialog.show();
    Type(dialog, QString::fromStdString(hung.device.File().string()));
    // The check has to be under way before the name changes, or there would be no late answer to
    // drop.
    ASSERT_TRUE(ServeUntil([&] { return hung.device.SlowStatsStarted() > 0; }, kBound));
    // The user types another name meanwhile; the hung file's answer then comes, and is no answer.
    auto* edit = dialog.findChild<QLineEdit*>("fileName");
    edit->clear();
    // No Return yet: the name in the box changes, but nothing new is asked.
    QTest::keyClicks(edit, "backing.img");
    hung.device.MakeFast();
    // The old answer has to be on its way before the new name is confirmed. If the dialog took it,
    // it would end with the hung file's path and fail the last check.
    ASSERT_TRUE(ServeUntil([&] { return hung.device.SlowStatsEnded() > 0; }, kBound));
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_TRUE(ServeUntil([&] { return Ended(dialog); }, kBound));
    EXPECT_EQ(dialog.SelectedPath(), QString::fromStdString((hung.dir / "backing.img").string()));
}

namespace {

// The threads of the test program now.
size_t Threads()
{
    // On Linux this folder has one entry for each thread of the process. The count is a snapshot,
    // so it is only compared with another one taken close to it.
    size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

void LookIn(FileDialog& dialog, const QString& folder)
{
    auto* edit = dialog.findChild<QLineEdit*>("lookIn");
    // setText replaces the whole path, so the box needs no clearing first.
    edit->setText(folder);
    QTest::keyClick(edit, Qt::Key_Return);
}

} // namespace

// Two dialogs ask again and again for a folder, or a file, whose attributes hang: one worker waits
// for the medium, not one more per click; once the medium answers, every dialog that still asks
// takes the answer.
TEST(FileDialog, AHungPathAskedAgainWaitsOnOneWorkerWhoseAnswerEveryDialogTakes)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    for (const bool listing : {true, false}) {
        SCOPED_TRACE(listing ? "listing the folder" : "checking the file");
        HungFile hung(Hang::Stats);
        ASSERT_TRUE(hung.device.StatsAreSlow()) << hung.device.output;
        const QString file = QString::fromStdString(hung.device.File().string());
        Seams::DialogRequest request;
        request.kind = Kind::OpenFile;
        request.initialFolder = hung.dir.Path().string();
        // Declared after the file system, so both dialogs are destroyed before it.
        FileDialog first(request), second(request);
        first.show();
        second.show();
        // The first listings have to be finished, so that their work does not enter the thread
        // count below.
        ASSERT_TRUE(ServeUntil([&] { return !Reading(first) && !Reading(second); }, kBound));
        const auto ask = [&](FileDialog& dialog) { listing ? LookIn(dialog, hung.Mount()) : Type(dialog, file); };
        ask(first);
        ASSERT_TRUE(ServeUntil([&] { return hung.device.SlowStatsStarted() > 0; }, kBound));
        // Taken once the first stat is hanging, so the one worker that waits for it is already
        // included.
        const size_t waiting = Threads();
        ask(first);
        ask(second);
        ask(first);
        ask(second);
        // At most, not equal: an unrelated thread may have ended in the meantime. Had each of the
        // four repeated questions started a waiting worker, the count would be up to 4 higher.
        EXPECT_LE(Threads(), waiting) << "a question asked again started another worker";
        // Names are shown before the attributes are known, and the second dialog, which joined a
        // reading already under way, has to get them as well.
        if (listing) {
            EXPECT_TRUE(ServeUntil([&] { return Rows(second).contains("dravik-test-disk"); }, kBound))
                << "the second dialog was not told the names already read";
        }
        hung.device.MakeFast();
        for (FileDialog* dialog : {&first, &second}) {
            if (listing) {
                EXPECT_TRUE(ServeUntil([&] { return !Reading(*dialog); }, kBound)) << "a dialog was left reading";
                QTreeWidgetItem* row = Row(*dialog, "dravik-test-disk");
                ASSERT_TRUE(row);
                // The size comes from the attributes, so this column shows that the late answer
                // reached each dialog and not just the one that asked first.
                EXPECT_FALSE(row->text(1).isEmpty()) << "the file's size was not told";
            } else {
                // Both dialogs asked about the same file, so the one answer has to end both, each
                // with the file's path.
                EXPECT_TRUE(ServeUntil([&] { return Ended(*dialog); }, kBound)) << "a dialog's check was not answered";
                EXPECT_EQ(dialog->SelectedPath(), file);
            }
        }
    }
}
