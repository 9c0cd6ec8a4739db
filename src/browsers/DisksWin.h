#pragma once
// The disks window: the disks of one host (this machine, or a connected peer), one row per disk
// with where it is, the kind of its partition map, its size in the block size it is viewed in and
// the kinds of volume on it. From here the user opens views of the selected disks, attaches
// disk-image files (open command, launch documents, drops), ejects devices and detaches images,
// and the Disk menu acts on the selected rows.

#include "app/ContainerProvision.h"
#include "app/MenuCommandTarget.h"
#include "localdisk/DiskContentInfo.h"
#include "model/IntRange.h"
#include "model/NotificationHandle.h"
#include "model/NotificationReceiver.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class DiskAccessor;
class DisksHost;
class LocalDevice;
class LocalDisks;
class QLabel;
class QPushButton;
class SelectAllListBox;
class Thread;

class DisksWin : public QWidget, public MenuCommandTarget, public ContainerProvision, public NotificationReceiver {
    Q_OBJECT
public:
    // Made hidden and without a host; a peer's window (remote) takes no dropped files.
    explicit DisksWin(bool remote);
    ~DisksWin() override;

    // The local disks window: the open one, else a new one (hidden, without a host).
    static DisksWin* LocalDisksWindow();
    // This machine's disks, one host for the program's life.
    static const std::shared_ptr<LocalDisks>& LocalHost();

    // Shows the window; the first call binds it to the host for good and fills the list. Another
    // host later only beeps.
    void ShowDisks(std::shared_ptr<DisksHost> host);
    // Attaches the file as a disk image and returns at once: the file is asked about and opened
    // behind a window with Abort, on workers, so that a file on a medium that hangs leaves the
    // windows answering. Once it is attached the list is refreshed and, with openView, a block
    // viewer opens on it. A refusal is told; Abort attaches nothing and tells nothing.
    void AddDiskImage(const std::filesystem::path& file, bool openView);
    // The drop of files: each is attached in turn, as AddDiskImage does, until the first refusal
    // or Abort; then the list is rebuilt once.
    void Event_DropObject(const std::vector<std::filesystem::path>& items);
    // Files are being attached, or the views asked for with them have not opened yet (tests wait
    // for the end).
    bool Attaching() const;
    // The list is still being read: the disks' listing or a probe of their contents is under way
    // (tests wait for the end).
    bool Listing() const;

    // Control events.
    void driveList_Change();
    void driveList_DoubleClick();
    void viewBut_Action();
    void refreshBut_Action();

    // Menu actions; true when handled.
    bool _FileClose_Action();
    bool _DiskViewBlocks_Action();
    bool _DiskViewiPodFwFS_Action();
    bool _DiskViewStructure_Action();
    bool _DiskEject_Action();
    void EnableMenuItems() override;

    // What the Disk menu acts on.
    std::shared_ptr<Container> CurrentContainer() override;
    std::vector<std::shared_ptr<ContainerProvision>> AffectedContainerProviders() override;
    int64_t CurrentBlockNumber() override;
    QWidget* Window() override;

    // A change notice: a write of a listed disk's partition map (or of the whole disk) has its row
    // read again, as the other windows of the disk read the map again.
    void Notify(int32_t id, const std::any& info) override;

    // The controls.
    SelectAllListBox* driveList = nullptr;
    QPushButton* viewBut = nullptr;
    QPushButton* refreshBut = nullptr;
    QLabel* infoTxt = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void Layout();
    void CreateControls();
    void AddMenuHandlers();
    void startup();
    void rebuildList();
    // Lists the disks, each in its own row at once, and starts the probes of their contents.
    void listRows(const std::vector<std::shared_ptr<DiskAccessor>>& disks, uint64_t ticket);
    void fillRow(const std::shared_ptr<DiskAccessor>& disk, const DiskContentInfo& info);
    // The row's size in the disk's own block size, while its contents are still asked for.
    void fillSize(const std::shared_ptr<DiskAccessor>& disk);
    // Keeps what the disk's probe read; a reading that differs from the one before tells every
    // window and view of the disk that its map changed.
    void noteReading(const std::shared_ptr<DiskAccessor>& disk, const DiskContentInfo& info);
    // Keeps the reading as the disk's last one; true when it differs from the one before.
    bool keepReading(const std::shared_ptr<DiskAccessor>& disk, const DiskContentInfo& info);
    // The changed bytes of the disk (none: all of them) touch a block of its map. Asks the disk
    // for its size, which a peer's disk may have to ask the peer for.
    static bool changeTouchesMap(const std::shared_ptr<DiskAccessor>& disk, const std::optional<IntRange>& changed);
    // Reads the rows of the changed disks again, once the listing has ended (a host may answer one
    // question at a time); a disk whose row is being read again is read once more after that.
    void readRowsAgain();
    void markUnanswered(uint64_t ticket);
    // Opens the view an attaching asked for on the disk, once its row tells the block size the
    // disks window views it in.
    void openViewOnceProbed(const std::shared_ptr<DiskAccessor>& disk);
    void showHint(const std::string& hint);
    void showListOrHint();
    // Opens, in the view mode, every selected row of a peer's disk whose size has not come yet:
    // a block view opens at once and waits for it; the other views need it first, and it is waited
    // for, the row saying so, before the caller opens them with the other rows. False when the
    // window went meanwhile.
    bool openRowsWithoutSize(int32_t mode);
    void updateControls();
    void doubleClicked();
    // Opens the selected rows in the view mode.
    void viewRows(int32_t mode);
    // Closes the selected rows' disks off the main thread: an image's row goes at once, a
    // device's says that it is being ejected until the system has answered.
    void doEject();
    static void ejectEnded(const QPointer<DisksWin>& window, LocalDisks& host,
                           const std::shared_ptr<LocalDevice>& device, bool ejected);
    // The disk's eject is under way (its probe is given up, its row no longer filled).
    bool ejecting(const DiskAccessor* disk) const;
    // Attaches the file behind its window; then runs on the main context with the disk attached,
    // or with none after a refusal was told or after Abort.
    void attachFile(const std::filesystem::path& file,
                    std::function<void(const std::shared_ptr<DiskAccessor>&)> then);
    // Attaches the dropped items from next on, one after the other.
    void attachEach(const std::vector<std::filesystem::path>& items, size_t next);
    void handleView(int32_t mode);
    int64_t blockSizeOfItem(int row) const;
    std::shared_ptr<DiskAccessor> diskOfItem(int row) const;
    std::shared_ptr<Container> containerOfItem(int row, int64_t blockSize) const;

    QWidget* content = nullptr;
    int mAttaching = 0; // attaches and drops under way
    std::shared_ptr<DisksHost> diskLister;
    bool mIsRemote = false;
    // The listing of this machine's disks and the probes of their contents run on fibers whose
    // reads go to workers, so a disk that does not answer holds up only its own row. A new
    // listing or the window's end makes the ticket stale and stops them.
    uint64_t mListTicket = 0;
    std::unique_ptr<Thread> mLister;
    std::vector<std::unique_ptr<Thread>> mProbes;
    // The disks whose rows still wait for their probes.
    std::vector<const DiskAccessor*> mProbing;
    // The disks being ejected or detached.
    std::vector<std::weak_ptr<DiskAccessor>> mEjected;
    // Images attached with their view: it opens once the row's probe has told the disk's block size,
    // or once the row says the disk is not answering, so that it counts as the row does.
    std::vector<std::weak_ptr<DiskAccessor>> mViewOnceProbed;
    int mViewsOpening = 0; // told to open, on their way from the main context
    // The last map each disk's probe could read, for as long as the disk lives.
    std::vector<std::pair<std::weak_ptr<DiskAccessor>, DiskContentInfo>> mReadings;
    // The rows read again after a change: the disks waiting for their turn, and those being read.
    struct RereadDue {
        std::weak_ptr<DiskAccessor> disk;
        // The bytes changed meanwhile, whose touching the map the row's fiber tests first; none
        // when the row is read again whatever they were.
        std::optional<IntRange> changed;
    };
    std::vector<RereadDue> mRereadDue;
    std::vector<const DiskAccessor*> mRereading;
    NotificationHandle mDiskChanges;
};
