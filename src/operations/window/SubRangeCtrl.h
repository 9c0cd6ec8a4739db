#pragma once
// The panel that picks a run of blocks of a container in its own block size: a start block and a
// block count, the block size shown beside them.

#include "operations/window/BlockRangePanel.h"
#include "model/IntRange.h"

class SubRangeCtrl : public BlockRangePanel {
    Q_OBJECT
public:
    explicit SubRangeCtrl(QWidget* parent = nullptr);

    // A new choice on the target (or, with a device, on the device, no longer in bytes than the
    // target), starting at startBlock.
    void Setup(const std::shared_ptr<Container>& target, int64_t startBlock, bool acceptFullRange,
               const std::shared_ptr<Container>& device);
    // The chosen start and count, in blocks of BlockSize.
    IntRange Result() const;
    int64_t BlockSize() const;

protected:
    std::string sizeText() const override;
};
