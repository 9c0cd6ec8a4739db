#pragma once
// The modal dialog "Specify Block Range": narrows a container to a run of blocks, optionally seen
// in another block size, before the run is viewed, copied, erased, saved to a file or overwritten
// from one. OK is enabled exactly while the panel reports an acceptable range.

#include <QDialog>

#include <cstdint>
#include <memory>

class Container;
class QLabel;
class QPushButton;
class SubRangeAndBlockSizeCtrl;

class SubRangeWin : public QDialog {
    Q_OBJECT
public:
    // The chosen run, or none when the user cancels. With a destination the run is chosen on it
    // and is no longer in bytes than the target; destinationFollows captions OK "Dest...".
    // wholeRangeAcceptable: the whole container at its own block size is a choice. A run in another
    // block size is handed back in that size. blockSize: the size the dialog proposes, 0 for the
    // container's own.
    static std::shared_ptr<Container> Enter(const std::shared_ptr<Container>& target, int64_t startBlock,
                                            bool wholeRangeAcceptable, const std::shared_ptr<Container>& destination,
                                            bool destinationFollows, int64_t blockSize = 0);

    // The window Enter shows now (tests drive it), none outside Enter.
    static SubRangeWin* Current();

    SubRangeAndBlockSizeCtrl* Panel() const { return SubRangeCtrl1; }
    QPushButton* OkButton() const { return okBut; }
    QPushButton* CancelButton() const { return cancelBut; }
    QLabel* TargetText() const { return targetTxt; }

private:
    SubRangeWin();

    QLabel* targetTxt = nullptr;
    SubRangeAndBlockSizeCtrl* SubRangeCtrl1 = nullptr;
    QPushButton* cancelBut = nullptr;
    QPushButton* okBut = nullptr;
    bool cancelled = false;
};
