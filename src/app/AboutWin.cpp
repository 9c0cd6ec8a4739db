#include "app/AboutWin.h"

#include "app/App.h"
#include "app/GlobalsLayout.h"
#include "app/MenuBar1.h"
#include "framework/Seams.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

namespace {

QPointer<AboutWin>& Current()
{
    static QPointer<AboutWin> current;
    return current;
}

QLabel* Text(QWidget* parent, const QString& text, int left, int top, int width, int height)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    label->setGeometry(left, top, width, height);
    return label;
}

} // namespace

AboutWin* AboutWin::Shared()
{
    if (!Current())
        Current() = new AboutWin;
    return Current();
}

void AboutWin::Present()
{
    AboutWin* window = Shared();
    window->show();
    window->raise();
    window->activateWindow();
}

const char* AboutWin::ProjectPage()
{
    return "https://dravik.org/";
}

AboutWin::AboutWin()
{
    Layout();
    CreateControls();
    AddMenuHandlers();
}

void AboutWin::Layout()
{
    setAttribute(Qt::WA_DeleteOnClose);
    // A document window, not a dialog frame: it has a close and a minimise button, no zoom.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint);
    setWindowTitle("About");
    // This desktop has no menu bar of the application apart from its windows, so the window
    // carries the shared one above its own 257 by 248 pixels.
    auto* bar = new QMenuBar(this);
    MenuBar1::Shared().Attach(bar);
    int barHeight = bar->sizeHint().height();
    bar->setGeometry(0, 0, 257, barHeight);
    content_ = new QWidget(this);
    content_->setGeometry(0, barHeight, 257, 248);
    setFixedSize(257, 248 + barHeight);
}

void AboutWin::CreateControls()
{
    Text(content_, "An editor of disk blocks", 20, 38, 217, 20);
    QLabel* credit = Text(content_, "Built with Qt", 20, 180, 217, 20);
    QFont small = credit->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    credit->setFont(small);

    pushButton1_ = new QPushButton("Close", content_);
    pushButton1_->setGeometry(157, 212, 80, 20);
    pushButton1_->setDefault(true);
    connect(pushButton1_, &QPushButton::clicked, this, [this] { PushButton1_Action(); });

    staticText4_ = Text(content_, "version ", 20, 62, 217, 20);

    QLabel* name = Text(content_, "Dravik", 20, 14, 217, 20);
    QFont bold = name->font();
    bold.setBold(true);
    bold.setUnderline(true);
    name->setFont(bold);

    pushButton2_ = new QPushButton("More Info", content_);
    pushButton2_->setGeometry(20, 212, 102, 20);
    pushButton2_->setAutoDefault(false);
    connect(pushButton2_, &QPushButton::clicked, this, [this] { PushButton2_Action(); });

    Text(content_, "Freeware.\nAll rights reserved by its authors.", 20, 92, 217, 80)->setWordWrap(true);
}

void AboutWin::AddMenuHandlers()
{
    AddMenuHandler("FileClose", [this] {
        close();
        return true;
    });
}

void AboutWin::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (opened_)
        return;
    opened_ = true;
    StaticText4_Open();
    Globals::AdjustControls(this);
    // Opening a web browser with root's rights would run it as root: leave that to the user.
    if (Seams::EffectiveUserId() == 0) {
        pushButton2_->setEnabled(false);
        pushButton2_->setToolTip(QString("Open %1 in a browser as your own user").arg(ProjectPage()));
    }
}

void AboutWin::StaticText4_Open()
{
    staticText4_->setText(staticText4_->text() + QCoreApplication::applicationVersion());
}

void AboutWin::PushButton1_Action()
{
    close();
}

void AboutWin::PushButton2_Action()
{
    if (Seams::EffectiveUserId() != 0)
        QDesktopServices::openUrl(QUrl(ProjectPage()));
    close();
}

void AboutWin::reject()
{
    // Escape closes the window as the Close button does (QDialog would only hide it).
    close();
}

void AboutWin::closeEvent(QCloseEvent* event)
{
    // Not QDialog's: it would call reject, which closes.
    event->accept();
    App::CheckToQuit();
}
