#pragma once
// The Disk-menu commands that move whole block ranges and back up used blocks: each asks for the
// devices, the range and the file in modal dialogs, then hands the work to the block iterator
// (which opens its own progress window) or runs the backup or restore. The provider is the window
// offering the container, already resolved; a cancelled dialog ends a command quietly.

#include <functional>
#include <memory>
#include <string>

class Container;
class ContainerProvision;
class LocalDisks;
class ProgressReports;
class QWidget;

namespace BlockCommands {

void doCopyBlocks(const std::shared_ptr<ContainerProvision>& provider);
void doEraseLocal(const std::shared_ptr<ContainerProvision>& provider);
void doLoadLocal(const std::shared_ptr<ContainerProvision>& provider);
void doSaveLocal(const std::shared_ptr<ContainerProvision>& provider);
// A backup reads and a restore writes its blocks behind a progress window with Abort, while the
// windows go on answering.
void doBackup(const std::shared_ptr<ContainerProvision>& provider);
void doRestore(const std::shared_ptr<ContainerProvision>& provider);
// A restore is writing its blocks or a backup reading them; the Disk menu offers neither command
// meanwhile.
bool RestoreRunning();
bool BackupRunning();

// Works on the file a command needs (opens, reads or asks about it) on a cooperative thread behind
// a window titled title with Abort, whose body says what it waits for (waitingFor), its calls to the
// file system on workers: a file system that hangs leaves the windows answering, and Abort gives the
// call up. work tells a failure by the
// message (and its explanation) it sets, which is told once the window has closed. Then ended runs
// on the main context with how the work ended: Failed after its failure was told, GivenUp after
// Abort, which is no failure and tells nothing.
enum class WorkEnd { Done, Failed, GivenUp };
void WorkOnFileThen(const std::string& title, const std::string& waitingFor, QWidget* parentWindow,
                    std::function<void(std::string& message, std::string& explanation)> work,
                    std::function<void(WorkEnd end)> ended);

// Opens, makes or asks about the file a command works on, on a cooperative thread behind a window
// titled title with Abort and waitingFor in its body, its calls to the file system on workers: a file system that hangs
// leaves the windows answering, and Abort gives the call up. open gives the file's container, or
// none with the message (and its explanation) to tell; then runs on the main context with the
// container. Abort is no failure; it closes the container's disk when open opened it.
void OpenFileThen(const std::string& title, const std::string& waitingFor, QWidget* parentWindow, bool opensDisk,
                  std::function<std::shared_ptr<Container>(std::string& message, std::string& explanation)> open,
                  std::function<void(const std::shared_ptr<Container>& file)> then);

// Gives the commands this machine's disks and the block iterator its progress windows.
void Connect(std::shared_ptr<LocalDisks> host);
// The window a block operation started from a menu runs behind: shown at its first report, closed
// by its end. Its progress control's sink.
std::shared_ptr<ProgressReports> OpenProgressWindow(const std::string& title);
// The program quits: every running block operation stops and says so in the log.
void StopForQuit();

} // namespace BlockCommands
