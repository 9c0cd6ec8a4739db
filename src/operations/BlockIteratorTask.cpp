#include "operations/BlockIteratorTask.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "model/GlobalsDisks.h"
#include "core/Logging.h"
#include "framework/BlockingCall.h"
#include "framework/MemoryBlock.h"
#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/DiskAccessor.h"
#include "model/ExtentsCollection.h"
#include "localdisk/LocalDiskBase.h"
#include "localdisk/LocalFile.h"
#include "operations/BlockIteratorProcessing.h"
#include "core/ProgressReports.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kDefaultChunkBytes = 1 << 20;
// One run of chunks moves at most this much: its change notice's length is 32-bit.
constexpr int64_t kRunMostBytes = 1 << 30;
// The smallest unit a disk fails in: what a block that could not be read is read again in.
constexpr int64_t kSectorBytes = 512;

// Where a task reports when there is neither a sink nor a window to open (a program without
// windows): the work runs to its end.
class SilentProgress : public ProgressReports {
public:
    bool IsClosing() override { return finished_; }
    bool SetProgress(double, double, int32_t, int64_t, bool finished, const std::string&, bool) override
    {
        finished_ = finished_ || finished;
        return !finished_;
    }
    bool WasStopped() override { return false; }

private:
    bool finished_ = false;
};

BlockIteratorTask::ProgressWindowMaker& WindowMaker()
{
    static BlockIteratorTask::ProgressWindowMaker maker;
    return maker;
}

// Running tasks keep themselves here until their run has ended; the list is pruned on the main
// context, never from a task's own fiber. It is never destroyed: a task still held when the
// program exits is not torn down after the objects it uses.
std::vector<std::shared_ptr<BlockIteratorTask>>& Running()
{
    static auto* tasks = new std::vector<std::shared_ptr<BlockIteratorTask>>;
    return *tasks;
}

void PruneFinished()
{
    auto& tasks = Running();
    tasks.erase(std::remove_if(tasks.begin(), tasks.end(), [](const auto& t) { return t->HasFinished() && !t->IsRunning(); }),
                tasks.end());
}

// Two disk objects over one file or device share their bytes, whatever else tells them apart
// (one writable and one not, other block sizes): the extents of both are byte positions there.
// The disks tell their medium as their opening found it: this runs on the main thread.
bool SameMedium(DiskAccessor& a, DiskAccessor& b)
{
    if (a.IsEqualTo(b))
        return true;
    const std::string identity = a.MediumIdentity();
    return !identity.empty() && identity == b.MediumIdentity();
}

std::string Str(int64_t v)
{
    return Globals::IntStr(v);
}

// Where the container's block 0 lies on its disk, when all its blocks lie there in one run (a disk,
// or a partition of one): such a source is read from its disk as a disk is, past the cache and in
// runs. -1 otherwise.
int64_t DiskStart(const Container& source)
{
    if (source.IsPhysical())
        return 0;
    if (source.BlockCount() <= 0)
        return -1;
    const ExtentsCollection extents = source.PhysExtents(0, source.BlockCount());
    return extents.Count() == 1 && extents.ExtentAtIdx(1).Length() == source.BlockCount() * source.BlockSize()
               ? extents.ExtentAtIdx(1).Offset()
               : -1;
}

} // namespace

BlockIteratorTask::BlockIteratorTask(std::shared_ptr<Container> source, std::optional<IntRange> sourceRange,
                                     std::shared_ptr<Container> destination, std::shared_ptr<ProgressReports> progress,
                                     int32_t chunkBytes, std::shared_ptr<BlockIteratorProcessing> processor,
                                     bool stopOnReadError, bool forward)
    : mDst(std::move(destination))
    , mProcessor(std::move(processor))
    , mReverse(!forward)
    , mSrcParent(std::move(source))
    , mStopOnReadError(stopOnReadError)
{
    Exceptions::Assert(mSrcParent || mDst, "neither source nor destination");
    if (mSrcParent)
        mSrcRange = sourceRange.value_or(IntRange(0, mSrcParent->BlockCount()));
    mTotalBlocks = mSrcParent ? mSrcRange->Length() : mDst->BlockCount();
    const std::string problem = RangeProblem(mSrcParent.get(), mSrcRange, mDst.get());
    Exceptions::Assert(problem.empty(), problem);
    if (!mSrcParent) {
        Seams::DialogRequest ask;
        ask.icon = "ask";
        ask.actionCaption = "Erase";
        ask.cancelCaption = "Cancel";
        ask.message = "Really Erase?";
        ask.explanation = "Do you really want to erase " + mDst->PhysDescription() + "? " + UnjournaledNote();
        Seams::Beep();
        // A disk that is not writable yet is offered to be made so, as the copy does.
        if (Seams::AskUser(ask).button != Seams::DialogAnswer::Button::Action || !mDst->BaseDisk() ||
            !Globals::ManageEnableWriting(*mDst->BaseDisk(), true, nullptr)) {
            mDst.reset();
            return;
        }
    }
    mBlkSize = mSrcParent ? mSrcParent->BlockSize() : mDst->BlockSize();
    const int64_t medium = mSrcParent && mSrcParent->BaseDisk() ? mSrcParent->BaseDisk()->PhysBlockSize() : 0;
    mBlksPerChunk = ChunkBlocks(chunkBytes, chunkBytes <= 0 && mProcessor ? mProcessor->BlocksPerChunk() : 0, mBlkSize, medium);
    mFirstBlkNum = mSrcRange ? mSrcRange->Offset() : 0;
    stopAtDiskEnds();
    noteLeftOut();
    mProgressReporter = std::move(progress);
    if (!mProgressReporter && WindowMaker())
        mProgressReporter = WindowMaker()(progressTitle());
    if (!mProgressReporter)
        mProgressReporter = std::make_shared<SilentProgress>();
}

BlockIteratorTask::~BlockIteratorTask() = default;

void BlockIteratorTask::Start()
{
    PruneFinished();
    Running().push_back(shared_from_this());
    Run();
}

int BlockIteratorTask::RunningCount()
{
    return int(std::count_if(Running().begin(), Running().end(), [](const auto& t) { return !t->HasFinished(); }));
}

bool BlockIteratorTask::StopAllForQuit(int timeoutMs)
{
    const std::vector<std::shared_ptr<BlockIteratorTask>> tasks = Running();
    for (const auto& task : tasks)
        task->quitting_ = true;
    Seams::WithheldDialogs withheld;
    const bool ended = WaitServingUser([] { return RunningCount() == 0; },
                                       std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
    PruneFinished();
    return ended;
}

bool BlockIteratorTask::WaitServingUser(const std::function<bool()>& done, std::chrono::steady_clock::time_point until)
{
    while (!done() && std::chrono::steady_clock::now() < until)
        Thread::SleepServingUser(kStopPollMs);
    return done();
}

std::string BlockIteratorTask::UnjournaledNote()
{
    return "The blocks are written without the journal: the change cannot be undone.";
}

void BlockIteratorTask::SetProgressWindowMaker(ProgressWindowMaker maker)
{
    WindowMaker() = std::move(maker);
}

std::string BlockIteratorTask::CopyProblem(const Container& source, const IntRange& range, const Container& destination)
{
    return RangeProblem(&source, range, &destination);
}

std::string BlockIteratorTask::RangeProblem(const Container* source, const std::optional<IntRange>& range,
                                            const Container* destination)
{
    if (source) {
        if (!range || range->Offset() < 0 || range->Length() < 0 || range->Offset() > source->BlockCount() ||
            range->Length() > source->BlockCount() - range->Offset())
            return "The range lies outside the source";
        if (!source->IsSinglePhysExtent())
            return "source must be a single contiguous extent";
    }
    if (destination && !destination->IsSinglePhysExtent())
        return "dest must be a single contiguous extent";
    if (!source || !destination)
        return "";
    if (source->BlockSize() != destination->BlockSize())
        return "different blocksizes in source and destination";
    const auto srcDisk = source->BaseDisk();
    const auto dstDisk = destination->BaseDisk();
    if (range->Length() > 0 && srcDisk && dstDisk && SameMedium(*srcDisk, *dstDisk) &&
        source->PhysExtents(range->Offset(), range->Length())
            .OverlapWith(destination->PhysExtents(0, destination->BlockCount())))
        return "Can't copy overlapping ranges (yet)";
    return "";
}

int32_t BlockIteratorTask::ChunkBlocks(int32_t chunkBytes, int32_t processorBlocks, int64_t blockSize,
                                       int64_t mediumBlockSize)
{
    int64_t bytes = 0;
    if (chunkBytes > 0)
        bytes = chunkBytes;
    else if (processorBlocks > 0)
        bytes = int64_t(processorBlocks) * std::max<int64_t>(blockSize, 0);
    if (bytes <= 0)
        bytes = kDefaultChunkBytes;
    const int64_t divisor = std::max<int64_t>({mediumBlockSize, blockSize, 1});
    // A chunk's buffer stays below 2 GiB.
    const int64_t most = std::max<int64_t>(1, (std::numeric_limits<int32_t>::max() - 1) / std::max<int64_t>(blockSize, 1));
    return int32_t(std::clamp<int64_t>(bytes / divisor, 1, most));
}

std::string BlockIteratorTask::progressTitle() const
{
    if (mSrcParent && mDst)
        return "Copy from " + Globals::DiskDescription(mSrcParent.get()) + " to " + Globals::DiskDescription(mDst.get());
    if (mDst)
        return "Erase " + Globals::DiskDescription(mDst.get());
    return "Scan " + Globals::DiskDescription(mSrcParent.get());
}

void BlockIteratorTask::Body()
{
    if (IsInert()) {
        finishedRun_ = true;
        return;
    }
    int64_t position = mReverse ? mFirstBlkNum + mTotalBlocks : mFirstBlkNum;
    int64_t done = 0;
    bool stopped = false;
    std::string message;
    // The disks' reads and writes run on worker threads meanwhile: a disk that hangs leaves the
    // progress window drawn and Abort answered, and Abort gives up the read or the write in
    // progress. Abort is the user's last defence against a wrong erase or copy: no write is
    // issued after it, and the one already with the system is told as one that may have landed.
    // A disk that leaves (ejected, unplugged, its peer gone) ends the run the same way.
    BlockingCall::Scope offMainThread([this] { return stopAsked(); }, BlockingCall::Scope::Writes::GivenUp);
    mScope = &offMainThread;
    mSrcDiskStart = mSrcParent ? DiskStart(*mSrcParent) : -1;
    // A plain copy or erase forward between local disks moves its chunks in runs.
    if (!mProcessor && !mReverse && mDst && (!mSrcParent || mSrcDiskStart >= 0)) {
        mRunDst = std::dynamic_pointer_cast<LocalDiskBase>(mDst->BaseDisk());
        mRunSrc = mSrcParent ? std::dynamic_pointer_cast<LocalDiskBase>(mSrcParent->BaseDisk()) : nullptr;
        if (mSrcParent && !mRunSrc)
            mRunDst.reset();
    }
    // A scan whose processor only needs to know that the blocks can be read (or that has none)
    // reads them without copying; one whose processor only tests each block has the reading
    // threads test them.
    mTest = mProcessor && mProcessor->LooksAtBytes() ? mProcessor->TestEachBlock() : nullptr;
    if (!mDst && mSrcParent && mSrcDiskStart >= 0 && (!mProcessor || !mProcessor->LooksAtBytes() || mTest))
        mCheckSrc = std::dynamic_pointer_cast<LocalDiskBase>(mSrcParent->BaseDisk());
    try {
        while (!stopped && done < mTotalBlocks) {
            int64_t moved = 0;
            const bool goOn = moveRun(position, done, moved, message);
            position += moved;
            done += moved;
            if (!goOn) {
                stopped = true;
                break;
            }
            if (moved > 0) {
                Thread::YieldNow();
                continue;
            }
            const int64_t n = std::min<int64_t>(mBlksPerChunk, mTotalBlocks - done);
            const int64_t next = std::min<int64_t>(mBlksPerChunk, mTotalBlocks - done - n);
            if (next > 0)
                mNextChunk = std::make_pair(mReverse ? position - n - next : position + n, int32_t(next));
            else
                mNextChunk.reset();
            if (!processChunk(position, n, done, message)) {
                // Where the walk stood when it stopped: inside a chunk read block by block, past the
                // blocks of it already handed on and reported.
                position = mStopPosition;
                stopped = true;
                break;
            }
            position = mReverse ? position - n : position + n;
            done += n;
            Thread::YieldNow();
        }
    } catch (const ThreadEndException&) {
        stopped = true;
    } catch (const std::exception& e) {
        // Whatever went wrong ends the run like a stop, so the window closes and the processor hears of it.
        stopped = true;
        message = e.what();
    }
    mScope = nullptr;
    mRunSrc.reset();
    mRunDst.reset();
    mChecking.reset();
    mCheckSrc.reset();
    mTest = nullptr;
    mAheadBlk.reset();
    finish(position, done, stopped, message);
}

void BlockIteratorTask::finish(int64_t position, int64_t done, bool stopped, std::string message)
{
    // A disk that left ends the run as Abort does, and the note and the log say so: the blocks
    // not reached are no read errors.
    const bool left = stopped && !quitting_ && !mProgressReporter->WasStopped() && !mLeft.empty();
    const std::string endNote = left ? leftNote(position) : stopped ? "" : mEndNote;
    if (left) {
        Logging::LogProblem(progressTitle() + ": " + endNote);
        message = message.empty() ? endNote : endNote + ". " + message;
    } else if (!endNote.empty()) {
        message = message.empty() ? endNote : message + ". " + endNote;
    }
    const int64_t lastBlock = !mReverse && !stopped ? position - 1 : position;
    // The log is complete before the note is shown: the user may leave the note open for long.
    if (mProcessor) {
        try {
            mProcessor->ScanEnding(mSrcParent, lastBlock, stopped, endNote);
        } catch (const std::exception& e) {
            Logging::LogProblem(std::string("Ending the scan failed: ") + e.what());
        }
    }
    // An Abort of a command that writes says how far the writing came: nothing is written after it.
    if (stopped && mDst && !quitting_ && mProgressReporter->WasStopped()) {
        const std::string aborted = abortNote(position, "Aborted", "at the Abort");
        Logging::LogProblem(progressTitle() + ": " + aborted);
        message = message.empty() ? aborted : aborted + ". " + message;
    }
    // Nobody is left to read a note when the program quits: the debug log keeps it. A processor
    // that tells how the run ended says why the disk left in its own note, the only one.
    std::string note = left && mProcessor && mProcessor->TellsHowItEnded() ? std::string() : message;
    if (quitting_ && stopped) {
        Logging::LogProblem(progressTitle() + ": stopped after " + Str(done) + " of " + Str(mTotalBlocks) +
                            " blocks because Dravik is quitting" + (message.empty() ? "" : " (" + message + ")"));
        note.clear();
    }
    try {
        mProgressReporter->SetProgress(double(mTotalBlocks), double(done), int32_t(mBlkSize), position, true, note, false);
    } catch (const std::exception& e) {
        Logging::LogProblem(std::string("Progress report failed: ") + e.what());
    }
    if (mProcessor) {
        try {
            mProcessor->ScanFinished(mSrcParent, lastBlock, stopped);
        } catch (const std::exception& e) {
            Logging::LogProblem(std::string("Ending the scan failed: ") + e.what());
        }
    }
    mProcessor.reset();
    mLastBlk.reset();
    stopped_ = stopped;
    message_ = message;
    finishedRun_ = true;
    if (QCoreApplication::instance())
        QTimer::singleShot(0, QCoreApplication::instance(), &PruneFinished);
}

bool BlockIteratorTask::report(int64_t done, int64_t block, const std::string& message)
{
    // An Abort that came while the task yielded is not answered by this report: the display would
    // close on it, and the end report, which says how far the work came, would find it closed.
    if (stopAsked())
        return false;
    return mProgressReporter->SetProgress(double(mTotalBlocks), double(done), int32_t(mBlkSize), block, false, message,
                                          false);
}

std::string BlockIteratorTask::abortNote(int64_t position, const std::string& cause, const std::string& when) const
{
    std::string note = cause + " at block " + Str(position) + ": " +
                       (mWrittenBlocks == 1 ? "1 block was" : Str(mWrittenBlocks) + " blocks were") + " written";
    if (mWriteCount > 0)
        note += "; " + (mWriteCount == 1 ? "block " + Str(mWriteFirst)
                                          : "blocks " + Str(mWriteFirst) + " to " + Str(mWriteFirst + mWriteCount - 1)) +
                ", being written " + when + ", may or may not have been";
    return note;
}

std::string BlockIteratorTask::leftNote(int64_t position) const
{
    if (mDst)
        return abortNote(position, mLeft, "then");
    // Forward, the blocks from position on; backward, those below it.
    const int64_t first = mReverse ? mFirstBlkNum : position;
    const int64_t last = mReverse ? position - 1 : mFirstBlkNum + mTotalBlocks - 1;
    std::string note = mLeft + " at block " + Str(position);
    if (last > first)
        note += ": blocks " + Str(first) + " to " + Str(last) + " were not read";
    else if (last == first)
        note += ": block " + Str(first) + " was not read";
    return note;
}

bool BlockIteratorTask::diskLeft()
{
    if (mLeft.empty())
        for (const std::shared_ptr<Container>& container : {mSrcParent, mDst})
            if (const std::shared_ptr<DiskAccessor> disk = container ? container->BaseDisk() : nullptr)
                if (mLeft = disk->LeftReason(); !mLeft.empty())
                    break;
    return !mLeft.empty();
}

bool BlockIteratorTask::stopAsked()
{
    return quitting_ || mProgressReporter->WasStopped() || diskLeft();
}

bool BlockIteratorTask::processChunk(int64_t position, int64_t blocksInChunk, int64_t done, std::string& message)
{
    Exceptions::Assert(blocksInChunk > 0, "blocksInChunk>0");
    mBlockByBlock = false;
    mKnownBad.clear();
    // A plain copy's pass block by block writes the readable blocks in runs, each ended by an
    // unreadable block or the chunk's end: a block at a time, a failing chunk cost as many
    // hand-offs to the writing worker as it has blocks.
    const int64_t low = mReverse ? position - blocksInChunk : position;
    MemoryBlock gathered;
    int64_t runFirst = 0;
    int64_t runBlocks = 0;
    const auto writeRun = [&] {
        const int64_t first = runFirst;
        const int64_t bytes = runBlocks * mBlkSize;
        runBlocks = 0;
        return bytes == 0 || writeBlocks(first, MemoryBlock(gathered.Ptr(size_t((first - low) * mBlkSize), size_t(bytes)), size_t(bytes))) ||
               writeFailed(first, mDst->LastErrorMsg(), message);
    };
    for (;;) {
        // The walk's edge: forward the lowest block not done, backward one past the highest.
        int64_t edge = position;
        int64_t left = blocksInChunk;
        bool retry = false;
        const bool gather = mBlockByBlock && mDst && !mProcessor;
        if (gather && gathered.Size() == 0)
            gathered = MemoryBlock(size_t(blocksInChunk * mBlkSize), true, MemoryBlock::Unfilled{});
        // The blocks read before a stop are written, as they would have been one at a time.
        const auto stop = [&] {
            if (gather)
                writeRun();
            return false;
        };
        while (left > 0) {
            // The whole chunk at first; after it failed, a block at a time, or a run of blocks the
            // disk is known to read.
            const int64_t count = mBlockByBlock ? knownReadable(edge, left, low) : left;
            const int64_t block = mReverse ? edge - count : edge;
            // What a stop here leaves done: forward, the blocks before it; backward, those above it.
            mStopPosition = edge;
            if (!report(done, block, message))
                return stop();
            getBlock(block, int32_t(count));
            // A read given up for Abort is no read error.
            if (!mLastBlk && stopAsked())
                return stop();
            if (!mLastBlk && count > 1) {
                mNextChunk.reset();
                mBlockByBlock = true;
                noteKnownBad(low, blocksInChunk);
                retry = true;
                break;
            }
            if (gather && mLastBlk) {
                std::memcpy(gathered.Ptr(size_t((block - low) * mBlkSize), size_t(count * mBlkSize)),
                            mLastBlk->Ptr(0, size_t(count * mBlkSize)), size_t(count * mBlkSize));
                runFirst = runBlocks == 0 || mReverse ? block : runFirst;
                runBlocks += count;
            } else if (!mLastBlk) {
                if (gather && !writeRun())
                    return false;
                const std::string reason = mSrcParent->LastErrorMsg();
                Logging::LogProblem("Read error at blk " + Str(block) + ": " + reason);
                ++mErrorCount;
                message = "Read Errors: " + Str(mErrorCount) + " (last at " + Str(block) + ")";
                if (mProcessor)
                    mProcessor->BlockUnreadable(mSrcParent, block);
                if (mDst && !copyReadableSectors(block, message))
                    return false;
                if (mStopOnReadError) {
                    message = "Aborting due to read error at " + Str(block);
                    return false;
                }
            } else if (!handOn(block, count, message)) {
                return false;
            }
            edge = mReverse ? edge - count : edge + count;
            left -= count;
            done += count;
            Thread::YieldNow();
        }
        if (!retry)
            return !gather || writeRun();
    }
}

void BlockIteratorTask::noteKnownBad(int64_t low, int64_t blocks)
{
    const auto disk = mSrcDiskStart >= 0 ? std::dynamic_pointer_cast<LocalDiskBase>(mSrcParent->BaseDisk()) : nullptr;
    if (!disk)
        return;
    const int64_t start = diskByte(low);
    const std::optional<LocalDiskBase::UnreadableUnits> known = disk->KnownUnreadable(start, bytesBefore(mSrcEnd, low, blocks * mBlkSize));
    if (!known || known->unit <= 0)
        return;
    mKnownBad.assign(size_t(blocks), false);
    for (const int64_t at : known->offsets) {
        const int64_t first = std::max<int64_t>(0, (at - start) / mBlkSize);
        const int64_t last = std::min<int64_t>(blocks - 1, (at + known->unit - 1 - start) / mBlkSize);
        for (int64_t b = first; b <= last; ++b)
            mKnownBad[size_t(b)] = true;
    }
}

int64_t BlockIteratorTask::knownReadable(int64_t edge, int64_t left, int64_t low) const
{
    if (mKnownBad.empty())
        return 1;
    int64_t n = 0;
    const auto bad = [&](int64_t k) { return bool(mKnownBad[size_t(mReverse ? edge - 1 - k - low : edge + k - low)]); };
    while (n < left && !bad(n))
        ++n;
    return std::max<int64_t>(n, 1);
}

bool BlockIteratorTask::moveRun(int64_t position, int64_t done, int64_t& moved, std::string& message)
{
    moved = 0;
    if (!mRunDst || position == mOrdinaryAt)
        return true;
    // Whole chunks before the ends of both disks; the rest goes the ordinary way.
    const int64_t chunkBytes = int64_t(mBlksPerChunk) * mBlkSize;
    const int64_t left = std::min(bytesBefore(std::min(mSrcEnd, mDstEnd), position, (mTotalBlocks - done) * mBlkSize),
                                  int64_t(kRunMostBytes));
    const int64_t length = left / chunkBytes * chunkBytes;
    if (length <= 0)
        return true;
    const ExtentsCollection to = mDst->PhysExtents(position, length / mBlkSize);
    const ExtentsCollection from = mSrcParent ? mSrcParent->PhysExtents(position, length / mBlkSize) : ExtentsCollection();
    if (to.Count() != 1 || to.ExtentAtIdx(1).Length() != length ||
        (mSrcParent && (from.Count() != 1 || from.ExtentAtIdx(1).Length() != length)))
        return true;
    if (!report(done, position, message))
        return false;
    // The chunk buffer: the source's bytes pass through it, or it holds an erase's zeros.
    if (mSrcParent && (!mLastBlk || mLastBlk->BlockCount() != mBlksPerChunk))
        mLastBlk = std::make_shared<DataCache>(mSrcParent, position, mBlksPerChunk);
    if (!mSrcParent)
        getBlock(position, mBlksPerChunk);
    bool readFailed = false;
    int64_t underWay = 0;
    std::vector<int64_t> failedAt;
    // The source's pieces that failed before, from this run on (a run reads ahead of a failing
    // chunk): none is read whole again.
    const int64_t fromByte = mSrcParent ? from.ExtentAtIdx(1).Offset() : 0;
    mFailingBytes.erase(std::remove_if(mFailingBytes.begin(), mFailingBytes.end(),
                                       [fromByte](int64_t at) { return at < fromByte; }),
                        mFailingBytes.end());
    const int64_t bytes = mRunDst->WriteRun(mRunSrc.get(), fromByte, to.ExtentAtIdx(1).Offset(), length, *mLastBlk,
                                            readFailed, &underWay, &failedAt, mFailingBytes);
    moved = bytes / mBlkSize;
    mWrittenBlocks += moved;
    if (underWay > 0) {
        mWriteFirst = position + moved;
        mWriteCount = Globals::DivUp(underWay, mBlkSize);
    }
    if (stopAsked())
        return false;
    // Pieces that failed in a chunk read ahead count also when the run ended before it.
    mFailingBytes.insert(mFailingBytes.end(), failedAt.begin(), failedAt.end());
    std::sort(mFailingBytes.begin(), mFailingBytes.end());
    mFailingBytes.erase(std::unique(mFailingBytes.begin(), mFailingBytes.end()), mFailingBytes.end());
    if (bytes < length && readFailed)
        mOrdinaryAt = mFailingAt = position + moved;
    else if (bytes < length && !mRunDst->LastErrorMsg().empty())
        return writeFailed(position + moved, mDst->LastErrorMsg(), message);
    else if (bytes == 0)
        mRunDst.reset(); // the disks cannot move runs: chunk by chunk from here on
    return true;
}

bool BlockIteratorTask::handOn(int64_t block, int64_t count, std::string& message)
{
    if (mProcessor) {
        bool stop = false;
        if (mTestedChunk)
            mProcessor->CheckTested(mSrcParent, block, count, mAnswers.data(), !mReverse, stop);
        else
            mProcessor->CheckBlock(mSrcParent, block, count, mLastBlk, !mReverse, stop);
        if (stop)
            return false;
    }
    // While the worker writes this chunk, the next one is read; a scan's processor may rewrite
    // the blocks it is handed, so only a plain copy reads ahead.
    const bool ahead = mDst && mScope && mNextChunk && !mProcessor && mSrcParent && mSrcDiskStart >= 0;
    if (ahead)
        mScope->WhileWriting([this, chunk = *mNextChunk] { readAhead(chunk.first, chunk.second); });
    const bool written = !mDst || writeBlocks(block, *mLastBlk);
    if (ahead)
        mScope->WhileWriting(nullptr);
    return written || writeFailed(block, mDst->LastErrorMsg(), message);
}

// The blocks up to the destination's end.
bool BlockIteratorTask::writeBlocks(int64_t block, const MemoryBlock& data)
{
    const int64_t onDisk = bytesBefore(mDstEnd, block, int64_t(data.Size()));
    if (onDisk <= 0)
        return true;
    // A write that the run's end (Abort, a disk that left) finds not yet issued is not issued at
    // all: the end note does not tell it as one that may have landed.
    if (stopAsked())
        return false;
    mWriteFirst = block;
    mWriteCount = Globals::DivUp(onDisk, mBlkSize);
    const bool written = onDisk == int64_t(data.Size())
                             ? mDst->WriteBlocksUnjournaled(block, data)
                             : mDst->WriteBlocksUnjournaled(block, MemoryBlock(data.Ptr(0, size_t(onDisk)), size_t(onDisk)));
    if (written) {
        mWrittenBlocks += mWriteCount;
        mWriteCount = 0;
    }
    return written;
}

// A block larger than a sector fails whole for one bad sector in it; its other sectors are read
// one at a time and written where they belong, as rescue tools do. Only the sectors that cannot be
// read are left as an unreadable block is: not written. False, with the message, when a write fails.
bool BlockIteratorTask::copyReadableSectors(int64_t block, std::string& message)
{
    const std::shared_ptr<DiskAccessor> source = mSrcParent->BaseDisk();
    const std::shared_ptr<DiskAccessor> destination = mDst->BaseDisk();
    if (!source || !destination)
        return true;
    const int64_t sector = std::max<int64_t>(kSectorBytes, source->PhysBlockSize());
    if (mBlkSize <= sector || mBlkSize % sector != 0)
        return true;
    const ExtentsCollection from = mSrcParent->PhysExtents(block, 1);
    const ExtentsCollection to = mDst->PhysExtents(block, 1);
    if (from.Count() != 1 || to.Count() != 1)
        return true;
    const int64_t fromOffset = from.ExtentAtIdx(1).Offset();
    const int64_t toOffset = to.ExtentAtIdx(1).Offset();
    MemoryBlock data{size_t(mBlkSize)};
    // Readable sectors are written in runs, each ended by an unreadable sector or the block's end.
    const int64_t writable = bytesBefore(mDstEnd, block, mBlkSize);
    const auto writeRun = [&](int64_t start, int64_t end) {
        end = std::min(end, writable);
        if (end <= start)
            return true;
        if (stopAsked())
            return false;
        mWriteFirst = block;
        mWriteCount = 1;
        if (!destination->WriteData(toOffset + start, &data, int32_t(start), int32_t(end - start), false))
            return writeFailed(block, mDst->LastErrorMsg(), message);
        mWriteCount = 0;
        return true;
    };
    int64_t runStart = 0;
    for (int64_t at = 0; at < mBlkSize; at += sector) {
        if (source->ReadData(fromOffset + at, int32_t(sector), &data, int32_t(at)))
            continue;
        // A read given up for Abort ends the block here; the next report ends the run.
        if (stopAsked())
            return true;
        if (!writeRun(runStart, at))
            return false;
        runStart = at + sector;
        Thread::YieldNow();
    }
    return writeRun(runStart, mBlkSize);
}

bool BlockIteratorTask::writeFailed(int64_t block, const std::string& reason, std::string& message)
{
    // Abort gives up what waits on a hung medium, the questions a write asks before it writes
    // among them: the run ends as stopped, as it does for a read given up.
    if (stopAsked())
        return false;
    Logging::LogProblem("Write error at blk " + Str(block) + ": " + reason + ". Aborting");
    message = "Write failed: " + reason;
    return false;
}

void BlockIteratorTask::getBlock(int64_t firstBlock, int32_t count)
{
    mTestedChunk = false;
    if (!mSrcParent) {
        if (!mLastBlk || mLastBlk->BlockCount() != count)
            mLastBlk = std::make_shared<DataCache>(mDst, 0, count);
        return;
    }
    if (mSrcDiskStart < 0) {
        mLastBlk = mSrcParent->ReadBlocks(firstBlock, count);
        // A buffer that ends with the disk is completed with zeros, as a direct read's is.
        if (mLastBlk && int64_t(mLastBlk->Size()) < int64_t(count) * mBlkSize)
            mLastBlk->Resize(size_t(int64_t(count) * mBlkSize));
        return;
    }
    if (mAheadBlocks > 0 && mAheadFirst == firstBlock && mAheadBlocks == count) {
        // Read while the chunk before was written: the two buffers change places.
        std::swap(mLastBlk, mAheadBlk);
        mAheadBlocks = 0;
        return;
    }
    mAheadBlocks = 0;
    if (mLastBlk && mLastBlk->BlockCount() == count) {
        // A read that succeeds fills every byte (zeros past the end of an image file), so the
        // buffer is reused as it stands.
        mLastBlk->SetStartBlock(firstBlock);
    } else {
        mLastBlk = std::make_shared<DataCache>(mSrcParent, firstBlock, count);
    }
    if (mCheckSrc && !mBlockByBlock) {
        if (checkPhysical(firstBlock, count))
            return;
        // A check given up for Abort is not made again as a read.
        if (stopAsked()) {
            mLastBlk.reset();
            return;
        }
    }
    if (!readPhysical(firstBlock, count))
        mLastBlk.reset();
}

// A worker reads the chunks from this one on in the walk's direction, one after the other, while
// the chunks it has read are handed on; a chunk that it could not read is read again the ordinary
// way, which finds its unreadable blocks and says why, and the worker starts anew after it.
bool BlockIteratorTask::checkPhysical(int64_t firstBlock, int32_t count)
{
    const int64_t end = firstBlock + count;
    if (mCheckFailedAt >= firstBlock && mCheckFailedAt < end)
        return false;
    if (!mChecking || firstBlock < mCheckLow || end > mCheckHigh) {
        mChecking.reset();
        if (bytesBefore(mSrcEnd, firstBlock, int64_t(count) * mBlkSize) < int64_t(count) * mBlkSize)
            return false;
        // Forward, from the chunk to the range's end; backward, from the range's start to the
        // chunk's end: the blocks on the disk.
        const int64_t low = mReverse ? mFirstBlkNum : firstBlock;
        const int64_t high = mReverse ? end : mFirstBlkNum + mTotalBlocks;
        const int64_t blocks = std::min(high - low, bytesBefore(mSrcEnd, low, (high - low) * mBlkSize) / mBlkSize);
        mChecking = mCheckSrc->CheckData(diskByte(low), blocks * mBlkSize, int64_t(mBlksPerChunk) * mBlkSize, mReverse,
                                         mTest, mBlkSize);
        // A disk that cannot be read this way is read the ordinary way from here on.
        if (!mChecking) {
            mCheckSrc.reset();
            return false;
        }
        mCheckLow = low;
        mCheckHigh = low + blocks;
    }
    const int64_t needed = (mReverse ? mCheckHigh - firstBlock : end - mCheckLow) * mBlkSize;
    const BlockingCall::Outcome checked = BlockingCall::Checked(*mChecking, needed);
    if (int64_t(checked.bytes) >= needed) {
        if (mTest) {
            mAnswers.resize(size_t(count));
            BlockingCall::Tested(*mChecking, firstBlock - mCheckLow, count, mAnswers.data());
            mTestedChunk = true;
        }
        return true;
    }
    if (checked.error == ECANCELED)
        return false;
    const int64_t good = int64_t(checked.bytes) / mBlkSize;
    mCheckFailedAt = mFailingAt = mReverse ? mCheckHigh - good - 1 : mCheckLow + good;
    mFailingBytes = BlockingCall::FailingPieces(*mChecking);
    mChecking.reset();
    if (good == 0 && (checked.error == EINVAL || checked.error == ENOSYS || checked.error == EOPNOTSUPP ||
                      checked.error == EMFILE || checked.error == ENFILE))
        mCheckSrc.reset();
    return false;
}

bool BlockIteratorTask::readPhysical(int64_t firstBlock, int32_t count)
{
    return readInto(*mLastBlk, firstBlock, count);
}

bool BlockIteratorTask::readInto(DataCache& buffer, int64_t firstBlock, int32_t count)
{
    // Past the source's end, zeros stand for the rest of its last block.
    const int64_t length = int64_t(count) * mBlkSize;
    const int64_t onDisk = bytesBefore(mSrcEnd, firstBlock, length);
    if (onDisk < length)
        std::memset(buffer.Ptr(size_t(onDisk), size_t(length - onDisk)), 0, size_t(length - onDisk));
    if (onDisk <= 0)
        return true;
    // A range that a check or a read found failing is read again at once the way a failed read is:
    // a failing medium would answer the ordinary read with the same failure, as slowly. A copy
    // reads a disk device so from the start, as its runs of chunks read it: past the cache.
    const bool failing = mFailingAt >= firstBlock && mFailingAt < firstBlock + count;
    if (count > 1)
        if (const auto disk = std::dynamic_pointer_cast<LocalDiskBase>(mSrcParent->BaseDisk()))
            if (failing || (mDst && disk->ReadsPastCache()))
                return disk->ReadFailing(diskByte(firstBlock), int32_t(onDisk), &buffer, 0, mFailingBytes);
    return mSrcParent->BaseDisk()->ReadData(diskByte(firstBlock), int32_t(onDisk), &buffer, 0);
}

int64_t BlockIteratorTask::diskByte(int64_t block) const
{
    return mSrcDiskStart + block * mBlkSize;
}

int64_t BlockIteratorTask::bytesBefore(int64_t end, int64_t firstBlock, int64_t length) const
{
    return std::clamp<int64_t>(end - (firstBlock - mFirstBlkNum) * mBlkSize, 0, length);
}

void BlockIteratorTask::stopAtDiskEnds()
{
    const int64_t rangeBytes = mTotalBlocks > INT64_MAX / std::max<int64_t>(mBlkSize, 1) ? INT64_MAX : mTotalBlocks * mBlkSize;
    mSrcEnd = mSrcParent ? mSrcParent->BytesOnDisk(mFirstBlkNum, mTotalBlocks) : rangeBytes;
    mDstEnd = mDst ? mDst->BytesOnDisk(mFirstBlkNum, mTotalBlocks) : rangeBytes;
    const int64_t walked = std::min(mSrcEnd, mDstEnd);
    if (walked >= rangeBytes || mBlkSize <= 0)
        return;
    mTotalBlocks = Globals::DivUp(walked, mBlkSize);
    const std::string which = !mSrcParent ? "destination" : !mDst ? "disk" : mSrcEnd <= mDstEnd ? (sourceIsFile() ? "source file" : "source") : "destination";
    const int64_t block = mFirstBlkNum + walked / mBlkSize;
    const int64_t into = walked % mBlkSize;
    mEndNote = "The " + which + " ends " +
               (into > 0 ? Str(into) + " bytes into block " + Str(block) : "before block " + Str(block)) +
               (into > 0 && mSrcEnd <= mDstEnd && mDst && mSrcParent ? ": zeros stand for the rest of that block" : "") +
               "; nothing past its end was read or written";
}

bool BlockIteratorTask::sourceIsFile() const
{
    // A file written to blocks (or a disk image copied) is named as what the user chose.
    return mSrcParent && std::dynamic_pointer_cast<LocalFile>(mSrcParent->BaseDisk());
}

void BlockIteratorTask::noteLeftOut()
{
    const int64_t end = mFirstBlkNum + mTotalBlocks;
    if (!mSrcParent || !mEndNote.empty() || mTotalBlocks <= 0 || end != mSrcParent->BlockCount() || !mSrcParent->BaseDisk())
        return;
    const ExtentsCollection last = mSrcParent->PhysExtents(end - 1, 1);
    if (last.Count() == 0)
        return;
    const IntRange extent = last.ExtentAtIdx(last.Count());
    const int64_t left = mSrcParent->BaseDisk()->ByteSize() - (extent.Offset() + extent.Length());
    if (left <= 0 || left >= mBlkSize)
        return;
    mEndNote = std::string(!mDst ? "The disk's" : sourceIsFile() ? "The source file's" : "The source disk's") + " last " + Str(left) +
               " bytes were left out: they make no whole block of " + Str(mBlkSize) + " bytes";
}

void BlockIteratorTask::readAhead(int64_t firstBlock, int32_t count)
{
    mAheadBlocks = 0;
    if (mAheadBlk && mAheadBlk->BlockCount() == count)
        mAheadBlk->SetStartBlock(firstBlock);
    else
        mAheadBlk = std::make_shared<DataCache>(mSrcParent, firstBlock, count);
    // A read that fails here is made again in its turn, where its failure is counted and told.
    if (readInto(*mAheadBlk, firstBlock, count)) {
        mAheadFirst = firstBlock;
        mAheadBlocks = count;
    } else {
        mFailingAt = firstBlock;
    }
}
