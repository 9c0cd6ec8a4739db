#include "operations/UsedBlocksBackup.h"

#include "core/Globals.h"
#include "core/ProgressReports.h"
#include "filesystems/FileSystem.h"
#include "framework/BinaryStream.h"
#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "journal/JournalFile.h"
#include "journal/JournalIterator.h"
#include "journal/JournalRecords.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/DiskAccessor.h"
#include "model/ExtentsCollection.h"
#include "model/GlobalsDisks.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionDesc.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* kNoSmartBackup = "Can't do a smart backup of this disk";
constexpr const char* kRestoreFailed = "Error: Failed to restore all blocks";
constexpr const char* kBackupWriteFailed = "A write error occurred while writing to the backup file.";
// Blocks read and appended in one go.
constexpr int32_t kBlocksPerAppend = 2048;
// The backup file is put on stable storage at its end and at least this often while it grows,
// so that its last sync never waits for the whole file.
constexpr int64_t kSyncEveryMicroseconds = 2000000;
constexpr int64_t kYieldEveryMicroseconds = 5000;
// Meanwhile every this many bytes of entries are handed to the system to be written out, so that
// the disk writes them while the next blocks are read (the last sync waits then for a few only).
constexpr int64_t kStartSyncEveryBytes = 16 << 20;
// How long the removal of an unfinished backup file is waited for, also after an Abort: only a
// folder on a medium that hangs takes longer.
constexpr auto kRemovalWait = std::chrono::seconds(3);

// Lets the other cooperative threads and the event loop run every few milliseconds.
class Yielder {
public:
    void Maybe()
    {
        const int64_t now = Seams::Microseconds();
        if (now - last_ >= kYieldEveryMicroseconds) {
            Thread::YieldNow();
            last_ = Seams::Microseconds();
        }
    }

private:
    int64_t last_ = Seams::Microseconds();
};

UsedBlocksBackup::Outcome Note(std::string message, std::string explanation = {})
{
    return {std::move(message), std::move(explanation)};
}

std::string PartitionProblem(const PartitionDesc& part, const char* what)
{
    return "Partition at ofs " + Globals::IntStr(part.startBlk) + what;
}

// A file in the same folder, so that renaming it over the chosen one replaces it in one step.
std::filesystem::path TemporaryBeside(const std::filesystem::path& file)
{
    return file.parent_path() / ("." + file.filename().string() + ".partial-" + std::to_string(::getpid()));
}

// How the container's disk left (its Eject, say), or "" while it is there.
std::string LeftReason(const Container& container)
{
    const std::shared_ptr<DiskAccessor> disk = container.BaseDisk();
    return disk ? disk->LeftReason() : std::string();
}

// True when the user stopped the work (none can without a progress window).
bool Stopped(ProgressReports* progress)
{
    return progress && progress->WasStopped();
}

UsedBlocksBackup::Outcome WriteBlocks(const Container& container, const ExtentsCollection& used, JournalFile& journal,
                                      ProgressReports* progress)
{
    Yielder yielder;
    int64_t lastSync = Seams::Microseconds();
    int64_t unsynced = 0;
    const int64_t blockSize = container.BlockSize();
    int64_t done = 0;
    for (int32_t i = 1; i <= used.Count(); ++i) {
        const IntRange run = used.ExtentAtIdx(i);
        for (int64_t b = run.Offset(); b < run.EndOffset();) {
            if (progress && !progress->SetProgress(double(used.TotalLength()), double(done), int32_t(blockSize), b,
                                                   false, "", false))
                return {};
            const int32_t n = int32_t(std::min<int64_t>(kBlocksPerAppend, run.EndOffset() - b));
            std::shared_ptr<DataCache> data = LeftReason(container).empty() ? container.ReadBlocks(b, n) : nullptr;
            if (Stopped(progress))
                return {}; // the read was given up
            // A disk that left (its Eject) ends the backup as Abort does: the read it gave up is no
            // read error.
            if (const std::string left = LeftReason(container); !left.empty())
                return Note(left + " at block " + Globals::IntStr(b) + ": the backup was not made.",
                            "The blocks from " + Globals::IntStr(b) + " on were not read, and the unfinished "
                            "backup file was removed. The disk itself was only read.");
            if (!data || data->Size() == 0)
                return Note("A read error occurred: " + container.LastErrorMsg());
            if (!journal.AppendData(b * blockSize, *data, false))
                return Note(kBackupWriteFailed);
            unsynced += int64_t(data->Size());
            if (unsynced >= kStartSyncEveryBytes) {
                journal.StartSync();
                unsynced = 0;
            }
            if (Seams::Microseconds() - lastSync >= kSyncEveryMicroseconds) {
                if (!journal.Sync())
                    return Note(kBackupWriteFailed);
                lastSync = Seams::Microseconds();
            }
            b += n;
            done += n;
            yielder.Maybe();
        }
        Thread::YieldNow();
    }
    if (!journal.Sync())
        return Note(kBackupWriteFailed);
    return {};
}

} // namespace

namespace UsedBlocksBackup {

std::string CommentText(const std::string& diskDescription, int64_t secondsSinceEpoch)
{
    const std::time_t t = std::time_t(secondsSinceEpoch);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return "Backup of " + diskDescription + ", on " + stamp;
}

Outcome CollectUsedBlocks(const std::shared_ptr<Container>& container, ExtentsCollection& used)
{
    DiskPartitions map(container);
    if (!map.Read())
        return Note(kNoSmartBackup, "Can't get partitions table");
    if (map.partType != DiskPartitions::MapTypeNone)
        used.Add(0, 1);
    for (const std::shared_ptr<PartitionDesc>& part : map.parts) {
        std::shared_ptr<FileSystem> fs = part->GetFS();
        if (!fs)
            return Note(kNoSmartBackup, PartitionProblem(*part, " is not supported"));
        if (!fs->IsValid())
            return Note(kNoSmartBackup, PartitionProblem(*part, " is not valid"));
        // The volume counts blocks of its partition from the disk's start: they are the
        // container's only when both use one block size.
        if (!fs->Partition() || fs->Partition()->BlockSize() != container->BlockSize())
            return Note(kNoSmartBackup, PartitionProblem(*part, " uses another block size than the disk"));
        if (!fs->AddUsedBlocks(false, used, *container))
            return Note(kNoSmartBackup, PartitionProblem(*part, " does not support this operation"));
        Thread::YieldNow();
    }
    return {};
}

Outcome Backup(const std::shared_ptr<Container>& container, const std::filesystem::path& file,
               ProgressReports* progress)
{
    // The file records disk positions; blocks read through a container elsewhere on the disk
    // would be restored to the wrong place.
    if (!container->IsPhysical() || !container->BaseDisk())
        return Note(kNoSmartBackup, "Only a whole disk, at its own block numbers, can be backed up");
    if (progress)
        progress->SetProgress(0, 0, 0, -1, false, "Finding the used blocks", true);
    ExtentsCollection used;
    Outcome outcome = CollectUsedBlocks(container, used);
    if (Stopped(progress))
        return {};
    if (const std::string left = LeftReason(*container); !left.empty())
        return Note(left + " while its used blocks were looked for: the backup was not made.");
    if (outcome.Failed())
        return outcome;
    const std::filesystem::path temporary = TemporaryBeside(file);
    BlockingCall::Unlink(temporary.string());
    {
        auto journal = std::make_shared<JournalFile>(temporary, container->BaseDisk());
        if (!journal->AppendMarker(CommentText(Globals::DiskDescription(container.get()), std::time(nullptr))))
            outcome = Note(kBackupWriteFailed);
        else
            outcome = WriteBlocks(*container, used, *journal, progress);
        journal->Close();
    }
    const bool stopped = Stopped(progress);
    if (!outcome.Failed() && !stopped) {
        const int renamed = BlockingCall::OnPath(temporary.string(), [to = file.string()](const char* from, void*) {
            return ::rename(from, to.c_str());
        });
        if (renamed != 0 && errno != ECANCELED)
            outcome = Note(kBackupWriteFailed, std::strerror(errno));
    }
    if (outcome.Failed() || Stopped(progress)) {
        // The Abort that ended the backup does not give up its file's removal: the backup has
        // ended only once nothing it leaves behind can pass for a backup.
        const auto until = std::chrono::steady_clock::now() + kRemovalWait;
        BlockingCall::Scope removing([until] { return std::chrono::steady_clock::now() >= until; });
        BlockingCall::Unlink(temporary.string());
    }
    return Stopped(progress) ? Outcome() : outcome;
}

std::shared_ptr<JournalFile> PrepareRestore(const std::shared_ptr<Container>& container,
                                            const std::filesystem::path& file, Outcome& outcome,
                                            ProgressReports* progress)
{
    outcome = {};
    const std::shared_ptr<DiskAccessor> disk = container ? container->BaseDisk() : nullptr;
    if (!disk) {
        outcome = Note(kRestoreFailed);
        return nullptr;
    }
    if (progress)
        progress->SetProgress(0, 0, 0, -1, false, "Checking the backup", true);
    std::string header(JournalFileHead::kSize, '\0');
    {
        std::unique_ptr<BinaryStream> in = BinaryStream::Open(file, BinaryStream::Mode::ReadOnly);
        const size_t read = in ? in->Read(header.data(), header.size()) : 0;
        if (Stopped(progress))
            return nullptr;
        if (read != header.size()) {
            outcome = Note(kRestoreFailed, "The file is not a backup file.");
            return nullptr;
        }
    }
    const JournalFileHead head = JournalFileHead::FromBytes(header);
    if (!head.HasJournalIdent()) {
        outcome = Note(kRestoreFailed, "The file is not a backup file.");
        return nullptr;
    }
    if (int64_t(head.blockSize) != disk->PhysBlockSize()) {
        outcome = Note(kRestoreFailed, "The backup holds blocks of " + Globals::IntStr(int64_t(head.blockSize)) +
                                           " bytes, the disk's blocks are " + Globals::IntStr(disk->PhysBlockSize()) +
                                           " bytes. Nothing was written.");
        return nullptr;
    }
    auto journal = std::make_shared<JournalFile>(file, disk);
    std::shared_ptr<JournalIterator> entries = journal->NewIterator();
    if (!entries && Stopped(progress))
        return nullptr; // its opening was given up: no failure of the file's
    if (!entries) {
        outcome = Note(kRestoreFailed, journal->LastErrorMsg());
        return nullptr;
    }
    // One pass reading the entries' records in place: the write-back then reads the file once more
    // only to write it.
    const JournalFile::EntryCheck check = journal->CheckEntries();
    if (Stopped(progress))
        return nullptr; // a read of the file was given up
    if (check.beyond >= 0) {
        outcome = Note(kRestoreFailed, "The backup holds block " + Globals::IntStr(check.beyond) +
                                           ", beyond the end of the disk (" + Globals::IntStr(disk->PhysBlockCount()) +
                                           " blocks). Nothing was written.");
        return nullptr;
    }
    if (check.damaged || check.givenUp) {
        outcome = Note(kRestoreFailed, "The backup file is damaged. Nothing was written.");
        return nullptr;
    }
    // Who the backup belongs to is decided as for a journal: by the whole name where the header
    // keeps it, so an image in a long folder path is recognised as itself.
    if (!head.BelongsTo(disk->LocalName(), uint32_t(disk->PhysBlockSize()))) {
        const std::string recorded = head.DiskName();
        Seams::DialogRequest ask;
        ask.icon = "ask";
        ask.message = "Restore a backup of another disk?";
        ask.explanation = "The backup was made of " + recorded + ". Its blocks would be written onto " +
                          disk->LocalName() + ".";
        ask.actionCaption = "Restore";
        ask.cancelCaption = "Cancel";
        if (Seams::AskUser(ask).button != Seams::DialogAnswer::Button::Action)
            return nullptr;
    }
    if (!Globals::ManageEnableWriting(*disk, true, nullptr))
        return nullptr;
    return journal;
}

Outcome WriteRestore(JournalFile& journal, DiskAccessor& disk, ProgressReports* progress)
{
    const int32_t blockSize = int32_t(disk.PhysBlockSize());
    bool stopped = false;
    int64_t written = 0;
    int64_t total = 0;
    const JournalFile::WriteBackStep step = [&](int64_t writtenNow, int64_t totalNow) {
        written = writtenNow;
        total = totalNow;
        stopped = progress && !progress->SetProgress(double(total), double(written), blockSize, written, false, "", false);
        return !stopped;
    };
    if (journal.WriteBackAll(false, step))
        return {};
    // The disk that left (its Eject) had the write that waited given up: how far the restore came
    // is known, the blocks of that write are not.
    if (const std::string left = disk.LeftReason(); !left.empty())
        return Note("The restore was stopped: " + left + ".",
                    Globals::IntStr(written) + " of " + Globals::IntStr(total) +
                        " blocks were written back; those being written then may or may not have been. The "
                        "others are as they were.");
    if (stopped)
        return Note("The restore was stopped.", journal.LastErrorMsg() +
                                                     " The blocks written before stay written; the others are as they were.");
    return Note(kRestoreFailed);
}

Outcome Restore(const std::shared_ptr<Container>& container, const std::filesystem::path& file)
{
    Outcome outcome;
    std::shared_ptr<JournalFile> journal = PrepareRestore(container, file, outcome);
    if (!journal)
        return outcome;
    return WriteRestore(*journal, *container->BaseDisk(), nullptr);
}

} // namespace UsedBlocksBackup
