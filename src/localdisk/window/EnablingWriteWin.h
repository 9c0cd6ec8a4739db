#pragma once
// The small "Enabling Writing" window that stays up, saying "Please wait...", while a disk makes
// itself writable (a raw device unmounts its volumes, which takes seconds and may ask the user).
// The disk's EnableWriting runs from a one-shot timer inside the window's own modal showing, so
// the event loop keeps running meanwhile and any question comes up over the window. The disk is
// asked on a cooperative thread, so that the window answers meanwhile, and the window's Cancel ends
// the wait: a disk of this machine then stops waiting for its volumes to be unmounted, a disk of a
// remote host for that host's user to allow writing; writing stays disabled either way. The wait
// for a remote host's user, which may take minutes, is no modal window: it stands beside the other
// windows, which go on answering, while its caller waits serving the user.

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
    // Modal within the parent window when one is given, else modal to none but itself; for a disk
    // of the other computer, whose user is asked, an ordinary window beside the others. Gives what
    // the disk's EnableWriting gave, or false when the wait was cancelled; one window per request.
    static bool EnableWriting(DiskAccessor& disk, QWidget* parent);
    ~EnablingWriteWin() override;

    void Timer1_Action();

    QPushButton* cancelBut = nullptr;

protected:
    // Cancel, and Escape: ends the wait.
    void reject() override;

private:
    template <class> friend class OwnedDialog;
    EnablingWriteWin(DiskAccessor& disk, QWidget* parent);
    void finish();
    // For a disk of the other computer: the window is not modal, and the caller waits serving the
    // user meanwhile.
    static bool waitForRemoteUser(DiskAccessor& disk, QWidget* parent);

    QLabel* StaticText1 = nullptr;
    QTimer* Timer1 = nullptr;
    DiskAccessor& disk;
    bool result = false;
    bool cancelled = false;
    bool finished = false;
    std::exception_ptr failure;
    std::unique_ptr<Thread> asking;
};
