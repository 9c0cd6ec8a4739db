#pragma once
// The Disk menu's view commands turned into windows, and the commands that act on every container
// a window offers: view the structure, make the disks writable, show their journals; and the
// enabling of the Disk menu from the front window's containers. A missing provider is the front
// window that is not a floating window, when it offers containers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class Container;
class ContainerProvision;
class QWidget;

namespace ContainerOperations {

// The view modes.
constexpr int32_t ViewModeDevice = -1;
constexpr int32_t ViewModeBlocks = 0;
constexpr int32_t ViewModeSubrange = 1;
constexpr int32_t ViewModePartitions = 2;
constexpr int32_t ViewModeFirmware = 3;
constexpr int32_t ViewModeWholeFile = 4;

// A window that offers containers, as a provider; none for any other window. It holds the window
// weakly: once closed, it offers nothing.
std::shared_ptr<ContainerProvision> ProviderOfWindow(QWidget* window);
// Fills in the provider when none was given; true when there is one afterwards.
bool validateProvider(std::shared_ptr<ContainerProvision>& provider);
// Opens the mode's view for every affected provider.
void doView(std::shared_ptr<ContainerProvision> provider, int32_t mode);
// Opens one view of one container.
void subView(std::shared_ptr<Container> container, int32_t mode, int64_t block);
void doViewDiskStructure(std::shared_ptr<ContainerProvision> provider);
void doMakeWritable(std::shared_ptr<ContainerProvision> provider);
void doShowJournal(std::shared_ptr<ContainerProvision> provider);
// Enables the Disk-menu items that the affected disks allow; it only ever enables.
void EnableMenuItems(std::shared_ptr<ContainerProvision> provider);

// Whether the program has the window that a view mode opens; the commands of the others stay
// disabled.
bool CanOpenViewMode(int32_t mode);
// Opens the view of a mode whose window lies in a library above this one (the partition list);
// the program installs it at start-up.
using ViewOpener = std::function<void(std::shared_ptr<Container> container)>;
void SetViewOpener(int32_t mode, ViewOpener opener);
// The application's Disk-menu command of that item name, given with no provider.
void RunApplicationCommand(const std::string& itemName);
// Hands the application its disks window and Disk-menu commands.
void ConnectApplication();

} // namespace ContainerOperations
