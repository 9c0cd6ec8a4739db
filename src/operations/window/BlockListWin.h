#pragma once
// The floating "Scan Results" window: the blocks a scan script listed, each with the script's
// description. Choosing a row (double-click, Return or Enter) shows its block in a block viewer:
// the one the scan was started from, else an open viewer of the scanned container, else a new one;
// that viewer is then reused while it stays open. Holding Ctrl opens a new viewer, which becomes
// the one reused. One window per scan; it stays until the user closes it (it is deleted then).

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>

class BlockViewer;
class Container;
class ListBox;
class ScanResultsList;

class BlockListWin : public QWidget {
    Q_OBJECT
public:
    // Hidden until its maker shows it.
    BlockListWin(QPointer<BlockViewer> viewer, std::shared_ptr<Container> container);
    ~BlockListWin() override;

    // A shown window as a scan's results list: open while the window is.
    static std::shared_ptr<ScanResultsList> Open(QPointer<BlockViewer> viewer, std::shared_ptr<Container> container);

    // Appends a row: the block number in decimal, the description; the number is the row's tag.
    void AddBlock(int64_t block, const std::string& description);
    // Shows the selected row's block; beeps when no row is selected.
    void theList_DoubleClick();
    // Return or Enter shows the selected row's block, or beeps without exactly one selected row.
    // Always false: the key goes on to the list.
    bool theList_KeyDown(const std::string& key);
    BlockViewer* TargetViewer() const;

    ListBox* theList = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Layout();
    void CreateControls();
    void gotoBlock(int64_t block);

    std::shared_ptr<Container> mContainer;
    QPointer<BlockViewer> mTargetViewer;
};
