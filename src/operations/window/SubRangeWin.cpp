#include "operations/window/SubRangeWin.h"

#include "model/BlockPartition.h"
#include "model/Container.h"
#include "model/GlobalsDisks.h"
#include "operations/BlockRangeChoice.h"
#include "operations/window/SubRangeAndBlockSizeCtrl.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

namespace {

SubRangeWin*& Shown()
{
    static SubRangeWin* shown = nullptr;
    return shown;
}

// "Target: " and the container, a partition named by its start in the blocks chosen, so that the
// heading counts in the unit the fields count in.
QString TargetHeading(const std::shared_ptr<Container>& named, const std::string& sizeText)
{
    const int64_t size = BlockRangeChoice::SizeOf(sizeText);
    std::shared_ptr<Container> seen = named;
    if (dynamic_cast<const BlockPartition*>(named.get()) && size > 0 && size != named->BlockSize())
        seen = std::make_shared<BlockPartition>(named, 0, named->BlockCount() * named->BlockSize(), int32_t(size));
    return QString::fromStdString("Target: " + Globals::DiskDescription(seen.get()));
}

} // namespace

SubRangeWin::SubRangeWin()
{
    setWindowTitle("Specify Block Range");
    setFixedSize(363, 203);
    targetTxt = new QLabel("Target: ", this);
    targetTxt->setGeometry(20, 14, 323, 20);
    QFont font = targetTxt->font();
    font.setUnderline(true);
    targetTxt->setFont(font);
    SubRangeCtrl1 = new SubRangeAndBlockSizeCtrl(this);
    SubRangeCtrl1->move(10, 37);
    cancelBut = new QPushButton("&Cancel", this);
    cancelBut->setGeometry(171, 166, 80, 20);
    okBut = new QPushButton("&OK", this);
    okBut->setGeometry(263, 166, 80, 20);
    okBut->setDefault(true);
    okBut->setEnabled(false);
    connect(SubRangeCtrl1, &SubRangeAndBlockSizeCtrl::UpdateControls, okBut, &QPushButton::setEnabled);
    connect(okBut, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancelBut, &QPushButton::clicked, this, [this] {
        cancelled = true;
        reject();
    });
}

SubRangeWin* SubRangeWin::Current()
{
    return Shown();
}

std::shared_ptr<Container> SubRangeWin::Enter(const std::shared_ptr<Container>& target, int64_t startBlock,
                                              bool wholeRangeAcceptable, const std::shared_ptr<Container>& destination,
                                              bool destinationFollows, int64_t blockSize)
{
    if (!target)
        return nullptr;
    SubRangeWin win;
    SubRangeWin* previous = Shown();
    Shown() = &win;
    // The run keeps the block size the user chose, whatever it is for: the operations that work on
    // it count, report and name its blocks in it, as the user reads them in the dialog.
    win.SubRangeCtrl1->Setup(target, startBlock, wholeRangeAcceptable, false, destination, blockSize);
    // With a destination the run is chosen there: the dialog names the disk written to.
    const std::shared_ptr<Container>& named = destination ? destination : target;
    win.targetTxt->setText(TargetHeading(named, win.SubRangeCtrl1->SizeBox()->currentText().toStdString()));
    connect(win.SubRangeCtrl1->SizeBox(), &QComboBox::currentTextChanged, &win,
            [&win, named](const QString& size) { win.targetTxt->setText(TargetHeading(named, size.toStdString())); });
    if (destinationFollows)
        win.okBut->setText("Dest...");
    // Escape and closing the window count as Cancel.
    const bool confirmed = win.exec() == QDialog::Accepted && !win.cancelled;
    Shown() = previous;
    return confirmed ? win.SubRangeCtrl1->Result() : nullptr;
}
