/*
 * Keeps extents in two parallel arrays, with a running total of the lengths. Parsing and adding
 * out of order first put the new entries at the end and then have the arrays sorted and merged;
 * adding in ascending order keeps them right without that pass. The queries depend on the
 * ascending order: logical offsets are found by subtracting lengths along the walk, the highest
 * end is read from the last entry, and the range test can stop early.
 */
#include "model/ExtentsCollection.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "framework/RuntimeException.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace {

void AssertExtent(int64_t start, int64_t length)
{
    Exceptions::Assert(length >= 0, "length < 0");
    Exceptions::Assert(start >= 0, "offset < 0");
    // Written as a subtraction because start + length could itself overflow; the sign checks above
    // keep the subtraction in range. Later code adds start and length without checking again.
    Exceptions::Assert(length <= std::numeric_limits<int64_t>::max() - start, "extent end beyond 64 bits");
}

int64_t Scaled(int64_t value, int32_t unit)
{
    int64_t product = 0;
    // Caught here because a wrapped product could look like a valid offset to AssertExtent.
    if (__builtin_mul_overflow(value, int64_t(unit), &product))
        throw OutOfBoundsException("extents text number too large: " + std::to_string(value));
    return product;
}

} // namespace

// The braces make vectors of one element; parentheses would ask for that many zeros.
ExtentsCollection::ExtentsCollection(int64_t start, int64_t length)
    : length{length}
    , start{start}
    , mTotalLength(length)
{
}

ExtentsCollection::ExtentsCollection(const std::string& text, int32_t unit)
{
    size_t pos = 0;
    // With unit 512, "8:4,0:8" gives (4096, 2048) and (0, 4096), which end merged as (0, 6144). A
    // second colon ends the length, and what follows it up to the comma is ignored. Empty text or
    // a trailing comma leaves an empty item, which raises.
    for (;;) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t colon = item.find(':');
        if (colon == std::string::npos)
            throw OutOfBoundsException("extents text item without \":\": \"" + item + "\"");
        size_t second = item.find(':', colon + 1);
        std::string lengthText = item.substr(colon + 1, second == std::string::npos ? std::string::npos
                                                                                    : second - colon - 1);
        int64_t s = Scaled(Globals::IntVal(item.substr(0, colon), false), unit);
        int64_t n = Scaled(Globals::IntVal(lengthText, false), unit);
        AssertExtent(s, n);
        start.push_back(s);
        length.push_back(n);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    reSortAndCalcTotal();
}

void ExtentsCollection::Add(int64_t s, int64_t n)
{
    AssertExtent(s, n);
    // Starts are never negative, so -1 sends the first extent to the appending branch and not to
    // the merging one.
    int64_t lastEnd = start.empty() ? -1 : start.back() + length.back();
    if (s == lastEnd) {
        length.back() += n;
        mTotalLength += n;
    } else if (s > lastEnd) {
        start.push_back(s);
        length.push_back(n);
        mTotalLength += n;
    } else {
        // The arrays are out of order only until the sort replaces them. When it raises instead,
        // the new extent is still the last entry, so removing the last entries restores the
        // collection.
        start.push_back(s);
        length.push_back(n);
        try {
            reSortAndCalcTotal();
        } catch (...) {
            start.pop_back();
            length.pop_back();
            throw;
        }
    }
}

void ExtentsCollection::reSortAndCalcTotal()
{
    // Sorting indices rather than values keeps each start paired with its length.
    std::vector<size_t> order(start.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Equal starts put the empty extent first, so that it merges into its neighbour.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return start[a] != start[b] ? start[a] < start[b] : length[a] < length[b];
    });
    std::vector<int64_t> newStart;
    std::vector<int64_t> newLength;
    int64_t total = 0;
    for (size_t i : order) {
        int64_t s = start[i];
        int64_t n = length[i];
        if (!newStart.empty()) {
            int64_t currentEnd = newStart.back() + newLength.back();
            // Comparing with the last merged end is enough, since starts ascend and that end is
            // the highest so far: (4, 2) after (0, 8) fails because 4 is below 8.
            Exceptions::Assert(s >= currentEnd, "extents overlap at " + Globals::IntStr(s));
            total += n;
            // An empty extent (8, 0) followed by (8, 4) becomes (8, 4) here; in the opposite order
            // the start 8 would lie below the end 12 and assert.
            if (s == currentEnd) {
                newLength.back() += n;
                continue;
            }
        } else {
            total = n;
        }
        newStart.push_back(s);
        newLength.push_back(n);
    }
    // Nothing of the collection changes before this point, which is what Add's recovery relies on.
    start = std::move(newStart);
    length = std::move(newLength);
    mTotalLength = total;
}

std::optional<IntRange> ExtentsCollection::AtOffset(int64_t x) const
{
    // At each step x is the offset counted from the current extent's start. For (10, 5) and (100,
    // 20), offset 7 passes the first, becomes 2 and gives (102, 18); offset 25 gives none. The
    // walk presumes x is not negative.
    for (size_t i = 0; i < start.size(); ++i) {
        if (x < length[i])
            return IntRange(start[i] + x, length[i] - x);
        x -= length[i];
    }
    return std::nullopt;
}

bool ExtentsCollection::FindExtentAtOffset(int64_t x, std::optional<IntRange>& extent, int64_t& offsetInside) const
{
    for (size_t i = 0; i < start.size(); ++i) {
        if (x < length[i]) {
            // Unlike AtOffset, the extent is returned uncut: in the same example offset 7 gives
            // (100, 20) with 2 inside.
            extent = IntRange(start[i], length[i]);
            offsetInside = x;
            return true;
        }
        x -= length[i];
    }
    return false;
}

int64_t ExtentsCollection::MappedLength() const
{
    return start.empty() ? 0 : start.back() + length.back();
}

std::string ExtentsCollection::Description(int32_t unit, bool detailed, bool abbreviate) const
{
    // Callers pass a block size; a unit below 1 prints plain numbers rather than dividing by 0.
    int64_t u = unit > 0 ? unit : 1;
    std::string text = "[";
    if (!detailed) {
        if (!start.empty())
            text += Globals::IntStr(start[0] / u);
    } else {
        for (size_t i = 0; i < start.size(); ++i) {
            if (i > 0) {
                if (abbreviate) {
                    text += ", ...";
                    break;
                }
                text += ",";
            }
            text += Globals::IntStr(start[i] / u);
            // The last unit is the one holding the extent's final byte, hence the - 1: with unit
            // 512, (1024, 1536) prints as 2-4 and (1024, 512) as 2.
            if (length[i] != int64_t(unit))
                text.append("-").append(Globals::IntStr((start[i] + length[i] - 1) / u));
        }
    }
    text.append("]");
    return text;
}

IntRange ExtentsCollection::ExtentAtIdx(int32_t index) const
{
    if (index < 1 || index > Count())
        throw OutOfBoundsException("extent index " + std::to_string(index) + " outside 1 to "
                                   + std::to_string(Count()));
    return IntRange(start[size_t(index) - 1], length[size_t(index) - 1]);
}

bool ExtentsCollection::IsEqualTo(const ExtentsCollection& other) const
{
    // Comparing the arrays suffices because adding sorts and merges: 0:8 then 8:4 equals 8:4 then
    // 0:8.
    return &other == this || (start == other.start && length == other.length);
}

bool ExtentsCollection::IntersectsWith(const IntRange& range) const
{
    int64_t a = range.Offset();
    int64_t e = range.EndOffset();
    for (size_t i = 0; i < start.size(); ++i) {
        // Starts ascend, so no later extent can reach back into the range.
        if (start[i] >= e)
            return false;
        // The extent's end is exclusive: a range starting at 8 does not meet the extent (0, 8).
        if (a < start[i] + length[i])
            return true;
    }
    return false;
}

bool ExtentsCollection::OverlapWith(const ExtentsCollection& other) const
{
    // Each extent scans the other collection from its beginning, so the cost can grow with the
    // product of both counts.
    for (size_t i = 0; i < start.size(); ++i) {
        if (other.IntersectsWith(IntRange(start[i], length[i])))
            return true;
    }
    return false;
}
