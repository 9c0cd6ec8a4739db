/*
 * Finds a UDF block size by trying each candidate: BlockSize fetches 16 bytes through the caller's
 * read function and IsAnchorTag judges them.
 */
#include "filesystems/UDFAnchor.h"

#include "core/Globals.h"
#include "framework/MemoryBlock.h"

namespace UDFAnchor {

bool IsAnchorTag(const MemoryBlock& block, size_t at, uint32_t location)
{
    if (block.Size() < at + kTagSize)
        return false;
    if (block.UInt16(at) != 2 || (block.UInt16(at + 2) != 2 && block.UInt16(at + 2) != 3) ||
        block.UInt32(at + 12) != location)
        return false;
    const int32_t first = int32_t(at);
    // Byte 4 holds the checksum itself and is left out: bytes 0 to 3 and 5 to 15 are summed,
    // modulo 256.
    const int32_t sum = (Globals::ByteSum(block, first, 4) + Globals::ByteSum(block, first + 5, kTagSize - 5)) & 0xFF;
    return sum == block.UInt8(at + 4);
}

int32_t BlockSize(const std::function<bool(int64_t offset, MemoryBlock& tag)>& read)
{
    for (int32_t size : {2048, 512, 1024, 4096}) {
        MemoryBlock tag(kTagSize);
        // For 2048 the tag is read at byte 256 * 2048 = 524288, and it must name location 256
        // itself.
        if (read(kSector * size, tag) && IsAnchorTag(tag, 0, uint32_t(kSector)))
            return size;
    }
    return 0;
}

} // namespace UDFAnchor
