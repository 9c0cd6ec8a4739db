#pragma once
// The small "Enabling Writing" window that stays up, saying "Please wait...", while a disk makes
// itself writable (a raw device unmounts its volumes, which takes seconds and may ask the user).
// The disk's EnableWriting runs from a one-shot timer inside the window's own modal showing, so
// the event loop keeps running meanwhile and any question comes up over the window. A disk of a
// remote host waits for that host's user to allow writing: it is asked on a cooperative thread,
// so that the window answers meanwhile, and the window's Cancel ends the wait.

#include <QDialog>

#include <exception>
#include <memory>

class DiskAccessor;
class QLabel;
class QPushButton;
class QTimer;
class Thread;

class EnablingWriteWin : public QDialog {
    Q_OBJECT
public:
    // Modal within the parent window when one is given, else modal to the application. Gives what
    // the disk's EnableWriting gave, or false when the wait was cancelled; one window per request.
    static bool EnableWriting(DiskAccessor& disk, QWidget* parent);
    ~EnablingWriteWin() override;

    void Timer1_Action();

    // Shown for a disk of a remote host only.
    QPushButton* cancelBut = nullptr;

protected:
    // A local disk's wait cannot be cancelled: the window goes when the disk has answered.
    void reject() override;

private:
    EnablingWriteWin(DiskAccessor& disk, QWidget* parent);
    void finish();

    QLabel* StaticText1 = nullptr;
    QTimer* Timer1 = nullptr;
    DiskAccessor& disk;
    bool result = false;
    std::exception_ptr failure;
    std::unique_ptr<Thread> asking;
};
