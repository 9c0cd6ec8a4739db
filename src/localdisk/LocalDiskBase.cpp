#include "localdisk/LocalDiskBase.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "framework/BlockingCall.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "journal/JournalFile.h"
#include "journal/JournalLocation.h"
#include "model/DataCache.h"
#include "core/FindParams.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <sys/stat.h>

namespace {

// A search reads this many search blocks from the medium at once ...
constexpr int64_t kSearchBlocksPerChunk = 256;
// ... but no more bytes than this, however large the search blocks are.
constexpr int64_t kMaxChunkBytes = 16 << 20;
// Scratch buffers up to this size are kept between journaled writes.
constexpr size_t kMaxSpareBytes = 16 << 20;
// A run of chunks ends after the chunk in which this much time has passed: the caller reports
// its progress between runs.
constexpr auto kRunSlice = std::chrono::milliseconds(100);

} // namespace

LocalDiskBase::LocalDiskBase() = default;

LocalDiskBase::~LocalDiskBase() = default;

bool LocalDiskBase::CanEnableWriting()
{
    return canEnableWrite;
}

std::string LocalDiskBase::WritingRefusal()
{
    if (canEnableWrite)
        return {};
    return writeRefusal.empty() ? DiskAccessor::WritingRefusal() : writeRefusal;
}

bool LocalDiskBase::CanWrite()
{
    return writeEnabled && journalEnabled();
}

void LocalDiskBase::Close()
{
    {
        CriticalSectionLock hold(mediumLock);
        doClose();
    }
    if (mJournal) {
        mJournal->Close();
        mJournal.reset();
    }
}

bool LocalDiskBase::EnableWriting()
{
    Exceptions::Assert(false, "needs overwriting");
    return false;
}

bool LocalDiskBase::IsBusy()
{
    return false;
}

bool LocalDiskBase::IsLocal() const
{
    return true;
}

std::string LocalDiskBase::LastErrorMsg()
{
    return errMsg;
}

void LocalDiskBase::ResetError()
{
    clearError();
}

int64_t LocalDiskBase::PhysBlockCount()
{
    return physBlkCount;
}

int64_t LocalDiskBase::PhysBlockSize()
{
    return physBlkSize;
}

std::string LocalDiskBase::HostName() const
{
    Exceptions::Assert(false, "needs overwriting");
    return {};
}

std::string LocalDiskBase::LocalName() const
{
    Exceptions::Assert(false, "needs overwriting");
    return {};
}

std::string LocalDiskBase::LocalShortName() const
{
    Exceptions::Assert(false, "needs overwriting");
    return {};
}

bool LocalDiskBase::Open()
{
    CriticalSectionLock hold(mediumLock);
    return doOpen();
}

std::function<bool()> LocalDiskBase::mediumWaitGivenUp()
{
    std::function<bool()> question = BlockingCall::Question();
    if (question || !Thread::OnMainContext())
        return question;
    return [] { return true; };
}

bool LocalDiskBase::waitGivenUp()
{
    setError("given up while another transfer of the disk waited on its medium");
    return false;
}

void LocalDiskBase::clearError()
{
    errMsg.clear();
}

void LocalDiskBase::setError(const std::string& text)
{
    errMsg = text;
}

bool LocalDiskBase::journalEnabled()
{
    return mJournal != nullptr;
}

void LocalDiskBase::notifyChange(int64_t offset, int32_t length)
{
    DataCache::NotifyChunkChange(*this, IntRange(offset, length));
}

// ---- reading ---------------------------------------------------------------------------------------

bool LocalDiskBase::ReadData(int64_t offset, int32_t length, MemoryBlock* destination, int32_t destinationOffset)
{
    clearError();
    if (!destination || length <= 0 || offset < 0 || destinationOffset < 0)
        return false;
    if (!BufferHolds(destination, destinationOffset, length)) {
        setError("read overflow");
        return false;
    }
    if (passesEnd(offset, length)) {
        setError(pastEndText(offset, "read past EOF"));
        return false;
    }
    int64_t bs = physBlkSize;
    if (bs <= 0)
        return false;
    CriticalSectionLock hold(mediumLock, mediumWaitGivenUp());
    if (!hold.Held())
        return waitGivenUp();
    // A disk that left is not read: its failure says why (a peer reading it is told so).
    if (const std::string left = LeftReason(); !left.empty()) {
        setError(left);
        return false;
    }
    if (!doSeekTo(offset / bs * bs))
        return false;
    bool ok;
    if ((offset % bs == 0 && length % bs == 0) || mNoNeedForDeblocking)
        ok = doReadInto(length, destination, destinationOffset);
    else
        ok = readUnaligned(offset, length, destination, destinationOffset);
    if (ok)
        ResetError();
    return ok;
}

BlockingCall::Outcome LocalDiskBase::SpliceData(int64_t offset, int32_t length, const int pipeEnds[2])
{
    if (length <= 0 || offset < 0 || passesEnd(offset, length))
        return {0, EINVAL};
    CriticalSectionLock hold(mediumLock, mediumWaitGivenUp());
    if (!hold.Held())
        return {0, ECANCELED};
    if (!LeftReason().empty())
        return {0, ENODEV}; // ReadData says why
    return doSpliceInto(offset, length, pipeEnds);
}

bool LocalDiskBase::ReadFailing(int64_t offset, int32_t length, MemoryBlock* destination, int32_t destinationOffset,
                                const std::vector<int64_t>& knownFailing)
{
    failingRead = true;
    failingKnown = knownFailing;
    const bool ok = ReadData(offset, length, destination, destinationOffset);
    failingRead = false;
    failingKnown.clear();
    return ok;
}

bool LocalDiskBase::ReadsPastCache()
{
    return false;
}

std::optional<LocalDiskBase::UnreadableUnits> LocalDiskBase::KnownUnreadable(int64_t offset, int64_t length) const
{
    if (rescued.data.Size() == 0 || offset < rescued.offset || length < 0 ||
        offset + length > rescued.offset + int64_t(rescued.data.Size()))
        return std::nullopt;
    UnreadableUnits known{rescued.unit, {}};
    for (const int64_t at : rescued.unreadable)
        if (at + rescued.unit > offset && at < offset + length)
            known.offsets.push_back(at);
    return known;
}

// A disk that ends inside its last physical block (an image file whose length is no whole number
// of blocks) has no bytes between its end and that block's: a transfer that touches them is refused
// here. Beyond the last block each kind of disk refuses in its own words.
bool LocalDiskBase::passesEnd(int64_t offset, int64_t length)
{
    const int64_t end = ByteSize();
    const int64_t blocksEnd = DiskAccessor::ByteSize();
    return end < blocksEnd && offset < blocksEnd && offset > end - length;
}

std::string LocalDiskBase::WriteErrorText(const char* what, int64_t position, int code)
{
    // A write given up is told by the caller, who gave it up.
    const std::string text = what + Globals::IntStr(position) + ")";
    return code == 0 || code == ECANCELED ? text : text + ": " + std::strerror(code);
}

std::string LocalDiskBase::pastEndText(int64_t offset, const char* runsPast)
{
    return offset > ByteSize() ? "seek past EOF" : runsPast;
}

// Head, middle and tail of a range that does not lie on physical block boundaries, read one
// after the other from the block that holds the range's first byte on.
bool LocalDiskBase::readUnaligned(int64_t offset, int32_t length, MemoryBlock* destination, int32_t destinationOffset)
{
    int32_t bs = physBlkSize;
    MemoryBlock scratch{size_t(bs)};
    int32_t r = int32_t(offset % bs);
    if (r > 0) {
        if (!doReadInto(bs, &scratch, 0))
            return false;
        int32_t n = std::min(bs - r, length);
        std::copy_n(scratch.Ptr(size_t(r), size_t(n)), n, destination->Ptr(size_t(destinationOffset), size_t(n)));
        length -= n;
        destinationOffset += n;
    }
    int32_t middle = length / bs * bs;
    if (middle > 0) {
        if (!doReadInto(middle, destination, destinationOffset))
            return false;
        length -= middle;
        destinationOffset += middle;
    }
    if (length > 0) {
        if (!doReadInto(bs, &scratch, 0))
            return false;
        std::copy_n(scratch.Ptr(0, size_t(length)), length, destination->Ptr(size_t(destinationOffset), size_t(length)));
    }
    return true;
}

// ---- writing ---------------------------------------------------------------------------------------

bool LocalDiskBase::WriteData(int64_t offset, const MemoryBlock* source, int32_t sourceOffset, int32_t length,
                              bool journaled)
{
    clearError();
    if (offset < 0 || sourceOffset < 0 || length < 0) {
        Exceptions::Assert(false, "negative ofs or len");
        return false;
    }
    if (!source)
        return false;
    if (!BufferHolds(source, sourceOffset, length)) {
        setError("write overflow");
        return false;
    }
    // Refused before the journal is asked: a write that cannot take place leaves no entry either.
    if (passesEnd(offset, length)) {
        setError(pastEndText(offset, "write past EOF"));
        return false;
    }
    if (!CanWrite()) {
        setError("writing is not enabled");
        return false;
    }
    if (journaled && !saveToJournal(offset, length)) {
        if (errMsg.empty() && mJournal)
            setError(mJournal->LastErrorMsg());
        return false;
    }
    bool ok;
    {
        // A write given up before it started has not taken place.
        CriticalSectionLock hold(mediumLock, mediumWaitGivenUp());
        if (!hold.Held())
            return waitGivenUp();
        // Nothing is written to a disk after it left (the user ejected it while this write waited).
        if (const std::string left = LeftReason(); !left.empty()) {
            setError(left);
            return false;
        }
        if (!doSeekTo(offset))
            return false;
        ok = doWriteFrom(length, source, sourceOffset);
    }
    // The buffers that reload on the notice read this disk, which empties the error text.
    std::string failure = errMsg;
    notifyChange(offset, length);
    if (ok)
        ResetError();
    else
        errMsg = failure;
    return ok;
}

int64_t LocalDiskBase::WriteRun(LocalDiskBase* source, int64_t sourceOffset, int64_t offset, int64_t length,
                                MemoryBlock& buffer, bool& readFailed, int64_t* underWay, std::vector<int64_t>* readFailedAt,
                                const std::vector<int64_t>& knownFailing)
{
    readFailed = false;
    if (underWay)
        *underWay = 0;
    if (readFailedAt)
        readFailedAt->clear();
    clearError();
    if (length <= 0 || length > INT32_MAX || offset < 0 || sourceOffset < 0 || offset > ByteSize() - length ||
        buffer.Size() == 0 || !CanWrite())
        return 0;
    CriticalSectionLock hold(mediumLock, mediumWaitGivenUp());
    if (!hold.Held() || !LeftReason().empty())
        return 0;
    // Another fiber's transfer on the source is not waited for: the chunk goes the ordinary way.
    if (source && source != this && !source->mediumLock.TryEnter())
        return 0;
    const int to = runDescriptor();
    const int from = source ? source->runSourceDescriptor(sourceOffset, int64_t(buffer.Size())) : -1;
    BlockingCall::RunOutcome run;
    if (to >= 0 && (!source || from >= 0))
        run = BlockingCall::Run(from, sourceOffset, to, offset, length, buffer, false, kRunSlice, knownFailing);
    if (source && source != this)
        source->mediumLock.Leave();
    if (underWay)
        *underWay = run.underWay;
    // A write left to its worker may land: views read those bytes again.
    if (run.bytes + run.underWay > 0)
        notifyChange(offset, int32_t(run.bytes + run.underWay));
    // The text is this run's alone: a transfer given up on the main context while the run waited
    // left its own here, and the run that ended as its time was up must not tell of it.
    if (run.error != 0 && !run.readFailed)
        setError(WriteErrorText("write error (ofs ", offset + run.bytes, run.error));
    else
        clearError();
    readFailed = run.readFailed;
    // Also the pieces of a chunk read ahead of where the run ended for its time.
    if (readFailedAt)
        *readFailedAt = run.failing;
    return run.bytes;
}

namespace {

// A failed read is read again in pieces of this many bytes; a piece that fails, unit by unit. They
// are those of a read past the cache, so that a piece found failing there is not read whole again.
constexpr auto kRescuePieceBytes = size_t(BlockingCall::kDirectPieceBytes);
// The units of a failed read that was read again are kept for the reads that follow, up to this size.
constexpr int64_t kMaxRescuedBytes = 16 << 20;

} // namespace

int LocalDiskBase::rescueRead(int fd, int64_t offset, int32_t length, int64_t unit, MemoryBlock& destination,
                              int32_t destinationOffset, int64_t& failedAt)
{
    std::vector<int64_t> unreadable;
    const BlockingCall::Outcome read = BlockingCall::ReadUnits(fd, offset, destination, size_t(destinationOffset),
                                                               size_t(length), kRescuePieceBytes, size_t(unit), unreadable,
                                                               failingRead ? failingKnown : std::vector<int64_t>());
    if (read.error == ECANCELED)
        return ECANCELED;
    if (read.error != 0)
        failedAt = offset + int64_t(read.bytes);
    if (read.error != 0 && length <= kMaxRescuedBytes) {
        rescued.offset = offset;
        rescued.unit = unit;
        rescued.data = MemoryBlock(destination.Ptr(size_t(destinationOffset), size_t(length)), size_t(length));
        rescued.unreadable = std::move(unreadable);
    }
    return read.error;
}

// A failed chunk is read again block by block at once (the block iterator does so): those reads
// are answered from the units just rescued instead of from the failing disk a second time.
std::optional<int> LocalDiskBase::readRescued(int64_t& position, int32_t length, MemoryBlock& destination,
                                              int32_t destinationOffset)
{
    const int64_t end = rescued.offset + int64_t(rescued.data.Size());
    if (rescued.data.Size() == 0 || position < rescued.offset || position + length > end) {
        forgetRescued();
        return std::nullopt;
    }
    // The first unreadable unit that ends past position (the list is in order).
    const auto bad = std::upper_bound(rescued.unreadable.begin(), rescued.unreadable.end(), position - rescued.unit);
    if (bad != rescued.unreadable.end() && *bad < position + length) {
        position = std::max(*bad, position);
        return EIO;
    }
    std::memcpy(destination.Ptr(size_t(destinationOffset), size_t(length)),
                rescued.data.Ptr(size_t(position - rescued.offset), size_t(length)), size_t(length));
    position += length;
    return 0;
}

void LocalDiskBase::forgetRescued()
{
    rescued.data = MemoryBlock();
    rescued.unreadable.clear();
}

int LocalDiskBase::runDescriptor()
{
    return -1;
}

int LocalDiskBase::runSourceDescriptor(int64_t, int64_t)
{
    return runDescriptor();
}

int LocalDiskBase::checkDescriptor(bool)
{
    return runDescriptor();
}

std::shared_ptr<BlockingCall::Checking> LocalDiskBase::CheckData(int64_t offset, int64_t length, int64_t piece,
                                                                 bool backward, BlockingCall::UnitTest test,
                                                                 int64_t unitBytes)
{
    const int64_t bs = physBlkSize;
    if (length <= 0 || offset < 0 || piece <= 0 || bs <= 0 || offset % bs != 0 || length % bs != 0 ||
        piece % bs != 0 || mNoNeedForDeblocking || offset > ByteSize() - length)
        return nullptr;
    CriticalSectionLock hold(mediumLock, mediumWaitGivenUp());
    if (!hold.Held())
        return nullptr;
    const int fd = checkDescriptor(test != nullptr);
    return fd < 0 ? nullptr : BlockingCall::Check(fd, offset, length, piece, backward, test, unitBytes);
}

bool LocalDiskBase::saveToJournal(int64_t offset, int32_t length)
{
    // Held here: the disk may be closed, and drop its journal, while the append yields.
    std::shared_ptr<JournalFile> journal = mJournal;
    if (!journal) {
        setError("the disk has no journal");
        return false;
    }
    if (journal->DoingRollback())
        return true;
    if (!didWriteYet) {
        // A journal that cannot take the marker cannot take the blocks either: one failure, one report.
        if (!journal->AppendMarker("Starting new session")) {
            setError(journal->LastErrorMsg());
            return false;
        }
        didWriteYet = true;
    }
    if (length <= 0)
        return false;
    // The journal keeps whole physical blocks: those that the range touches.
    int64_t bs = physBlkSize;
    int64_t first = offset / bs * bs;
    int64_t end = (offset + length + bs - 1) / bs * bs;
    if (end - first > INT32_MAX) {
        setError("the write is too large to be journaled at once");
        return false;
    }
    MemoryBlock old = takeScratch(size_t(end - first));
    // The last block of a disk that ends inside it is kept whole, with zeros past the disk's end.
    const int64_t onDisk = std::min(end, ByteSize()) - first;
    if (onDisk < end - first)
        std::memset(old.Ptr(size_t(onDisk), size_t(end - first - onDisk)), 0, size_t(end - first - onDisk));
    bool ok = ReadData(first, int32_t(onDisk), &old, 0) && journal->AppendData(first, old);
    returnScratch(std::move(old));
    return ok;
}

// Fresh memory for every journaled write costs a page fault per page; buffers of the usual sizes
// are kept for the next write. A write on another thread meanwhile takes a buffer of its own.
MemoryBlock LocalDiskBase::takeScratch(size_t size)
{
    MemoryBlock block;
    if (!spareBuffers.empty()) {
        block = std::move(spareBuffers.back());
        spareBuffers.pop_back();
    }
    block.Resize(size);
    return block;
}

void LocalDiskBase::returnScratch(MemoryBlock block)
{
    if (block.Size() <= kMaxSpareBytes && spareBuffers.size() < 2)
        spareBuffers.push_back(std::move(block));
}

bool LocalDiskBase::openJournal(bool create, bool askUser)
{
    if (mJournal)
        return true;
    std::optional<std::filesystem::path> file = Globals::LocateJournalFile(*this, askUser);
    if (!file)
        return false;
    // Asked as a read asks its medium: a Desktop that hangs holds up the caller alone.
    struct stat st {};
    if (!create && BlockingCall::Stat(file->string(), st) != 0)
        return false;
    mJournal = std::make_shared<JournalFile>(*file, std::weak_ptr<DiskAccessor>(weak_from_this()));
    return true;
}

bool LocalDiskBase::claimJournal()
{
    if (!openJournal(true, false)) {
        // A search of the Desktop that the caller gave up found nothing wrong with it.
        setError(BlockingCall::GivenUp()
                     ? "Enabling writing was given up."
                     : "No journal file can be placed for this disk on the Desktop (" + Seams::DesktopFolder() + ")");
        return false;
    }
    if (!mJournal->Claim()) {
        setError(mJournal->LastErrorMsg());
        return false;
    }
    // The claim's write is waited for even once the caller has given up (what the journal holds
    // must be known); a caller that gave up meanwhile keeps writing disabled all the same.
    if (BlockingCall::GivenUp()) {
        setError("Enabling writing was given up.");
        return false;
    }
    return true;
}

std::shared_ptr<JournalIterator> LocalDiskBase::NewJournalIterator(bool interactive)
{
    clearError();
    if (!mJournal && !openJournal(false, interactive))
        return nullptr;
    std::shared_ptr<JournalIterator> iterator = mJournal->NewIterator();
    if (!iterator)
        setError(mJournal->LastErrorMsg());
    return iterator;
}

// ---- searching -------------------------------------------------------------------------------------

bool LocalDiskBase::FindInChunks(const FindParams& params, int32_t blockSize, int32_t maxTimeMs, int64_t lowerBound,
                                 int64_t upperBound, int64_t& position, bool& found, int32_t& offset)
{
    found = false;
    clearError();
    if (blockSize <= 0)
        return false;
    // A match lies wholly inside the disk, whatever the caller (a peer among them) gives: a search
    // starts at the nearer end of the disk when it is given a start beyond it.
    lowerBound = std::max<int64_t>(lowerBound, 0);
    upperBound = std::min(upperBound, physTotalSize);
    position = params.reverseScan ? std::min(position, upperBound) : std::max(position, lowerBound);
    int64_t chunkBlocks = std::max<int64_t>(1, std::min(kSearchBlocksPerChunk, kMaxChunkBytes / blockSize));
    MemoryBlock chunk{size_t(chunkBlocks * blockSize)};
    int64_t deadline = Seams::Microseconds() / 1000 + maxTimeMs;
    for (;;) {
        int64_t n = int64_t(chunk.Size());
        int64_t start = position;
        if (!params.reverseScan) {
            n = std::min(n, upperBound - position);
        } else {
            start = position - n;
            if (start < lowerBound) {
                start = lowerBound;
                n = position - lowerBound;
            }
        }
        if (n <= 0 || start < lowerBound)
            return false;
        {
            CriticalSectionLock hold(mediumLock, mediumWaitGivenUp());
            if (!hold.Held())
                return waitGivenUp();
            if (!doSeekTo(start) || !doReadInto(int32_t(n), &chunk, 0))
                return false;
        }
        int32_t hit = 0;
        int64_t remaining = n;
        while (remaining > 0 && !found) {
            int32_t length = int32_t(std::min<int64_t>(remaining, blockSize));
            if (!params.reverseScan) {
                int32_t base = int32_t(n - remaining);
                if (params.FitsIn(length) && Globals::FindInBlock(chunk, base, length, 0, params, hit))
                    found = true;
                else
                    position += length;
            } else {
                // A partial block at the bottom of the range is searched as a block of its own.
                int32_t base = int32_t(remaining - length);
                position -= length;
                found = params.FitsIn(length) && Globals::FindInBlock(chunk, base, length, length, params, hit);
            }
            remaining -= length;
            Thread::YieldWhenDue();
        }
        if (found)
            offset = hit;
        Thread::YieldWhenDue();
        if (found || deadline < Seams::Microseconds() / 1000) {
            ResetError();
            return lowerBound <= position && position < upperBound;
        }
    }
}

// ---- events ----------------------------------------------------------------------------------------

void LocalDiskBase::doClose()
{
}

bool LocalDiskBase::doOpen()
{
    return false;
}

bool LocalDiskBase::doReadInto(int32_t, MemoryBlock*, int32_t)
{
    return false;
}

bool LocalDiskBase::doSeekTo(int64_t)
{
    return false;
}

bool LocalDiskBase::doWriteFrom(int32_t, const MemoryBlock*, int32_t)
{
    return false;
}

BlockingCall::Outcome LocalDiskBase::doSpliceInto(int64_t, int32_t, const int[2])
{
    return {0, EINVAL};
}

std::string LocalDiskBase::MediumIdentity()
{
    return mediumIdentity;
}

std::string LocalDiskBase::MediumIdentityOf(const struct stat& info)
{
    // Every node of one block device reaches the same bytes; a file is its inode.
    if (S_ISBLK(info.st_mode))
        return "block device " + std::to_string(uint64_t(info.st_rdev));
    return "file " + std::to_string(uint64_t(info.st_dev)) + ":" + std::to_string(uint64_t(info.st_ino));
}
