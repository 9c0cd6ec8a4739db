#include "localdisk/window/EnablingWriteWin.h"

#include "framework/Thread.h"
#include "model/DiskAccessor.h"

#include <QLabel>
#include <QTimer>

#include <memory>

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
    StaticText1->setGeometry(20, 39, 218, 20);
    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setSingleShot(true);
    Timer1->setInterval(1);
    connect(Timer1, &QTimer::timeout, this, &EnablingWriteWin::Timer1_Action);
}

bool EnablingWriteWin::EnableWriting(DiskAccessor& disk, QWidget* parent)
{
    // A cooperative thread never runs a modal event loop of its own: the main context shows the
    // window while the thread waits.
    if (!Thread::OnMainContext()) {
        bool enabled = false;
        Thread::RunOnMain([&] { enabled = EnableWriting(disk, parent); });
        return enabled;
    }
    std::unique_ptr<EnablingWriteWin> window(new EnablingWriteWin(disk, parent));
    window->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    window->Timer1->start();
    window->exec();
    window->close();
    // A failure inside the timer's action is raised here, in the caller, not through the toolkit.
    if (window->failure)
        std::rethrow_exception(window->failure);
    return window->result;
}

void EnablingWriteWin::Timer1_Action()
{
    try {
        result = disk.EnableWriting();
    } catch (...) {
        failure = std::current_exception();
    }
    hide();
    done(QDialog::Rejected);
}
