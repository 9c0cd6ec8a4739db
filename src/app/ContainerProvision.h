#pragma once
// What a window offers the Disk-menu operations: the one container it stands for, the providers a
// command affects (one per affected container, in the window's row order), a block to start at
// and the window that owns an operation's sheets and messages.

#include <cstdint>
#include <memory>
#include <vector>

class Container;
class QWidget;

class ContainerProvision {
public:
    virtual ~ContainerProvision();

    // None when the provider stands for no single container now.
    virtual std::shared_ptr<Container> CurrentContainer() = 0;
    virtual std::vector<std::shared_ptr<ContainerProvision>> AffectedContainerProviders() = 0;
    // -1 when the provider points at no block.
    virtual int64_t CurrentBlockNumber() = 0;
    virtual QWidget* Window() = 0;
};
