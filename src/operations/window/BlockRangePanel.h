#pragma once
// The start and count fields shared by the block-range panels: they re-validate on every text
// change and every focus change into a field, write corrections back only into fields that do not
// have the focus, show the run's size and raise UpdateControls with whether the range is
// acceptable. The rules themselves are BlockRangeChoice's; a subclass adds the block size.

#include "operations/BlockRangeChoice.h"

#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class Container;
class QLabel;
class QLineEdit;

class BlockRangePanel : public QWidget {
    Q_OBJECT
public:
    QLineEdit* StartEdit() const { return startEdit; }
    QLineEdit* LenEdit() const { return lenEdit; }
    QLabel* AmountText() const { return amountTxt; }
    QLabel* StartBlockSizeText() const { return startBlkSizeTxt; }
    // The outcome of the last validation.
    const BlockRangeChoice::Outcome& LastOutcome() const { return outcome; }

signals:
    void UpdateControls(bool acceptable);

protected:
    // Fields at the given tops; the panel's own size.
    BlockRangePanel(QWidget* parent, int width, int height, int startTop, int lenTop);

    // Fills the fields for a new choice: the start as given, the count as the whole container (or
    // the bound), then validates once.
    void setupRange(const std::shared_ptr<Container>& target, int64_t startBlock, bool acceptFullRange,
                    const std::shared_ptr<Container>& device);
    // The block size text the count is counted in.
    virtual std::string sizeText() const = 0;
    // The field of the subclass that has the focus, when the panel's own do not.
    virtual BlockRangeChoice::Field focusedExtra() const { return BlockRangeChoice::Field::None; }
    void updateControls();
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::shared_ptr<Container> mDev;
    std::optional<BlockRangeChoice> rules;
    bool settingUp = false;
    QLabel* startBlkSizeTxt = nullptr;
    QLabel* amountTxt = nullptr;
    std::string origStartBlkSizeTxt = "Block Size: ";
    std::string origAmountTxt = "Amount: ";

private:
    BlockRangeChoice::Field focused() const;

    QLineEdit* startEdit = nullptr;
    QLineEdit* lenEdit = nullptr;
    BlockRangeChoice::Outcome outcome;
    bool validating = false;
};
