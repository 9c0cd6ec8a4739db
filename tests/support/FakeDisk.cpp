/*
 * Serves a disk's reads, writes and searches from one byte vector. Each request is logged and the
 * last error cleared before its arguments are checked, so refused requests show in the log too.
 * Bytes are copied only once the range checks and the planted failures let the request through.
 * SetBytes changes the bytes directly, with no log entry and no change notice.
 */
#include "FakeDisk.h"

#include "core/Globals.h"
#include "framework/MemoryBlock.h"
#include "model/DataCache.h"
#include "core/FindParams.h"

#include <cstring>

std::shared_ptr<FakeDisk> FakeDisk::Make(int64_t blockSize, int64_t blockCount, std::string localName,
                                         std::string hostName)
{
    return std::make_shared<FakeDisk>(blockSize, blockCount, std::move(localName), std::move(hostName));
}

FakeDisk::FakeDisk(int64_t blockSize, int64_t blockCount, std::string localName, std::string hostName)
    : blockSize(blockSize)
    , blockCount(blockCount)
    , localName(std::move(localName))
    , hostName(std::move(hostName))
    , bytes(size_t(blockSize * blockCount))
{
    // The parameter was moved from above, so the member is read through this. "/dev/fake0" gives
    // "fake0"; a name without a slash is kept whole.
    size_t slash = this->localName.find_last_of('/');
    shortName = slash == std::string::npos ? this->localName : this->localName.substr(slash + 1);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = Pattern(int64_t(i));
}

// The division term tells blocks apart: with blocks of 512 bytes, i * 7 alone gives 0 at both byte
// 0 and byte 512, while the sum gives 0 and 1.
uint8_t FakeDisk::Pattern(int64_t i)
{
    // Differs between neighbouring bytes and between blocks, so misplaced copies show.
    return uint8_t(i * 7 + i / 509);
}

std::string FakeDisk::BytesAt(int64_t offset, int64_t length) const
{
    return std::string(reinterpret_cast<const char*>(bytes.data()) + offset, size_t(length));
}

void FakeDisk::SetBytes(int64_t offset, const std::string& data)
{
    std::memcpy(bytes.data() + offset, data.data(), data.size());
}

void FakeDisk::FailReads(int64_t offset, int64_t length, std::string text)
{
    if (length <= 0)
        readFailures.clear();
    else
        readFailures.push_back(Failure{offset, length, std::move(text)});
}

void FakeDisk::FailWrites(int64_t offset, int64_t length, std::string text)
{
    if (length <= 0)
        writeFailures.clear();
    else
        writeFailures.push_back(Failure{offset, length, std::move(text)});
}

const FakeDisk::Failure* FakeDisk::Touching(const std::vector<Failure>& failures, int64_t offset, int64_t length)
{
    // Both ranges are half-open: a failure planted at 512 is missed by a read of bytes 0 to 511
    // and hit by one that also takes byte 512. The range planted first wins.
    for (const Failure& failure : failures)
        if (offset < failure.offset + failure.length && failure.offset < offset + length)
            return &failure;
    return nullptr;
}

bool FakeDisk::InMedium(int64_t offset, int64_t length) const
{
    // Subtracting from the size avoids an overflow in offset + length. On a disk of 1024 bytes,
    // offset 1000 allows 24 bytes but not 25.
    return offset >= 0 && length >= 0 && uint64_t(offset) <= bytes.size() && uint64_t(length) <= bytes.size() - uint64_t(offset);
}

bool FakeDisk::EnableWriting()
{
    canWrite = true;
    return true;
}

bool FakeDisk::ReadData(int64_t offset, int32_t length, MemoryBlock* destination, int32_t destinationOffset)
{
    calls.push_back({Call::Kind::Read, offset, length});
    error.clear();
    if (!destination || length <= 0)
        return false;
    if (!BufferHolds(destination, destinationOffset, length)) {
        error = "buffer too small";
        return false;
    }
    if (const Failure* f = Touching(readFailures, offset, length)) {
        error = f->error;
        return false;
    }
    if (!InMedium(offset, length)) {
        error = "read beyond the end of the disk";
        return false;
    }
    std::memcpy(destination->Data() + destinationOffset, bytes.data() + offset, size_t(length));
    return true;
}

bool FakeDisk::WriteData(int64_t offset, const MemoryBlock* source, int32_t sourceOffset, int32_t length,
                         bool journaled)
{
    calls.push_back({Call::Kind::Write, offset, length, journaled});
    error.clear();
    if (!canWrite) {
        error = "writing is not enabled";
        return false;
    }
    if (length <= 0 || !BufferHolds(source, sourceOffset, length)) {
        error = "bad source range";
        return false;
    }
    if (!InMedium(offset, length)) {
        error = "write beyond the end of the disk";
        return false;
    }
    // A planted failure leaves the bytes as they were but still reaches the notice below; the
    // refusals above return before it.
    bool ok = true;
    if (const Failure* f = Touching(writeFailures, offset, length)) {
        error = f->error;
        ok = false;
    } else {
        std::memcpy(bytes.data() + offset, source->Data() + sourceOffset, size_t(length));
    }
    if (postNotices)
        DataCache::NotifyChunkChange(*this, IntRange(offset, length));
    return ok;
}

bool FakeDisk::FindInChunks(const FindParams& params, int32_t searchBlockSize, int32_t, int64_t lowerBound,
                            int64_t upperBound, int64_t& position, bool& found, int32_t& offset)
{
    calls.push_back({Call::Kind::Find, position, 0, false, lowerBound, upperBound});
    found = false;
    error.clear();
    upperBound = std::min<int64_t>(upperBound, int64_t(bytes.size()));
    MemoryBlock block{size_t(searchBlockSize)};
    int64_t searched = 0;
    for (;;) {
        // A backward search takes the block that ends at position. From 700, with blocks of 512
        // and a lower bound of 0, it searches 188 to 699, then the 188 bytes left from 0.
        int64_t start = params.reverseScan ? position - searchBlockSize : position;
        int64_t n = searchBlockSize;
        if (params.reverseScan && start < lowerBound) {
            start = lowerBound;
            n = position - lowerBound;
        } else if (!params.reverseScan) {
            n = std::min<int64_t>(n, upperBound - position);
        }
        if (n <= 0)
            return false;
        if (const Failure* f = Touching(readFailures, start, n)) {
            error = f->error;
            return false;
        }
        std::memcpy(block.Data(), bytes.data() + start, size_t(n));
        // Moved only after the failure check, so an error leaves position where the same block
        // would be tried again. It must move before a hit is reported, because offset counts from
        // the block's start.
        if (params.reverseScan)
            position = start;
        int32_t hit = 0;
        if (params.FitsIn(n)
            && Globals::FindInBlock(block, 0, int32_t(n), params.reverseScan ? int32_t(n) : 0, params, hit)) {
            found = true;
            offset = hit;
            break;
        }
        if (!params.reverseScan)
            position += n;
        if (blocksPerSearch > 0 && ++searched >= blocksPerSearch)
            break;
    }
    // Reached after a hit or at the block limit: true means position still lies within the bounds,
    // so a further call can go on from it.
    return lowerBound <= position && position < upperBound;
}
