#pragma once
// The anchor volume descriptor pointer of a UDF volume, by which a volume is known as UDF and its
// block size found: it lies in sector 256 counted in the volume's own block size, so the block
// size is the one for which it is found there.

#include <cstdint>
#include <functional>

class MemoryBlock;

namespace UDFAnchor {

constexpr int64_t kSector = 256;
constexpr int32_t kTagSize = 16;

// An ECMA-167 descriptor tag at byte at of the block: identifier 2 (anchor volume descriptor
// pointer), version 2 or 3, the given location and a valid checksum over its other 15 bytes.
// False where the block holds fewer than 16 bytes from at.
bool IsAnchorTag(const MemoryBlock& block, size_t at, uint32_t location);

// The block size (2048, 512, 1024 or 4096, tried in that order) for which the anchor is found in
// sector 256; 0 when none. read fills the buffer with the 16 bytes at a byte offset of the
// volume, or answers false.
int32_t BlockSize(const std::function<bool(int64_t offset, MemoryBlock& tag)>& read);

} // namespace UDFAnchor
