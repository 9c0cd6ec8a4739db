#include "operations/scan/BlockScanReporter.h"

#include "core/Globals.h"
#include "framework/Thread.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/ExtentsCollection.h"
#include "operations/scan/FileLogger.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

std::string NumberText(int64_t first, int64_t count)
{
    std::string text = Globals::IntStr(first);
    if (count > 1)
        text += " - " + Globals::IntStr(first + count - 1);
    return text;
}

std::string DiskBlocksText(const Container& container, int64_t first, int64_t count, bool firstOnly)
{
    if (container.ParentIsPhysical() || first < 0 || first > container.BlockCount())
        return "";
    int64_t n = count;
    if (n == 0 && first < container.BlockCount())
        n = 1;
    n = std::min(n, container.BlockCount() - first);
    return " (" + container.PhysExtents(first, n).Description(container.PhysBlockSize(), !firstOnly, false) + ")";
}

} // namespace

BlockScanReporter::BlockScanReporter(const Container& container, std::shared_ptr<FileLogger> logger,
                                     bool reportNonEmpty)
    : mLogfile(std::move(logger)), mBlockSize(int32_t(container.BlockSize())), mReportNonEmptyBlocks(reportNonEmpty)
{
    mLogfile->SetAlwaysFlush(true);
}

std::string BlockScanReporter::DescribeBlockRange(const Container& container, int64_t first, int64_t count,
                                                  bool firstOnly)
{
    return NumberText(first, count) + DiskBlocksText(container, first, count, firstOnly);
}

// A block that is not empty mostly shows it in its first word; the others are tested 128 bytes a
// step, in vectors where the processor has them, else in words; the tail byte by byte.
bool BlockScanReporter::IsEmptyBlock(const uint8_t* bytes, size_t length)
{
    constexpr size_t kStep = 128;
    uint64_t first = 0;
    if (length >= sizeof first) {
        std::memcpy(&first, bytes, sizeof first);
        if (first != 0)
            return false;
    }
    size_t at = 0;
    for (; at + kStep <= length; at += kStep) {
#ifdef __SSE2__
        const auto* v = reinterpret_cast<const __m128i*>(bytes + at);
        const __m128i any = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                         _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3))),
            _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v + 4), _mm_loadu_si128(v + 5)),
                         _mm_or_si128(_mm_loadu_si128(v + 6), _mm_loadu_si128(v + 7))));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF)
            return false;
#else
        uint64_t w[kStep / 8];
        std::memcpy(w, bytes + at, kStep);
        uint64_t any = 0;
        for (uint64_t word : w)
            any |= word;
        if (any != 0)
            return false;
#endif
    }
    for (; at < length; ++at)
        if (bytes[at] != 0)
            return false;
    return true;
}

bool BlockScanReporter::beginChunk(const Container& source, int64_t firstBlock, int64_t blockCount, bool forward)
{
    if (mFirst)
        writeStartLine(source, forward ? firstBlock : firstBlock + blockCount - 1);
    if (mHaveUnreadable)
        writeUnreadable(source);
    mLogfile->WriteDue();
    return mReportNonEmptyBlocks && blockCount > 0;
}

template <typename Empty>
void BlockScanReporter::addBlocks(const Container& source, int64_t firstBlock, int64_t blockCount, bool forward,
                                  Empty empty)
{
    // Run numbers follow the parent's blocks where they are the same size as ours.
    const int64_t base = source.ParentBlockSize() == source.BlockSize() ? source.ParentBlockAt(firstBlock) : firstBlock;
    for (int64_t k = 0; k < blockCount; ++k) {
        const int64_t i = forward ? k : blockCount - 1 - k;
        const int64_t block = firstBlock + i;
        const int64_t number = base + i;
        const bool isEmpty = empty(i);
        const int64_t expected = forward ? mLastBlock + 1 : mLastBlock - 1;
        if (!mHaveRun) {
            startRun(block, number, isEmpty);
        } else if (block != expected || isEmpty != mLastWasEmpty) {
            writeRun(source);
            startRun(block, number, isEmpty);
        }
        mLastBlock = block;
        mLastNumber = number;
        Thread::YieldWhenDue();
    }
}

void BlockScanReporter::CheckBlock(const std::shared_ptr<Container>& source, int64_t firstBlock, int64_t blockCount,
                                   const std::shared_ptr<DataCache>& data, bool forward, bool&)
{
    if (!beginChunk(*source, firstBlock, blockCount, forward) || !data)
        return;
    const size_t blockBytes = size_t(mBlockSize);
    const size_t usable = std::min<size_t>(size_t(blockCount), data->Size() / std::max<size_t>(blockBytes, 1));
    addBlocks(*source, firstBlock, int64_t(usable), forward,
              [&](int64_t i) { return IsEmptyBlock(data->Data() + size_t(i) * blockBytes, blockBytes); });
}

void BlockScanReporter::CheckTested(const std::shared_ptr<Container>& source, int64_t firstBlock, int64_t blockCount,
                                    const uint8_t* answers, bool forward, bool&)
{
    if (beginChunk(*source, firstBlock, blockCount, forward))
        addBlocks(*source, firstBlock, blockCount, forward, [answers](int64_t i) { return answers[i] != 0; });
}

void BlockScanReporter::writeStartLine(const Container& source, int64_t block)
{
    mFirst = false;
    mLogfile->WriteLine("Scan starting at block " + DescribeBlockRange(source, block, 0, true) + " (block size " +
                        Globals::IntStr(mBlockSize) + ")...");
}

// Unreadable blocks come one at a time, in scan order: neighbours join one range.
void BlockScanReporter::BlockUnreadable(const std::shared_ptr<Container>& source, int64_t block)
{
    if (mFirst)
        writeStartLine(*source, block);
    if (mHaveRun) {
        writeRun(*source);
        mHaveRun = false;
    }
    if (mHaveUnreadable && (block == mUnreadableHigh + 1 || block == mUnreadableLow - 1)) {
        mUnreadableLow = std::min(mUnreadableLow, block);
        mUnreadableHigh = std::max(mUnreadableHigh, block);
        return;
    }
    if (mHaveUnreadable)
        writeUnreadable(*source);
    mHaveUnreadable = true;
    mUnreadableLow = mUnreadableHigh = block;
}

void BlockScanReporter::writeUnreadable(const Container& source)
{
    mHaveUnreadable = false;
    mLogfile->WriteLine("unreadable " + DescribeBlockRange(source, mUnreadableLow, mUnreadableHigh - mUnreadableLow + 1, false));
    // The lines that matter most on a failing disk are not held: its next read may hang.
    mLogfile->Flush();
}

void BlockScanReporter::startRun(int64_t block, int64_t number, bool empty)
{
    mHaveRun = true;
    mLastWasEmpty = empty;
    mRunStartBlock = block;
    mRunStartNumber = number;
}

void BlockScanReporter::writeRun(const Container& source)
{
    const int64_t count = std::abs(mLastBlock - mRunStartBlock) + 1;
    const int64_t lowNumber = std::min(mRunStartNumber, mLastNumber);
    const int64_t lowBlock = std::min(mRunStartBlock, mLastBlock);
    mLogfile->WriteLine(std::string(mLastWasEmpty ? "empty" : "used ") + " " + NumberText(lowNumber, count) +
                        DiskBlocksText(source, lowBlock, count, false));
}

void BlockScanReporter::ScanEnding(const std::shared_ptr<Container>& source, int64_t lastBlock, bool aborted,
                                   const std::string& endNote)
{
    if (mEnded)
        return;
    mEnded = true;
    writeEndLines(*source, lastBlock, aborted, endNote);
    mLogfile->Flush();
}

void BlockScanReporter::writeEndLines(const Container& source, int64_t lastBlock, bool aborted,
                                      const std::string& endNote)
{
    if (mHaveUnreadable)
        writeUnreadable(source);
    if (mHaveRun)
        writeRun(source);
    mHaveRun = false;
    mLogfile->WriteLine(std::string("Scan ") + (aborted ? "was aborted" : "ended") + " with block " +
                        DescribeBlockRange(source, lastBlock, 0, true));
    if (!endNote.empty())
        mLogfile->WriteLine(endNote);
}

void BlockScanReporter::ScanFinished(const std::shared_ptr<Container>& source, int64_t lastBlock, bool aborted)
{
    ScanEnding(source, lastBlock, aborted, "");
}
