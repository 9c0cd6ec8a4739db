#pragma once
// Reading a range of a failing medium as rescue tools do, with as few reads as finding each
// unreadable unit allows: the range goes in pieces, and a piece that cannot be read whole is
// searched. Its halves are read, and a half that fails is halved again, so that one bad unit in a
// piece of n units costs about two reads a halving (2 log2 n) instead of n. Where both halves of a
// range and of the range above it fail, the errors lie close together and every unit of it is read
// one by one, as a long unreadable run needs; a piece that fails right after such a run is read
// unit by unit at once.
//
// The reads of one step (the pieces, the halves of a halving, the units of a run) go to the reader
// together, which may make several at once. Every unit that can be read is read whole by some read
// that succeeds, after every failed read that covers it; the others are told in order, with the
// error of their own read.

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

// The range of length bytes in pieces of piece bytes, searched in units of unit bytes (piece a
// multiple of unit; the last piece and unit may be shorter). The units that stay unreadable, in
// order.
std::vector<Unreadable> ReadPieces(size_t length, size_t piece, size_t unit, const Reader& read);

} // namespace UnitRescue
