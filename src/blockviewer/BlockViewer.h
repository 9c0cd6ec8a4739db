#pragma once
// The block viewer: a window that shows one block of a container at a time as hex bytes (and,
// with the template and disc-dump tabs, decoded), moves between blocks with a back-and-forward
// history, edits a copy of the block, writes it back journaled or reverts it, and reacts when the
// block changes on disk elsewhere.
//
// The viewer keeps two buffers of the shown block: the read buffer, which follows outside changes
// of its disk bytes, and the edited copy that the hex view changes in place. While the copy
// differs from the read buffer the viewer refuses to leave the block.

#include "app/ContainerProvision.h"
#include "app/MenuCommandTarget.h"
#include "app/QuitConsent.h"
#include "model/NotificationHandle.h"
#include "model/NotificationReceiver.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Container;
class ContainerNames;
class DataCache;
class DiskAccessor;
class FindParams;
class HexBlockViewer;
class ProgressReports;
class QMimeData;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTabBar;
class ScrollBar64;
class TemplateView;
class Thread;
class ViewContext;
class IntRange;
namespace Templates {
class DataView;
class LinkDesc;
} // namespace Templates

class BlockViewer : public QWidget,
                    public MenuCommandTarget,
                    public NotificationReceiver,
                    public ContainerProvision,
                    public QuitConsent {
    Q_OBJECT
public:
    // The one way to open a viewer: always a new window, shown on its first block. The Template
    // tab is current at the start when startOnTemplate is set. The view context's label names the
    // view in the title, its "startBlk" is the block shown first and a positive "blkCount"
    // confines the viewer to that many blocks from startBlk on. A viewer opened without a context
    // has the Hex tab alone.
    static BlockViewer* ShowBlocks(std::shared_ptr<Container> container, std::shared_ptr<ViewContext> context,
                                   bool startOnTemplate);
    // The same for a whole disk whose size has not come yet (a peer's disk): the window opens at
    // once and says that it reads, while the size is asked on a cooperative thread until it comes,
    // the disk's connection ends or the window closes; then it shows its first block in blocks of
    // blockSize (the disk's own when 0), as ShowBlocks does with a partition context.
    static BlockViewer* ShowOnceSized(std::shared_ptr<DiskAccessor> disk, int64_t blockSize);
    // The front-most viewer of an equal container (and, when given, an equal context); none.
    static BlockViewer* FindViewer(const Container& container, const std::shared_ptr<ViewContext>& context);
    // The raw data type of a dragged block number (decimal text).
    static const char* BlockNumberMimeType();

    // Control events.
    bool blkEdit_DropObject(const std::string& droppedText);
    bool blkEdit_KeyDown(const std::string& key);
    // A press on value field 0, 1 or 2 starts a drag of its text as a block number; false: the
    // field wants no further events of this press.
    bool valueTxt1_MouseDown(int32_t index, int x, int y);
    void saveBut_Action();
    void revertBut_Action();
    void blkUpDown_Down();
    void blkUpDown_Up();
    void findTask_Run();
    void TabPanel1_Change();
    bool hexView_KeyDown(const std::string& key);
    void hexView_Modified();
    void hexView_MouseOver(int32_t offset);
    void hexView_Selected(int32_t start, int32_t length);
    void dumpEdit_Open();
    void blockScroller_ValueChanged();
    void autoTmplChk_Open();
    void autoTmplChk_Action();
    void showHiddenChk_Open();
    void showHiddenChk_Action();
    void tmplView_OpenLink(const Templates::LinkDesc& link, const std::string& value);
    bool tmplView_ShowHidden();
    void tmplView_SelectedRange(const IntRange& range);

    // Window events. Event_CancelClose returns true to keep the window open.
    void Event_Close();
    void EnableMenuItems() override;
    void Event_Open();
    bool Event_CancelClose(bool appQuitting);
    void Event_Activate();
    // The quit asks about unsaved edits before any window closes.
    bool MayQuit() override;
    void QuitGivenUp() override;

    // Menu actions; true when the command was handled.
    bool _FileClose_Action();
    bool _DiskSaveChanges_Action();
    bool _DiskNextBlock_Action();
    bool _DiskPreviousBlock_Action();
    bool _DiskFind_Action();
    bool _DiskFindAgain_Action();
    bool _BlockViewAsHex_Action();
    bool _BlockViewAsTmpl_Action();
    bool _BlockViewDump_Action();
    bool _DiskFindAgainReverse_Action();
    bool _EditSelectAll_Action();
    bool _BlockViewBack_Action();
    bool _BlockViewForward_Action();

    // Goes to a block (clamped to the viewer's range) and records it in the history; tab -1
    // keeps the current tab.
    void SetBlock(int64_t block, int32_t tab);
    // Shows the history entry at that position.
    void JumpToHistory(int32_t position);

    // What the Disk-menu operations act on.
    std::shared_ptr<Container> CurrentContainer() override { return theFile; }
    int64_t CurrentBlockNumber() override { return currBlkNo; }
    QWidget* Window() override { return this; }
    // The viewer alone.
    std::vector<std::shared_ptr<ContainerProvision>> AffectedContainerProviders() override;

    // Read access for the windows around the viewer and for tests.
    const std::shared_ptr<ViewContext>& ViewEnv() const { return viewEnv; }
    const std::vector<int64_t>& BlockHistory() const { return mBlockHistory; }
    int32_t BlockHistoryIdx() const { return mBlockHistoryIdx; }
    int64_t LimitStartBlk() const { return limitStartBlk; }
    int64_t LimitEndBlk() const { return limitEndBlk; }
    std::shared_ptr<DataCache> EditedCopy() const { return currDataViewed; }
    // The block as last read from the disk, which change notices read again.
    std::shared_ptr<DataCache> ReadCopy() const { return currDataBackup; }
    bool IsDirty() const { return dataDirty(); }
    bool FindDataAvailable() const { return mFindDataAvailable; }
    std::shared_ptr<const FindParams> LastFindParams() const { return mLastFindParams; }
    // The drag data of value field 0, 1 or 2: its text as a block number.
    QMimeData* BlockNumberData(int32_t index) const;

    // The controls, as laid out when the window is made.
    QLineEdit* blkEdit = nullptr;
    QWidget* blkUpDown = nullptr;
    QCheckBox* autoTmplChk = nullptr;
    QCheckBox* showHiddenChk = nullptr;
    QLabel* selOffsetTxt = nullptr;
    QLabel* selDelimTxt = nullptr;
    QLabel* selLenTxt = nullptr;
    QLabel* offsetTxt = nullptr;
    QLabel* valuePrefixTxt1[3] = {};
    QLabel* valueTxt1[3] = {};
    QTabBar* TabPanel1 = nullptr;
    HexBlockViewer* hexView = nullptr;
    TemplateView* tmplView = nullptr;
    QPlainTextEdit* dumpEdit = nullptr;
    QLabel* waitTxt = nullptr; // what the views wait for while the first block is read
    ScrollBar64* blockScroller = nullptr;
    QPushButton* revertBut = nullptr;
    QPushButton* saveBut = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    void myShowBlocks(std::shared_ptr<Container> container, std::shared_ptr<ViewContext> context,
                      bool startOnTemplate);

private:
    BlockViewer();
    ~BlockViewer() override;
    void Layout();
    void CreateControls();
    void _CreateControls0();
    void AddMenuHandlers();

    void Notify(int32_t id, const std::any& info) override;

    // The block field's text as a block number; none when it does not fit 64 bits.
    std::optional<int64_t> blockNumFromEdit() const;
    bool dataDirty() const;
    void doClose();
    bool doSave();
    void doRevert();
    bool changedOnDisk(const std::string& readBytes, const std::shared_ptr<DataCache>& onDisk);
    // The question of a change on disk while the copy holds edits: abandon them or keep them.
    void askAboutOutsideChange();
    bool handleKey(const std::string& key);
    // One search: again repeats the last one without the dialog, reverse inverts its direction.
    void doFind(bool again, bool reverse);
    // Runs mCurrFindParams from the hex view's selection on: the shown block, then the others.
    void findFromSelection();
    // With auto-repeat, the running search goes on in a new viewer after the block of a match.
    void repeatAfter(int64_t block);
    std::string do_drutil_dump();
    std::string drutil_dump(const std::string& kind);
    void storeCheckBox(QCheckBox* box, const char* key);
    bool handleTabFrom(QWidget* control);
    // Reads the block and shows it; tab >= 0 makes that tab current. True when it was shown.
    bool showblock(int64_t block, bool chooseTemplate, int32_t tab);
    // Shows what the read of the block gave (none: why it failed); true when it was shown.
    bool showReadBlock(int64_t block, const std::shared_ptr<DataCache>& buffer, bool shownBefore, bool chooseTemplate,
                       int32_t tab);
    void readServingEvents(int64_t block, const std::function<void(const std::shared_ptr<DataCache>&)>& show);
    // Shows over the views what the window waits for while that disk is read; none hides it.
    void showWaitNote(const ContainerNames* reading);
    void updateButtons();
    void calcBlockLimits();
    void updateView();
    bool showingHex() const;
    // True when the block was shown.
    bool setblockNoHistoryUpdate(int64_t block, int32_t tab);
    std::string titleFor(int64_t block) const;
    void showPage(int32_t tab);
    static QMenu* historyMenu();

    std::shared_ptr<Container> theFile;
    std::shared_ptr<ViewContext> viewEnv;
    int64_t limitStartBlk = 0;
    int64_t limitEndBlk = 0;
    int64_t viewStartBlk = 0;
    int64_t currBlkNo = 0;
    int32_t currBlkSize = 0;
    std::shared_ptr<DataCache> currDataBackup;
    std::shared_ptr<DataCache> currDataViewed;
    bool closing = false;
    // The user let the edits go for the quit under way: its close does not ask again.
    bool editsLetGoForQuit = false;
    bool mSaving = false; // a save waits for the disk
    bool adjustSizeOnce = false;
    bool mSuppressChangeEvents = false;
    bool hasBeenEdited = false;
    std::string shownAtNotice; // the bytes shown when a change notice came
    std::vector<int64_t> mBlockHistory;
    int32_t mBlockHistoryIdx = 0;
    bool mOpened = false;

    std::shared_ptr<FindParams> mLastFindParams;
    std::shared_ptr<FindParams> mCurrFindParams;
    bool mFindDataAvailable = false;
    int64_t findBlk = 0;
    int32_t findPos = 0;
    bool findSuccess = false;
    int64_t findTotal = 0;
    // A block that could not be read ends the search; its number and the disk's reason.
    std::optional<int64_t> findErrorBlk;
    std::string findErrorText;
    std::shared_ptr<ProgressReports> findProgress;
    std::unique_ptr<Thread> findTask;
    // True while the search waits for the find thread: that wait runs on this window's stack.
    bool mFindWaiting = false;
    // Counts the block reads begun: a read whose number is no longer the last one was superseded.
    uint64_t mReadTicket = 0;
    // The block whose read failed last, read again once its bytes change (a peer's answer that
    // came too late, a write): watched through the process-wide change notices until a block shows.
    std::optional<int64_t> mUnshownBlock;
    std::shared_ptr<DataCache> mUnshownBuffer; // where that block lies on the disk
    NotificationHandle mUnshownRef;
    void watchUnshown(int64_t block);
    void forgetUnshown();
    void unshownChanged(const std::any& info);
    QWidget* content = nullptr;
};
