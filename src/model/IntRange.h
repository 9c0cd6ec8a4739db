#pragma once
// One stretch of positions (bytes or blocks; the user decides): a 64-bit offset and length, the
// end exclusive. Values are stored as given and never change.

#include <cstdint>
#include <string>

class IntRange {
public:
    IntRange(int64_t offset, int64_t length)
        : pOffset(offset)
        , pLength(length)
    {
    }

    // The decimal offset directly followed by the decimal length (12,3 and 1,23 both give "123").
    std::string ComparableKey() const;
    // A non-empty range holds position (a 32-bit value, widened with its sign).
    bool Contains(int32_t position) const;
    // other is not empty and lies wholly inside this range.
    bool Encloses(const IntRange& other) const;
    // Saturates at the ends of 64 bits: ranges from outside (a peer's change notice) may hold any
    // values.
    int64_t EndOffset() const;
    int64_t Offset() const { return pOffset; }
    // Decided by the offsets first: equal offsets intersect when both lengths are above 0; else
    // the later range must start before the earlier one's end (its own length is not looked at).
    bool Intersects(const IntRange& other) const;
    int64_t Length() const { return pLength; }
    // -1, 0 or 1: by offset, then the shorter range first; a missing other (null) sorts first, so
    // the result is 1 then.
    int32_t Compare(const IntRange* other) const;

    bool operator==(const IntRange& other) const { return Compare(&other) == 0; }
    bool operator<(const IntRange& other) const { return Compare(&other) < 0; }

private:
    int64_t pOffset;
    int64_t pLength;
};
