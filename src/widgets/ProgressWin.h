#pragma once
// What the three progress windows share: one progress control named "content" that fills the
// fixed 321 x 66 window, the answers to its ShowSelf (show once) and CloseSelf (close) events, and
// the modal showing of the sheet and modal kinds, which keeps the event loop, the timers and the
// cooperative threads running until the window is closed or hidden.

#include <QDialog>
#include <QPointer>

#include <string>

class ProgressContainer;
class QEventLoop;

class ProgressWin : public QDialog {
    Q_OBJECT
public:
    // The control "content", or none once the window's controls are gone.
    ProgressContainer* Content() const;
    // A wait that is modal to its own window at most: with no parent window it shuts out none.
    void SetModalToOwnerOnly() { ownerOnly_ = true; }

protected:
    ProgressWin(const std::string& title, QWidget* parent);
    ~ProgressWin() override;

    void content_CloseSelf();
    void content_ShowSelf();
    // Shows the window once, unless its control is closing or stopped; mayWait lets a modal kind
    // wait in its modal showing.
    void showSelf(bool mayWait);
    virtual void showNow(bool mayWait) = 0;
    // Shows the window modally within the parent window, or to the whole application without one
    // (to no window at all once SetModalToOwnerOnly has been called).
    void showModally(QWidget* parentWin, bool mayWait);

    // Whether a close may go ahead; spontaneous closes come from the window system (the user).
    virtual bool Event_CancelClose(bool spontaneous) = 0;
    // The window closes; the control has already been told.
    virtual void Event_Close() {}

    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // The cancel key reaches the Abort button only (when the control makes it the cancel button).
    void reject() override {}

    bool showPending = true;

private:
    QPointer<ProgressContainer> content_;
    QEventLoop* modalLoop_ = nullptr;
    bool overHadKeys_ = false; // the window shown over was the active one
    bool ownerOnly_ = false;   // without a parent the window shuts out no other window
};
