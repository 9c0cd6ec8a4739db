#include "journal/JournalFile.h"

#include "core/Logging.h"
#include "framework/Seams.h"
#include "framework/BinaryStream.h"
#include "framework/BlockingCall.h"
#include "framework/ReadAhead.h"
#include "framework/RuntimeException.h"
#include "journal/JournalIterator.h"
#include "model/DiskAccessor.h"

#include <algorithm>
#include <array>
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

// A pass from the start of the file to its end reads it in pieces of this size: small enough to
// stay in the processor's cache between the read and the use of the bytes.
constexpr size_t kStreamWindowBytes = 256 << 10;
// A check or write-back of a whole file with at least this much of it after its first block entry
// has workers take the rest out of the system's cache and go through it, each a piece of about
// kAheadPieceBytes.
constexpr int64_t kAheadFromBytes = 8 << 20;
constexpr size_t kAheadPieceBytes = 1 << 20;

// What a worker found going through the entries of one piece of a check, from its start on, as
// the check goes through them one by one.
struct PieceCheck {
    int64_t end = 0;      // where it stopped: the first entry from the piece's end on, or one to look at closer
    int64_t blocks = 0;   // its block entries
    int64_t first = -1;   // the first one's block and the last one's
    int64_t last = -1;
    bool inOrder = true;  // each lies above the one before it in the piece, in the form a write-back takes
};

// The blocks a worker took out of one piece of a write-back, from its start on, as the write-back
// takes them one by one: their bytes one after the other, in runs of neighbouring blocks.
struct PieceBlocks {
    struct Run {
        int64_t first = 0;  // its first block
        int64_t blocks = 0;
        size_t from = 0;    // where its bytes begin in data
    };
    int64_t end = 0;        // where it stopped: the first entry from the piece's end on, or one to look at closer
    std::vector<Run> runs;
    MemoryBlock data;
};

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
    explicit PositionKeeper(std::shared_ptr<BinaryStream> stream)
        : stream_(std::move(stream))
        , position_(stream_ ? stream_->Position() : 0)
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
    std::shared_ptr<BinaryStream> stream_;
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
void JournalFile::cutTornTail(BinaryStream& stream)
{
    CriticalSectionLock lock(accessLock_);
    forgetRead();
    int64_t length = stream.Length();
    int64_t ofs = firstEntryOfs_;
    EntryProbe probe;
    while ((probe = probeEntry(stream, ofs, length)).state == EntryState::Whole)
        ofs += probe.head.entryLen;
    if (probe.state == EntryState::Torn) {
        Logging::LogProblem("Journal " + journalFileRef_.string() + ": the incomplete entry at ofs " + Num(ofs) + " ("
                            + Num(length - ofs) + " bytes, left by an interrupted write) was cut off");
        forgetRead();
        if (!stream.SetLength(ofs) || !stream.Sync())
            stream.ClearError();
    }
    stream.SetPosition(std::max<int64_t>(stream.Length(), 0));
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
        const std::shared_ptr<BinaryStream> stream = journalFile_;
        if (!locked_) {
            if (!stream || !takeLock(*stream))
                return false;
            cutTornTail(*stream);
        }
        // A cursor reading an entry holds the lock and moves the position meanwhile; it puts the
        // position back before it lets go.
        CriticalSectionLock lock(accessLock_);
        if (journalFile_ != stream || stream->Position() != stream->Length()) {
            error("journal file got externally modified");
            return false;
        }
    }
    return true;
}

// Only one program writes through a journal at a time: two copies that both saved into one disk
// would each overwrite the other's edits, with old contents saved that the other never had.
bool JournalFile::takeLock(BinaryStream& stream)
{
    if (stream.TryLock()) {
        locked_ = true;
        return true;
    }
    int code = stream.LastError();
    stream.ClearError();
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

bool JournalFile::isFileError(BinaryStream& stream)
{
    int code = stream.LastError();
    if (code == 0)
        return false;
    stream.ClearError();
    if (code == ECANCELED)
        noteGivenUp(stream.Position());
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
    streamBytes_ = 0;
}

const uint8_t* JournalFile::streamAt(const std::shared_ptr<BinaryStream>& stream, int64_t ofs, size_t count)
{
    if (streamBytes_ > 0 && ofs >= streamStart_ && ofs - streamStart_ + int64_t(count) <= int64_t(streamBytes_))
        return streamWindow_.Data() + (ofs - streamStart_);
    const size_t want = std::max(count, kStreamWindowBytes);
    if (streamWindow_.Size() < want)
        streamWindow_.Resize(want);
    streamStart_ = ofs;
    streamBytes_ = 0;
    // What the system's cache holds is taken at once; the rest is read as the file stands, which
    // on a fiber waits for the medium on a worker and can be given up.
    iovec window{streamWindow_.Data(), want};
    ssize_t n = ::preadv2(stream->Descriptor(), &window, 1, ofs, RWF_NOWAIT);
    if (n < ssize_t(count)) {
        PositionKeeper keeper(stream);
        stream->SetPosition(ofs);
        n = ssize_t(stream->Read(streamWindow_.Data(), want));
        if (stream->LastError())
            return nullptr;
    }
    streamBytes_ = size_t(n);
    return streamBytes_ >= count ? streamWindow_.Data() : nullptr;
}

size_t JournalFile::readNear(BinaryStream& stream, void* destination, size_t count)
{
    const int64_t at = stream.Position();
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
        const ssize_t n = ::preadv2(stream.Descriptor(), &window, 1, at, RWF_NOWAIT);
        windowStart_ = at;
        windowBytes_ = n > 0 ? size_t(n) : 0;
    }
    if (!covered()) {
        // Not cached, beyond the file's end, or large: read as the file stands.
        return stream.Read(destination, count);
    }
    std::memcpy(destination, readWindow_.Data() + (at - windowStart_), count);
    stream.SetPosition(at + int64_t(count));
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

void JournalFile::StartSync()
{
    CriticalSectionLock lock(accessLock_);
    if (!journalFile_)
        return;
    const int64_t end = journalFile_->Position();
    if (end > unsyncedFrom_ && !journalFile_->StartWriteBack(unsyncedFrom_, end - unsyncedFrom_))
        journalFile_->ClearError();
    unsyncedFrom_ = end;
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
        const std::shared_ptr<BinaryStream> stream = journalFile_;
        if (!stream) {
            code = EBADF;
        } else {
            int64_t ofs = stream->Position();
            forgetRead();
            if (appendBuffer_.Size() < length)
                appendBuffer_.Resize(length);
            build(ofs, appendBuffer_);
            if (!stream->Write(appendBuffer_.Data(), length)) {
                code = stream->LastError();
                stream->ClearError();
                stream->SetLength(ofs);
                stream->SetPosition(ofs);
                stream->ClearError();
            }
        }
    }
    if (code != 0)
        error(fileText("could not be written"), code);
    return code == 0;
}

bool JournalFile::syncAppended()
{
    const std::shared_ptr<BinaryStream> stream = journalFile_;
    if (stream && stream->Sync())
        return true;
    int code = stream ? stream->LastError() : EBADF;
    if (stream)
        stream->ClearError();
    error(fileText("could not be put on stable storage"), code);
    return false;
}

// ---- reading ---------------------------------------------------------------------------------------

// Reads the head at ofs and tells whether a whole entry lies there. An entry is torn when the file
// ends inside it or its bytes up to the end are zeros (a crash while it was appended); damaged
// when its head is unreadable in any other way. Moves the stream's position.
JournalFile::EntryProbe JournalFile::probeEntry(BinaryStream& stream, int64_t ofs, int64_t length)
{
    EntryProbe probe;
    if (ofs >= length)
        return probe;
    // A read given up tells nothing about the bytes: the probe says so and nothing else.
    auto givenUp = [&] {
        if (stream.LastError() != ECANCELED)
            return false;
        stream.ClearError();
        probe.state = EntryState::GivenUp;
        return true;
    };
    auto zerosToEnd = [&](int64_t from) {
        if (length - from > kZeroTailCheckLimit)
            return false;
        std::string rest(size_t(length - from), '\0');
        stream.SetPosition(from);
        size_t n = stream.Read(rest.data(), rest.size());
        if (stream.LastError() == ECANCELED)
            return false;
        stream.ClearError();
        return n == rest.size() && std::all_of(rest.begin(), rest.end(), [](char c) { return c == 0; });
    };
    probe.state = EntryState::Torn;
    if (length - ofs < int64_t(JournalItemHead::kSize))
        return probe;
    std::string bytes(JournalItemHead::kSize, '\0');
    stream.SetPosition(ofs);
    size_t n = readNear(stream, bytes.data(), bytes.size());
    probe.head = JournalItemHead::FromBytes(std::string_view(bytes).substr(0, n));
    if (givenUp())
        return probe;
    if (stream.LastError() || n != bytes.size()) {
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
        stream.SetPosition(length - int64_t(JournalItemTail::kSize));
        readNear(stream, tailBytes.data(), tailBytes.size());
        if (givenUp())
            return probe;
        JournalItemTail tail = JournalItemTail::FromBytes(tailBytes);
        if (tail.ident != JournalFormat::kTailIdent || tail.tailOfs != len - JournalItemTail::kSize)
            return probe;
    }
    probe.state = EntryState::Whole;
    return probe;
}

bool JournalFile::fetchHead(BinaryStream& stream, JournalItemHead& head)
{
    int64_t p = stream.Position();
    std::string bytes(JournalItemHead::kSize, '\0');
    size_t n = readNear(stream, bytes.data(), bytes.size());
    if (isFileError(stream))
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
std::optional<Record> JournalFile::readRecord(BinaryStream& stream)
{
    std::string bytes(Record::kSize, '\0');
    size_t n = readNear(stream, bytes.data(), bytes.size());
    if (isFileError(stream))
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
    // Held for the pass: the journal may be closed while a read of it waits.
    const std::shared_ptr<BinaryStream> stream = journalFile_;
    if (!stream)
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
    PositionKeeper keeper(stream);
    bool found = false;
    // The journal may be closed while this thread yields between entries.
    while (!found && !err && journalFile_) {
        // The length learnt before serves while it shows a whole entry here; anything else is
        // looked at again with the file's length now, since the file may have grown meanwhile.
        EntryProbe probe;
        if (knownLength_ >= 0)
            probe = probeEntry(*stream, ofs, knownLength_);
        if (knownLength_ < 0 || (probe.state != EntryState::Whole && probe.state != EntryState::GivenUp)) {
            const int64_t length = stream->Length();
            lengthSeen_ = length;
            knownLength_ = length;
            if (length < 0) {
                err = isFileError(*stream);
                break;
            }
            probe = probeEntry(*stream, ofs, length);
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
        stream->SetPosition(ofs + int64_t(JournalItemHead::kSize));
        if (head.IsType(JournalFormat::kTypeBlock)) {
            std::optional<JournalItemBlock> item = readRecord<JournalItemBlock>(*stream);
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
            std::optional<JournalItemComment> item = readRecord<JournalItemComment>(*stream);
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
            readNear(*stream, text.data(), text.size());
            if (isFileError(*stream)) {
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
    const std::shared_ptr<BinaryStream> stream = journalFile_;
    if (entry.datFileIdx != 0 || !stream)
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
        PositionKeeper keeper(stream);
        stream->SetPosition(entry.datFileOfs);
        n = readNear(*stream, data.Data(), data.Size());
    }
    if (stream->LastError()) {
        if (stream->LastError() == ECANCELED)
            noteGivenUp(entry.datFileOfs);
        stream->ClearError();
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
    const std::shared_ptr<BinaryStream> stream = journalFile_;
    if (iteratedEntries_.empty() || !stream)
        return false;
    const JournalBlockEntry& last = iteratedEntries_.back();
    if (last.entryOfs + int64_t(last.entryLen) != stream->Length())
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

JournalFile::EntryCheck JournalFile::CheckEntries()
{
    EntryCheck check;
    checkedLength_ = -1;
    readGivenUp_ = false;
    tornTailSeen_ = false;
    if (!journalFile_ && !isJournalStateOK(false)) {
        check.givenUp = readGivenUp_;
        check.damaged = !readGivenUp_;
        return check;
    }
    // Held for the check: the journal may be closed while a read of it waits.
    const std::shared_ptr<BinaryStream> stream = journalFile_;
    if (!stream)
        return check; // no file: no entries
    auto d = disk();
    const int64_t bs = d ? d->PhysBlockSize() : 0;
    const int64_t blockCount = d ? d->PhysBlockCount() : 0;
    CriticalSectionLock lock(accessLock_);
    PositionKeeper keeper(stream);
    forgetRead();
    const int64_t length = stream->Length();
    // A failed read: given up by the caller, or a failure of the file's, as a listing tells them.
    const auto failed = [&] {
        check.givenUp = stream->LastError() == ECANCELED;
        check.damaged = !check.givenUp;
        isFileError(*stream);
        return check;
    };
    if (length < 0)
        return failed();
    int64_t lastBlock = -1;
    // The pieces gone through on workers, once the entries show their length: a backup's entries
    // after its first are all alike, so the pieces are cut at entry boundaries, and a piece found
    // where the check arrives at its start stands for its entries.
    std::array<PieceCheck, ReadAhead::kMostPiecesAhead> pieceChecks;
    std::unique_ptr<ReadAhead> ahead;
    int64_t pieceBytes = 0;
    const auto startAhead = [&](int64_t from, uint32_t entryLen) {
        pieceBytes = int64_t(std::max<size_t>(1, kAheadPieceBytes / entryLen)) * int64_t(entryLen);
        const int64_t first = firstEntryOfs_;
        ahead = std::make_unique<ReadAhead>(
            stream->Descriptor(), from, length, size_t(pieceBytes), size_t(JournalFormat::kBlockDataOffset),
            [&pieceChecks, pieceBytes, length, blockCount, bs, first](int64_t piece, int64_t start,
                                                                      std::span<const uint8_t> bytes) {
                PieceCheck c;
                const int64_t end = std::min(start + pieceBytes, length);
                int64_t o = start;
                while (o < end && length - o >= JournalFormat::kBlockDataOffset &&
                       o - start + JournalFormat::kBlockDataOffset <= int64_t(bytes.size())) {
                    const uint8_t* p = bytes.data() + (o - start);
                    const JournalFormat::RawEntry e = JournalFormat::RawEntry::At(p);
                    if (!e.Sound() || o + int64_t(e.entryLen) >= length)
                        break;
                    if (e.kind == JournalFormat::RawEntry::Kind::Block) {
                        const JournalFormat::RawBlockItem item =
                            JournalFormat::RawBlockItem::At(p + JournalItemHead::kSize);
                        if (item.blkNum >= blockCount)
                            break;
                        const bool asIs = item.WrittenBackAsIs(o, e.entryLen, first, bs);
                        c.inOrder = c.inOrder && asIs && (c.blocks == 0 || item.blkNum > c.last);
                        if (c.blocks == 0)
                            c.first = item.blkNum;
                        c.last = item.blkNum;
                        ++c.blocks;
                    } else if (e.kind == JournalFormat::RawEntry::Kind::Marker &&
                               JournalFormat::RawCommentLength(p + JournalItemHead::kSize) >
                                   e.entryLen - JournalFormat::MarkerEntryLength(0)) {
                        break;
                    }
                    o += e.entryLen;
                }
                c.end = o;
                pieceChecks[size_t(piece) % pieceChecks.size()] = c;
            });
    };
    for (int64_t ofs = firstEntryOfs_; ofs < length && journalFile_;) {
        if (ahead && ofs >= ahead->Start() && (ofs - ahead->Start()) % pieceBytes == 0) {
            int64_t start = 0;
            ahead->PieceAt(ofs, start);
            const PieceCheck& c = pieceChecks[size_t((start - ahead->Start()) / pieceBytes) % pieceChecks.size()];
            if (start == ofs && c.end > ofs) {
                if (c.blocks > 0) {
                    check.inOrder = check.inOrder && c.inOrder && c.first > lastBlock;
                    lastBlock = c.last;
                    check.blocks += c.blocks;
                }
                ofs = c.end;
                Thread::YieldWhenDue();
                continue;
            }
        }
        // The regular entry, whole and followed by another, is read in place; the last one and any
        // other go the way a listing reads them, which tells a torn end from damage.
        const size_t headBytes = size_t(std::min<int64_t>(length - ofs, JournalFormat::kBlockDataOffset));
        const uint8_t* p = headBytes >= JournalItemHead::kSize ? streamAt(stream, ofs, headBytes) : nullptr;
        if (!p && stream->LastError())
            return failed();
        JournalFormat::RawEntry e;
        if (p)
            e = JournalFormat::RawEntry::At(p);
        const bool regular = p && e.Sound() && ofs + int64_t(e.entryLen) < length;
        if (!regular) {
            const EntryProbe probe = probeEntry(*stream, ofs, length);
            forgetRead();
            if (probe.state == EntryState::GivenUp) {
                noteGivenUp(ofs);
                check.givenUp = true;
                return check;
            }
            if (probe.state == EntryState::Torn) {
                tornTailSeen_ = true;
                check.incomplete = true;
                break;
            }
            if (probe.state == EntryState::End)
                break;
            if (probe.state == EntryState::Damaged || !(p = streamAt(stream, ofs, headBytes))) {
                if (stream->LastError())
                    return failed();
                error("damaged entry at ofs " + Num(ofs));
                check.damaged = true;
                return check;
            }
            e = JournalFormat::RawEntry::At(p);
            if (e.kind == JournalFormat::RawEntry::Kind::Other) {
                error("bad type in entry at ofs " + Num(ofs) + ": " + probe.head.type);
                check.damaged = true;
                return check;
            }
        }
        if (e.kind == JournalFormat::RawEntry::Kind::Block) {
            const JournalFormat::RawBlockItem item = JournalFormat::RawBlockItem::At(p + JournalItemHead::kSize);
            if (item.blkNum >= blockCount) {
                check.beyond = item.blkNum;
                break;
            }
            check.inOrder = check.inOrder && item.blkNum > lastBlock &&
                            item.WrittenBackAsIs(ofs, e.entryLen, firstEntryOfs_, bs);
            lastBlock = item.blkNum;
            ++check.blocks;
            if (!ahead && regular && length - (ofs + int64_t(e.entryLen)) >= kAheadFromBytes)
                startAhead(ofs + int64_t(e.entryLen), e.entryLen);
        } else if (e.kind == JournalFormat::RawEntry::Kind::Marker &&
                   JournalFormat::RawCommentLength(p + JournalItemHead::kSize) >
                       e.entryLen - JournalFormat::MarkerEntryLength(0)) {
            error("damaged entry at ofs " + Num(ofs));
            check.damaged = true;
            return check;
        }
        ofs += e.entryLen;
        Thread::YieldWhenDue();
    }
    if (journalFile_) {
        checked_ = check;
        checkedLength_ = length;
        checkedSeed_ = modificationSeed_;
    }
    return check;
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
    // A file checked as it stands, sound and in order, is written as it is read.
    if (!journaled && journalFile_ && checkedLength_ >= 0 && checkedSeed_ == modificationSeed_ && checked_.inOrder &&
        !checked_.damaged && !checked_.incomplete && checked_.beyond < 0 && journalFile_->Length() == checkedLength_) {
        int64_t written = 0;
        return writeBackInOrder(written);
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
    if (freeFlag) {
        // The entries of the blocks written back are freed whatever an Abort says: the journal
        // must tell what the disk now holds. Only the end of the thread gives these calls up.
        std::optional<BlockingCall::Scope> toTheEnd;
        if (BlockingCall::Question())
            toTheEnd.emplace([] { return false; });
        if (!freeEntries(std::move(freeList)))
            ok = false;
    }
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
        // Held for the reads: the journal may be closed while one of them waits.
        const std::shared_ptr<BinaryStream> stream = journalFile_;
        PositionKeeper keeper(stream);
        int start = 0;
        for (int64_t offset : offsets) {
            if (!journalFile_) {
                error("the journal file was closed during the restore");
                ok = false;
                break;
            }
            stream->SetPosition(offset);
            JournalItemHead head;
            if (!fetchHead(*stream, head)) {
                ok = false;
                break;
            }
            int64_t blk = JournalBlockEntry::kMarkerBlkNum;
            if (head.IsType(JournalFormat::kTypeBlock)) {
                std::optional<JournalItemBlock> read = readRecord<JournalItemBlock>(*stream);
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
// While a block is written back unjournaled (on), the disk's write does not append to this journal.
struct JournalFile::AppendSuppression {
    JournalFile& j;
    AppendSuppression(JournalFile& journal, bool on)
        : j(journal)
    {
        j.suppressAppend_ = on;
        j.suppressingThread_ = Thread::Current();
    }
    ~AppendSuppression() { j.suppressAppend_ = false; }
    AppendSuppression(const AppendSuppression&) = delete;
    AppendSuppression& operator=(const AppendSuppression&) = delete;
};

// Tells the write-back's step how far it got; false, with the reason kept, when the step stops it.
bool JournalFile::stepOn(int64_t written, int64_t total)
{
    if (!writeBackStep_ || writeBackStep_(written, total))
        return true;
    return stoppedAfter(written, total);
}

bool JournalFile::stoppedAfter(int64_t written, int64_t total)
{
    error("The restore was stopped after " + Num(written) + " of " + Num(total) + " blocks.");
    return false;
}

// Writes a run of blocks back from the bytes of run from runFrom on; false, with the disk's reason
// kept (and how far a restore of a whole file got, when howFar), when the disk takes it not.
bool JournalFile::writeRunBack(DiskAccessor& d, int64_t runStart, size_t runBlocks, const MemoryBlock& run,
                               size_t runFrom, bool unjournaled, bool howFar, int64_t written, int64_t total)
{
    const int64_t bs = d.PhysBlockSize();
    bool wrote;
    {
        AppendSuppression scope(*this, unjournaled);
        // The block a disk ends inside is kept whole; only its bytes on the disk go back.
        const int64_t at = runStart * bs;
        const int64_t onDisk = std::min<int64_t>(int64_t(runBlocks) * bs, std::max<int64_t>(d.ByteSize() - at, 1));
        wrote = d.WriteData(at, &run, int32_t(runFrom), int32_t(onDisk), !unjournaled);
    }
    if (wrote)
        return true;
    if (BlockingCall::GivenUp()) {
        // Given up by the caller (Abort) while the write waited for the disk, which is asked its
        // length first: a stop, told as the step's.
        if (writeBackStep_)
            writeBackStep_(written, total);
        return stoppedAfter(written, total);
    }
    std::string reason = d.LastErrorMsg();
    if (reason.empty())
        reason = "block " + Num(runStart) + " could not be written";
    if (howFar)
        reason += " (" + Num(written) + " of " + Num(total) + " blocks were written back)";
    error(reason);
    return false;
}

bool JournalFile::writeBackBlocks(const std::map<int64_t, std::vector<int>>& blockMap, bool freeFlag,
                                  RollbackMode mode, std::vector<JournalBlockEntry>& freeList, int64_t& written)
{
    auto d = disk();
    const int64_t total = int64_t(blockMap.size() - blockMap.count(JournalBlockEntry::kMarkerBlkNum));
    auto goOn = [&] { return stepOn(written, total); };
    if (!goOn())
        return false;
    const int64_t bs = d ? d->PhysBlockSize() : 0;
    const size_t runLimit =
        mode == RollbackMode::Unjournaled && !freeFlag && bs > 0 ? std::max<size_t>(1, kWriteBackRunBytes / size_t(bs)) : 1;
    MemoryBlock run;
    int64_t runStart = 0;
    size_t runBlocks = 0;
    bool runSuppressed = false;
    auto writeRun = [&] {
        if (runBlocks == 0)
            return true;
        // A restore of a whole file says how far it got.
        if (!writeRunBack(*d, runStart, runBlocks, run, 0, runSuppressed, mode != RollbackMode::AsNeeded, written, total))
            return false;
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
                return stoppedAfter(written, total);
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

// The whole file written back unjournaled in one pass, as it is read: a file that CheckEntries
// found sound, with its blocks in ascending order, holds exactly one version of each, and its
// neighbouring blocks go to the disk in writes of up to kWriteBackRunBytes. An entry that no longer
// reads as the check found it (the file changed since) stops the writing there.
bool JournalFile::writeBackInOrder(int64_t& written)
{
    auto d = disk();
    if (!d) {
        error("the disk of this journal is gone");
        return false;
    }
    const int64_t bs = d->PhysBlockSize();
    const int64_t total = checked_.blocks;
    const int64_t length = checkedLength_;
    if (total > 0 && !confirmRestore())
        return false;
    if (!stepOn(written, total))
        return false;
    const size_t runLimit = std::max<size_t>(1, kWriteBackRunBytes / size_t(bs));
    MemoryBlock run(runLimit * size_t(bs));
    int64_t runStart = 0;
    size_t runBlocks = 0;
    const auto writeRun = [&] {
        if (!writeRunBack(*d, runStart, runBlocks, run, 0, true, true, written, total))
            return false;
        written += int64_t(runBlocks);
        runBlocks = 0;
        return stepOn(written, total);
    };
    int64_t ofs = firstEntryOfs_;
    int64_t lastBlock = -1;
    // Past the first block entry, workers take the rest of a long file out of the system's cache
    // in pieces cut at entry boundaries, as the check does, and gather each piece's blocks; a
    // piece found where the pass arrives at its start is written as they gathered it. The stream
    // is held for them: closing the journal must not close the descriptor they read.
    std::array<PieceBlocks, ReadAhead::kMostPiecesAhead> pieces;
    std::shared_ptr<BinaryStream> aheadStream;
    std::unique_ptr<ReadAhead> ahead;
    int64_t pieceBytes = 0;
    int64_t pieceDeclined = -1;
    const auto atPiece = [&](int64_t at) {
        return ahead && at != pieceDeclined && at >= ahead->Start() && (at - ahead->Start()) % pieceBytes == 0;
    };
    const auto startAhead = [&](const std::shared_ptr<BinaryStream>& stream, int64_t from, uint32_t entryLen) {
        const int64_t perPiece = int64_t(std::max<size_t>(1, kAheadPieceBytes / entryLen));
        pieceBytes = perPiece * int64_t(entryLen);
        for (PieceBlocks& piece : pieces) {
            // Not cleared: the workers fill what they hand over.
            piece.data = MemoryBlock(size_t(perPiece * bs), true, MemoryBlock::Unfilled{});
            piece.runs.reserve(64);
        }
        aheadStream = stream;
        const int64_t first = firstEntryOfs_;
        const int64_t blockCount = d->PhysBlockCount();
        ahead = std::make_unique<ReadAhead>(
            stream->Descriptor(), from, length, size_t(pieceBytes), size_t(JournalFormat::kBlockDataOffset + bs),
            [&pieces, pieceBytes, length, blockCount, bs, first](int64_t piece, int64_t start,
                                                                 std::span<const uint8_t> bytes) {
                PieceBlocks& g = pieces[size_t(piece) % pieces.size()];
                g.runs.clear();
                const int64_t end = std::min(start + pieceBytes, length);
                int64_t o = start;
                size_t n = 0;
                while (o < end && length - o >= JournalFormat::kBlockDataOffset &&
                       o - start + JournalFormat::kBlockDataOffset <= int64_t(bytes.size())) {
                    const uint8_t* p = bytes.data() + (o - start);
                    const JournalFormat::RawEntry e = JournalFormat::RawEntry::At(p);
                    if (!e.Sound() || o + int64_t(e.entryLen) > length)
                        break;
                    if (e.kind == JournalFormat::RawEntry::Kind::Block) {
                        const JournalFormat::RawBlockItem item =
                            JournalFormat::RawBlockItem::At(p + JournalItemHead::kSize);
                        if ((!g.runs.empty() && item.blkNum <= g.runs.back().first + g.runs.back().blocks - 1) ||
                            item.blkNum >= blockCount || !item.WrittenBackAsIs(o, e.entryLen, first, bs) ||
                            item.datFileOfs - start + bs > int64_t(bytes.size()) ||
                            (n + 1) * size_t(bs) > g.data.Size())
                            break;
                        if (g.runs.empty() || item.blkNum != g.runs.back().first + g.runs.back().blocks)
                            g.runs.push_back({item.blkNum, 0, n * size_t(bs)});
                        ++g.runs.back().blocks;
                        std::memcpy(g.data.Ptr(n * size_t(bs), size_t(bs)), bytes.data() + (item.datFileOfs - start),
                                    size_t(bs));
                        ++n;
                    }
                    o += e.entryLen;
                }
                g.end = o;
            });
    };
    // The piece that begins at ofs written as gathered: false when its writing failed or was
    // stopped; ofs is then left where it was when the piece does not serve.
    const auto writePiece = [&] {
        int64_t start = 0;
        ahead->PieceAt(ofs, start);
        const PieceBlocks& g = pieces[size_t((start - ahead->Start()) / pieceBytes) % pieces.size()];
        if (!journalFile_ || start != ofs || g.end <= ofs || (!g.runs.empty() && g.runs.front().first <= lastBlock)) {
            // Looked at entry by entry, which tells what is wrong there.
            pieceDeclined = ofs;
            return true;
        }
        for (const PieceBlocks::Run& r : g.runs) {
            if (!writeRunBack(*d, r.first, size_t(r.blocks), g.data, r.from, true, true, written, total))
                return false;
            written += r.blocks;
            if (!stepOn(written, total))
                return false;
        }
        if (!g.runs.empty())
            lastBlock = g.runs.back().first + g.runs.back().blocks - 1;
        ofs = g.end;
        return true;
    };
    while (ofs < length) {
        if (atPiece(ofs)) {
            if (!writePiece())
                return false;
            Thread::YieldWhenDue();
            continue;
        }
        // A run's blocks are gathered under the lock, and written without it. An entry that no
        // longer reads as checked (or cannot be read) ends the gathering, and the blocks before it
        // are written all the same: the restore stops at that entry, however the pieces before it
        // came to be read.
        bool stopHere = false;
        bool fileError = false;
        {
            CriticalSectionLock lock(accessLock_);
            // Held for the run: the journal may be closed while a read of it waits.
            const std::shared_ptr<BinaryStream> stream = journalFile_;
            if (!stream) {
                error("the journal file was closed during the restore");
                return false;
            }
            PositionKeeper keeper(stream);
            while (ofs < length && runBlocks < runLimit && !atPiece(ofs)) {
                const size_t headBytes = size_t(std::min<int64_t>(length - ofs, JournalFormat::kBlockDataOffset));
                const uint8_t* p = headBytes >= JournalItemHead::kSize ? streamAt(stream, ofs, headBytes) : nullptr;
                JournalFormat::RawEntry e;
                if (p)
                    e = JournalFormat::RawEntry::At(p);
                bool sound = p && e.Sound() && ofs + int64_t(e.entryLen) <= length;
                if (sound && e.kind == JournalFormat::RawEntry::Kind::Block) {
                    const JournalFormat::RawBlockItem item = JournalFormat::RawBlockItem::At(p + JournalItemHead::kSize);
                    sound = item.blkNum > lastBlock && item.blkNum < d->PhysBlockCount() &&
                            item.WrittenBackAsIs(ofs, e.entryLen, firstEntryOfs_, bs);
                    const uint8_t* data = sound ? streamAt(stream, item.datFileOfs, size_t(bs)) : nullptr;
                    if (data && runBlocks > 0 && item.blkNum != runStart + int64_t(runBlocks))
                        break; // not a neighbour: the run is written first
                    if (data) {
                        if (runBlocks == 0)
                            runStart = item.blkNum;
                        std::memcpy(run.Ptr(runBlocks * size_t(bs), size_t(bs)), data, size_t(bs));
                        ++runBlocks;
                        lastBlock = item.blkNum;
                        if (!ahead && length - (ofs + int64_t(e.entryLen)) >= kAheadFromBytes)
                            startAhead(stream, ofs + int64_t(e.entryLen), e.entryLen);
                    }
                    sound = data != nullptr;
                }
                if (!sound) {
                    if (stream->LastError() == ECANCELED) {
                        stream->ClearError();
                        noteGivenUp(ofs);
                        // Given up by the caller: a stop like the step's, told as one.
                        if (writeBackStep_)
                            writeBackStep_(written, total);
                        return stoppedAfter(written, total);
                    }
                    stopHere = true;
                    fileError = isFileError(*stream);
                    break;
                }
                ofs += e.entryLen;
            }
        }
        if (stopHere) {
            if (runBlocks > 0) {
                if (!writeRunBack(*d, runStart, runBlocks, run, 0, true, true, written, total))
                    return false;
                written += int64_t(runBlocks);
                if (writeBackStep_)
                    writeBackStep_(written, total);
            }
            if (!fileError)
                error("the entry at ofs " + Num(ofs) + " changed since the file was checked (" + Num(written) + " of " +
                      Num(total) + " blocks were written back)");
            return false;
        }
        if (runBlocks > 0 && !writeRun())
            return false;
        Thread::YieldWhenDue();
    }
    return true;
}

// Phase 3: marks the entries free, from the last to the first, so that freed entries at the end of
// the file are cut off, however many of them there are.
bool JournalFile::freeEntries(std::vector<JournalBlockEntry> freeList)
{
    if (freeList.empty())
        return true;
    // Held for the writes: the journal may be closed while one of them waits.
    const std::shared_ptr<BinaryStream> stream = journalFile_;
    if (!stream)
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
        int64_t p = stream->Position();
        // Also when the thread is ended at one of the yields: the next append expects the end.
        struct PositionBack {
            BinaryStream& stream;
            const int64_t& position;
            ~PositionBack() { stream.SetPosition(position); }
        } positionBack{*stream, p};
        // A run of entries to free at the end of the file goes in one cut.
        int pendingCut = -1;
        auto cut = [&] {
            if (pendingCut >= 0) {
                shortenFile(pendingCut);
                pendingCut = -1;
                if (journalFile_)
                    p = stream->Length();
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
            stream->SetPosition(it->entryOfs + JournalFormat::kTypeOffsetInHead);
            if (!stream->Write(JournalFormat::kTypeFreed.data(), JournalFormat::kTypeFreed.size())) {
                code = stream->LastError();
                stream->ClearError();
                break;
            }
            YieldSometimes(size_t(it - freeList.rbegin()));
        }
        if (code == 0)
            cut();
        if (journalFile_) {
            if (code == 0 && !stream->Sync())
                code = stream->LastError();
            stream->ClearError();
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
    const std::shared_ptr<BinaryStream> stream = journalFile_;
    if (!stream || size_t(index) >= iteratedEntries_.size())
        return;
    int q = index;
    while (q > 0 && iteratedEntries_[size_t(q - 1)].blkNum == JournalBlockEntry::kFreedBlkNum) {
        --q;
        YieldSometimes(size_t(q));
    }
    int64_t cutAt = iteratedEntries_[size_t(q)].entryOfs;
    forgetRead();
    if (cutAt != firstEntryOfs_) {
        stream->SetLength(cutAt);
    } else {
        stream->SetLength(0);
        Close();
        BlockingCall::Unlink(journalFileRef_.string());
        BinaryStream::SyncFolder(journalFileRef_.parent_path());
    }
    ++modificationSeed_;
    iteratedEntries_.resize(size_t(q));
    for (auto& [blk, indexes] : iteratedBlocks_)
        indexes.erase(std::remove_if(indexes.begin(), indexes.end(), [q](int i) { return i >= q; }), indexes.end());
}
