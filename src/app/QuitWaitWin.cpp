/*
 * Shows why the quit waits, and calls quitAnyway for the button or for a close by the user;
 * WaitHasEnded closes without it.
 */
#include "app/QuitWaitWin.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>

namespace {
constexpr int kWidth = 420;
constexpr int kHeight = 130;
} // namespace

QuitWaitWin::QuitWaitWin(const std::string& waitingFor, std::function<void()> quitAnyway)
    : quitAnyway(std::move(quitAnyway))
{
    // The window deletes itself once closed, so it must be created with new.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Quitting Dravik");
    setFixedSize(kWidth, kHeight);
    waitingLabel = new QLabel(this);
    waitingLabel->setTextFormat(Qt::PlainText);
    waitingLabel->setWordWrap(true);
    waitingLabel->setText(QString::fromStdString(waitingFor));
    waitingLabel->setGeometry(20, 14, kWidth - 40, kHeight - 60);
    quitAnywayBut = new QPushButton("Quit Anyway", this);
    quitAnywayBut->setGeometry(kWidth - 140, kHeight - 36, 120, 22);
    // The explicit this-> picks the member; the parameter of the same name has been moved from.
    connect(quitAnywayBut, &QPushButton::clicked, this, [this] { this->quitAnyway(); });
}

void QuitWaitWin::WaitHasEnded()
{
    // Set before close(), which runs closeEvent at once.
    waitEnded = true;
    close();
}

void QuitWaitWin::closeEvent(QCloseEvent* event)
{
    event->accept();
    // The user closing the program's last window wants it gone.
    if (!waitEnded)
        quitAnyway();
}
