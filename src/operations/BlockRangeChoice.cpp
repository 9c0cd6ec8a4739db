/*
 * Turns the start, count and size texts of a block range into a checked byte range and then into a
 * container over it. Validate takes the size first, then repeats onePass, which corrects the texts
 * in place, until a pass writes nothing or the cap is reached. Its Outcome goes to Result, which
 * builds nothing unless the outcome is acceptable. ConvertCount serves a change of block size and
 * leaves the texts as they are. The start is multiplied by the container's own block size, the
 * count by the chosen one.
 */
#include "operations/BlockRangeChoice.h"

#include "core/Globals.h"
#include "model/BlockPartition.h"
#include "model/Container.h"

#include <limits>

namespace {

// A chain of corrections that does not settle (a size larger than what remains, a bound below one
// block) is cut off here and counts as not acceptable.
constexpr int kMaxPasses = 8;

// An overflowing product keeps its sign and stops at the limit, so a huge start still compares as
// beyond the container's end instead of wrapping to a small or negative offset.
int64_t SaturatingMul(int64_t a, int64_t b)
{
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r))
        return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return r;
}

bool IsBlank(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

} // namespace

// What one pass leaves for the next and for Validate. Each pass sets start, count and pending
// afresh; refill stays set, because the pass after a refill no longer sees a blank start.
struct BlockRangeChoice::Pass {
    int64_t start = 0;
    int64_t count = 0;
    bool pending = false;
    bool refill = false;
};

BlockRangeChoice::BlockRangeChoice(int64_t totalBytes, int64_t blockSize, int64_t maxBytes, bool acceptFullRange,
                                   bool partialLastBlock, bool partialBound)
    : totalBytes(totalBytes)
    , origBlockSize(blockSize)
    , maxBytes(maxBytes)
    , acceptFullRange(acceptFullRange)
    , partialLastBlock(partialLastBlock)
    , partialBound(partialBound)
{
}

int64_t BlockRangeChoice::BoundBlocks(int64_t size) const
{
    if (maxBytes < 0 || size <= 0)
        return -1;
    // With maxBytes 1000 and size 512 this gives 1, or 2 when partialBound lets the last 488 bytes
    // have their own block.
    return maxBytes / size + (partialBound && maxBytes % size != 0 ? 1 : 0);
}

// Needs a size above 0 and a start inside the container; callers test both first.
int64_t BlockRangeChoice::mostBlocks(int64_t startBytes, int64_t size) const
{
    const int64_t rest = totalBytes - startBytes;
    return rest / size + (partialLastBlock && rest % size != 0 ? 1 : 0);
}

int64_t BlockRangeChoice::SizeOf(const std::string& sizeText)
{
    if (IsBlank(sizeText))
        return 0;
    const int64_t size = Globals::IntVal(sizeText, false);
    // The upper limit lets Result narrow the chosen size to int32_t without loss.
    return size > 0 && size <= std::numeric_limits<int32_t>::max() ? size : 0;
}

// The chain handles one problem per pass, start before count, so a corrected start has its count
// checked against it in the next pass. A pending field is not written, so the passes can settle
// while it is still wrong.
bool BlockRangeChoice::onePass(Texts& texts, Field focused, Pass& pass, int64_t size) const
{
    pass.start = Globals::IntVal(texts.start, false);
    pass.count = Globals::IntVal(texts.count, false);
    pass.pending = false;
    bool changed = false;
    auto writeBack = [&changed](std::string& text, int64_t value) {
        std::string decimal = Globals::IntStr(value);
        if (decimal != text) {
            text = std::move(decimal);
            changed = true;
        }
    };
    const bool startBlank = IsBlank(texts.start);
    const int64_t startBytes = SaturatingMul(pass.start, origBlockSize);
    const int64_t runBytes = SaturatingMul(pass.count, size);
    if (startBytes < 0 || startBlank) {
        if (focused == Field::Start) {
            pass.pending = true;
        } else {
            pass.start = 0;
            if (startBlank) {
                // A blank start selects everything from block 0; a negative one only moves to 0
                // and keeps its count.
                pass.count = mostBlocks(0, size);
                writeBack(texts.count, pass.count);
                pass.refill = true;
            }
            writeBack(texts.start, 0);
        }
    } else if (startBytes >= totalBytes) {
        if (focused == Field::Start) {
            pass.pending = true;
        } else {
            pass.start = totalBytes / origBlockSize - 1;
            writeBack(texts.start, pass.start);
        }
    } else if (runBytes <= 0) {
        if (focused == Field::Count) {
            pass.pending = true;
        } else {
            pass.count = 1;
            writeBack(texts.count, 1);
        }
    } else if (pass.count > mostBlocks(startBytes, size)) {
        if (focused == Field::Count) {
            pass.pending = true;
        } else {
            pass.count = mostBlocks(startBytes, size);
            writeBack(texts.count, pass.count);
        }
    }
    // Stands outside the chain so that both limits apply: with room for 20 blocks and a bound of
    // 8, a count of 50 becomes 20, then 8 in the same pass.
    if (maxBytes >= 0 && pass.count > BoundBlocks(size)) {
        if (focused == Field::Count) {
            pass.pending = true;
        } else {
            pass.count = BoundBlocks(size);
            writeBack(texts.count, pass.count);
        }
    }
    return changed;
}

BlockRangeChoice::Outcome BlockRangeChoice::Validate(Texts& texts, Field focused) const
{
    Outcome out;
    out.blockSize = SizeOf(texts.size);
    Pass pass;
    bool settled = false;
    if (out.blockSize > 0 && origBlockSize > 0) {
        for (int i = 0; i < kMaxPasses && !settled; ++i)
            settled = !onePass(texts, focused, pass, out.blockSize);
    } else {
        pass.start = Globals::IntVal(texts.start, false);
        pass.count = Globals::IntVal(texts.count, false);
    }
    out.start = pass.start;
    out.count = pass.count;
    out.refill = pass.refill;
    out.amount = SaturatingMul(out.count, out.blockSize);
    const int64_t startBytes = SaturatingMul(out.start, origBlockSize);
    // The order matters: mostBlocks is reached only once the size is positive and the start lies
    // inside.
    const bool inside = out.blockSize > 0 && out.start >= 0 && startBytes < totalBytes && out.count >= 1 &&
                        out.count <= mostBlocks(startBytes, out.blockSize) &&
                        (maxBytes < 0 || out.count <= BoundBlocks(out.blockSize));
    // Without acceptFullRange the whole container is refused at its own block size, but allowed in
    // another.
    const bool notWhole = acceptFullRange || out.start > 0 || out.amount < totalBytes || out.blockSize != origBlockSize;
    out.acceptable = settled && !pass.pending && inside && notWhole;
    return out;
}

std::string BlockRangeChoice::ConvertCount(const Texts& texts, int64_t oldSize, int64_t newSize) const
{
    if (oldSize <= 0 || newSize <= 0 || oldSize == newSize)
        return texts.count;
    // Two 64-bit factors always fit in 128 bits, so the comparisons below see exact values.
    const __int128 bytes = __int128(Globals::IntVal(texts.count, false)) * oldSize;
    const __int128 startBytes = __int128(Globals::IntVal(texts.start, false)) * origBlockSize;
    // The whole container stays the whole container, its last bytes included.
    if (!IsBlank(texts.start) && startBytes >= 0 && startBytes < totalBytes && startBytes + bytes >= totalBytes)
        return Globals::IntStr(mostBlocks(int64_t(startBytes), newSize));
    // So does a run that takes all the bound allows: a file's last bytes are not cut off.
    if (partialBound && maxBytes >= 0 && bytes >= maxBytes)
        return Globals::IntStr(BoundBlocks(newSize));
    // Three blocks of 512 become one of 1024, since 1536 / 1024 drops the rest. The limits below
    // apply before narrowing to 64 bits.
    __int128 count = bytes / newSize;
    if (count > std::numeric_limits<int64_t>::max())
        count = std::numeric_limits<int64_t>::max();
    if (count < std::numeric_limits<int64_t>::min())
        count = std::numeric_limits<int64_t>::min();
    return Globals::IntStr(int64_t(count));
}

std::shared_ptr<Container> BlockRangeChoice::Result(const std::shared_ptr<Container>& device, const Outcome& outcome,
                                                    bool keepBlockSize) const
{
    if (!device || !outcome.acceptable)
        return nullptr;
    if (outcome.start == 0 && outcome.amount == totalBytes && outcome.blockSize == origBlockSize)
        return device;
    // The amount is in bytes, so keepBlockSize changes the block size of the partition but not the
    // bytes asked for.
    return std::make_shared<BlockPartition>(device, outcome.start * origBlockSize, outcome.amount,
                                            int32_t(keepBlockSize ? origBlockSize : outcome.blockSize));
}
