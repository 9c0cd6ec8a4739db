#pragma once
// Backup of the blocks a disk's volumes use, into a file of the journal format (a comment entry
// naming the disk and the time, then one block entry per physical block), and its restore. Both
// run on the calling context, yielding as they go; nothing here shows a window: the outcome
// carries the note, and the restore's questions go through the dialog seam.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

class Container;
class DiskAccessor;
class ExtentsCollection;
class JournalFile;
class ProgressReports;

namespace UsedBlocksBackup {

struct Outcome {
    // Empty when the command ended well or the user chose to stop.
    std::string message;
    std::string explanation;
    bool Failed() const { return !message.empty(); }
};

// Block 0 when the container has a partition map, then the used blocks of every partition's
// volume, in the container's block numbers.
Outcome CollectUsedBlocks(const std::shared_ptr<Container>& container, ExtentsCollection& used);
// Writes the backup of the container's used blocks to a new file beside file and puts it in
// file's place only when it is complete: a failed or stopped backup leaves an older file of that
// name as it was, and no other. Only a container that lies at the disk's own byte positions can
// be backed up. The blocks read are reported to progress when there is one; its Abort stops the
// backup (an empty outcome).
Outcome Backup(const std::shared_ptr<Container>& container, const std::filesystem::path& file,
               ProgressReports* progress = nullptr);
// Writes every block entry of the backup onto the disk under the container, unjournaled. Refused
// before anything is written when the file is no backup, its block size is not the disk's or a
// block lies beyond the disk's end; a backup of another disk is written only after the user
// confirms; writing is enabled (asking) first.
Outcome Restore(const std::shared_ptr<Container>& container, const std::filesystem::path& file);
// Restore in two steps, so that the progress window can show between them: the checks of every
// entry and the questions, giving the backup ready to be written back, or none with the outcome
// (empty when the user declined or stopped the checks with progress's Abort) ...
std::shared_ptr<JournalFile> PrepareRestore(const std::shared_ptr<Container>& container,
                                            const std::filesystem::path& file, Outcome& outcome,
                                            ProgressReports* progress = nullptr);
// ... and the writing onto the backup's disk, reported block by block to progress when there is
// one; its Abort stops the writing after the block in progress, and so does the disk leaving (its
// Eject), the note then saying how many blocks were written back.
Outcome WriteRestore(JournalFile& journal, DiskAccessor& disk, ProgressReports* progress);

// "Backup of " + description + ", on " + the local time as "YYYY-MM-DD HH:MM:SS".
std::string CommentText(const std::string& diskDescription, int64_t secondsSinceEpoch);

} // namespace UsedBlocksBackup
