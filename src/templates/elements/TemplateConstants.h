#pragma once
// The numbers the template system shares between the file, the cursor, the elements and the
// scripts: byte-order codes, the offset levels of the cursor and the size that needs data.

#include <cstdint>

namespace Templates {

// Byte-order codes: the value of the "endianness" scope and of every element's mEndianness. A
// byte-order guard reads every negative code as little-endian and every positive one as big-endian.
constexpr int32_t EndiannessLittle = -1;
constexpr int32_t EndiannessBig = 1;
constexpr int32_t EndiannessUnspecified = 0;

// Offset levels of DataView::Offset, also the level argument of the scripts' direct data reads.
constexpr int32_t LevelBlock = -2;    // the block's start
constexpr int32_t LevelTemplate = -1; // the template's start
constexpr int32_t LevelElement = 0;   // the current element (the default)
constexpr int32_t LevelStruct = 1;    // the start of the innermost entered structure

// A size or count that cannot be known without block data (0x80000005, sign-extended where a
// 64-bit value carries it).
constexpr int32_t UndefinedValue = int32_t(0x80000005);

// A provider's 64-bit size or count as the 32-bit number the elements work with: a value outside
// the 32-bit range is not valid (-1), never its wrapped low half.
constexpr int32_t Size32(int64_t v)
{
    return v < INT32_MIN || v > INT32_MAX ? -1 : int32_t(v);
}

} // namespace Templates
