#pragma once
// The small "Enabling Writing" window that stays up, saying "Please wait...", while a disk makes
// itself writable (a raw device unmounts its volumes, which takes seconds and may ask the user).
// The disk's EnableWriting runs from a one-shot timer inside the window's own modal showing, so
// the event loop keeps running meanwhile and any question comes up over the window.

#include <QDialog>

#include <exception>

class DiskAccessor;
class QLabel;
class QTimer;

class EnablingWriteWin : public QDialog {
    Q_OBJECT
public:
    // Modal within the parent window when one is given, else modal to the application. Gives what
    // the disk's EnableWriting gave; one window per request.
    static bool EnableWriting(DiskAccessor& disk, QWidget* parent);

    void Timer1_Action();

protected:
    // The wait cannot be cancelled: the window goes when the disk has answered.
    void reject() override {}

private:
    EnablingWriteWin(DiskAccessor& disk, QWidget* parent);

    QLabel* StaticText1 = nullptr;
    QTimer* Timer1 = nullptr;
    DiskAccessor& disk;
    bool result = false;
    std::exception_ptr failure;
};
