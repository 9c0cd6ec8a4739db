/*
 * Picks a start and a count in the container's own block size, leaving the range logic to
 * BlockRangePanel and supplying the fixed size as the text it asks for.
 */
#include "operations/window/SubRangeCtrl.h"

#include "core/Globals.h"
#include "model/Container.h"

#include <QLabel>

SubRangeCtrl::SubRangeCtrl(QWidget* parent)
    : BlockRangePanel(parent, 343, 62, 4, 36)
{
}

void SubRangeCtrl::Setup(const std::shared_ptr<Container>& target, int64_t startBlock, bool acceptFullRange,
                         const std::shared_ptr<Container>& device)
{
    const std::shared_ptr<Container>& dev = device ? device : target;
    startBlkSizeTxt->setText(QString::fromStdString(origStartBlkSizeTxt + Globals::IntStr(dev->BlockSize())));
    setupRange(target, startBlock, acceptFullRange, device);
}

IntRange SubRangeCtrl::Result() const
{
    return IntRange(LastOutcome().start, LastOutcome().count);
}

int64_t SubRangeCtrl::BlockSize() const
{
    // Zero while no container is set; sizeText then passes that zero on.
    return mDev ? mDev->BlockSize() : 0;
}

std::string SubRangeCtrl::sizeText() const
{
    return Globals::IntStr(BlockSize());
}
