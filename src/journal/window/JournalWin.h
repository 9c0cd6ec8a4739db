#pragma once
// The journal window: the undo journal of one disk as a list of its entries (saved block contents
// and comments) with time and block number, following the journal as the disk is written. The user
// views a saved block read-only, writes chosen saved blocks back (restore), and picks a journal file
// while the disk has none.

#include "app/MenuCommandTarget.h"
#include "model/NotificationHandle.h"
#include "model/NotificationReceiver.h"

#include <QDateTime>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DiskAccessor;
class JournalIterator;
class Thread;
class QLabel;
class QPushButton;
class SelectAllListBox;

class JournalWin : public QWidget, public MenuCommandTarget, public NotificationReceiver {
    Q_OBJECT
public:
    // Made hidden; ShowJournal shows it.
    JournalWin();
    ~JournalWin() override;

    // Shows the disk's journal and brings the window to the front. Interactive lets the disk ask
    // the user for its journal file. A window already open on the disk takes the place of this one.
    void ShowJournal(std::shared_ptr<DiskAccessor> disk, bool interactive);
    void Notify(int32_t id, const std::any& info) override;

    void theList_Change();
    void theList_DoubleClick();
    void viewBut_Action();
    void restoreBut_Action();
    void openBut_Action();
    bool _FileClose_Action();

    const std::shared_ptr<DiskAccessor>& Disk() const { return disk; }

    // The program quits: every window's restore ends as its Abort ends it (no block is written
    // after it; the write under way may land), and so do those of windows closed before; all of
    // them are waited for a while at most.
    static void StopRestoresForQuit();

    SelectAllListBox* theList = nullptr;
    QPushButton* viewBut = nullptr;
    QPushButton* restoreBut = nullptr;
    QPushButton* openBut = nullptr;
    QLabel* listingLabel = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Layout();
    void CreateControls();
    void doOpen();
    void doClose();
    void updateList();
    void fetchList();
    void showList();
    // Adds the rows of the entries read since the last call, in one insertion.
    void addNewRows();
    std::vector<std::string> rowCells(size_t index) const;
    // Says how far the listing has come, or nothing once it has ended.
    void showProgress(const JournalIterator* listingFrom);
    void updateControls();
    void doView();
    void doRestore();
    bool restoreRunning() const;
    // Asks the running restore to stop after the block in progress (a write that waits is given up)
    // and lets it end on its own, without waiting for it.
    void stopRestore();
    bool compareRows(int row1, int row2, int column, int& result) const;
    int elementOfRow(int row) const;

    QWidget* content = nullptr;
    NotificationHandle blkChgRef;
    std::vector<double> blkNums;
    std::shared_ptr<DiskAccessor> disk;
    std::shared_ptr<JournalIterator> journalIter;
    std::vector<std::string> markers;
    std::vector<int64_t> refs;
    std::vector<QDateTime> times;
    // The cells of the entries read and not yet in the list, from the row after its last on.
    std::vector<std::vector<std::string>> pendingCells;
    // The thread that reads the journal into the list, and whether it is at work.
    std::unique_ptr<Thread> listing;
    bool refreshing = false;
    // Rows were added since the list was last sorted.
    bool listGrew = false;
    bool refreshAgain = false;
    bool damageReported = false;
    // The restore writing chosen entries back behind its progress window, and the request to stop
    // it that closing the window makes.
    std::unique_ptr<Thread> restoring;
    std::shared_ptr<bool> stopRestoring;
};
