#pragma once
// The undo journal of one disk, and the backup file of the block operations: a file of entries
// that keep the previous contents of physical blocks, with comment entries between them.
// Entries are appended whole under the journal's critical section and put on stable storage
// before AppendData returns, so a block is never overwritten before its old contents are safe.
// The object reads its entries back through iterators, keeps a cache of what it has read, writes
// chosen entries back to the disk, frees them and cuts freed entries off the end of the file.
// A journal belongs to the disk its header names: it takes no entries for another disk, and a
// restore from it onto another disk is asked first. While a program appends through a journal it
// holds the file's lock, so a second copy of the program cannot write the same disk meanwhile.
// Failures are kept as LastErrorMsg, with the file and the system's reason, and logged; the
// caller tells the user.

#include "framework/MemoryBlock.h"
#include "framework/Thread.h"
#include "journal/JournalBlockEntry.h"
#include "journal/JournalRecords.h"

#include <QDateTime>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class BinaryStream;
class DiskAccessor;
class JournalIterator;
struct JournalEntryInfo;

class JournalFile : public std::enable_shared_from_this<JournalFile> {
public:
    // The file need not exist; nothing is opened until the first use. An empty path is "no file".
    JournalFile(std::filesystem::path file, std::weak_ptr<DiskAccessor> disk);
    ~JournalFile();
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    // One block entry per physical block of the data, which start at a physical block boundary.
    // Without sync the entries are not yet put on stable storage: a backup file, which overwrites
    // nothing, is synced by its writer at intervals and at its end.
    bool AppendData(int64_t byteOffset, const MemoryBlock& data, bool sync = true);
    // Puts the entries appended so far on stable storage.
    bool Sync();
    // Starts putting the entries appended since the last call on stable storage, without waiting
    // for them: a backup written in one long go then finds little left for its Sync at the end.
    void StartSync();
    // One comment entry holding the text (UTF-8).
    bool AppendMarker(const std::string& text);
    // Opens the file for appending, creating it with its header, and takes its lock: false, with
    // the reason, when the file cannot be placed, belongs to another disk or another program writes
    // through it. Enabling writing calls it, so a disk never reports writable with no journal.
    bool Claim();
    // Closes the file, which gives up its lock; the caches stay, and the next use opens it again.
    void Close();
    // True while this journal's rollback writes a block unjournaled, asked from the rollback's thread.
    bool DoingRollback() const;
    const std::filesystem::path& FileRef() const { return journalFileRef_; }

    // A cursor at the first entry; none when the file cannot be opened. Over a missing file the
    // cursor lists nothing.
    std::shared_ptr<JournalIterator> NewIterator();
    // Told the blocks written so far and the blocks to write, before the first and after each;
    // false stops the writing there.
    using WriteBackStep = std::function<bool(int64_t written, int64_t total)>;
    // Writes the saved contents of the chosen entries back, freeing what the restore makes
    // obsolete when freeEntries is set. The ids come from a pass over this object. A rollback that
    // step stops has freed exactly the entries of the blocks it wrote.
    bool Rollback(const std::vector<int64_t>& ids, bool freeEntries, const WriteBackStep& step = {});
    // Writes the oldest saved version of every block of the file back; false, with a report of
    // how many blocks were written, when not every saved block could be restored or step stopped it.
    bool WriteBackAll(bool journaled, const WriteBackStep& step = {});
    // What a pass over every entry found that reads only their records, in place, keeping none of
    // them: a restore checks a whole backup this way before it writes anything.
    struct EntryCheck {
        bool damaged = false;    // as a listing finds it (LastErrorMsg says where)
        bool givenUp = false;    // a read was given up (Abort): nothing is known
        bool incomplete = false; // the last entry is torn (an interrupted append)
        int64_t blocks = 0;      // block entries up to the first block past the disk's end
        int64_t beyond = -1;     // that block's number, where the pass stopped; -1: none
        // Every block entry lies above the one before it, in the form a write-back takes.
        bool inOrder = true;
    };
    // A whole write-back of the file as it stands after a check that found it sound and in order
    // goes through it once more, writing as it reads.
    EntryCheck CheckEntries();
    // The saved data of an entry read by a pass since the cache was last cleared.
    std::optional<MemoryBlock> RetrieveBlock(int64_t id);

    // The text of the last reported failure.
    const std::string& LastErrorMsg() const { return lastError_; }
    // The file could only be opened for reading (read-only media): it can be listed and restored
    // from, but takes no entries.
    bool IsReadOnly() const { return readOnly_; }
    // The last listing or restore stopped at a read that its caller gave up (Abort, the thread
    // ending), not at anything wrong with the file: what lies beyond was not looked at.
    bool ReadGivenUp() const { return readGivenUp_; }

    // Serve the cursors.
    bool iterator_fetchEntry(int64_t& ofs, JournalEntryInfo& entry, bool& err);
    int32_t iterator_modificationSeed() const { return modificationSeed_; }
    // The file's length as the last read of an entry found it, for telling how far a listing is.
    int64_t iterator_lengthSeen() const { return lengthSeen_; }

private:
    enum class RollbackMode { Unjournaled = -1, AsNeeded = 0, Journaled = 1 };
    // How the bytes at an entry offset look to a reader.
    enum class EntryState { End, Whole, Torn, Damaged, GivenUp };
    struct EntryProbe {
        EntryState state = EntryState::End;
        JournalItemHead head;
    };

    bool myOpen(bool forAppending);
    bool isJournalStateOK(bool forAppending);
    bool writeHeader(BinaryStream& stream, const JournalFileHead& head, bool completing);
    bool takeLock(BinaryStream& stream);
    // True when the stream holds an error: a read given up is noted as such, anything else reported.
    bool isFileError(BinaryStream& stream);
    void noteGivenUp(int64_t ofs);
    // "The journal file <path> " and what happened to it.
    std::string fileText(const std::string& what) const;
    // Keeps the text, followed by the system's reason for code when it is not 0.
    void error(const std::string& message, int code = 0);
    bool appendBuilt(size_t length, const std::function<void(int64_t, MemoryBlock&)>& build);
    // Reads as the stream's Read does, at its position, through a window of the file's cached
    // bytes kept in memory: a pass over the entries reads a few small records of each, and a read
    // of the system for each (a hand-over to the blocking-call worker on a fiber) would cost far
    // more than they. Bytes the cache does not hold are read as the stream reads them.
    size_t readNear(BinaryStream& stream, void* destination, size_t count);
    // The window and the file length learnt no longer hold: the file is written or cut, or a new
    // pass begins.
    void forgetRead();
    // count bytes of the file at ofs, read on through the file in large pieces for a pass from its
    // start to its end; none when the file ends sooner or the read fails (the stream keeps the
    // error). The cached bytes are taken at once, as readNear takes them.
    const uint8_t* streamAt(const std::shared_ptr<BinaryStream>& stream, int64_t ofs, size_t count);
    bool writeBackInOrder(int64_t& written);
    bool syncAppended();
    void cutTornTail(BinaryStream& stream);

    EntryProbe probeEntry(BinaryStream& stream, int64_t ofs, int64_t length);
    bool fetchHead(BinaryStream& stream, JournalItemHead& head);
    template <typename Record>
    std::optional<Record> readRecord(BinaryStream& stream);
    int findCachedEntry(int64_t entryOfs, int start);
    std::optional<MemoryBlock> readBlock(const JournalBlockEntry& entry);
    // No entry that is not freed follows the one at index, up to limit (-1: the end of the cache).
    bool isLastUsedEntry(int index, int limit = -1);
    bool isLastVersion(int64_t blkNum, int64_t entryOfs);
    void cacheEntry(const JournalBlockEntry& entry);

    struct AppendSuppression;
    bool stepOn(int64_t written, int64_t total);
    bool stoppedAfter(int64_t written, int64_t total);
    bool writeRunBack(DiskAccessor& d, int64_t runStart, size_t runBlocks, const MemoryBlock& run, size_t runFrom,
                      bool unjournaled,
                      bool howFar, int64_t written, int64_t total);
    bool myRollback(const std::vector<int64_t>& ids, bool freeEntries, RollbackMode mode, int64_t* written);
    bool confirmRestore();
    bool collectEntries(const std::vector<int64_t>& ids, std::map<int64_t, std::vector<int>>& blockMap);
    // The WriteBackAll or Rollback in progress reports here.
    WriteBackStep writeBackStep_;
    bool writeBackBlocks(const std::map<int64_t, std::vector<int>>& blockMap, bool freeEntries, RollbackMode mode,
                         std::vector<JournalBlockEntry>& freeList, int64_t& written);
    bool freeEntries(std::vector<JournalBlockEntry> freeList);
    void shortenFile(int index);

    std::shared_ptr<DiskAccessor> disk() const;

    CriticalSection accessLock_;
    JournalFileHead cachedFileHeader_;
    int64_t firstEntryOfs_ = 0;
    std::map<int64_t, std::vector<int>> iteratedBlocks_;
    std::vector<JournalBlockEntry> iteratedEntries_;
    // Shared with the reads and writes under way: closing lets go of it, and one waiting on a
    // medium that hangs keeps it until it returns.
    std::shared_ptr<BinaryStream> journalFile_;
    std::filesystem::path journalFileRef_;
    int32_t modificationSeed_ = 0;
    // The thread whose rollback writes a block unjournaled now, or none.
    bool suppressAppend_ = false;
    const Thread* suppressingThread_ = nullptr;
    std::weak_ptr<DiskAccessor> theDisk_;
    std::string lastError_;
    // The bytes of the entries being appended, at its start; used under accessLock_ only.
    MemoryBlock appendBuffer_;
    bool readOnly_ = false;
    // This object holds the file's lock (taken before the first append through the open stream).
    bool locked_ = false;
    // The header names another disk, or another block size.
    bool foreign_ = false;
    // A reader met an incomplete entry at the end of the file (logged once per place).
    bool tornTailSeen_ = false;
    int64_t tornLoggedAt_ = -1;
    bool readGivenUp_ = false;
    int64_t lengthSeen_ = 0;
    MemoryBlock readWindow_;
    int64_t windowStart_ = 0;
    size_t windowBytes_ = 0;
    int64_t knownLength_ = -1;
    // Where the entries begin that StartSync has not yet handed to the system.
    int64_t unsyncedFrom_ = 0;
    MemoryBlock streamWindow_;
    int64_t streamStart_ = 0;
    size_t streamBytes_ = 0;
    // The last CheckEntries, and the file as it found it.
    EntryCheck checked_;
    int64_t checkedLength_ = -1;
    int32_t checkedSeed_ = 0;
    std::string lastTimeStamp_;
    QDateTime lastDate_;
};
