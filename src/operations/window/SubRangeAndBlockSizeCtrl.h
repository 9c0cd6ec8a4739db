#pragma once
// The panel that picks a run of blocks of a container together with the block size it is seen
// in: the start block counts the container's own blocks, the count the chosen ones. Its result is
// a container: the chosen one itself when the whole of it is chosen at its own size, else a
// partition over the chosen bytes.

#include "operations/window/BlockRangePanel.h"

class QComboBox;

class SubRangeAndBlockSizeCtrl : public BlockRangePanel {
    Q_OBJECT
public:
    explicit SubRangeAndBlockSizeCtrl(QWidget* parent = nullptr);

    // blockSize: the size the box starts at; 0 for the container's own.
    void Setup(const std::shared_ptr<Container>& target, int64_t startBlock, bool acceptFullRange,
               bool returnSameBlockSize, const std::shared_ptr<Container>& device, int64_t blockSize = 0);
    // The choice; none while the range is not acceptable.
    std::shared_ptr<Container> Result() const;
    QComboBox* SizeBox() const { return sizeBox; }

protected:
    std::string sizeText() const override;
    BlockRangeChoice::Field focusedExtra() const override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateBlockSize();
    void showStartUnit(int64_t own);

    QComboBox* sizeBox = nullptr;
    int64_t chosenSize = 0;
    bool returnSameBlockSize = false;
    // The count and its block size as last set other than by a change of size.
    std::string baseCount;
    int64_t baseSize = 0;
    bool converting = false;
};
