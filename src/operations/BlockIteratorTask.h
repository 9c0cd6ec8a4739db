#pragma once
// The worker behind every long block operation (copy, erase, blocks to a file, a file to blocks,
// scans): a cooperative thread that walks a block range chunk by chunk, forward or backward, reads
// each chunk from the source (zeros when there is none), hands it to the processor, writes it to
// the destination without journaling and reports progress before every step. A chunk that cannot
// be read is read again block by block; blocks that stay unreadable are counted, logged and named
// in the message, and may end the run. Whatever ends the run (the end of the range, Abort, a read
// or write failure, an exception), the last report closes the progress display, the processor is
// told and dropped.

#include "framework/BlockingCall.h"
#include "framework/Thread.h"
#include "model/IntRange.h"
#include "operations/BlockIteratorProcessing.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class MemoryBlock;
class Container;
class DataCache;
class LocalDiskBase;
class ProgressReports;

class BlockIteratorTask : public Thread, public std::enable_shared_from_this<BlockIteratorTask> {
public:
    // Opens a progress window with the title; none when windows are not available.
    using ProgressWindowMaker = std::function<std::shared_ptr<ProgressReports>(const std::string& title)>;

    // At least one of source and destination. sourceRange counts source blocks (ignored without a
    // source); destination block n receives source block n. No progress sink: the task opens its
    // own window. chunkBytes 0 or less: the processor's wish, else 1 MiB. Without a source the user
    // is asked "Really Erase?" first, and to enable writing when the disk is not writable yet;
    // declining either leaves the task inert. Asserts on a source or
    // destination of several extents, on overlapping ranges of one disk and on different block
    // sizes (callers check CopyProblem first).
    BlockIteratorTask(std::shared_ptr<Container> source, std::optional<IntRange> sourceRange,
                      std::shared_ptr<Container> destination, std::shared_ptr<ProgressReports> progress,
                      int32_t chunkBytes, std::shared_ptr<BlockIteratorProcessing> processor, bool stopOnReadError,
                      bool forward);
    ~BlockIteratorTask() override;

    // Starts the run in the background; the task keeps itself alive until the run has ended.
    void Start();

    // The note that refuses a copy of the source range onto the destination, or "" when the copy
    // can go ahead: a range outside the source, several extents, different block sizes, or
    // overlapping ranges on one disk. (A destination may be shorter: a new image file grows.)
    static std::string CopyProblem(const Container& source, const IntRange& range, const Container& destination);
    // Blocks per chunk: chunkBytes, else the processor's wish in blocks, else 1 MiB, divided by the
    // larger of the block size and the source medium's block size; at least 1.
    static int32_t ChunkBlocks(int32_t chunkBytes, int32_t processorBlocks, int64_t blockSize, int64_t mediumBlockSize);
    static void SetProgressWindowMaker(ProgressWindowMaker maker);
    // The program quits: every running task ends at its next step as after Abort (a read that
    // hangs is given up), its progress window closes without a note, the reason goes to the debug
    // log and the processor hears of a stopped run. Waits, serving the main context with dialogs
    // withheld, until all have ended or timeoutMs has passed; true when none runs any more.
    static bool StopAllForQuit(int timeoutMs);
    // Waits on the main context until done holds or until has passed, as the quit waits for what
    // it stopped: the windows go on answering the user meanwhile (a hung medium never leaves them
    // frozen for the whole bound). Whether done holds.
    static bool WaitServingUser(const std::function<bool()>& done, std::chrono::steady_clock::time_point until);
    static constexpr int kStopPollMs = 10;
    // Tasks started and not yet ended.
    static int RunningCount();
    // What the questions before a copy or an erase tell of the unjournaled writes.
    static std::string UnjournaledNote();
    // The same for any task: a source range on a source, a destination, or both.
    static std::string RangeProblem(const Container* source, const std::optional<IntRange>& range,
                                    const Container* destination);

    // The outcome, once the run has ended.
    bool IsInert() const { return !mSrcParent && !mDst; }
    int32_t BlocksPerChunk() const { return mBlksPerChunk; }
    int64_t ErrorCount() const { return mErrorCount; }
    bool WasStopped() const { return stopped_; }
    const std::string& Message() const { return message_; }
    bool HasFinished() const { return finishedRun_; }

protected:
    void Body() override;

private:
    bool processChunk(int64_t position, int64_t blocksInChunk, int64_t done, std::string& message);
    // After the read of the chunk of blocks from low on failed: which of its blocks the disk
    // learnt it cannot read, where it can tell (mKnownBad, empty otherwise).
    void noteKnownBad(int64_t low, int64_t blocks);
    // The blocks from the walk's edge on (at most left) to take in one step of the pass block by
    // block: a run that the disk is known to read, else one.
    int64_t knownReadable(int64_t edge, int64_t left, int64_t low) const;
    // A plain copy or erase between disks that move runs of chunks in one hand-off: the whole
    // chunks from position on that one run moves (moved, in blocks; 0 when the next chunk goes
    // the ordinary way). False to end the task.
    bool moveRun(int64_t position, int64_t done, int64_t& moved, std::string& message);
    // Hands the blocks just read to the processor and the destination; false to end the run.
    bool handOn(int64_t block, int64_t count, std::string& message);
    // Writes the sectors of an unreadable block that can be read; false to end the run.
    bool copyReadableSectors(int64_t block, std::string& message);
    // Logs the failed write of the block and makes the message say why; false.
    bool writeFailed(int64_t block, const std::string& reason, std::string& message);
    void getBlock(int64_t firstBlock, int32_t count);
    bool readPhysical(int64_t firstBlock, int32_t count);
    // For a scan whose processor does not look at the bytes, or only tests each block: whether
    // the chunk has been read without being copied to the buffer (the test's answers then in
    // mAnswers). False when it must be read the ordinary way.
    bool checkPhysical(int64_t firstBlock, int32_t count);
    // A copy reads the next chunk while the last one is written: into a buffer of its own, which
    // getBlock then takes instead of reading.
    void readAhead(int64_t firstBlock, int32_t count);
    void finish(int64_t position, int64_t done, bool stopped, std::string message);
    // A progress report before the step at block; false when the run is to stop.
    bool report(int64_t done, int64_t block, const std::string& message);
    // What an Abort left: where the walk stopped, the blocks written and a write under way; cause
    // says what ended the run ("Aborted"), when the moment the write under way was left.
    std::string abortNote(int64_t position, const std::string& cause, const std::string& when) const;
    // What the end of a run that a disk's leaving stopped says: for a command that writes as for
    // Abort, for a scan the blocks that were not read.
    std::string leftNote(int64_t position) const;
    // Whether the source's or the destination's disk has left (mLeft then says how).
    bool diskLeft();
    // Whether the run is to end at once: the program quits, the user pressed Abort or a disk left.
    bool stopAsked();
    // Where the source or the destination ends inside the range (an image file whose length is no
    // whole number of blocks), the walk ends with its last byte, and the end message says so.
    void stopAtDiskEnds();
    // Where the range runs to the source's last block and the source's disk goes on for less than
    // a block behind it (a block count that drops a partial last block), the end message says that
    // the disk's last bytes were left out.
    void noteLeftOut();
    // The copy's source is a file (or an image): the end notes name it so.
    bool sourceIsFile() const;
    // The disk offset of the source block's first byte (a source in one run on its disk).
    int64_t diskByte(int64_t block) const;
    // Of length bytes from firstBlock's start, those before end (a byte count from the range's first block).
    int64_t bytesBefore(int64_t end, int64_t firstBlock, int64_t length) const;
    // Fills the buffer with count blocks of a source that lies directly on its disk.
    bool readInto(DataCache& buffer, int64_t firstBlock, int32_t count);
    bool writeBlocks(int64_t block, const MemoryBlock& data);
    std::string progressTitle() const;

    int64_t mBlkSize = 0;
    int32_t mBlksPerChunk = 1;
    std::shared_ptr<Container> mDst;
    int64_t mErrorCount = 0;
    int64_t mFirstBlkNum = 0;
    std::shared_ptr<DataCache> mLastBlk;
    std::shared_ptr<BlockIteratorProcessing> mProcessor;
    std::shared_ptr<ProgressReports> mProgressReporter;
    bool mReverse = false;
    std::shared_ptr<Container> mSrcParent;
    std::optional<IntRange> mSrcRange;
    bool mStopOnReadError = false;
    int64_t mTotalBlocks = 0;
    // The bytes of the range, from its first block on, that the source and the destination hold;
    // the note that the walk ended early at one of their ends.
    int64_t mSrcEnd = 0;
    int64_t mDstEnd = 0;
    std::string mEndNote;
    // Where the source's block 0 lies on its disk when the source lies there in one run (a disk or
    // a partition of one), read as a disk is; -1 for a source read through its container.
    int64_t mSrcDiskStart = -1;

    // The scope of the running body; the chunk after the one in hand (none while a chunk is read
    // again block by block); the chunk read ahead, valid when aheadBlocks > 0.
    BlockingCall::Scope* mScope = nullptr;
    std::optional<std::pair<int64_t, int32_t>> mNextChunk;
    std::shared_ptr<DataCache> mAheadBlk;
    int64_t mAheadFirst = 0;
    int32_t mAheadBlocks = 0;

    // The disks of a plain copy or erase that move runs of chunks (none otherwise); the chunk at
    // which the last run stopped for a read error, read the ordinary way next.
    std::shared_ptr<LocalDiskBase> mRunSrc;
    std::shared_ptr<LocalDiskBase> mRunDst;
    int64_t mOrdinaryAt = -1;

    // The disk of a scan that reads its chunks without copying them (none otherwise); the check
    // under way and the blocks it covers; a block of the chunk at which the last check failed
    // (-1 for none), which is read the ordinary way; set while a chunk that failed is read again
    // block by block, which reads the ordinary way.
    std::shared_ptr<LocalDiskBase> mCheckSrc;
    std::shared_ptr<BlockingCall::Checking> mChecking;
    int64_t mCheckLow = 0;
    int64_t mCheckHigh = 0;
    int64_t mCheckFailedAt = -1;
    bool mBlockByBlock = false;
    // The processor's test of each block, which the check makes as it reads; its answers for the
    // chunk in hand, while mTestedChunk says the chunk was read so.
    BlockIteratorProcessing::BlockTest mTest = nullptr;
    std::vector<uint8_t> mAnswers;
    bool mTestedChunk = false;

    // Blocks written to the destination; the write in hand (mWriteCount 0 when none), which an
    // Abort may have left to the system.
    int64_t mWrittenBlocks = 0;
    int64_t mWriteFirst = 0;
    int64_t mWriteCount = 0;

    // The walk's position once processChunk has returned false: where the run stopped.
    int64_t mStopPosition = 0;
    // A block that a check or a read of the source found failing (-1 for none): a read of blocks
    // around it reads them again at once.
    int64_t mFailingAt = -1;
    // A byte of each piece whose read failed there, where the read could tell: those pieces are
    // read again unit by unit at once, not whole once more.
    std::vector<int64_t> mFailingBytes;
    // The blocks of the chunk read block by block that the disk cannot read, from its lowest on;
    // empty when the disk cannot tell.
    std::vector<bool> mKnownBad;

    // How the disk that left did so ("" while none has).
    std::string mLeft;

    bool stopped_ = false;
    bool finishedRun_ = false;
    bool quitting_ = false;
    std::string message_;
};
