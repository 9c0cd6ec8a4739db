#pragma once
// The window of a quit that still waits: every other window has closed, but work of the program
// waits for a disk (a write under way) and the program ends once it has returned. Meanwhile the
// user sees why the program is still there and may end it at once: Quit Anyway, closing this
// window, Ctrl+Q again or SIGTERM.

#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QPushButton;

class QuitWaitWin : public QWidget {
    Q_OBJECT
public:
    // waitingFor: what the quit waits for; quitAnyway: ends the program without waiting.
    QuitWaitWin(const std::string& waitingFor, std::function<void()> quitAnyway);

    // The wait has ended: the window closes, and the program goes on ending.
    void WaitHasEnded();
    bool StillWaiting() const { return !waitEnded; }

    QLabel* waitingLabel = nullptr;
    QPushButton* quitAnywayBut = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void()> quitAnyway;
    // Set when the wait has ended and the program closes the window itself.
    bool waitEnded = false;
};
