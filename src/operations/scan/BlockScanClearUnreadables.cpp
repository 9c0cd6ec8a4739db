#include "operations/scan/BlockScanClearUnreadables.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/DiskAccessor.h"
#include "operations/scan/FileLogger.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

namespace {

bool HasMarkerName(const std::filesystem::path& file)
{
    std::string name = file.filename().string();
    if (name.size() < 7)
        return false;
    std::string ending = name.substr(name.size() - 7);
    std::transform(ending.begin(), ending.end(), ending.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ending == ".binary";
}

// The file's bytes when it is a readable file of exactly size bytes.
std::optional<MemoryBlock> ReadMarker(const std::filesystem::path& file, size_t size)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec) || std::filesystem::file_size(file, ec) != size || ec)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    MemoryBlock block(size);
    if (!in.read(reinterpret_cast<char*>(block.Data()), std::streamsize(size)) || in.gcount() != std::streamsize(size))
        return std::nullopt;
    return block;
}

void Tell(const std::string& message)
{
    Seams::DialogRequest request;
    request.message = message;
    request.icon = "note";
    Seams::AskUser(request);
}

} // namespace

BlockScanClearUnreadables::BlockScanClearUnreadables(const Container& container, std::shared_ptr<FileLogger> logger,
                                                     const std::filesystem::path& markerFolder)
    : BlockScanReporter(container, std::move(logger), false), mClearedBlk(size_t(kMarkerSize))
{
    Exceptions::Assert(mBlockSize == kMarkerSize, "block size must be 512");
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(markerFolder, ec), end; !ec && it != end; it.increment(ec))
        if (HasMarkerName(it->path()))
            files.push_back(it->path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> wrongSize;
    for (const std::filesystem::path& file : files) {
        if (std::optional<MemoryBlock> marker = ReadMarker(file, size_t(kMarkerSize)))
            mMatchBlks.push_back(std::move(*marker));
        else
            wrongSize.push_back(file.filename().string());
        Thread::YieldNow();
    }
    if (!wrongSize.empty()) {
        std::string names;
        for (const std::string& name : wrongSize)
            names += (names.empty() ? "" : ", ") + name;
        Tell("Warning: The following file(s) have the wrong size (should be " + Globals::IntStr(mBlockSize) +
             ") and will be ignored by this scan: " + names);
    }
    if (mMatchBlks.empty()) {
        Tell("There are no valid \".binary\" files for a find+clear scan. Aborting scan.");
        mAbort = true;
    }
}

const MemoryBlock* BlockScanClearUnreadables::matchingMarker(const uint8_t* block) const
{
    for (const MemoryBlock& marker : mMatchBlks) {
        // Eight bytes settle almost every pair; the whole block only when they agree.
        if (std::memcmp(block, marker.Data(), 8) == 0 && std::memcmp(block, marker.Data(), size_t(kMarkerSize)) == 0)
            return &marker;
    }
    return nullptr;
}

void BlockScanClearUnreadables::CheckBlock(const std::shared_ptr<Container>& source, int64_t firstBlock,
                                           int64_t blockCount, const std::shared_ptr<DataCache>& data, bool forward,
                                           bool& stop)
{
    if (mAbort) {
        stop = true;
        return;
    }
    BlockScanReporter::CheckBlock(source, firstBlock, blockCount, data, forward, stop);
    if (!data)
        return;
    const int64_t usable = std::min<int64_t>(blockCount, int64_t(data->Size() / size_t(kMarkerSize)));
    for (int64_t k = 0; k < usable; ++k) {
        const int64_t i = forward ? k : usable - 1 - k;
        const int64_t block = firstBlock + i;
        if (matchingMarker(data->Data() + size_t(i) * size_t(kMarkerSize))) {
            // After Abort no block is cleared any more, not even the rest of this chunk's.
            if (BlockingCall::GivenUp()) {
                stopAt(block, stop);
                return;
            }
            const std::string where = DescribeBlockRange(*source, block, 1, false);
            if (!source->WriteBlocksUnjournaled(block, mClearedBlk)) {
                // A write given up at Abort may have landed: the log names the block all the same.
                if (BlockingCall::GivenUp()) {
                    mLogfile->WriteLine(" " + where + " (being cleared at the Abort: may or may not have been)");
                    stopAt(block, stop, "", true);
                    return;
                }
                mLogfile->WriteLine("Writing failed to " + where + ". Aborting.");
                const std::string reason = source->LastErrorMsg();
                stopAt(block, stop, "it could not be cleared" + (reason.empty() ? "" : " (" + reason + ")"));
                return;
            }
            mLogfile->WriteLine(" " + where);
            ++mReplaceCount;
        }
        Thread::YieldWhenDue();
    }
}

void BlockScanClearUnreadables::stopAt(int64_t block, bool& stop, std::string why, bool underWay)
{
    mStoppedAt = block;
    mStopReason = std::move(why);
    mClearingUnderWay = underWay;
    stop = true;
}

// The iterator names the chunk in which the scan stopped; the scan itself knows the block.
void BlockScanClearUnreadables::writeEndLines(const Container& source, int64_t lastBlock, bool aborted,
                                              const std::string& endNote)
{
    const std::string left = leftNote(source, lastBlock);
    BlockScanReporter::writeEndLines(source, mStoppedAt >= 0 ? mStoppedAt : lastBlock, aborted,
                                     left.empty() ? endNote : left);
    mLogfile->WriteLine("Number of 'unreadble' blocks cleared: " + Globals::IntStr(mReplaceCount));
}

void BlockScanClearUnreadables::ScanFinished(const std::shared_ptr<Container>& source, int64_t lastBlock, bool aborted)
{
    BlockScanReporter::ScanFinished(source, lastBlock, aborted);
    Seams::Beep();
    const std::string replaced = Globals::IntStr(mReplaceCount) + " blocks were replaced";
    // A scan without markers never started: the user was told so, and it ends as one that finished.
    if (!aborted || mAbort) {
        Tell("Scan finished.\n\n" + replaced + ".");
        return;
    }
    const int64_t at = mStoppedAt >= 0 ? mStoppedAt : lastBlock;
    const std::string block = DescribeBlockRange(*source, at, 0, true);
    // A disk that left (its Eject) ends the scan with this one note, which says how far it came.
    if (const std::string left = leftNote(*source, lastBlock); !left.empty()) {
        Tell("Scan stopped: " + left + ".");
        return;
    }
    Tell("Scan was aborted with block " + block + (mStopReason.empty() ? "" : ": " + mStopReason) + ".\n\n" +
         replaced + (mClearingUnderWay ? "; block " + block + ", being cleared at the Abort, may or may not have been" : "") +
         ".");
}

std::string BlockScanClearUnreadables::leftNote(const Container& source, int64_t lastBlock) const
{
    const std::shared_ptr<DiskAccessor> disk = source.BaseDisk();
    const std::string left = disk ? disk->LeftReason() : std::string();
    if (left.empty())
        return left;
    const std::string block = DescribeBlockRange(source, mStoppedAt >= 0 ? mStoppedAt : lastBlock, 0, true);
    const std::string before =
        Globals::IntStr(mReplaceCount) + (mReplaceCount == 1 ? " block was" : " blocks were") + " replaced before it";
    if (mClearingUnderWay)
        return left + " while block " + block + " was being cleared: it may or may not have been; " + before +
               ", and the blocks after it were not looked at";
    return left + " at block " + block + ": " + before + ", and the blocks from it on were not " +
           (mStoppedAt >= 0 ? "looked at" : "read");
}
