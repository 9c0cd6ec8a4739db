#pragma once
// An ordered set of extents (start, length) that never overlap and never touch: an extent that
// starts where another ends is merged into it. Keeps the sum of the lengths. The numbers are bytes
// or blocks as the user decides.
//
// A logical offset counts positions through the extents laid end to end in ascending order:
// logical 0 is the first extent's start, and so on up to TotalLength.

#include "model/IntRange.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ExtentsCollection {
public:
    ExtentsCollection() = default;
    // One extent taken as given (no check, no merge).
    ExtentsCollection(int64_t start, int64_t length);
    // Items "start:length" separated by ","; numbers as Globals::IntVal reads them with decimal as
    // the default (so "$10" and "10h" are hexadecimal), both multiplied by unit. The extents end
    // sorted and merged; an item without ":" raises OutOfBoundsException, overlapping items the
    // assertion "extents overlap at <start>".
    ExtentsCollection(const std::string& text, int32_t unit);

    // Adds one extent. Asserts "length < 0" and "offset < 0". Appending at or after the last end
    // costs constant time; an extent starting before it re-sorts and merges the whole collection,
    // and an overlap asserts "extents overlap at <start>" with the collection left as it was.
    void Add(int64_t start, int64_t length);
    void Add(const IntRange& range) { Add(range.Offset(), range.Length()); }

    int64_t TotalLength() const { return mTotalLength; }
    // The range from logical offset x to the end of the extent that holds it; none past the end.
    std::optional<IntRange> AtOffset(int64_t x) const;
    // End of the highest extent; 0 for an empty collection.
    int64_t MappedLength() const;
    int32_t Count() const { return int32_t(start.size()); }
    // "[first-last,first,...]" in units: an extent prints as one number only when its length
    // equals unit. Not detailed: only the first start. Abbreviate: ", ..." after the first extent.
    std::string Description(int32_t unit, bool detailed, bool abbreviate) const;
    // Extent number index, counted from 1; OutOfBoundsException outside 1 to Count.
    IntRange ExtentAtIdx(int32_t index) const;
    // The same number of extents with equal starts and lengths at every index.
    bool IsEqualTo(const ExtentsCollection& other) const;
    // Some extent shares a position with the range (extent start below the range's end and range
    // offset below the extent's end); stops at the first extent starting at or after the end.
    bool IntersectsWith(const IntRange& range) const;
    // Some extent of this collection intersects the other collection.
    bool OverlapWith(const ExtentsCollection& other) const;
    // The whole extent that holds logical offset x and x's offset inside it; false past the end
    // (extent and offsetInside are then left alone).
    bool FindExtentAtOffset(int64_t x, std::optional<IntRange>& extent, int64_t& offsetInside) const;

private:
    // Sorts and merges start/length into a new pair of arrays and total; asserts on an overlap
    // before anything of this collection changes.
    void reSortAndCalcTotal();

    std::vector<int64_t> length;
    std::vector<int64_t> start;
    int64_t mTotalLength = 0;
};
