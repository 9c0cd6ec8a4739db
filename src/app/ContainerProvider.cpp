/*
 * Answers the Disk-menu operations from three values fixed at construction, co-owning the
 * container but not the window.
 */
#include "app/ContainerProvider.h"

ContainerProvider::ContainerProvider(std::shared_ptr<Container> container, QWidget* window, int64_t blockNumber)
    : mWindow(window)
    , mBlkNum(blockNumber)
    , mContainer(std::move(container))
{
}

std::shared_ptr<Container> ContainerProvider::CurrentContainer()
{
    return mContainer;
}

int64_t ContainerProvider::CurrentBlockNumber()
{
    return mBlkNum;
}

QWidget* ContainerProvider::Window()
{
    return mWindow.data();
}

std::vector<std::shared_ptr<ContainerProvision>> ContainerProvider::AffectedContainerProviders()
{
    // A shared_ptr must already own this provider, otherwise shared_from_this throws
    // std::bad_weak_ptr.
    return {shared_from_this()};
}
