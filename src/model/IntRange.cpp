/*
 * Tests and orders ranges by offset and exclusive end. Where a test needs the end it takes it from
 * EndOffset, so a sum past 64 bits is clamped instead of wrapping.
 */
#include "model/IntRange.h"

#include <limits>

std::string IntRange::ComparableKey() const
{
    return std::to_string(pOffset) + std::to_string(pLength);
}

int64_t IntRange::EndOffset() const
{
    int64_t end = 0;
    if (!__builtin_add_overflow(pOffset, pLength, &end))
        return end;
    // A sum overflows only when both signs agree, so the length's sign tells which limit was
    // passed.
    return pLength > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

bool IntRange::Contains(int32_t position) const
{
    return pLength > 0 && position >= pOffset && position < EndOffset();
}

bool IntRange::Encloses(const IntRange& other) const
{
    return other.pLength > 0 && other.pOffset >= pOffset && other.EndOffset() <= EndOffset();
}

bool IntRange::Intersects(const IntRange& other) const
{
    if (pOffset == other.pOffset)
        return pLength > 0 && other.pLength > 0;
    // Ranges that merely touch do not intersect: 0,10 and 10,5 end in 10 < 10.
    if (pOffset < other.pOffset)
        return other.pOffset < EndOffset();
    return pOffset < other.EndOffset();
}

int32_t IntRange::Compare(const IntRange* other) const
{
    if (!other)
        return 1;
    if (pOffset != other->pOffset)
        return pOffset < other->pOffset ? -1 : 1;
    if (pLength == other->pLength)
        return 0;
    return other->pLength < pLength ? 1 : -1;
}
