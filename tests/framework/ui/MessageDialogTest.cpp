// The file dialogs on a folder whose file hangs: the FUSE file system of the tests holds one file,
// with no extension, whose first sector takes far longer to read than this test waits. Each kind
// of dialog, the folder typed into it, lists the folder and answers the user's clicks meanwhile:
// it reads no file to show it.

#include "../../operations/BadSectorDevice.h"
#include "TestSupport.h"
#include "UserInput.h"
#include "framework/Seams.h"
#include "framework/ui/MessageDialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QLabel>
#include <QStyleHints>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Kind = Seams::DialogRequest::Kind;

// How long the file's first sector takes, how long the test waits for the dialog, and within what
// a click has to be answered: far more than the 0.1 s a user may wait, for a loaded machine.
constexpr int kHangMs = 120000;
constexpr auto kBound = std::chrono::seconds(20);
constexpr auto kAnswered = std::chrono::seconds(5);
// Clicks this far apart are no double click.
std::chrono::milliseconds ClickSpacing()
{
    return std::chrono::milliseconds(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 100);
}

// Installed on the application: records when each queued click reaches a widget.
class ClickClock : public QObject {
public:
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        const bool press = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
        if (press && receiver->isWidgetType() && queuedAt) {
            slowest = std::max(slowest, Clock::now() - *queuedAt);
            queuedAt.reset();
            lastAnswer = Clock::now();
            ++answered;
        }
        return false;
    }
    std::optional<Clock::time_point> queuedAt;
    Clock::duration slowest{};
    Clock::time_point lastAnswer{};
    int answered = 0;
};

// Makes the file system fast once the test's bound has passed, also while the main thread hangs
// in a read of the file: a dialog that waits for the file is then seen waiting, and the test ends.
class Watchdog {
public:
    explicit Watchdog(qint64 pid)
        : thread([this, pid] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!woken.wait_for(lock, kBound, [this] { return done; }))
                ::kill(pid_t(pid), SIGUSR1);
        })
    {
    }
    ~Watchdog()
    {
        {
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
    std::thread thread;
};

} // namespace

TEST(FileDialogs, ListAFolderWhoseFileHangsAndAnswerMeanwhile)
{
    if (const std::string why = BadSectorDevice::Unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::pair<const char*, Kind> kinds[] = {
        {"open", Kind::OpenFile}, {"save", Kind::SaveFile}, {"choose folder", Kind::ChooseFolder}};
    for (const auto& [name, kind] : kinds) {
        SCOPED_TRACE(name);
        TestSupport::TempDir dir;
        TestSupport::WriteFile(dir / "backing.img", std::string(64 * 1024, 'b'));
        BadSectorDevice hung(dir, dir / "backing.img", QStringList{QString("--slow=0:1:%1").arg(kHangMs)},
                             BadSectorDevice::Attach::FileOnly);
        ASSERT_TRUE(std::filesystem::exists(hung.File())) << hung.output;
        const QString folder = QString::fromStdString(hung.mountPoint.string());

        Seams::DialogRequest request;
        request.kind = kind;
        request.title = name;
        request.initialFolder = dir.Path().string();
        request.defaultName = "backup.dimg";
        std::optional<Watchdog> watchdog;
        std::optional<ClickClock> clicks;
        QFileDialog* dialog = nullptr;
        QLabel* label = nullptr; // "Look in:", which does nothing when clicked
        std::optional<Clock::time_point> typed, listed; // when the folder was typed in, and listed
        bool listsTheFile = false;
        bool lastClick = false; // the click queued is the one after the listing
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            if (!dialog) {
                for (QWidget* top : QApplication::topLevelWidgets())
                    if (auto* shown = qobject_cast<QFileDialog*>(top); shown && shown->isVisible())
                        dialog = shown;
                if (!dialog)
                    return;
                auto* model = dialog->findChild<QFileSystemModel*>();
                auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
                label = dialog->findChild<QLabel*>("lookInLabel");
                if (!model || !edit || !label) {
                    ADD_FAILURE() << "not the dialog this test knows";
                    dialog->reject();
                    return;
                }
                clicks.emplace();
                qApp->installEventFilter(&*clicks);
                QObject::connect(model, &QFileSystemModel::directoryLoaded, [&, model](const QString& path) {
                    if (path != folder || listed)
                        return;
                    listed = Clock::now();
                    const QModelIndex parent = model->index(folder);
                    for (int row = 0; row < model->rowCount(parent); ++row)
                        listsTheFile |= model->index(row, 0, parent).data().toString() == "dravik-test-disk";
                });
                watchdog.emplace(hung.fs.processId());
                // The folder typed in, as the user does, with a click waiting meanwhile. The file
                // dialogs go there on Return; the folder dialog would take it as the answer, and
                // goes there as a double-click on the folder takes it.
                clicks->queuedAt = Clock::now();
                TestSupport::QueueUserClick(label);
                edit->setFocus();
                QTest::keyClicks(edit, folder + "/");
                if (kind != Kind::ChooseFolder)
                    QTest::keyClick(edit, Qt::Key_Return);
                else
                    dialog->setDirectory(folder);
                typed = Clock::now();
            }
            // One click stays queued at a time while the folder is listed, then one more.
            if (clicks->queuedAt)
                return;
            if (lastClick) {
                dialog->reject();
                return;
            }
            // A pop-up of the line's completion is closed, so that the click goes to the label.
            if (Clock::now() - clicks->lastAnswer < ClickSpacing())
                return;
            if (QWidget* popup = QApplication::activePopupWidget())
                popup->close();
            lastClick = listed.has_value();
            clicks->queuedAt = Clock::now();
            TestSupport::QueueUserClick(label);
        });
        driver.start(10);
        // Ends the dialog however it went, once the bound has passed.
        QTimer giveUp;
        giveUp.setSingleShot(true);
        QObject::connect(&giveUp, &QTimer::timeout, [&] {
            if (dialog)
                dialog->reject();
        });
        giveUp.start(kBound + std::chrono::seconds(10));
        const Seams::DialogAnswer answer = MessageDialog::Show(request);
        driver.stop();
        watchdog.reset();
        if (clicks)
            qApp->removeEventFilter(&*clicks);

        EXPECT_EQ(answer.button, Seams::DialogAnswer::Button::Cancel);
        ASSERT_TRUE(dialog) << "no file dialog showed";
        ASSERT_TRUE(typed);
        EXPECT_TRUE(listed && *listed - *typed < kAnswered) << "the folder was not listed in time";
        if (kind != Kind::ChooseFolder)
            EXPECT_TRUE(listsTheFile) << "the folder's file is not in the list";
        ASSERT_TRUE(clicks);
        EXPECT_GT(clicks->answered, 1);
        EXPECT_LT(clicks->slowest, kAnswered)
            << "a click waited " << std::chrono::duration_cast<std::chrono::milliseconds>(clicks->slowest).count() << " ms";
        EXPECT_EQ(hung.SlowReadsStarted(), 0u) << "the dialog read the file";
    }
}
