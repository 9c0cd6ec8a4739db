#pragma once
// Reading a range of a failing medium as rescue tools do: in pieces, and a piece that cannot be read
// whole unit by unit, so that each unit that can be read is read and each that cannot is named. A
// bad unit is read twice, with its piece and alone, and never more: a failing disk spends its
// retries on every read that touches a bad sector, and those are what the rescue of a failing
// range costs there; reads of good units around it come back at once.
//
// The reads of one step (the pieces, the units of the failed pieces) go to the reader together,
// which may make several at once. Every unit that can be read is read whole by a read that
// succeeds, after the failed read that covers it; the others are told in order, with the error of
// their own read.

#include <cstddef>
#include <functional>
#include <vector>

namespace UnitRescue {

struct Range {
    size_t at = 0; // from the range's start
    size_t n = 0;
    int error = 0; // set by the reader: 0 when all n bytes were read
};

// Reads every range (disjoint) and sets each one's error.
using Reader = std::function<void(std::vector<Range>& ranges)>;

struct Unreadable {
    size_t at = 0; // from the range's start
    int error = 0;
};

// The range of length bytes in pieces of piece bytes, a failed piece in units of unit bytes (piece
// a multiple of unit; the last piece and unit may be shorter). The pieces that hold a byte of
// knownFailing failed an earlier read: they go unit by unit at once, their bad units not met once
// more by the read of the piece. The units that stay unreadable, in order.
std::vector<Unreadable> ReadPieces(size_t length, size_t piece, size_t unit, const Reader& read,
                                   const std::vector<size_t>& knownFailing = {});

} // namespace UnitRescue
