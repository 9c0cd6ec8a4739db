#pragma once
// The plain provider: one container, the window it belongs to (or none) and a block number.
// Immutable once made. It holds the window only weakly: a window closed meanwhile reads as none.

#include "app/ContainerProvision.h"

#include <QPointer>
#include <QWidget>

class ContainerProvider : public ContainerProvision, public std::enable_shared_from_this<ContainerProvider> {
public:
    ContainerProvider(std::shared_ptr<Container> container, QWidget* window, int64_t blockNumber);

    std::shared_ptr<Container> CurrentContainer() override;
    int64_t CurrentBlockNumber() override;
    QWidget* Window() override;
    // A new array holding the provider itself.
    std::vector<std::shared_ptr<ContainerProvision>> AffectedContainerProviders() override;

private:
    QPointer<QWidget> mWindow;
    int64_t mBlkNum;
    std::shared_ptr<Container> mContainer;
};
