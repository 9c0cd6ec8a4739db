#pragma once
// The partition list window: the partition map of one container, one row per entry with its
// number, first and last block, size, type text and the kind of volume found on it, wrong starts
// and ends in red italics, what reading found wrong with the map above the list, and a line about
// the map as a whole. For MBR and GPT maps the user edits
// start, end, size or type in place; an edit that keeps the map sound is written at once through
// the map object and the list is read again from the disk. The Disk menu's map commands (repair,
// conversion, checksums, boot loader, reload as GPT) act on the map; View, Info and the Disk
// menu's volume commands on the selected partitions.

#include "app/ContainerProvision.h"
#include "app/MenuCommandTarget.h"
#include "model/NotificationHandle.h"
#include "model/NotificationReceiver.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DiskPartitions;
class PartitionDesc;
class QLabel;
class QPushButton;
class SelectAllListBox;

class PartitionListWin : public QWidget, public MenuCommandTarget, public ContainerProvision, public NotificationReceiver {
    Q_OBJECT
public:
    // A new window, visible, listing the container's map (the view of the partitions mode).
    static PartitionListWin* Open(std::shared_ptr<Container> container);
    PartitionListWin();

    void ShowPartitions(std::shared_ptr<Container> container);

    void theList_Change();
    void theList_DoubleClick();
    void theList_CellAction(int row, int column);
    void viewBut_Action();
    void refreshBut_Action();
    void infoBut_Action();
    void EnableMenuItems() override;

    bool _FileClose_Action();
    bool _DiskViewBlocks_Action();
    bool _DiskFixPartitionSize_Action();
    bool _DiskCheckVolumeStructure_Action();
    bool _DiskExpandPartitionMap_Action();
    bool _DiskConverttoGPT_Action();
    bool _DiskFixGPTchecksums_Action();
    bool _DiskInstallfixedbootloader_Action();
    bool _DiskReloadAsGPT_Action();

    std::vector<std::shared_ptr<ContainerProvision>> AffectedContainerProviders() override;
    int64_t CurrentBlockNumber() override;
    std::shared_ptr<Container> CurrentContainer() override;
    QWidget* Window() override;
    // A change of the map's blocks made elsewhere (a journal restore, a block viewer) reads the
    // map again once the change is done.
    void Notify(int32_t id, const std::any& info) override;

    const std::shared_ptr<DiskPartitions>& Map() const { return diskPart; }

    SelectAllListBox* theList = nullptr;
    QPushButton* viewBut = nullptr;
    QPushButton* refreshBut = nullptr;
    QPushButton* infoBut = nullptr;
    QLabel* infoTxt = nullptr;
    // What reading found wrong with the map, above the list; hidden when nothing.
    QLabel* problemTxt = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Layout();
    void CreateControls();
    void AddMenuHandlers();
    void doRefresh();
    void doubleClicked();
    // Reads the map, then runs then (see ServedWork); false when the window went meanwhile or the
    // reading did not end.
    bool fetchData(const std::function<void()>& then);
    void rebuildList();
    // Fills the list from the map read.
    void fillList();
    void updateControls();
    void listAction(int row, int column);
    // Why the entry may not take these values, "" when it may.
    std::string editRefusal(const PartitionDesc& entry, int64_t start, int64_t count) const;
    // The Type cell's edit applied to the entry; false with a refusal when the text is no type.
    bool typeEdit(PartitionDesc& entry, const std::string& text, std::string& refusal) const;
    // Whether the disk bytes hold blocks of the map (its first and last blocks).
    bool touchesMap(const std::any& notice) const;
    // The list or the map is being read or changed: changes told meanwhile wait until it ends.
    bool mapBusy() const;
    // Reads the map again once the event loop runs, when a change was told and nothing is busy.
    void queueRebuild();
    // The width the list's columns and the map's description line need, never narrower than now.
    void fitWidth();

    void doView(int32_t mode);
    void doInfo();
    void doFixPartitions();
    bool doCheckVolumeStructure(bool test);
    void doExpandPartitionMap();
    void doConvertToGPT();
    void doFixPartChecksums();
    void doInstallBootLoader();
    void doReloadAsGPT();
    // Runs the work of a command on the map on a cooperative thread, while the windows answer and,
    // once it takes its time, a window says what the command waits for. False when the user gave
    // it up (Cancel) or closed this window; the map is then read afresh (when the window stays)
    // unless the work only reads through the map (changesMap false), which leaves it as it was.
    bool waitForMap(const std::string& command, const std::function<void()>& work, bool changesMap = true);
    // A command's change of the map so waited for: its result, none when given up.
    std::optional<bool> mapCommand(const std::string& command, const std::function<bool(DiskPartitions&)>& change);
    // The notes after a map-changing command; on success the map is read afresh. Nothing when the
    // command was given up.
    void mapChanged(std::optional<bool> result, const std::string& success, const std::string& failure);

    std::shared_ptr<PartitionDesc> entryOfRow(int row) const;
    std::vector<int> selectedRows() const;
    // The entry of the first selected row, when that row stands for a partition.
    std::shared_ptr<PartitionDesc> selectedEntry() const;

    QWidget* content = nullptr;
    std::shared_ptr<Container> cont;
    std::shared_ptr<DiskPartitions> diskPart;
    // Set while the list is filled: the list's change events then come from the window itself.
    bool filling = false;
    // Set while a command or an edit of the window changes the map: it reads the map itself after.
    bool changingMap = false;
    bool rebuildQueued = false;
    // A change of the map's blocks was told since the list last read the map.
    bool noticePending = false;
    NotificationHandle blkChgRef;
};
