#include "operations/window/BlockCommands.h"

#include "app/ContainerProvision.h"
#include "app/FileType.h"
#include "app/FileTypes1.h"
#include "app/UITools.h"
#include "core/Logging.h"
#include "core/ProgressReports.h"
#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "journal/JournalFile.h"
#include "localdisk/LocalDisks.h"
#include "model/BlockPartition.h"
#include "model/Container.h"
#include "model/DiskAccessor.h"
#include "model/GlobalsDisks.h"
#include "operations/BlockIteratorTask.h"
#include "operations/BlockOperations.h"
#include "operations/UsedBlocksBackup.h"
#include "operations/window/ChooseDevicesWin.h"
#include "operations/window/ScanScriptCommand.h"
#include "operations/window/SubRangeWin.h"
#include "widgets/ProgressContainer.h"
#include "widgets/ProgressPlainWin.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

std::shared_ptr<LocalDisks>& Host()
{
    static std::shared_ptr<LocalDisks> host;
    return host;
}

int64_t StartBlock(const std::shared_ptr<ContainerProvision>& provider)
{
    return std::max<int64_t>(provider->CurrentBlockNumber(), 0);
}

// A partition is read in 512-byte blocks whatever the sectors of its disk, while the partition list
// counts it in the disk's own: the commands open in those, so that the user counts in the dialogs
// what the list counts. 0 (the container's own) for every other container.
int64_t CountedBlockSize(const std::shared_ptr<Container>& container)
{
    const auto* partition = dynamic_cast<const BlockPartition*>(container.get());
    const std::shared_ptr<Container> parent = container->Parent();
    if (!partition || !parent || parent->BlockSize() <= container->BlockSize())
        return 0;
    return partition->ByteOffset() % parent->BlockSize() == 0 ? parent->BlockSize() : 0;
}

// The path the user picks, or "" when cancelled.
std::string AskForFile(Seams::DialogRequest::Kind kind, const std::string& title, const FileType& type,
                       const std::string& proposedName, QWidget* parent)
{
    Seams::DialogRequest request;
    request.kind = kind;
    request.title = title;
    request.filter = type.DialogFilter();
    request.defaultName = proposedName;
    request.parent = parent;
    const Seams::DialogAnswer answer = Seams::AskUser(request);
    return answer.button == Seams::DialogAnswer::Button::Action ? answer.path : std::string();
}

// Checks the copy, enables writing on the destination and starts the iterator.
void StartCopyOnto(const std::shared_ptr<ContainerProvision>& provider, const std::shared_ptr<Container>& source,
                   const std::shared_ptr<Container>& destination)
{
    std::shared_ptr<Container> fitted = BlockOperations::FitSource(source, *destination);
    const std::string problem = BlockOperations::CopyProblem(*fitted, *destination);
    if (!problem.empty()) {
        UITools::ShowMsg(provider->Window(), problem, "");
        return;
    }
    Seams::DialogRequest ask;
    ask.icon = "ask";
    ask.actionCaption = "Copy";
    ask.cancelCaption = "Cancel";
    ask.message = "Really Copy?";
    ask.explanation = "Do you really want to overwrite " + destination->PhysDescription() + " with blocks of " +
                      Globals::DiskDescription(fitted.get()) + "? " + BlockIteratorTask::UnjournaledNote();
    ask.parent = provider->Window();
    if (Seams::AskUser(ask).button != Seams::DialogAnswer::Button::Action)
        return;
    if (!Globals::ManageEnableWriting(*destination->BaseDisk(), true, nullptr))
        return;
    BlockOperations::StartCopy(fitted, destination);
}

// A backup, a restore or the opening of a command's file running on a cooperative thread behind
// its progress window, so that the windows answer meanwhile. It keeps itself in Works() until it
// has ended.
struct RunningWork {
    enum class Kind { Backup, Restore, FileOpening };
    Kind kind;
    std::unique_ptr<Thread> thread;
    bool quitting = false;
};

std::vector<std::shared_ptr<RunningWork>>& Works()
{
    static auto* works = new std::vector<std::shared_ptr<RunningWork>>;
    return *works;
}

void PruneWorks()
{
    auto& works = Works();
    works.erase(std::remove_if(works.begin(), works.end(), [](const auto& w) { return !w->thread->IsRunning(); }),
                works.end());
}

bool Running(RunningWork::Kind kind)
{
    return std::any_of(Works().begin(), Works().end(),
                       [kind](const auto& w) { return w->kind == kind && w->thread->IsRunning(); });
}

// The menu offers no backup or restore while one runs; a command that comes in meanwhile is refused.
bool RefusedWhileBackupOrRestore(const std::shared_ptr<ContainerProvision>& provider)
{
    if (!Running(RunningWork::Kind::Backup) && !Running(RunningWork::Kind::Restore))
        return false;
    UITools::ShowMsg(provider->Window(), "A backup or restore is running.", "Wait for it to end, or abort it.");
    return true;
}

// The window's reports, stopped too when the program quits.
class QuittableReports : public ProgressReports {
public:
    QuittableReports(ProgressReports& inner, const bool& quitting) : inner_(inner), quitting_(quitting) {}
    bool IsClosing() override { return inner_.IsClosing(); }
    bool SetProgress(double total, double done, int32_t unit, int64_t block, bool finished, const std::string& message,
                     bool force) override
    {
        return !quitting_ && inner_.SetProgress(total, done, unit, block, finished, message, force);
    }
    bool WasStopped() override { return quitting_ || inner_.WasStopped(); }

private:
    ProgressReports& inner_;
    const bool& quitting_;
};

// Runs work on a cooperative thread behind a progress window with Abort. Work that reads a disk
// hands its transfers to a worker, so that a read that hangs on a failing disk is given up at
// Abort. The outcome is shown once the work has ended, unless the program is quitting; then
// afterward, when given, runs on the main context (not when the program is quitting).
void StartWork(RunningWork::Kind kind, const std::string& title, QWidget* parentWindow, const std::string& what,
               bool readsDisk, std::function<UsedBlocksBackup::Outcome(ProgressReports&)> work,
               std::function<void()> afterward = {})
{
    PruneWorks();
    // A file that answers at once shows no window; one that keeps the command waiting does.
    auto* window = new ProgressPlainWin(title, false,
                                        kind == RunningWork::Kind::FileOpening ? ProgressPlainWin::kWaitWindowAfter
                                                                               : std::chrono::milliseconds(0));
    window->setAttribute(Qt::WA_DeleteOnClose);
    std::shared_ptr<ProgressReports> progress = window->Content()->Reports();
    auto running = std::make_shared<RunningWork>();
    running->kind = kind;
    QPointer<QWidget> parent(parentWindow);
    RunningWork* self = running.get();
    running->thread = std::make_unique<Thread>([self, progress, parent, what, readsDisk, work = std::move(work),
                                                afterward = std::move(afterward)] {
        QuittableReports reports(*progress, self->quitting);
        UsedBlocksBackup::Outcome outcome;
        if (readsDisk) {
            BlockingCall::Scope offMainThread([&reports] { return reports.WasStopped(); });
            outcome = work(reports);
        } else {
            outcome = work(reports);
        }
        progress->SetProgress(0, 0, 0, 0, true, "", false);
        if (self->quitting)
            Logging::LogProblem(what + " stopped because Dravik is quitting");
        else if (outcome.Failed())
            UITools::ShowMsg(parent.data(), outcome.message, outcome.explanation);
        // The command goes on from the event loop, as from its menu item: its dialogs are the
        // main context's.
        if (afterward && !self->quitting)
            QTimer::singleShot(0, qApp, afterward);
    });
    Works().push_back(running);
    running->thread->Run();
}

// The backup is checked entry by entry behind the progress window already, so that a long file
// (or one on a slow medium) leaves the windows answering and can be given up with Abort.
void StartRestore(const std::shared_ptr<ContainerProvision>& provider, const std::shared_ptr<Container>& container,
                  const std::string& path)
{
    StartWork(RunningWork::Kind::Restore, "Restore from Backup onto " + Globals::DiskDescription(container.get()),
              provider->Window(), "Restore from " + path, false, [container, path](ProgressReports& reports) {
                  // The backup's file and the disk are reached on workers, the blocks' writes too:
                  // a medium that hangs holds up this restore alone, and Abort, or the disk leaving
                  // (Eject), gives up the read or the write that waits (which may still land) and
                  // writes nothing more.
                  const std::shared_ptr<DiskAccessor> disk = container->BaseDisk();
                  const auto left = [disk] { return disk ? disk->LeftReason() : std::string(); };
                  BlockingCall::Scope offMainThread([&reports, left] { return reports.WasStopped() || !left().empty(); },
                                                    BlockingCall::Scope::Writes::GivenUp);
                  UsedBlocksBackup::Outcome outcome;
                  std::shared_ptr<JournalFile> journal =
                      UsedBlocksBackup::PrepareRestore(container, path, outcome, &reports);
                  if (!journal)
                      return outcome;
                  outcome = UsedBlocksBackup::WriteRestore(*journal, *disk, &reports);
                  journal->Close();
                  return outcome;
              });
}

std::vector<std::shared_ptr<DiskAccessor>> DisksInUse()
{
    std::vector<std::shared_ptr<DiskAccessor>> disks;
    if (Host())
        Host()->FindDisks(disks);
    return disks;
}

} // namespace

namespace BlockCommands {

void WorkOnFileThen(const std::string& title, const std::string& waitingFor, QWidget* parentWindow,
                    std::function<void(std::string& message, std::string& explanation)> work,
                    std::function<void(WorkEnd end)> ended)
{
    auto end = std::make_shared<WorkEnd>(WorkEnd::GivenUp);
    StartWork(
        RunningWork::Kind::FileOpening, title, parentWindow, title, true,
        [end, waitingFor, work = std::move(work)](ProgressReports& reports) {
            reports.SetProgress(0, 0, 0, -1, false, waitingFor, true);
            UsedBlocksBackup::Outcome outcome;
            work(outcome.message, outcome.explanation);
            if (reports.WasStopped() || BlockingCall::GivenUp())
                return UsedBlocksBackup::Outcome();
            *end = outcome.Failed() ? WorkEnd::Failed : WorkEnd::Done;
            return outcome;
        },
        [end, ended = std::move(ended)] { ended(*end); });
}

void OpenFileThen(const std::string& title, const std::string& waitingFor, QWidget* parentWindow, bool opensDisk,
                  std::function<std::shared_ptr<Container>(std::string& message, std::string& explanation)> open,
                  std::function<void(const std::shared_ptr<Container>& file)> then)
{
    auto opened = std::make_shared<std::shared_ptr<Container>>();
    WorkOnFileThen(
        title, waitingFor, parentWindow,
        [opened, opensDisk, open = std::move(open)](std::string& message, std::string& explanation) {
            std::shared_ptr<Container> file = open(message, explanation);
            if (BlockingCall::GivenUp()) {
                if (opensDisk && file && file->BaseDisk())
                    file->BaseDisk()->Close();
                return;
            }
            *opened = std::move(file);
        },
        [opened, then = std::move(then)](WorkEnd end) {
            if (end == WorkEnd::Done && *opened)
                then(*opened);
        });
}

void doCopyBlocks(const std::shared_ptr<ContainerProvision>& provider)
{
    std::shared_ptr<Container> source = provider ? provider->CurrentContainer() : nullptr;
    if (!source)
        return;
    std::shared_ptr<Container> destination;
    if (!ChooseDevicesWin::Enter(source, destination))
        return;
    source = SubRangeWin::Enter(source, StartBlock(provider), true, nullptr, true, CountedBlockSize(source));
    if (!source)
        return;
    // The destination is proposed in the block size the user chose for the source, so that the
    // question, the progress and the end note count the blocks the user counted.
    destination = SubRangeWin::Enter(source, 0, true, destination, false, source->BlockSize());
    if (!destination)
        return;
    StartCopyOnto(provider, source, destination);
}

void doEraseLocal(const std::shared_ptr<ContainerProvision>& provider)
{
    std::shared_ptr<Container> target = provider ? provider->CurrentContainer() : nullptr;
    if (!target)
        return;
    std::shared_ptr<Container> range =
        SubRangeWin::Enter(target, StartBlock(provider), true, nullptr, false, CountedBlockSize(target));
    if (range)
        BlockOperations::StartErase(range);
}

void doLoadLocal(const std::shared_ptr<ContainerProvision>& provider)
{
    std::shared_ptr<Container> target = provider ? provider->CurrentContainer() : nullptr;
    if (!target)
        return;
    const std::string path = AskForFile(Seams::DialogRequest::Kind::OpenFile, "Write File to Blocks",
                                        FileTypes1::AnySelect(), "", provider->Window());
    if (path.empty())
        return;
    const int64_t start = StartBlock(provider);
    OpenFileThen(
        "Open " + path, "Opening " + path + "\u2026", provider->Window(), true,
        [path, blockSize = int32_t(target->BlockSize())](std::string& message, std::string&) {
            std::string error;
            std::shared_ptr<Container> file = BlockOperations::OpenInputFile(path, blockSize, error);
            if (!file)
                message = "Can't open input file, err: " + error;
            return file;
        },
        [provider, target, start](const std::shared_ptr<Container>& file) {
            std::shared_ptr<Container> destination =
                SubRangeWin::Enter(file, start, true, target, false, CountedBlockSize(target));
            if (destination)
                StartCopyOnto(provider, file, destination);
        });
}

void doSaveLocal(const std::shared_ptr<ContainerProvision>& provider)
{
    std::shared_ptr<Container> target = provider ? provider->CurrentContainer() : nullptr;
    if (!target)
        return;
    std::shared_ptr<Container> range =
        SubRangeWin::Enter(target, StartBlock(provider), true, nullptr, false, CountedBlockSize(target));
    if (!range)
        return;
    const FileType& type = FileTypes1::DiskImageType();
    const std::string path = AskForFile(Seams::DialogRequest::Kind::SaveFile, "Write Blocks to File", type,
                                        range->LocalShortName() + type.Extensions(), provider->Window());
    if (path.empty())
        return;
    OpenFileThen(
        "Create " + path, "Creating " + path + "\u2026", provider->Window(), true,
        [path, range](std::string& message, std::string&) {
            // Finding the machine's disks opens each device, which waits as long as a medium that
            // hangs: asked here, behind the command's window, not on the main thread.
            const std::vector<std::shared_ptr<DiskAccessor>> disks = DisksInUse();
            std::string error;
            std::shared_ptr<Container> file =
                BlockOperations::CreateOutputFile(path, int32_t(range->BlockSize()), *range, disks, error);
            if (!file)
                message = "Can't create output file, err: " + error;
            return file;
        },
        [range](const std::shared_ptr<Container>& file) {
            auto task = std::make_shared<BlockIteratorTask>(range, IntRange(0, range->BlockCount()), file, nullptr, 0,
                                                            nullptr, false, true);
            task->Start();
        });
}

void doBackup(const std::shared_ptr<ContainerProvision>& provider)
{
    std::shared_ptr<Container> container = provider ? provider->CurrentContainer() : nullptr;
    if (!container)
        return;
    if (RefusedWhileBackupOrRestore(provider))
        return;
    const FileType& type = FileTypes1::JournalFileType();
    const std::string path = AskForFile(Seams::DialogRequest::Kind::SaveFile, "Backup Used Blocks", type,
                                        "Backup of " + Globals::DiskShortName(*container) + type.Extensions(),
                                        provider->Window());
    if (path.empty())
        return;
    StartWork(RunningWork::Kind::Backup, "Backup Used Blocks of " + Globals::DiskDescription(container.get()),
              provider->Window(), "Backup to " + path, false, [container, path](ProgressReports& reports) {
                  // A read that hangs is given up at Abort and when the disk leaves (its Eject).
                  const std::shared_ptr<DiskAccessor> disk = container->BaseDisk();
                  BlockingCall::Scope offMainThread(
                      [&reports, disk] { return reports.WasStopped() || (disk && !disk->LeftReason().empty()); });
                  return UsedBlocksBackup::Backup(container, path, &reports);
              });
}

void doRestore(const std::shared_ptr<ContainerProvision>& provider)
{
    std::shared_ptr<Container> container = provider ? provider->CurrentContainer() : nullptr;
    if (!container)
        return;
    if (RefusedWhileBackupOrRestore(provider))
        return;
    const std::string path = AskForFile(Seams::DialogRequest::Kind::OpenFile, "Restore from Backup",
                                        FileTypes1::JournalFileType(), "", provider->Window());
    if (path.empty())
        return;
    StartRestore(provider, container, path);
}

bool RestoreRunning()
{
    return Running(RunningWork::Kind::Restore);
}

bool BackupRunning()
{
    return Running(RunningWork::Kind::Backup);
}

void StopForQuit()
{
    for (const auto& work : Works())
        work->quitting = true;
    // A read that hangs is given up at once; a write in progress is waited for, a while.
    bool ended = BlockIteratorTask::StopAllForQuit(15000);
    Seams::WithheldDialogs withheld;
    // A command's wait for its file ends too (a hung call is given up at once), so that its window
    // has closed before the quit asks the windows to close: it would refuse, telling the user to wait.
    BlockIteratorTask::WaitServingUser(
        [] { return !RestoreRunning() && !BackupRunning() && !Running(RunningWork::Kind::FileOpening); },
        std::chrono::steady_clock::now() + std::chrono::seconds(15));
    if (!ended || RestoreRunning() || BackupRunning())
        Logging::LogProblem("Block operations still running when Dravik quit");
    PruneWorks();
}

void Connect(std::shared_ptr<LocalDisks> host)
{
    Host() = host;
    ChooseDevicesWin::SetDisksHost(std::move(host));
    ScanScriptCommand::Connect();
    BlockIteratorTask::SetProgressWindowMaker(&OpenProgressWindow);
}

std::shared_ptr<ProgressReports> OpenProgressWindow(const std::string& title)
{
    auto* window = new ProgressPlainWin(title, false);
    window->setAttribute(Qt::WA_DeleteOnClose);
    return window->Content()->Reports();
}

} // namespace BlockCommands
