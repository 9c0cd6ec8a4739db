/*
 * Carries out the Disk-menu commands on the containers that an open window offers. A command takes
 * a provider or, given none, looks one up among the windows, then asks it for the affected
 * providers and works on each one's current container in turn. Viewing goes through doView, which
 * settles the mode, to subView, which opens the window for it. ConnectApplication hands these
 * functions to the application, and menu enabling and command execution share one test of which
 * commands exist. The loops yield between steps, so windows may close meanwhile and a provider can
 * come to answer with nothing.
 */
#include "browsers/ContainerOperations.h"

#include "app/App.h"
#include "app/ContainerProvider.h"
#include "model/GlobalsDisks.h"
#include "app/MenuItems.h"
#include "app/UITools.h"
#include "blockviewer/BlockViewer.h"
#include "templates/scripts/ViewContext.h"
#include "browsers/ContainersWin.h"
#include "browsers/DisksWin.h"
#include "filesystems/window/FwFSWin.h"
#include "filesystems/window/GlobalsView.h"
#include "partitions/iPodDevice.h"
#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "framework/ServedWork.h"
#include "framework/Thread.h"
#include "framework/ui/WindowList.h"
#include "journal/window/GlobalsJournal.h"
#include "journal/window/JournalWin.h"
#include "localdisk/LocalDisks.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/DiskAccessor.h"
#include "operations/window/BlockCommands.h"
#include "operations/window/ScanCommand.h"
#include "operations/window/SubRangeWin.h"

#include <QAction>
#include <QPointer>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <sys/stat.h>
#include <system_error>

namespace {

// A window that offers containers, reached through a guard: a window that closes while an
// operation still walks its providers answers as a provider of nothing.
class WindowProvision : public ContainerProvision {
public:
    explicit WindowProvision(QWidget* window)
        : window_(window)
    {
    }
    std::shared_ptr<Container> CurrentContainer() override
    {
        ContainerProvision* p = target();
        return p ? p->CurrentContainer() : nullptr;
    }
    std::vector<std::shared_ptr<ContainerProvision>> AffectedContainerProviders() override
    {
        ContainerProvision* p = target();
        return p ? p->AffectedContainerProviders() : std::vector<std::shared_ptr<ContainerProvision>>{};
    }
    int64_t CurrentBlockNumber() override
    {
        ContainerProvision* p = target();
        // -1 stands for no block; doView raises it to 0 before use.
        return p ? p->CurrentBlockNumber() : -1;
    }
    QWidget* Window() override { return window_.data(); }

private:
    // The window is looked up anew on each call, as the guard turns null once the window is
    // deleted. The cast of a null pointer is null too, so the callers need a single test.
    ContainerProvision* target() const { return dynamic_cast<ContainerProvision*>(window_.data()); }
    QPointer<QWidget> window_;
};

// The providers a command affects; none when no provider can be found.
std::vector<std::shared_ptr<ContainerProvision>> affected(std::shared_ptr<ContainerProvision>& provider)
{
    if (!ContainerOperations::validateProvider(provider))
        return {};
    return provider->AffectedContainerProviders();
}

// The Disk-menu commands whose windows and operations the program has; the others stay disabled
// and do nothing.
// The block-range commands, each run with the resolved provider.
using BlockCommand = void (*)(const std::shared_ptr<ContainerProvision>&);
BlockCommand BlockCommandNamed(const std::string& itemName)
{
    // The names are compared with the menu items' object names. commandBuilt and
    // RunApplicationCommand both rely on this table, so a command added here can be enabled and
    // run, but EnableMenuItems must still ask for its item to be enabled.
    static const std::pair<const char*, BlockCommand> commands[] = {
        {"DiskCopyBlocks", &BlockCommands::doCopyBlocks},   {"DiskEraseBlocks", &BlockCommands::doEraseLocal},
        {"DiskReadfromFile", &BlockCommands::doLoadLocal},  {"DiskWritetofile", &BlockCommands::doSaveLocal},
        {"DiskBackup", &BlockCommands::doBackup},           {"DiskRestore", &BlockCommands::doRestore},
        {"DiskBlockScan", &ScanCommand::doDiskScan},
    };
    for (const auto& [name, command] : commands)
        if (itemName == name)
            return command;
    return nullptr;
}

bool commandBuilt(const std::string& itemName)
{
    // The two view commands with a condition exist only while their mode can be opened: the
    // sub-range mode is built in, while the partition mode needs an opener registered through
    // SetViewOpener.
    return BlockCommandNamed(itemName) || itemName == "DiskMakeWritable" || itemName == "DiskShowJournal" ||
           itemName == "DiskViewStructure" ||
           (itemName == "DiskViewSubrange" && ContainerOperations::CanOpenViewMode(ContainerOperations::ViewModeSubrange)) ||
           (itemName == "DiskViewPartitions" &&
            ContainerOperations::CanOpenViewMode(ContainerOperations::ViewModePartitions));
}

void enableBuilt(QAction* item)
{
    // Items are only switched on here and an unavailable one is left as it was, so the items are
    // expected to start out disabled.
    if (item && commandBuilt(item->objectName().toStdString()))
        item->setEnabled(true);
}

} // namespace

namespace ContainerOperations {

std::shared_ptr<ContainerProvision> ProviderOfWindow(QWidget* window)
{
    if (!window || !dynamic_cast<ContainerProvision*>(window))
        return nullptr;
    return std::make_shared<WindowProvision>(window);
}

bool validateProvider(std::shared_ptr<ContainerProvision>& provider)
{
    if (provider)
        return true;
    // The walk takes the first visible window that is not floating, so a floating window is passed
    // over for the one after it. The last window in the list is taken even when it floats,
    // provided it is visible. The list holds guarded pointers because windows may be deleted
    // during the yields.
    const std::vector<QPointer<QWidget>> windows = WindowList::HeldWindows();
    QWidget* found = nullptr;
    size_t index = 0;
    QPointer<QWidget> window;
    while (index < windows.size()) {
        window = windows[index];
        ++index;
        // The yield comes before the tests, so that a window deleted during it is seen as gone and
        // is not passed to KindOf.
        Thread::YieldNow();
        // Hidden windows are not in front of anything.
        if (!window || !window->isVisible()) {
            window = nullptr;
            continue;
        }
        if (WindowList::KindOf(window) != WindowList::FrameKind::Floating || index == windows.size())
            break;
    }
    found = window.data();
    // A window that offers no containers ends the search without a provider; the windows after it
    // are not tried.
    provider = ProviderOfWindow(found);
    return provider != nullptr;
}

namespace {

// The file as one block, or none with the reason. A container's block is below 2 GiB: a longer
// file cannot be one.
std::shared_ptr<Container> WholeFile(const std::shared_ptr<LocalFile>& file, std::string& message,
                                     std::string& explanation)
{
    struct stat st {};
    int error = 0;
    if (BlockingCall::Stat(file->TheFile().string(), st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = S_ISDIR(st.st_mode) ? EISDIR : EOPNOTSUPP;
    // The length is 0 on error as well, so the reason below is chosen with error tested first;
    // otherwise a file that could not be examined would be called empty. A length of 2147483647 is
    // still accepted, 2147483648 is not.
    const uint64_t length = error ? 0 : uint64_t(st.st_size);
    if (error || length == 0 || length > uint64_t(std::numeric_limits<int32_t>::max())) {
        message = "Can't view the whole file as one block";
        explanation = error         ? std::system_category().message(error)
                      : length == 0 ? "The file is empty."
                                    : "The file is 2 GB or larger.";
        return nullptr;
    }
    return std::make_shared<Container>(file, int64_t(length));
}

} // namespace

void doView(std::shared_ptr<ContainerProvision> provider, int32_t mode)
{
    for (const std::shared_ptr<ContainerProvision>& one : affected(provider)) {
        std::shared_ptr<Container> container = one->CurrentContainer();
        int32_t viewMode = mode;
        // Only a container whose base disk is a local file can be opened as one block; anything
        // else falls back to the device view.
        if (mode == ViewModeWholeFile) {
            viewMode = ViewModeDevice;
            auto file = container ? std::dynamic_pointer_cast<LocalFile>(container->BaseDisk()) : nullptr;
            if (file) {
                // The file's length is asked on a worker: a file on a medium that hangs leaves the
                // windows answering, and the window's Abort gives the question up.
                const int64_t block = std::max<int64_t>(one->CurrentBlockNumber(), 0);
                // The callbacks hold file and block by value, so they do not depend on this loop's
                // variables still existing. The result is passed on in device mode because the new
                // container already spans the file as one block.
                BlockCommands::OpenFileThen(
                    "Open " + file->TheFile().string(), "Reading " + file->TheFile().string() + "\u2026", nullptr, false,
                    [file](std::string& message, std::string& explanation) { return WholeFile(file, message, explanation); },
                    [block](const std::shared_ptr<Container>& whole) { subView(whole, ViewModeDevice, block); });
                Thread::YieldNow();
                continue;
            }
        }
        const int64_t block = std::max<int64_t>(one->CurrentBlockNumber(), 0);
        subView(container, viewMode, block);
        Thread::YieldNow();
    }
}

namespace {

std::map<int32_t, ViewOpener>& ViewOpeners()
{
    // A function-local static is made on first use, so openers can be registered during the
    // start-up of other source files, whatever the order of initialisation.
    static std::map<int32_t, ViewOpener> openers;
    return openers;
}

} // namespace

void SetViewOpener(int32_t mode, ViewOpener opener)
{
    ViewOpeners()[mode] = std::move(opener);
}

bool CanOpenViewMode(int32_t mode)
{
    if (auto found = ViewOpeners().find(mode); found != ViewOpeners().end() && found->second)
        return true;
    // These modes need no opener. ViewModePartitions is absent because it depends on one, and
    // ViewModeWholeFile is turned into ViewModeDevice by doView before subView sees it.
    return mode == ViewModeDevice || mode == ViewModeBlocks || mode == ViewModeWholeFile || mode == ViewModeFirmware ||
           mode == ViewModeSubrange;
}

void subView(std::shared_ptr<Container> container, int32_t mode, int64_t block)
{
    if (!container)
        return;
    // The container that comes back replaces the given one and is then shown like plain blocks;
    // none coming back means that nothing is opened. This is the only mode that uses block.
    if (mode == ViewModeSubrange) {
        container = SubRangeWin::Enter(container, block, false, nullptr, false);
        if (!container)
            return;
    }
    switch (mode) {
    case ViewModeDevice:
        Globals::ViewBlockDevice(container);
        break;
    case ViewModeBlocks:
    case ViewModeSubrange:
        BlockViewer::ShowBlocks(container, ViewContext::NewPartition(container), false);
        break;
    case ViewModePartitions:
        if (auto found = ViewOpeners().find(mode); found != ViewOpeners().end() && found->second)
            found->second(container);
        break;
    case ViewModeFirmware:
        // The window shows at once, saying it reads the map and the firmware partition's header
        // and directory on a cooperative thread whose reads go to workers, while every window goes
        // on answering; closing it, or quitting, gives the reading up.
        FwFSWin::ShowFound(container, [container]() -> std::shared_ptr<iPodFwFS> {
            // The lambda keeps its own reference to container, so the reading does not depend on
            // subView still running. It returns null when the device cannot be opened.
            iPodDevice device(container);
            return device.Open() ? device.FirmwareFS() : nullptr;
        });
        break;
    default:
        break;
    }
}

void doViewDiskStructure(std::shared_ptr<ContainerProvision> provider)
{
    for (const std::shared_ptr<ContainerProvision>& one : affected(provider)) {
        if (std::shared_ptr<Container> container = one->CurrentContainer())
            ContainersWin::ShowContainers(container);
        Thread::YieldNow();
    }
}

void doMakeWritable(std::shared_ptr<ContainerProvision> provider)
{
    for (const std::shared_ptr<ContainerProvision>& one : affected(provider)) {
        std::shared_ptr<Container> container = one->CurrentContainer();
        // Providers without a container or a base disk are passed over silently here, unlike in
        // doShowJournal, which beeps for each of them.
        if (container && container->BaseDisk())
            Globals::ManageEnableWriting(*container->BaseDisk(), false, nullptr);
        Thread::YieldNow();
    }
}

void doShowJournal(std::shared_ptr<ContainerProvision> provider)
{
    for (const std::shared_ptr<ContainerProvision>& one : affected(provider)) {
        std::shared_ptr<Container> container = one->CurrentContainer();
        if (container && container->BaseDisk())
            Globals::ManageShowJournal(container->BaseDisk(), true);
        else
            Seams::Beep();
        Thread::YieldNow();
    }
}

void EnableMenuItems(std::shared_ptr<ContainerProvision> provider)
{
    const std::vector<std::shared_ptr<ContainerProvision>> providers = affected(provider);
    if (providers.empty())
        return;
    // Both flags are gathered over all the providers, so one fitting disk is enough to set either.
    bool writable = false;
    bool local = false;
    for (const std::shared_ptr<ContainerProvision>& one : providers) {
        std::shared_ptr<Container> container = one->CurrentContainer();
        std::shared_ptr<DiskAccessor> disk = container ? container->BaseDisk() : nullptr;
        if (disk) {
            // A disk that could be made writable counts too; otherwise the item that enables
            // writing would not be offered for it.
            if (disk->CanWrite() || disk->CanEnableWriting())
                writable = true;
            if (disk->IsLocal())
                local = true;
        }
        Thread::YieldNow();
    }
    if (writable)
        enableBuilt(DiskMakeWritable());
    enableBuilt(DiskShowJournal());
    if (local) {
        enableBuilt(DiskCopyBlocks());
        enableBuilt(DiskWritetofile());
        // One backup or restore at a time: a backup must not read blocks a restore is writing.
        const bool backupOrRestore = BlockCommands::BackupRunning() || BlockCommands::RestoreRunning();
        if (!backupOrRestore)
            enableBuilt(DiskBackup());
        if (writable) {
            enableBuilt(DiskReadfromFile());
            enableBuilt(DiskEraseBlocks());
            if (!backupOrRestore)
                enableBuilt(DiskRestore());
        }
    }
    // These need a provider, but neither a disk nor the ability to write.
    enableBuilt(DiskBlockScan());
    enableBuilt(DiskViewSubrange());
    enableBuilt(DiskViewStructure());
}

void RunApplicationCommand(const std::string& itemName)
{
    // The test that guards enabling an item also guards its execution, so an unavailable command
    // does nothing even when it is called directly.
    if (!commandBuilt(itemName))
        return;
    if (BlockCommand command = BlockCommandNamed(itemName)) {
        // Block commands are called with a provider already found; the commands further down pass
        // none and let affected do the lookup.
        std::shared_ptr<ContainerProvision> provider;
        if (validateProvider(provider))
            command(provider);
        return;
    }
    if (itemName == "DiskViewPartitions")
        doView(nullptr, ViewModePartitions);
    else if (itemName == "DiskViewSubrange")
        doView(nullptr, ViewModeSubrange);
    else if (itemName == "DiskViewStructure")
        doViewDiskStructure(nullptr);
    else if (itemName == "DiskMakeWritable")
        doMakeWritable(nullptr);
    else if (itemName == "DiskShowJournal")
        doShowJournal(nullptr);
}

void ConnectApplication()
{
    App::DiskCommands commands;
    commands.showLocalDisks = [] { DisksWin::LocalDisksWindow()->ShowDisks(DisksWin::LocalHost()); };
    commands.addDiskImage = [](const std::filesystem::path& file, bool openView) {
        // A local disks window made anew after the user closed the last one is bound to this
        // machine first, so the file is attached here rather than refused.
        const QPointer<DisksWin> window = DisksWin::LocalDisksWindow();
        window->ShowDisks(DisksWin::LocalHost());
        if (window) // the program may have quit while the disks were listed
            window->AddDiskImage(file, openView);
    };
    commands.diskCommand = &RunApplicationCommand;
    commands.enableDiskMenuItems = [] { EnableMenuItems(nullptr); };
    commands.stopOperations = [] {
        BlockCommands::StopForQuit();
        JournalWin::StopRestoresForQuit();
    };
    commands.workOnFile = [](const std::string& title, const std::string& waitingFor,
                             std::function<void(std::string& message, std::string& explanation)> work,
                             std::function<void(bool givenUp)> ended) {
        BlockCommands::WorkOnFileThen(title, waitingFor, nullptr, std::move(work),
                                      [ended = std::move(ended)](BlockCommands::WorkEnd end) {
                                          // The application learns one fact about the end: true
                                          // when the work was given up, false for every other
                                          // ending.
                                          ended(end == BlockCommands::WorkEnd::GivenUp);
                                      });
    };
    BlockCommands::Connect(DisksWin::LocalHost());
    App::SetDiskCommands(std::move(commands));
}

} // namespace ContainerOperations
