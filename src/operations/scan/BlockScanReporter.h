#pragma once
// The processor of the plain disk scans: it logs where the scan started and where it ended, and,
// when asked to report runs, every run of empty blocks (only zero bytes) and of used blocks as the
// runs alternate. Run numbers count in the parent container's blocks; a run never spans blocks the
// iterator could not read (it is closed at the gap). Every run of unreadable blocks is logged as
// "unreadable" and its range. The log is written as the scan goes: a scan that breaks off leaves
// what it found on disk.

#include "operations/BlockIteratorProcessing.h"

#include <cstdint>
#include <memory>
#include <string>

class FileLogger;

class BlockScanReporter : public BlockIteratorProcessing {
public:
    BlockScanReporter(const Container& container, std::shared_ptr<FileLogger> logger, bool reportNonEmpty);

    void CheckBlock(const std::shared_ptr<Container>& source, int64_t firstBlock, int64_t blockCount,
                    const std::shared_ptr<DataCache>& data, bool forward, bool& stop) override;
    void BlockUnreadable(const std::shared_ptr<Container>& source, int64_t block) override;
    // The open runs, the end line and the end note, flushed: the log is complete before the user
    // sees the scan's end.
    void ScanEnding(const std::shared_ptr<Container>& source, int64_t lastBlock, bool aborted,
                    const std::string& endNote) override;
    // The same, unless ScanEnding has written it.
    void ScanFinished(const std::shared_ptr<Container>& source, int64_t lastBlock, bool aborted) override;
    int32_t BlocksPerChunk() override { return 0; }
    // Only the scan for empty ranges looks at the bytes, and only to tell empty blocks.
    bool LooksAtBytes() override { return mReportNonEmptyBlocks; }
    BlockTest TestEachBlock() override { return mReportNonEmptyBlocks ? &IsEmptyBlock : nullptr; }
    void CheckTested(const std::shared_ptr<Container>& source, int64_t firstBlock, int64_t blockCount,
                     const uint8_t* answers, bool forward, bool& stop) override;

    // "first", or "first - last" for more than one block; for a container whose parent is not
    // itself physical, followed by " (" and the disk blocks in brackets ")": every extent, or
    // with firstOnly the first disk block alone. A count of 0 names the block first alone.
    static std::string DescribeBlockRange(const Container& container, int64_t first, int64_t count, bool firstOnly);
    // The block holds only zero bytes.
    static bool IsEmptyBlock(const uint8_t* bytes, size_t length);

protected:
    // The lines that end the log: the open runs, the end line and the end note.
    virtual void writeEndLines(const Container& source, int64_t lastBlock, bool aborted, const std::string& endNote);

    std::shared_ptr<FileLogger> mLogfile;
    int32_t mBlockSize = 0;

private:
    // Opens the scan's log and closes a run of unreadable blocks before a chunk; false when the
    // chunk's blocks are not to be told as runs.
    bool beginChunk(const Container& source, int64_t firstBlock, int64_t blockCount, bool forward);
    // The runs of the chunk's blocks, empty(i) telling whether block firstBlock + i is.
    template <typename Empty>
    void addBlocks(const Container& source, int64_t firstBlock, int64_t blockCount, bool forward, Empty empty);
    void writeStartLine(const Container& source, int64_t block);
    void startRun(int64_t block, int64_t number, bool empty);
    void writeRun(const Container& source);
    void writeUnreadable(const Container& source);

    bool mReportNonEmptyBlocks = false;
    bool mFirst = true;
    bool mEnded = false;
    // The open run: its first and last block in the container's numbering and in the run numbering.
    bool mHaveRun = false;
    bool mLastWasEmpty = true;
    int64_t mRunStartBlock = 0;
    int64_t mRunStartNumber = 0;
    int64_t mLastBlock = 0;
    int64_t mLastNumber = 0;
    // The open run of unreadable blocks: its lowest and highest block.
    bool mHaveUnreadable = false;
    int64_t mUnreadableLow = 0;
    int64_t mUnreadableHigh = 0;
};
