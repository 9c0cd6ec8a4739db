#include "localdisk/window/EnablingWriteWin.h"

#include "framework/BlockingCall.h"
#include "framework/RuntimeException.h"
#include "framework/Thread.h"
#include "framework/ui/OwnedDialog.h"
#include "model/DiskAccessor.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace {

// How often the caller of a non-modal wait looks whether it has ended, and the caller of a
// cancelled one whether its thread has.
constexpr int kRemoteWaitPollMs = 10;
constexpr int kEndPollMs = 10;

} // namespace

EnablingWriteWin::EnablingWriteWin(DiskAccessor& disk, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
    , disk(disk)
{
    setWindowTitle("Enabling Writing");
    setFixedSize(258, 98);
    StaticText1 = new QLabel("Please wait...", this);
    StaticText1->setObjectName("StaticText1");
    StaticText1->setTextFormat(Qt::PlainText);
    StaticText1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    StaticText1->setGeometry(20, 20, 218, 20);
    if (!disk.IsLocal())
        StaticText1->setText("Waiting for the remote user...");
    cancelBut = new QPushButton("Cancel", this);
    cancelBut->setObjectName("cancelBut");
    cancelBut->setGeometry(158, 58, 80, 24);
    connect(cancelBut, &QPushButton::clicked, this, &EnablingWriteWin::reject);
    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setSingleShot(true);
    Timer1->setInterval(1);
    connect(Timer1, &QTimer::timeout, this, &EnablingWriteWin::Timer1_Action);
}

EnablingWriteWin::~EnablingWriteWin() = default;

bool EnablingWriteWin::EnableWriting(DiskAccessor& disk, QWidget* parent)
{
    if (!disk.IsLocal())
        return waitForRemoteUser(disk, parent);
    // A cooperative thread never runs a modal event loop of its own: the main context shows the
    // window while the thread waits.
    if (!Thread::OnMainContext()) {
        bool enabled = false;
        Thread::RunOnMain([&] { enabled = EnableWriting(disk, parent); });
        return enabled;
    }
    OwnedDialog<EnablingWriteWin> window(disk, parent);
    // Modal to its own window only: the disk may wait for long (on a medium that another command's
    // read holds up, say), and that command's window, whose Abort ends its read, must answer
    // meanwhile. Without a parent it blocks no other window.
    window->setWindowModality(Qt::WindowModal);
    window->Timer1->start();
    window->exec();
    // Cancelled while a write of the disk's own waits on its medium (its journal's, which is
    // waited for whatever ends it): the thread ends once the write has, and the windows answer
    // the user meanwhile.
    while (window.Alive() && window->asking && window->asking->IsRunning())
        Thread::SleepServingUser(kEndPollMs);
    if (!window.Alive()) // gone with its parent window (the program quits): its thread stopped with it
        return false;
    window->close();
    // A failure inside the timer's action is raised here, in the caller, not through the toolkit.
    if (window->failure)
        std::rethrow_exception(window->failure);
    return window->result;
}

bool EnablingWriteWin::waitForRemoteUser(DiskAccessor& disk, QWidget* parent)
{
    // The other computer's user may take his time: the window waits beside the others, which go on
    // answering, and the caller (the main context or a cooperative thread) waits for it.
    QPointer<EnablingWriteWin> window(new EnablingWriteWin(disk, parent));
    window->setWindowModality(Qt::NonModal);
    // Also when the caller's own thread is stopped while it waits: the wait ends with it.
    struct Closer {
        QPointer<EnablingWriteWin>& window;
        ~Closer()
        {
            if (!window)
                return;
            // An answer that comes later is not waited for: writing stays as it was.
            window->cancelled = true;
            if (window->asking)
                window->asking->Kill();
            window->hide();
            window->deleteLater();
        }
    } closer{window};
    window->show();
    window->Timer1->start();
    while (window && !window->finished)
        Thread::SleepServingUser(kRemoteWaitPollMs);
    if (!window) // gone with its parent window (the program quits)
        return false;
    if (window->failure)
        std::rethrow_exception(window->failure);
    return window->result;
}

void EnablingWriteWin::Timer1_Action()
{
    if (cancelled)
        return;
    asking = std::make_unique<Thread>([this] {
        // The disk's questions to its media (its journal's file among them) wait on workers, so
        // that the windows answer while a medium hangs; Cancel gives them up.
        BlockingCall::Scope offMainThread([this] { return cancelled; });
        try {
            result = disk.EnableWriting();
        } catch (const ThreadEndException&) {
            throw; // cancelled
        } catch (...) {
            failure = std::current_exception();
        }
        QTimer::singleShot(0, this, &EnablingWriteWin::finish);
    });
    asking->Run();
}

void EnablingWriteWin::reject()
{
    if (finished)
        return;
    // Stops the wait (before it started, too: the program quits and closes every window): the
    // thread unwinds at its next turn, and writing stays disabled. It is not waited for here: a
    // write of its own that waits on a medium ends first, and EnableWriting waits for that.
    cancelled = true;
    if (asking)
        asking->Kill();
    result = false;
    finish();
}

void EnablingWriteWin::finish()
{
    finished = true;
    hide();
    done(QDialog::Rejected);
}
