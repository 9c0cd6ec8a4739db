#pragma once
// The containers window: what the templates' context rules find in one container (its partitions,
// which the rules take from the partition map's own reader, the volumes and other sub-containers,
// each a view context) as a tree by parent context, with block
// size, block count, start on the disk and the display columns the templates define. The user
// opens block viewers on the selected rows, and the Disk menu acts on them. The window reads the
// contexts once, when it is filled; what the partition map's reading found damaged or left out is
// said above the list.

#include "app/ContainerProvision.h"
#include "app/MenuCommandTarget.h"
#include "model/NotificationHandle.h"
#include "model/NotificationReceiver.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class HierListBox;
class QLabel;
class QPushButton;
class ViewContext;

class ContainersWin : public QWidget, public MenuCommandTarget, public ContainerProvision, public NotificationReceiver {
    Q_OBJECT
public:
    // Always a new window, filled once and shown.
    static ContainersWin* ShowContainers(std::shared_ptr<Container> container);

    void containerList_Change();
    void containerList_DoubleClick();
    void containerList_ExpandRow(int row);
    void viewBut_Action();
    bool _FileClose_Action();
    void EnableMenuItems() override;

    std::shared_ptr<Container> CurrentContainer() override;
    std::vector<std::shared_ptr<ContainerProvision>> AffectedContainerProviders() override;
    int64_t CurrentBlockNumber() override;
    QWidget* Window() override;

    const std::shared_ptr<Container>& TheContainer() const { return mContainer; }
    // The context a row stands for; none for a row index outside the list.
    std::shared_ptr<ViewContext> ContextOfRow(int row) const;

    HierListBox* containerList = nullptr;
    QPushButton* viewBut = nullptr;
    QLabel* StaticText1 = nullptr;
    // What reading the container's partition map found damaged or left out, above the list.
    QLabel* problemTxt = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    ContainersWin();
    void Layout();
    void CreateControls();
    void myShowContainers(std::shared_ptr<Container> container);
    void rebuildList();
    // Fills the list from the structures read, the map's problems noted above it.
    void fillList(const std::vector<std::string>& problems);
    bool readStructures(const std::function<void(const std::vector<std::string>& problems)>& then);
    // A reading that could not read the disk's map (a peer whose answer came after the read gave
    // up, a medium that answers again) is made again once bytes of the disk change or come.
    void Notify(int32_t id, const std::any& info) override;
    void readAgainSoon();
    void addItem(const std::shared_ptr<ViewContext>& context, int32_t depth);
    void expandRow(int row);
    size_t countChildren(const ViewContext* context) const;
    static const ViewContext& root(const ViewContext& context);
    int cellIndentation(int row, int column) const;
    void doView();
    void updateControls();
    std::vector<int> selectedRows() const;

    QWidget* content = nullptr;
    std::shared_ptr<Container> mContainer;
    std::vector<std::shared_ptr<ViewContext>> mContexts;
    std::vector<std::string> mExtraColumns;
    int32_t mOrigColumnCount = 0;
    NotificationHandle mDiskChanges;
    bool mReading = false;
    bool mMapUnread = false;  // the last reading could not read the disk's map
    bool mReadAgain = false;  // a change came while reading
    bool mReadQueued = false;
};
