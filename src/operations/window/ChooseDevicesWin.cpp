/*
 * Lets the user pick a source and a destination disk in a modal dialog whose lists are filled
 * while it is already on screen. Enter starts a lister thread that runs setup for one menu and
 * then for the other; a menu row has its container at the same index in a tag vector. OK stays
 * disabled until both lists are in, and after a confirmed exec the selected rows are turned back
 * into containers for the caller.
 */
#include "operations/window/ChooseDevicesWin.h"

#include "framework/BlockingCall.h"
#include "framework/Thread.h"
#include "localdisk/DisksHost.h"
#include "model/Container.h"
#include "model/DiskAccessor.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace {

std::shared_ptr<DisksHost>& Host()
{
    static std::shared_ptr<DisksHost> host;
    return host;
}

ChooseDevicesWin*& Shown()
{
    static ChooseDevicesWin* shown = nullptr;
    return shown;
}

void RowLabel(QWidget* parent, const char* text, int top)
{
    auto* label = new QLabel(text, parent);
    label->setGeometry(10, top, 80, 20);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

} // namespace

ChooseDevicesWin::ChooseDevicesWin()
{
    setWindowTitle("Choose Devices");
    setFixedSize(340, 124);
    RowLabel(this, "Read From:", 16);
    sourcePop = new QComboBox(this);
    sourcePop->setGeometry(98, 14, 222, 24);
    RowLabel(this, "Write To:", 50);
    destPop = new QComboBox(this);
    destPop->setGeometry(98, 48, 222, 24);
    cancelBut = new QPushButton("&Cancel", this);
    cancelBut->setGeometry(148, 88, 80, 20);
    okBut = new QPushButton("&OK", this);
    okBut->setGeometry(240, 88, 80, 20);
    okBut->setDefault(true);
    connect(okBut, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancelBut, &QPushButton::clicked, this, [this] {
        cancelled = true;
        reject();
    });
}

void ChooseDevicesWin::SetDisksHost(std::shared_ptr<DisksHost> host)
{
    Host() = std::move(host);
}

ChooseDevicesWin* ChooseDevicesWin::Current()
{
    return Shown();
}

void ChooseDevicesWin::setup(QComboBox* menu, const std::shared_ptr<Container>& target,
                             std::vector<std::shared_ptr<Container>>& tags)
{
    std::vector<std::shared_ptr<DiskAccessor>> disks;
    if (Host())
        Host()->FindDisks(disks);
    // The dialog may have been cancelled while the disks were asked for.
    if (Thread::Current() && Thread::Current()->StopRequested())
        return;
    // The placeholder row goes only now that the disks are known, and the rows and the tags start
    // from empty together so that their indexes match.
    menu->clear();
    tags.clear();
    // The first row is preselected when no disk equals the target's.
    int selected = 0;
    const std::shared_ptr<DiskAccessor> targetDisk = target ? target->BaseDisk() : nullptr;
    for (const std::shared_ptr<DiskAccessor>& disk : disks) {
        menu->addItem(QString::fromStdString(disk->LocalName()));
        // Asked through IsEqualTo rather than by pointer, because the disks found may be other
        // objects than the target's own.
        if (targetDisk && disk->IsEqualTo(*targetDisk)) {
            tags.push_back(target);
            selected = menu->count() - 1;
        } else {
            tags.push_back(std::make_shared<Container>(disk, 0));
        }
        Thread::YieldNow();
    }
    if (menu->count() > 0)
        menu->setCurrentIndex(selected);
}

bool ChooseDevicesWin::Enter(std::shared_ptr<Container>& source, std::shared_ptr<Container>& destination)
{
    ChooseDevicesWin win;
    ChooseDevicesWin* previous = Shown();
    Shown() = &win;
    // Finding the disks opens each device and asks it its geometry, which waits as long as a medium
    // that hangs: it is done on a cooperative thread, whose calls go to workers, while the dialog
    // shows and its Cancel answers. OK waits for the lists.
    for (QComboBox* menu : {win.sourcePop, win.destPop})
        menu->addItem("Asking for the list of disks\u2026");
    win.okBut->setEnabled(false);
    // Control can pass to other code while setup runs, so the lister looks at this pointer and at
    // the stop request before it goes on with the dialog.
    const QPointer<ChooseDevicesWin> self(&win);
    const std::shared_ptr<Container> destTarget = destination ? destination : source;
    // Shared with the lister so that a disk call still waiting when the dialog has closed is given
    // up.
    const auto answered = std::make_shared<bool>(false);
    // Declared after win, so it is destroyed first, while the dialog and its tag vectors still
    // exist.
    Thread lister([self, source, destTarget, answered] {
        BlockingCall::Scope offMainThread([self, answered] { return !self || *answered; });
        self->setup(self->sourcePop, source, self->sourceTags);
        if (!self || Thread::Current()->StopRequested())
            return;
        self->setup(self->destPop, destTarget, self->destTags);
        if (!self || Thread::Current()->StopRequested())
            return;
        self->listed = true;
        // Without a disk there is nothing to choose.
        self->okBut->setEnabled(!self->sourceTags.empty() && !self->destTags.empty());
    });
    lister.Run();
    // The list state and the button are checked as well as the dialog's result, because the
    // lookups below need a current row in both menus.
    const bool confirmed = win.exec() == QDialog::Accepted && !win.cancelled && win.listed && win.okBut->isEnabled();
    *answered = true;
    // The earlier value is put back rather than null, so a dialog opened within another leaves the
    // outer one current.
    Shown() = previous;
    if (!confirmed)
        return false;
    source = win.sourceTags.at(size_t(win.sourcePop->currentIndex()));
    destination = win.destTags.at(size_t(win.destPop->currentIndex()));
    return true;
}
