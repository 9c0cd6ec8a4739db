#include "journal/JournalFile.h"

#include "core/Logging.h"
#include "framework/Seams.h"
#include "framework/BinaryStream.h"
#include "framework/BlockingCall.h"
#include "framework/RuntimeException.h"
#include "journal/JournalIterator.h"
#include "model/DiskAccessor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Journal and backup files keep disk contents: only their owner may read them.
constexpr unsigned kFilePermissions = 0600;
// Entries of one AppendData go to the file in writes of about this size.
constexpr size_t kAppendBatchBytes = 1 << 20;
// A torn tail of zero bytes (a crash after the file grew) is recognised up to this length.
constexpr int64_t kZeroTailCheckLimit = 16 << 20;
// A pass over the entries reads the file in pieces of this size.
constexpr size_t kReadWindowBytes = 1 << 20;
// A whole file written back unjournaled goes to the disk in runs of neighbouring blocks of up to
// this size.
constexpr size_t kWriteBackRunBytes = 1 << 20;

// Long walks over the cache give the other threads a turn now and then; a turn on the main
// context also serves the events, which costs far more than one step of a walk.
void YieldSometimes(size_t step)
{
    if (step % 256 == 255)
        Thread::YieldNow();
}

std::string Num(int64_t value)
{
    return std::to_string(value);
}

enum class Presence { Missing, Present, GivenUp };

// Whether the file is there, asked as a read asks its medium: a journal folder that hangs holds
// up its caller alone, and Abort gives the question up. A file that cannot be asked about counts
// as missing, as it always has.
Presence PresenceOf(const std::filesystem::path& file)
{
    struct stat st {};
    if (BlockingCall::Stat(file.string(), st) == 0)
        return Presence::Present;
    return errno == ECANCELED ? Presence::GivenUp : Presence::Missing;
}

// Leaves the stream's position where it was found, however the reader ends.
class PositionKeeper {
public:
    explicit PositionKeeper(std::unique_ptr<BinaryStream>& stream)
        : stream_(stream)
        , position_(stream ? stream->Position() : 0)
    {
    }
    ~PositionKeeper()
    {
        if (stream_)
            stream_->SetPosition(position_);
    }
    PositionKeeper(const PositionKeeper&) = delete;
    PositionKeeper& operator=(const PositionKeeper&) = delete;

private:
    std::unique_ptr<BinaryStream>& stream_;
    int64_t position_;
};

} // namespace

JournalFile::JournalFile(std::filesystem::path file, std::weak_ptr<DiskAccessor> disk)
    : journalFileRef_(std::move(file))
    , theDisk_(std::move(disk))
{
}

JournalFile::~JournalFile() = default;

std::shared_ptr<DiskAccessor> JournalFile::disk() const
{
    return theDisk_.lock();
}

// ---- opening, state checks and reports ------------------------------------------------------------

bool JournalFile::myOpen(bool forAppending)
{
    if (journalFileRef_.empty()) {
        error("no journal file was specified");
        return false;
    }
    const Presence presence = PresenceOf(journalFileRef_);
    if (presence == Presence::GivenUp) {
        noteGivenUp(0);
        return false;
    }
    const bool exists = presence == Presence::Present;
    if (!forAppending && !exists)
        return true;
    int code = 0;
    bool readOnly = false;
    auto stream = BinaryStream::Open(journalFileRef_,
                                     exists ? BinaryStream::Mode::ReadWrite : BinaryStream::Mode::OpenOrCreate, &code,
                                     kFilePermissions);
    if (!stream && exists && (code == EROFS || code == EACCES || code == EPERM)) {
        // A journal or backup on read-only media can still be listed and restored from.
        stream = BinaryStream::Open(journalFileRef_, BinaryStream::Mode::ReadOnly, &code);
        readOnly = true;
    }
    // An open or first read given up by its caller (Abort) says nothing about the file.
    if (!stream) {
        if (code == ECANCELED)
            noteGivenUp(0);
        else
            error(fileText(exists ? "could not be opened" : "could not be created"), code);
        return false;
    }
    int64_t length = stream->Length();
    std::string bytes(JournalFileHead::kSize, '\0');
    stream->SetPosition(0);
    bytes.resize(length > 0 ? stream->Read(bytes.data(), bytes.size()) : 0);
    if (length < 0 || stream->LastError()) {
        if (stream->LastError() == ECANCELED)
            noteGivenUp(0);
        else
            error(fileText("could not be read"), stream->LastError());
        return false;
    }
    JournalFileHead head = JournalFileHead::FromBytes(bytes);
    bool unfinishedHeader = length > 0 && JournalFormat::IsUnfinishedHeader(bytes);
    if (length > 0 && !unfinishedHeader && !head.HasJournalIdent()) {
        error("existing file is not a Dravik journal file");
        return false;
    }
    auto d = disk();
    if (length == 0 || unfinishedHeader) {
        head = JournalFileHead::ForDisk(d ? d->LocalName() : std::string(), d ? uint32_t(d->PhysBlockSize()) : 0);
        if (!readOnly && !writeHeader(*stream, head, length > 0))
            return false;
    } else if (head.firstEntryOfs < JournalFileHead::kSize || head.firstEntryOfs % 4 != 0) {
        error("the journal file's header is damaged (first entry at ofs " + Num(head.firstEntryOfs) + ")");
        return false;
    }
    stream->SetPosition(std::max<int64_t>(stream->Length(), 0));
    cachedFileHeader_ = head;
    forgetRead();
    journalFile_ = std::move(stream);
    firstEntryOfs_ = head.firstEntryOfs;
    readOnly_ = readOnly;
    locked_ = false;
    foreign_ = d && !head.BelongsTo(d->LocalName(), uint32_t(d->PhysBlockSize()));
    ++modificationSeed_;
    return true;
}

// Writes the header of a new file, or completes one that a crash cut short. A file this opening
// made is removed again when its header cannot be written, so no empty journal is left behind.
bool JournalFile::writeHeader(BinaryStream& stream, const JournalFileHead& head, bool completing)
{
    if (completing)
        Logging::LogProblem("Journal " + journalFileRef_.string() + ": unfinished header completed");
    std::string headerBytes = head.Bytes();
    stream.SetPosition(0);
    if (!stream.SetLength(0) || !stream.Write(headerBytes.data(), headerBytes.size()) || !stream.Sync()) {
        int code = stream.LastError();
        if (stream.Created())
            BlockingCall::Unlink(journalFileRef_.string());
        error(fileText(stream.Created() ? "could not be created" : "could not be written"), code);
        return false;
    }
    if (stream.Created())
        BinaryStream::SyncFolder(journalFileRef_.parent_path());
    return true;
}

// An append that a crash interrupted leaves an incomplete entry at the end of the file. Cutting
// it off before anything is appended keeps every later entry readable; the block it was saving
// was never overwritten, since a block is written only after its entry is on stable storage.
void JournalFile::cutTornTail()
{
    CriticalSectionLock lock(accessLock_);
    forgetRead();
    int64_t length = journalFile_->Length();
    int64_t ofs = firstEntryOfs_;
    EntryProbe probe;
    while ((probe = probeEntry(ofs, length)).state == EntryState::Whole)
        ofs += probe.head.entryLen;
    if (probe.state == EntryState::Torn) {
        Logging::LogProblem("Journal " + journalFileRef_.string() + ": the incomplete entry at ofs " + Num(ofs) + " ("
                            + Num(length - ofs) + " bytes, left by an interrupted write) was cut off");
        forgetRead();
        if (!journalFile_->SetLength(ofs) || !journalFile_->Sync())
            journalFile_->ClearError();
    }
    journalFile_->SetPosition(std::max<int64_t>(journalFile_->Length(), 0));
}

bool JournalFile::isJournalStateOK(bool forAppending)
{
    // Opened for reading only, the file may have been changed meanwhile by the program that held
    // its lock: the first append reads it afresh, and the cursors start over.
    if (forAppending && journalFile_ && !locked_)
        Close();
    if (!journalFile_ && !myOpen(forAppending))
        return false;
    if (forAppending) {
        if (readOnly_) {
            error(fileText("can only be read (read-only media or no write permission)"));
            return false;
        }
        if (foreign_) {
            error(fileText("belongs to another disk (" + cachedFileHeader_.DiskName() + ")"));
            return false;
        }
        // Only the program that writes through the journal may cut what an interrupted append left.
        if (!locked_) {
            if (!takeLock())
                return false;
            cutTornTail();
        }
        // A cursor reading an entry holds the lock and moves the position meanwhile; it puts the
        // position back before it lets go.
        CriticalSectionLock lock(accessLock_);
        if (!journalFile_ || journalFile_->Position() != journalFile_->Length()) {
            error("journal file got externally modified");
            return false;
        }
    }
    return true;
}

// Only one program writes through a journal at a time: two copies that both saved into one disk
// would each overwrite the other's edits, with old contents saved that the other never had.
bool JournalFile::takeLock()
{
    if (journalFile_->TryLock()) {
        locked_ = true;
        return true;
    }
    int code = journalFile_->LastError();
    journalFile_->ClearError();
    if (code == EWOULDBLOCK) {
        error("The disk is being written by another program: its journal file " + journalFileRef_.string()
              + " is in use");
        return false;
    }
    // A file system without locks still takes entries; copies of the program on it are not kept apart.
    Logging::LogProblem("Journal " + journalFileRef_.string() + " cannot be locked: " + std::strerror(code));
    locked_ = true;
    return true;
}

bool JournalFile::Claim()
{
    return isJournalStateOK(true);
}

bool JournalFile::isFileError()
{
    int code = journalFile_ ? journalFile_->LastError() : 0;
    if (code == 0)
        return false;
    journalFile_->ClearError();
    if (code == ECANCELED)
        noteGivenUp(journalFile_->Position());
    else
        error(fileText("could not be read"), code);
    return true;
}

// A read that its caller gave up (Abort, the thread ending) says nothing about the file: it is
// neither damage nor a read error, and is not reported as one.
void JournalFile::noteGivenUp(int64_t ofs)
{
    readGivenUp_ = true;
    lastError_ = fileText("was not read beyond ofs " + Num(ofs) + ": the read was given up");
}

std::string JournalFile::fileText(const std::string& what) const
{
    return "The journal file " + journalFileRef_.string() + " " + what;
}

void JournalFile::error(const std::string& message, int code)
{
    lastError_ = code != 0 ? message + ": " + std::strerror(code) : message;
    Logging::LogProblem("Error in JournalFile: " + lastError_);
}

void JournalFile::Close()
{
    forgetRead();
    journalFile_.reset();
}

void JournalFile::forgetRead()
{
    windowBytes_ = 0;
    knownLength_ = -1;
}

size_t JournalFile::readNear(void* destination, size_t count)
{
    const int64_t at = journalFile_->Position();
    const auto covered = [&] {
        return windowBytes_ > 0 && at >= windowStart_ && at - windowStart_ + int64_t(count) <= int64_t(windowBytes_);
    };
    if (!covered() && count < kReadWindowBytes) {
        if (readWindow_.Size() < kReadWindowBytes)
            readWindow_.Resize(kReadWindowBytes);
        // Only what the system's cache holds, taken at once: a read ahead must never wait for the
        // medium (a hung sector further on holds up only the read that needs it, which can be
        // given up as ever).
        iovec window{readWindow_.Data(), kReadWindowBytes};
        const ssize_t n = ::preadv2(journalFile_->Descriptor(), &window, 1, at, RWF_NOWAIT);
        windowStart_ = at;
        windowBytes_ = n > 0 ? size_t(n) : 0;
    }
    if (!covered()) {
        // Not cached, beyond the file's end, or large: read as the file stands.
        return journalFile_->Read(destination, count);
    }
    std::memcpy(destination, readWindow_.Data() + (at - windowStart_), count);
    journalFile_->SetPosition(at + int64_t(count));
    return count;
}

bool JournalFile::DoingRollback() const
{
    return suppressAppend_ && suppressingThread_ == Thread::Current();
}

// ---- appending -------------------------------------------------------------------------------------

bool JournalFile::AppendData(int64_t byteOffset, const MemoryBlock& data, bool sync)
{
    auto d = disk();
    if (!d) {
        error("the disk of this journal is gone");
        return false;
    }
    int64_t bs = d->PhysBlockSize();
    if (bs <= 0 || data.Size() == 0 || data.Size() % uint64_t(bs) != 0) {
        error("data size must be a plain multiple of disk's physical block size");
        return false;
    }
    // Data filed under a block number must be that block's contents.
    if (byteOffset < 0 || byteOffset % bs != 0) {
        error("data must start at a physical block boundary (ofs " + Num(byteOffset) + ")");
        return false;
    }
    int64_t firstBlock = byteOffset / bs;
    size_t count = data.Size() / size_t(bs);
    if (firstBlock + int64_t(count) > d->PhysBlockCount()) {
        error("blknum is out of disk's range");
        return false;
    }
    if (DoingRollback())
        return true;
    if (!isJournalStateOK(true))
        return false;
    const uint32_t entryLen = JournalFormat::BlockEntryLength(uint32_t(bs));
    size_t perBatch = std::max<size_t>(1, kAppendBatchBytes / entryLen);
    for (size_t i = 0; i < count; i += perBatch) {
        size_t n = std::min(perBatch, count - i);
        const std::string timeStamp = JournalFormat::TimeStampNow();
        bool ok = appendBuilt(n * entryLen, [&](int64_t ofs, MemoryBlock& bytes) {
            JournalFormat::PutBlockEntries(bytes, 0, ofs, firstBlock + int64_t(i), data.Ptr(i * size_t(bs), n * size_t(bs)),
                                           uint32_t(bs), n, timeStamp);
        });
        if (!ok)
            return false;
        Thread::YieldNow();
    }
    return !sync || syncAppended();
}

bool JournalFile::Sync()
{
    return syncAppended();
}

bool JournalFile::AppendMarker(const std::string& text)
{
    if (DoingRollback())
        return true;
    if (!isJournalStateOK(true))
        return false;
    std::string timeStamp = JournalFormat::TimeStampNow();
    return appendBuilt(JournalFormat::MarkerEntryLength(uint32_t(text.size())),
                       [&](int64_t, MemoryBlock& bytes) { JournalFormat::PutMarkerEntry(bytes, 0, text, timeStamp); })
        && syncAppended();
}

// Writes length bytes of whole entries at the end of the file under the lock; build gets the
// offset of the first and writes them at the start of a buffer that is kept for the next append.
// A write that fails part-way is taken back, so the file never ends in a partial entry that later
// entries would follow.
bool JournalFile::appendBuilt(size_t length, const std::function<void(int64_t, MemoryBlock&)>& build)
{
    int code = 0;
    {
        CriticalSectionLock lock(accessLock_);
        if (!journalFile_) {
            code = EBADF;
        } else {
            int64_t ofs = journalFile_->Position();
            forgetRead();
            if (appendBuffer_.Size() < length)
                appendBuffer_.Resize(length);
            build(ofs, appendBuffer_);
            if (!journalFile_->Write(appendBuffer_.Data(), length)) {
                code = journalFile_->LastError();
                journalFile_->ClearError();
                journalFile_->SetLength(ofs);
                journalFile_->SetPosition(ofs);
                journalFile_->ClearError();
            }
        }
    }
    if (code != 0)
        error(fileText("could not be written"), code);
    return code == 0;
}

bool JournalFile::syncAppended()
{
    if (journalFile_ && journalFile_->Sync())
        return true;
    int code = journalFile_ ? journalFile_->LastError() : EBADF;
    if (journalFile_)
        journalFile_->ClearError();
    error(fileText("could not be put on stable storage"), code);
    return false;
}

// ---- reading ---------------------------------------------------------------------------------------

// Reads the head at ofs and tells whether a whole entry lies there. An entry is torn when the file
// ends inside it or its bytes up to the end are zeros (a crash while it was appended); damaged
// when its head is unreadable in any other way. Moves the stream's position.
JournalFile::EntryProbe JournalFile::probeEntry(int64_t ofs, int64_t length)
{
    EntryProbe probe;
    if (ofs >= length)
        return probe;
    // A read given up tells nothing about the bytes: the probe says so and nothing else.
    auto givenUp = [&] {
        if (journalFile_->LastError() != ECANCELED)
            return false;
        journalFile_->ClearError();
        probe.state = EntryState::GivenUp;
        return true;
    };
    auto zerosToEnd = [&](int64_t from) {
        if (length - from > kZeroTailCheckLimit)
            return false;
        std::string rest(size_t(length - from), '\0');
        journalFile_->SetPosition(from);
        size_t n = journalFile_->Read(rest.data(), rest.size());
        if (journalFile_->LastError() == ECANCELED)
            return false;
        journalFile_->ClearError();
        return n == rest.size() && std::all_of(rest.begin(), rest.end(), [](char c) { return c == 0; });
    };
    probe.state = EntryState::Torn;
    if (length - ofs < int64_t(JournalItemHead::kSize))
        return probe;
    std::string bytes(JournalItemHead::kSize, '\0');
    journalFile_->SetPosition(ofs);
    size_t n = readNear(bytes.data(), bytes.size());
    probe.head = JournalItemHead::FromBytes(std::string_view(bytes).substr(0, n));
    if (givenUp())
        return probe;
    if (journalFile_->LastError() || n != bytes.size()) {
        probe.state = EntryState::Damaged;
        return probe;
    }
    if (!probe.head.HasHeadIdent()) {
        const bool zeros = zerosToEnd(ofs);
        if (!givenUp())
            probe.state = zeros ? EntryState::Torn : EntryState::Damaged;
        return probe;
    }
    uint32_t len = probe.head.entryLen;
    uint32_t least = probe.head.IsType(JournalFormat::kTypeBlock)    ? JournalFormat::BlockEntryLength(0)
                   : probe.head.IsType(JournalFormat::kTypeMarker) ? JournalFormat::MarkerEntryLength(0)
                                                                     : JournalFormat::kMinimumEntryLength;
    if (len < least || len % 4 != 0) {
        probe.state = EntryState::Damaged;
        return probe;
    }
    if (ofs + int64_t(len) > length)
        return probe;
    if (ofs + int64_t(len) == length) {
        std::string tailBytes(JournalItemTail::kSize, '\0');
        journalFile_->SetPosition(length - int64_t(JournalItemTail::kSize));
        readNear(tailBytes.data(), tailBytes.size());
        if (givenUp())
            return probe;
        JournalItemTail tail = JournalItemTail::FromBytes(tailBytes);
        if (tail.ident != JournalFormat::kTailIdent || tail.tailOfs != len - JournalItemTail::kSize)
            return probe;
    }
    probe.state = EntryState::Whole;
    return probe;
}

bool JournalFile::fetchHead(JournalItemHead& head)
{
    int64_t p = journalFile_->Position();
    std::string bytes(JournalItemHead::kSize, '\0');
    size_t n = readNear(bytes.data(), bytes.size());
    if (isFileError())
        return false;
    head = JournalItemHead::FromBytes(std::string_view(bytes).substr(0, n));
    if (n != bytes.size() || !head.HasHeadIdent()) {
        error("damaged entry at ofs " + Num(p));
        return false;
    }
    return true;
}

// A record read at the stream's position; none, after the read error is reported, when the
// stream fails.
template <typename Record>
std::optional<Record> JournalFile::readRecord()
{
    std::string bytes(Record::kSize, '\0');
    size_t n = readNear(bytes.data(), bytes.size());
    if (isFileError())
        return std::nullopt;
    return Record::FromBytes(std::string_view(bytes).substr(0, n));
}

void JournalFile::cacheEntry(const JournalBlockEntry& entry)
{
    iteratedEntries_.push_back(entry);
    iteratedBlocks_[entry.blkNum].push_back(int(iteratedEntries_.size() - 1));
}

bool JournalFile::iterator_fetchEntry(int64_t& ofs, JournalEntryInfo& entry, bool& err)
{
    err = false;
    readGivenUp_ = false;
    if (!journalFile_)
        return false;
    // Under the lock: a rollback that holds it works on the cache this pass would clear.
    CriticalSectionLock lock(accessLock_);
    if (ofs <= firstEntryOfs_) {
        iteratedEntries_.clear();
        iteratedBlocks_.clear();
        ofs = firstEntryOfs_;
        // A new pass reads the file as it stands now.
        forgetRead();
    }
    PositionKeeper keeper(journalFile_);
    bool found = false;
    // The journal may be closed while this thread yields between entries.
    while (!found && !err && journalFile_) {
        // The length learnt before serves while it shows a whole entry here; anything else is
        // looked at again with the file's length now, since the file may have grown meanwhile.
        EntryProbe probe;
        if (knownLength_ >= 0)
            probe = probeEntry(ofs, knownLength_);
        if (knownLength_ < 0 || (probe.state != EntryState::Whole && probe.state != EntryState::GivenUp)) {
            const int64_t length = journalFile_->Length();
            lengthSeen_ = length;
            knownLength_ = length;
            if (length < 0) {
                err = isFileError();
                break;
            }
            probe = probeEntry(ofs, length);
        }
        if (probe.state == EntryState::End)
            break;
        if (probe.state == EntryState::GivenUp) {
            noteGivenUp(ofs);
            err = true;
            break;
        }
        if (probe.state == EntryState::Torn) {
            if (tornLoggedAt_ != ofs)
                Logging::LogProblem("Journal " + journalFileRef_.string() + ": the incomplete entry at ofs " + Num(ofs)
                                    + " (left by an interrupted write) is ignored");
            tornLoggedAt_ = ofs;
            tornTailSeen_ = true;
            break;
        }
        if (probe.state == EntryState::Damaged) {
            error("damaged entry at ofs " + Num(ofs));
            err = true;
            break;
        }
        const JournalItemHead& head = probe.head;
        JournalBlockEntry cached;
        cached.entryOfs = ofs;
        cached.entryLen = head.entryLen;
        journalFile_->SetPosition(ofs + int64_t(JournalItemHead::kSize));
        if (head.IsType(JournalFormat::kTypeBlock)) {
            std::optional<JournalItemBlock> item = readRecord<JournalItemBlock>();
            if (!item) {
                err = true;
                break;
            }
            cached.blkNum = item->blkNum;
            cached.datFileIdx = item->datFileIdx;
            cached.datFileOfs = int64_t(std::min<uint64_t>(item->datFileOfs, uint64_t(INT64_MAX)));
            entry.comment.clear();
            found = true;
        } else if (head.IsType(JournalFormat::kTypeMarker)) {
            std::optional<JournalItemComment> item = readRecord<JournalItemComment>();
            if (!item) {
                err = true;
                break;
            }
            uint32_t textLen = item->textLen;
            if (textLen > head.entryLen - JournalFormat::MarkerEntryLength(0)) {
                error("damaged entry at ofs " + Num(ofs));
                err = true;
                break;
            }
            std::string text(textLen, '\0');
            readNear(text.data(), text.size());
            if (isFileError()) {
                err = true;
                break;
            }
            cached.blkNum = JournalBlockEntry::kMarkerBlkNum;
            entry.comment = std::move(text);
            found = true;
        } else if (head.IsType(JournalFormat::kTypeFreed)) {
            cached.blkNum = JournalBlockEntry::kFreedBlkNum;
        } else {
            error("bad type in entry at ofs " + Num(ofs) + ": " + head.type);
            err = true;
            break;
        }
        if (found) {
            entry.id = ofs;
            entry.timeStamp = head.timeStamp;
            // Entries appended together share their time stamp: the local time is worked out once.
            if (head.timeStamp != lastTimeStamp_) {
                lastTimeStamp_ = head.timeStamp;
                lastDate_ = QDateTime::fromString(QString::fromStdString(head.timeStamp), "yyyy-MM-dd HH:mm:ss");
            }
            entry.date = lastDate_;
            entry.blockNumber = cached.blkNum;
        }
        cacheEntry(cached);
        ofs += head.entryLen;
        // By time, not per entry: a turn of the main context per entry would cost more than the reads.
        Thread::YieldWhenDue();
    }
    return found;
}

int JournalFile::findCachedEntry(int64_t entryOfs, int start)
{
    if (start < 0)
        start = 0;
    if (size_t(start) >= iteratedEntries_.size())
        return -1;
    // The cache is in file order, so the entry is found by halving.
    auto begin = iteratedEntries_.begin() + start;
    auto it = std::lower_bound(begin, iteratedEntries_.end(), entryOfs,
                               [](const JournalBlockEntry& e, int64_t ofs) { return e.entryOfs < ofs; });
    if (it != iteratedEntries_.end() && it->entryOfs == entryOfs)
        return int(it - iteratedEntries_.begin());
    for (auto e = begin; e != iteratedEntries_.end(); ++e) {
        if (e->entryOfs == entryOfs)
            return int(e - iteratedEntries_.begin());
        YieldSometimes(size_t(e - begin));
    }
    return -1;
}

std::optional<MemoryBlock> JournalFile::readBlock(const JournalBlockEntry& entry)
{
    if (entry.datFileIdx != 0 || !journalFile_)
        return std::nullopt;
    auto d = disk();
    if (!d)
        return std::nullopt;
    int64_t bs = d->PhysBlockSize();
    // The saved data must lie inside their own entry, between its block item and its tail.
    int64_t dataEnd = entry.entryOfs + int64_t(entry.entryLen) - int64_t(JournalItemTail::kSize);
    if (entry.datFileOfs < firstEntryOfs_ || entry.entryLen <= JournalItemTail::kSize || bs <= 0
        || entry.datFileOfs < entry.entryOfs + JournalFormat::kBlockDataOffset || entry.datFileOfs > dataEnd - bs) {
        error("entry is damaged");
        return std::nullopt;
    }
    MemoryBlock data{size_t(bs)};
    size_t n;
    {
        PositionKeeper keeper(journalFile_);
        journalFile_->SetPosition(entry.datFileOfs);
        n = readNear(data.Data(), data.Size());
    }
    if (journalFile_->LastError()) {
        if (journalFile_->LastError() == ECANCELED)
            noteGivenUp(entry.datFileOfs);
        journalFile_->ClearError();
        return std::nullopt;
    }
    if (n != data.Size()) {
        error("entry is damaged");
        return std::nullopt;
    }
    return data;
}

std::optional<MemoryBlock> JournalFile::RetrieveBlock(int64_t id)
{
    int index = findCachedEntry(id, 0);
    if (index < 0)
        return std::nullopt;
    JournalBlockEntry entry = iteratedEntries_[size_t(index)];
    return readBlock(entry);
}

bool JournalFile::isLastUsedEntry(int index, int limit)
{
    size_t end = limit < 0 ? iteratedEntries_.size() : std::min(size_t(limit), iteratedEntries_.size());
    for (size_t i = size_t(std::max(index, -1) + 1); i < end; ++i) {
        if (iteratedEntries_[i].blkNum != JournalBlockEntry::kFreedBlkNum)
            return false;
        YieldSometimes(i);
    }
    return true;
}

bool JournalFile::isLastVersion(int64_t blkNum, int64_t entryOfs)
{
    if (iteratedEntries_.empty() || !journalFile_)
        return false;
    const JournalBlockEntry& last = iteratedEntries_.back();
    if (last.entryOfs + int64_t(last.entryLen) != journalFile_->Length())
        return false;
    auto it = iteratedBlocks_.find(blkNum);
    if (it == iteratedBlocks_.end() || it->second.empty() || size_t(it->second.back()) >= iteratedEntries_.size())
        return false;
    return iteratedEntries_[size_t(it->second.back())].entryOfs == entryOfs;
}

std::shared_ptr<JournalIterator> JournalFile::NewIterator()
{
    if (!isJournalStateOK(false))
        return nullptr;
    return std::make_shared<JournalIterator>(shared_from_this(), firstEntryOfs_);
}

// ---- rollback and write-back -----------------------------------------------------------------------

bool JournalFile::Rollback(const std::vector<int64_t>& ids, bool freeEntries, const WriteBackStep& step)
{
    struct StepScope {
        JournalFile& j;
        ~StepScope() { j.writeBackStep_ = nullptr; }
    } stepScope{*this};
    writeBackStep_ = step;
    return myRollback(ids, freeEntries, RollbackMode::AsNeeded, nullptr);
}

bool JournalFile::WriteBackAll(bool journaled, const WriteBackStep& step)
{
    struct StepScope {
        JournalFile& j;
        ~StepScope() { j.writeBackStep_ = nullptr; }
    } stepScope{*this};
    writeBackStep_ = step;
    // A listing given up is no partial file: nothing of it is written back.
    const auto stoppedWhileReading = [this] {
        if (writeBackStep_)
            writeBackStep_(0, 0);
        lastError_ = "The restore was stopped while the file was read: no block was written.";
        return false;
    };
    readGivenUp_ = false;
    if (!journalFile_) {
        const Presence presence = PresenceOf(journalFileRef_);
        if (presence == Presence::GivenUp)
            return stoppedWhileReading();
        if (presence == Presence::Missing) {
            error("the file " + journalFileRef_.string() + " does not exist");
            return false;
        }
    }
    auto iterator = NewIterator();
    if (!iterator)
        return readGivenUp_ ? stoppedWhileReading() : false;
    tornTailSeen_ = false;
    std::vector<int64_t> ids;
    JournalEntryInfo entry;
    bool damaged = false;
    while (iterator->GetNextEntry(entry, damaged)) {
        ids.push_back(entry.id);
        Thread::YieldWhenDue();
    }
    if (readGivenUp_)
        return stoppedWhileReading();
    bool incomplete = damaged || tornTailSeen_;
    int64_t written = 0;
    bool ok = myRollback(ids, false, journaled ? RollbackMode::Journaled : RollbackMode::Unjournaled, &written);
    if (ok && incomplete) {
        error("The file is " + std::string(damaged ? "damaged" : "incomplete") + " after its first " + Num(int64_t(ids.size()))
              + " entries: only " + Num(written) + " blocks were written back.");
        return false;
    }
    return ok;
}

bool JournalFile::myRollback(const std::vector<int64_t>& ids, bool freeFlag, RollbackMode mode, int64_t* written)
{
    readGivenUp_ = false;
    std::map<int64_t, std::vector<int>> blockMap;
    if (!collectEntries(ids, blockMap)) {
        // The caller that gave a read up hears of it as of a stop before the first block.
        if (readGivenUp_ && writeBackStep_)
            writeBackStep_(0, 0);
        return false;
    }
    if (!blockMap.empty() && !confirmRestore())
        return false;
    std::vector<JournalBlockEntry> freeList;
    int64_t count = 0;
    bool ok = writeBackBlocks(blockMap, freeFlag, mode, freeList, count);
    if (written)
        *written = count;
    if (freeFlag && !freeEntries(std::move(freeList)))
        ok = false;
    return ok;
}

// The journal or backup of another disk holds that disk's blocks: writing them here is the
// user's decision, asked naming both disks.
bool JournalFile::confirmRestore()
{
    auto d = disk();
    if (!foreign_ || !d)
        return true;
    Seams::DialogRequest request;
    request.icon = "stop";
    request.message = "Restore blocks that were saved from another disk?";
    request.explanation = "The file " + journalFileRef_.string() + " was written for the disk "
        + cachedFileHeader_.DiskName() + " (blocks of " + Num(cachedFileHeader_.blockSize)
        + " bytes). Restoring writes its blocks to the disk " + d->LocalName() + " (blocks of "
        + Num(d->PhysBlockSize()) + " bytes).";
    request.actionCaption = "Restore";
    request.cancelCaption = "Cancel";
    if (Seams::AskUser(request).button == Seams::DialogAnswer::Button::Action)
        return true;
    error("The restore from " + journalFileRef_.string() + " was cancelled");
    return false;
}

// Phase 1: reads the head and block item of every chosen entry and groups the entries by block.
// Nothing is written when any of them is unusable.
bool JournalFile::collectEntries(const std::vector<int64_t>& ids, std::map<int64_t, std::vector<int>>& blockMap)
{
    std::vector<int64_t> offsets(ids);
    std::sort(offsets.begin(), offsets.end());
    auto d = disk();
    if (!ids.empty() && !d) {
        error("the disk of this journal is gone");
        return false;
    }
    if (!ids.empty() && !journalFile_ && !isJournalStateOK(false))
        return false;
    if (!ids.empty() && !journalFile_) {
        error("the journal file does not exist");
        return false;
    }
    bool ok = true;
    {
        CriticalSectionLock lock(accessLock_);
        PositionKeeper keeper(journalFile_);
        int start = 0;
        for (int64_t offset : offsets) {
            if (!journalFile_) {
                error("the journal file was closed during the restore");
                ok = false;
                break;
            }
            journalFile_->SetPosition(offset);
            JournalItemHead head;
            if (!fetchHead(head)) {
                ok = false;
                break;
            }
            int64_t blk = JournalBlockEntry::kMarkerBlkNum;
            if (head.IsType(JournalFormat::kTypeBlock)) {
                std::optional<JournalItemBlock> read = readRecord<JournalItemBlock>();
                if (!read) {
                    ok = false;
                    break;
                }
                const JournalItemBlock& item = *read;
                if (int64_t(item.dataLen) != d->PhysBlockSize() || item.format != 0) {
                    error("unsupported block format");
                    ok = false;
                    break;
                }
                if (item.blkNum < 0 || item.blkNum >= d->PhysBlockCount()) {
                    error("block number " + Num(item.blkNum) + " of the entry at ofs " + Num(offset)
                          + " lies outside the disk");
                    ok = false;
                    break;
                }
                blk = item.blkNum;
            } else if (!head.IsType(JournalFormat::kTypeMarker)) {
                error("invalid block entry");
                ok = false;
                break;
            }
            int index = findCachedEntry(offset, start);
            if (index < 0) {
                error("internal cache miss");
                ok = false;
                break;
            }
            start = index;
            blockMap[blk].push_back(index);
            YieldSometimes(blockMap.size());
        }
        ++modificationSeed_;
    }
    return ok;
}

// Phase 2: writes the oldest chosen version of each block. A block whose newest chosen entry is
// also the newest in the journal is written unjournaled, and its chosen entries become free.
// Writing a whole file back unjournaled, neighbouring blocks go to the disk in one write of up
// to kWriteBackRunBytes; otherwise each block is a write of its own, since whether it is
// journaled and freed is decided block by block.
bool JournalFile::writeBackBlocks(const std::map<int64_t, std::vector<int>>& blockMap, bool freeFlag,
                                  RollbackMode mode, std::vector<JournalBlockEntry>& freeList, int64_t& written)
{
    auto d = disk();
    const int64_t total = int64_t(blockMap.size() - blockMap.count(JournalBlockEntry::kMarkerBlkNum));
    auto stopped = [&] {
        error("The restore was stopped after " + Num(written) + " of " + Num(total) + " blocks.");
        return false;
    };
    auto goOn = [&] { return !writeBackStep_ || writeBackStep_(written, total) || stopped(); };
    if (!goOn())
        return false;
    const int64_t bs = d ? d->PhysBlockSize() : 0;
    const size_t runLimit =
        mode == RollbackMode::Unjournaled && !freeFlag && bs > 0 ? std::max<size_t>(1, kWriteBackRunBytes / size_t(bs)) : 1;
    MemoryBlock run;
    int64_t runStart = 0;
    size_t runBlocks = 0;
    bool runSuppressed = false;
    struct SuppressScope {
        JournalFile& j;
        SuppressScope(JournalFile& journal, bool on)
            : j(journal)
        {
            j.suppressAppend_ = on;
            j.suppressingThread_ = Thread::Current();
        }
        ~SuppressScope() { j.suppressAppend_ = false; }
    };
    auto writeRun = [&] {
        if (runBlocks == 0)
            return true;
        bool wrote;
        {
            SuppressScope scope(*this, runSuppressed);
            // The block a disk ends inside is kept whole; only its bytes on the disk go back.
            const int64_t at = runStart * bs;
            const int64_t onDisk = std::min<int64_t>(int64_t(runBlocks) * bs, std::max<int64_t>(d->ByteSize() - at, 1));
            wrote = d->WriteData(at, &run, 0, int32_t(onDisk), !runSuppressed);
        }
        if (!wrote && BlockingCall::GivenUp()) {
            // Given up by the caller (Abort) while the write waited for the disk, which is asked
            // its length first: a stop, told as the step's.
            if (writeBackStep_)
                writeBackStep_(written, total);
            return stopped();
        }
        if (!wrote) {
            std::string reason = d->LastErrorMsg();
            if (reason.empty())
                reason = "block " + Num(runStart) + " could not be written";
            // A restore of a whole file says how far it got.
            if (mode != RollbackMode::AsNeeded)
                reason += " (" + Num(written) + " of " + Num(total) + " blocks were written back)";
            error(reason);
            return false;
        }
        written += int64_t(runBlocks);
        runBlocks = 0;
        return true;
    };
    for (const auto& [blk, indexes] : blockMap) {
        if (size_t(indexes.back()) >= iteratedEntries_.size())
            return false;
        // Copies: writes append entries, and the cache may grow meanwhile.
        JournalBlockEntry first = iteratedEntries_[size_t(indexes.front())];
        JournalBlockEntry last = iteratedEntries_[size_t(indexes.back())];
        if (first.blkNum != blk || last.blkNum != blk)
            return false;
        // Asked only where it counts: it asks the file's length, which on a fiber waits for a worker.
        const bool isLast = (mode == RollbackMode::AsNeeded || freeFlag) && isLastVersion(blk, last.entryOfs);
        bool suppress = mode == RollbackMode::Unjournaled || (mode == RollbackMode::AsNeeded && isLast);
        if (blk != JournalBlockEntry::kMarkerBlkNum) {
            std::optional<MemoryBlock> data = readBlock(first);
            if (!data && readGivenUp_) {
                // Given up by the caller: a stop like the step's, told as one.
                if (writeBackStep_)
                    writeBackStep_(written, total);
                return stopped();
            }
            if (!data || !d || int64_t(data->Size()) != bs)
                return false;
            if (runBlocks > 0 && (blk != runStart + int64_t(runBlocks) || runBlocks >= runLimit)) {
                if (!writeRun() || !goOn())
                    return false;
            }
            if (runBlocks == 0) {
                runStart = blk;
                runSuppressed = suppress;
                if (run.Size() < runLimit * size_t(bs))
                    run.Resize(runLimit * size_t(bs));
            }
            std::memcpy(run.Ptr(runBlocks * size_t(bs), size_t(bs)), data->Data(), size_t(bs));
            ++runBlocks;
            if (runLimit == 1 && !writeRun())
                return false;
        }
        // Before the step may stop the writing: the entries of a block written are freed.
        if (freeFlag && isLast)
            for (int index : indexes)
                freeList.push_back(iteratedEntries_[size_t(index)]);
        if (blk != JournalBlockEntry::kMarkerBlkNum && runLimit == 1 && !goOn())
            return false;
        Thread::YieldWhenDue();
    }
    const bool pending = runBlocks > 0;
    if (!writeRun())
        return false;
    return !pending || goOn();
}

// Phase 3: marks the entries free, from the last to the first, so that freed entries at the end of
// the file are cut off, however many of them there are.
bool JournalFile::freeEntries(std::vector<JournalBlockEntry> freeList)
{
    if (freeList.empty())
        return true;
    if (!journalFile_)
        return false;
    if (readOnly_) {
        Logging::LogProblem("Journal " + journalFileRef_.string()
                            + " is read-only: the restored entries stay in it");
        return true;
    }
    forgetRead();
    std::sort(freeList.begin(), freeList.end(),
              [](const JournalBlockEntry& a, const JournalBlockEntry& b) { return a.entryOfs < b.entryOfs; });
    int code = 0;
    {
        CriticalSectionLock lock(accessLock_);
        int64_t p = journalFile_->Position();
        // Also when the thread is ended at one of the yields: the next append expects the end.
        struct PositionBack {
            std::unique_ptr<BinaryStream>& stream;
            const int64_t& position;
            ~PositionBack()
            {
                if (stream)
                    stream->SetPosition(position);
            }
        } positionBack{journalFile_, p};
        // A run of entries to free at the end of the file goes in one cut.
        int pendingCut = -1;
        auto cut = [&] {
            if (pendingCut >= 0) {
                shortenFile(pendingCut);
                pendingCut = -1;
                if (journalFile_)
                    p = journalFile_->Length();
            }
        };
        for (auto it = freeList.rbegin(); it != freeList.rend() && journalFile_; ++it) {
            int index = findCachedEntry(it->entryOfs, 0);
            if (index < 0)
                continue;
            if (isLastUsedEntry(index, pendingCut)) {
                pendingCut = index;
                continue;
            }
            cut();
            if (!journalFile_)
                break;
            journalFile_->SetPosition(it->entryOfs + JournalFormat::kTypeOffsetInHead);
            if (!journalFile_->Write(JournalFormat::kTypeFreed.data(), JournalFormat::kTypeFreed.size())) {
                code = journalFile_->LastError();
                journalFile_->ClearError();
                break;
            }
            YieldSometimes(size_t(it - freeList.rbegin()));
        }
        if (code == 0)
            cut();
        if (journalFile_) {
            if (code == 0 && !journalFile_->Sync())
                code = journalFile_->LastError();
            journalFile_->ClearError();
        }
    }
    if (code != 0)
        error(fileText("could not be written"), code);
    return code == 0;
}

// Cuts the file at the head of the entry at index, together with the freed entries just before it;
// deletes the file when nothing would remain.
void JournalFile::shortenFile(int index)
{
    if (!journalFile_ || size_t(index) >= iteratedEntries_.size())
        return;
    int q = index;
    while (q > 0 && iteratedEntries_[size_t(q - 1)].blkNum == JournalBlockEntry::kFreedBlkNum) {
        --q;
        YieldSometimes(size_t(q));
    }
    int64_t cutAt = iteratedEntries_[size_t(q)].entryOfs;
    forgetRead();
    if (cutAt != firstEntryOfs_) {
        journalFile_->SetLength(cutAt);
    } else {
        journalFile_->SetLength(0);
        Close();
        BlockingCall::Unlink(journalFileRef_.string());
        BinaryStream::SyncFolder(journalFileRef_.parent_path());
    }
    ++modificationSeed_;
    iteratedEntries_.resize(size_t(q));
    for (auto& [blk, indexes] : iteratedBlocks_)
        indexes.erase(std::remove_if(indexes.begin(), indexes.end(), [q](int i) { return i >= q; }), indexes.end());
}
