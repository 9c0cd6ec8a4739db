#pragma once
// The raw reads behind the template scripts' Data_ functions, at a byte position of a block buffer:
// integers of 1, 2, 4 and 8 bytes in the order asked for, the kinds of text, the length of a
// zero-terminated text and the 8-bit byte sum. Every read is bounds-tested and raises
// OutOfBoundsException for any byte outside the buffer; the buffer's own byte-order flag is neither
// read nor changed, so other readers of the same buffer never see it switched.

#include <cstdint>
#include <string>

class MemoryBlock;

namespace ScriptData {

enum class Order { Little, Big };

// width bytes (1, 2, 4 or 8) at pos as an unsigned value, or sign-extended from width bytes.
uint64_t UInt(const MemoryBlock& data, int64_t pos, int width, Order order);
int64_t Int(const MemoryBlock& data, int64_t pos, int width, Order order);

// The zero-terminated text at pos cut to max bytes when 0 < max. Without a zero byte before the end
// of the buffer: the max bytes at pos (the rest of the buffer when max <= 0), bounds-tested.
std::string CString(const MemoryBlock& data, int64_t pos, int32_t max);
// The byte length of what CString gives; without a zero byte: max when max > 0, else the bytes left
// after pos (0 or negative when pos lies at or past the end).
int32_t CStrLen(const MemoryBlock& data, int64_t pos, int32_t max);
// A length byte L and L bytes after it, kept to n - 1 bytes (a field of n bytes).
std::string PString(const MemoryBlock& data, int64_t pos, int32_t n);
// A field of n bytes whose last byte is the length of the text at its start.
std::string DString(const MemoryBlock& data, int64_t pos, int32_t n);
// n bytes as they are; a negative n raises OutOfBoundsException.
std::string Bytes(const MemoryBlock& data, int64_t pos, int32_t n);
// n bytes of UTF-16, big-endian, as UTF-8 text: an odd last byte is dropped and an unpaired
// surrogate becomes U+FFFD.
std::string String16(const MemoryBlock& data, int64_t pos, int32_t n);
// The unsigned bytes summed, low 8 bits; n <= 0 gives 0.
int32_t ByteSum(const MemoryBlock& data, int64_t pos, int32_t n);

} // namespace ScriptData
