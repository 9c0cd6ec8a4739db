#pragma once
// The Disk-menu commands that move whole block ranges and back up used blocks: each asks for the
// devices, the range and the file in modal dialogs, then hands the work to the block iterator
// (which opens its own progress window) or runs the backup or restore. The provider is the window
// offering the container, already resolved; a cancelled dialog ends a command quietly.

#include <memory>

class ContainerProvision;
class LocalDisks;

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

// Gives the commands this machine's disks and the block iterator its progress windows.
void Connect(std::shared_ptr<LocalDisks> host);
// The program quits: every running block operation stops and says so in the log.
void StopForQuit();

} // namespace BlockCommands
