#include "operations/window/ChooseDevicesWin.h"

#include "framework/Thread.h"
#include "localdisk/DisksHost.h"
#include "model/Container.h"
#include "model/DiskAccessor.h"

#include <QComboBox>
#include <QLabel>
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
    menu->clear();
    tags.clear();
    int selected = 0;
    const std::shared_ptr<DiskAccessor> targetDisk = target ? target->BaseDisk() : nullptr;
    for (const std::shared_ptr<DiskAccessor>& disk : disks) {
        menu->addItem(QString::fromStdString(disk->LocalName()));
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
    win.setup(win.sourcePop, source, win.sourceTags);
    win.setup(win.destPop, destination ? destination : source, win.destTags);
    // Without a disk there is nothing to choose.
    win.okBut->setEnabled(!win.sourceTags.empty() && !win.destTags.empty());
    const bool confirmed = win.exec() == QDialog::Accepted && !win.cancelled && win.okBut->isEnabled();
    Shown() = previous;
    if (!confirmed)
        return false;
    source = win.sourceTags.at(size_t(win.sourcePop->currentIndex()));
    destination = win.destTags.at(size_t(win.destPop->currentIndex()));
    return true;
}
