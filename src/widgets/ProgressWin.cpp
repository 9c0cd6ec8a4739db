#include "widgets/ProgressWin.h"

#include "app/GlobalsLayout.h"
#include "framework/Thread.h"
#include "widgets/UIToolsGeometry.h"
#include "widgets/ProgressContainer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QScreen>

namespace {

constexpr int kWidth = 321;
constexpr int kHeight = 66;

} // namespace

ProgressWin::ProgressWin(const std::string& title, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(title));
    setFixedSize(kWidth, kHeight);
    setSizeGripEnabled(false);
    content_ = new ProgressContainer(this);
    content_->move(0, 0);
    UITools::Resize(content_, kWidth, kHeight);
    Globals::AdjustControls(content_);
    connect(content_, &ProgressContainer::CloseSelf, this, &ProgressWin::content_CloseSelf);
    connect(content_, &ProgressContainer::ShowSelf, this, &ProgressWin::content_ShowSelf);

    // Centred on the parent window, or on the front window when there is none.
    QWidget* over = parent ? parent->window() : QApplication::activeWindow();
    QRect area = over ? over->frameGeometry()
                      : (QApplication::primaryScreen() ? QApplication::primaryScreen()->availableGeometry() : QRect());
    if (area.isValid())
        move(area.center() - QPoint(kWidth / 2, kHeight / 2));
}

ProgressWin::~ProgressWin()
{
    if (modalLoop_)
        modalLoop_->quit();
}

ProgressContainer* ProgressWin::Content() const
{
    return content_.data();
}

void ProgressWin::content_CloseSelf()
{
    close();
}

void ProgressWin::content_ShowSelf()
{
    ProgressContainer* content = Content();
    showSelf(content && content->MayWaitInShow());
}

void ProgressWin::showSelf(bool mayWait)
{
    ProgressContainer* content = Content();
    if (!content || content->IsClosing() || !showPending || content->WasStopped())
        return;
    showPending = false;
    showNow(mayWait);
}

void ProgressWin::showModally(QWidget* parentWin, bool mayWait)
{
    setWindowModality(parentWin ? Qt::WindowModal : ownerOnly_ ? Qt::NonModal : Qt::ApplicationModal);
    overHadKeys_ = parentWin && parentWin->isActiveWindow();
    show();
    if (!mayWait || !Thread::OnMainContext() || !isVisible())
        return;
    QPointer<ProgressWin> self(this);
    QEventLoop loop;
    modalLoop_ = &loop;
    loop.exec(QEventLoop::DialogExec);
    if (self)
        modalLoop_ = nullptr;
}

void ProgressWin::closeEvent(QCloseEvent* event)
{
    QPointer<ProgressWin> self(this);
    bool refused = Event_CancelClose(event->spontaneous());
    if (!self)
        return;
    if (refused) {
        event->ignore();
        return;
    }
    event->accept();
    if (ProgressContainer* content = Content())
        content->Event_Close();
    Event_Close();
}

void ProgressWin::hideEvent(QHideEvent* event)
{
    // A hide that the window system makes (minimising) does not end the modal showing.
    if (modalLoop_ && !event->spontaneous())
        modalLoop_->quit();
    // The window the progress was shown over takes the keys back, as when a dialog ends, unless
    // another window took them meanwhile: left to the window system, the keys may go to no window
    // at all, and a shortcut typed next (Find Again) would reach nothing.
    QWidget* over = parentWidget() ? parentWidget()->window() : nullptr;
    const QWidget* front = QApplication::activeWindow();
    if (!event->spontaneous() && overHadKeys_ && over && over->isVisible() && (!front || front == this))
        over->activateWindow();
    QDialog::hideEvent(event);
}
