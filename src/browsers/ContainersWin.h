#pragma once
// The containers window: what is found in one container (its partitions, volumes and other
// sub-containers) as a tree with block size, block count and start on the disk. Without template
// context rules the tree holds the container itself. The user opens block viewers on the selected
// rows, and the Disk menu acts on them.

#include "app/ContainerProvision.h"
#include "app/MenuCommandTarget.h"

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class HierListBox;
class QLabel;
class QPushButton;

class ContainersWin : public QWidget, public MenuCommandTarget, public ContainerProvision {
    Q_OBJECT
public:
    // Always a new window, filled once and shown.
    static ContainersWin* ShowContainers(std::shared_ptr<Container> container);

    void containerList_Change();
    void containerList_DoubleClick();
    void viewBut_Action();
    bool _FileClose_Action();
    void EnableMenuItems() override;

    std::shared_ptr<Container> CurrentContainer() override;
    std::vector<std::shared_ptr<ContainerProvision>> AffectedContainerProviders() override;
    int64_t CurrentBlockNumber() override;
    QWidget* Window() override;

    const std::shared_ptr<Container>& TheContainer() const { return mContainer; }

    HierListBox* containerList = nullptr;
    QPushButton* viewBut = nullptr;
    QLabel* StaticText1 = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // One row of the tree: a container as the templates would name it.
    struct Context {
        std::string label;
        std::shared_ptr<Container> container;
    };

    ContainersWin();
    void Layout();
    void CreateControls();
    void myShowContainers(std::shared_ptr<Container> container);
    void rebuildList();
    void addItem(const Context& context, int depth);
    void doView();
    void updateControls();
    std::vector<int> selectedRows() const;
    const Context* contextOfRow(int row) const;

    QWidget* content = nullptr;
    std::shared_ptr<Container> mContainer;
    std::vector<Context> mContexts;
};
