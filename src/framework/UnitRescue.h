#pragma once
// Reading a range of a failing medium as rescue tools do, with as few reads as finding each
// unreadable unit allows: the range goes in pieces, and a piece that cannot be read whole is
// searched. Its halves are read, and a half that fails is halved again, so that one bad unit in a
// piece of n units costs about two reads a halving (2 log2 n) instead of n. Where both halves of a
// range and of the range above it fail, the errors lie close together and every unit of it is read
// one by one, as a long unreadable run needs; the pieces after such a run are read unit by unit at
// once while they keep failing.
//
// Every unit that can be read is read whole by some read that succeeds; the others are told in
// order, with the error of their own read.

#include <cstddef>
#include <functional>
#include <vector>

namespace UnitRescue {

// Reads n bytes at the offset at (from the range's start); 0 when all were read, else the error.
using Reader = std::function<int(size_t at, size_t n)>;

struct Unreadable {
    size_t at = 0; // from the range's start
    int error = 0;
};

// The range of length bytes in pieces of piece bytes, searched in units of unit bytes (piece a
// multiple of unit; the last piece and unit may be shorter). The units that stay unreadable, in
// order.
std::vector<Unreadable> ReadPieces(size_t length, size_t piece, size_t unit, const Reader& read);

} // namespace UnitRescue
