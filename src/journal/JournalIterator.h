#pragma once
// A forward cursor over the entries of one journal, in file order. It goes on past entries
// appended since its last call, and needs a reset after the journal was reopened, rolled back or
// cut; it keeps its journal alive, also after the disk has dropped it.

#include <QDateTime>

#include <cstdint>
#include <memory>
#include <string>

class JournalFile;

// One entry as a cursor hands it out. The id is the file offset of the entry's head.
struct JournalEntryInfo {
    int64_t id = 0;
    QDateTime date;
    std::string timeStamp;  // as stored: "YYYY-MM-DD HH:MM:SS"
    int64_t blockNumber = 0; // -1 for a comment entry
    std::string comment;
};

class JournalIterator {
public:
    JournalIterator(std::shared_ptr<JournalFile> journal, int64_t firstEntryOfs);

    // The next block or comment entry; false at the end, after an unreadable entry (error set) and
    // while the journal needs a reset. After false the next call tries the same place again.
    bool GetNextEntry(JournalEntryInfo& entry, bool& error);
    bool NeedsReset() const;
    void Reset();
    const std::shared_ptr<JournalFile>& TheJournalFile() const { return journal_; }
    // How far the cursor has come: the bytes of entries passed since its reset, and of all of them
    // as far as the file's length was last seen.
    int64_t BytesPassed() const { return nextEntryOfs_ - firstEntryOfs_; }
    int64_t BytesInAll() const;

private:
    std::shared_ptr<JournalFile> journal_;
    int64_t firstEntryOfs_ = 0;
    int32_t lastModificationSeed_ = 0;
    int64_t nextEntryOfs_ = 0;
};
