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

// How often the caller of a non-modal wait looks whether it has ended.
constexpr int kRemoteWaitPollMs = 10;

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
    window->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    window->Timer1->start();
    window->exec();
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
    // thread unwinds at once, and writing stays disabled.
    cancelled = true;
    asking.reset();
    result = false;
    finish();
}

void EnablingWriteWin::finish()
{
    finished = true;
    hide();
    done(QDialog::Rejected);
}
