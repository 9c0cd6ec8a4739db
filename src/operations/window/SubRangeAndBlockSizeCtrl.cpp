/*
 * Lets the user choose a run of blocks and the block size it is counted in, converting the count
 * whenever the size is edited. Setup fills the size box before the range; later edits of the size
 * go through updateBlockSize. That method converts from a remembered pair, baseCount and baseSize,
 * and not from its own last result, so rounding does not add up. The flags settingUp and
 * converting keep changes made by the code from being taken for the user's.
 */
#include "operations/window/SubRangeAndBlockSizeCtrl.h"

#include "core/Globals.h"
#include "model/Container.h"

#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>

SubRangeAndBlockSizeCtrl::SubRangeAndBlockSizeCtrl(QWidget* parent)
    : BlockRangePanel(parent, 343, 112, 53, 85)
{
    auto* label = new QLabel("Block Size:", this);
    label->setGeometry(6, 9, 100, 20);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    sizeBox = new QComboBox(this);
    sizeBox->setEditable(true);
    sizeBox->addItems({"512", "1024", "2048", "4096", "8192"});
    sizeBox->setGeometry(118, 8, 80, 22);
    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::HLine);
    separator->setGeometry(17, 38, 306, 5);
    startBlkSizeTxt->hide();
    setTabOrder(sizeBox, StartEdit());
    setTabOrder(StartEdit(), LenEdit());
    connect(sizeBox, &QComboBox::currentTextChanged, this, [this] { updateBlockSize(); });
    // The run as it stood before the size was edited, to convert from at every size typed on the
    // way to the one wanted.
    connect(LenEdit(), &QLineEdit::textChanged, this, [this] {
        // The setText in updateBlockSize arrives here too, with converting set. It must not become
        // the base, or the next conversion would start from a rounded count.
        if (!converting) {
            baseCount = LenEdit()->text().toStdString();
            baseSize = chosenSize;
        }
    });
    sizeBox->installEventFilter(this);
}

bool SubRangeAndBlockSizeCtrl::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusIn && watched == sizeBox)
        updateControls();
    return BlockRangePanel::eventFilter(watched, event);
}

void SubRangeAndBlockSizeCtrl::Setup(const std::shared_ptr<Container>& target, int64_t startBlock,
                                     bool acceptFullRange, bool sameBlockSize, const std::shared_ptr<Container>& device,
                                     int64_t blockSize)
{
    returnSameBlockSize = sameBlockSize;
    const std::shared_ptr<Container>& dev = device ? device : target;
    const int64_t own = dev->BlockSize();
    const int64_t size = blockSize > 0 ? blockSize : own;
    // The box is filled before setupRange runs, so without this flag its signal would make
    // updateBlockSize convert against the previous choice.
    settingUp = true;
    sizeBox->setCurrentText(QString::fromStdString(Globals::IntStr(size)));
    // Set before setupRange, so that a count filled in there is remembered together with this
    // size.
    chosenSize = size;
    showStartUnit(own);
    settingUp = false;
    setupRange(target, startBlock, acceptFullRange, device);
}

void SubRangeAndBlockSizeCtrl::showStartUnit(int64_t own)
{
    // The start still counts the container's own blocks: said beside it while another size is chosen.
    startBlkSizeTxt->setText(QString::fromStdString(origStartBlkSizeTxt + Globals::IntStr(own)));
    startBlkSizeTxt->setVisible(chosenSize != own);
}

std::shared_ptr<Container> SubRangeAndBlockSizeCtrl::Result() const
{
    return rules ? rules->Result(mDev, LastOutcome(), returnSameBlockSize) : nullptr;
}

std::string SubRangeAndBlockSizeCtrl::sizeText() const
{
    return sizeBox->currentText().toStdString();
}

BlockRangeChoice::Field SubRangeAndBlockSizeCtrl::focusedExtra() const
{
    const QWidget* f = window()->focusWidget();
    // A child widget of the box counts as the box itself.
    return f && (f == sizeBox || sizeBox->isAncestorOf(f)) ? BlockRangeChoice::Field::Size : BlockRangeChoice::Field::None;
}

void SubRangeAndBlockSizeCtrl::updateBlockSize()
{
    if (settingUp || !mDev)
        return;
    const int64_t oldSize = chosenSize;
    chosenSize = BlockRangeChoice::SizeOf(sizeText());
    showStartUnit(mDev->BlockSize());
    converting = true;
    // Typing 4096 passes through 4, 40 and 409. Each size that is usable converts from the same
    // base, so what one of them rounds away is back at the next.
    if (chosenSize > 0 && chosenSize != oldSize && rules) {
        const BlockRangeChoice::Texts base{StartEdit()->text().toStdString(), baseCount, sizeText()};
        const std::string converted = rules->ConvertCount(base, baseSize, chosenSize);
        if (converted != LenEdit()->text().toStdString())
            LenEdit()->setText(QString::fromStdString(converted));
    }
    // A size that is not usable, or one that leaves the count as it was, still changes what is
    // acceptable.
    updateControls();
    converting = false;
}
