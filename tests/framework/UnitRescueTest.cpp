// A failing range read in pieces: every unreadable unit found, in order, every other unit read by
// a read that succeeded, and the reads a layout of errors costs bounded by what the search promises.

#include "framework/UnitRescue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t kUnit = 512;
constexpr size_t kPiece = 128 * kUnit;

struct Outcome {
    std::vector<size_t> found; // unreadable units, in the order told
    size_t reads = 0;
    std::vector<bool> read;    // each unit was covered by a read that succeeded
    bool errorsTold = true;    // each unit came with the error of a failed read
};

// Reads of a medium whose units in bad fail (a read fails when it touches one).
Outcome Rescue(size_t units, const std::set<size_t>& bad)
{
    Outcome out;
    out.read.assign(units, false);
    const auto readOne = [&](size_t at, size_t n) {
        ++out.reads;
        EXPECT_EQ(at % kUnit, 0u);
        EXPECT_LE(at + n, units * kUnit);
        const size_t first = at / kUnit, end = (at + n + kUnit - 1) / kUnit;
        for (size_t u = first; u < end; ++u)
            if (bad.count(u))
                return EIO;
        for (size_t u = first; u < end; ++u)
            out.read[u] = true;
        return 0;
    };
    const UnitRescue::Reader read = [&](std::vector<UnitRescue::Range>& ranges) {
        for (UnitRescue::Range& r : ranges)
            r.error = readOne(r.at, r.n);
    };
    for (const UnitRescue::Unreadable& u : UnitRescue::ReadPieces(units * kUnit, kPiece, kUnit, read)) {
        out.found.push_back(u.at / kUnit);
        out.errorsTold = out.errorsTold && u.error == EIO;
    }
    return out;
}

std::set<size_t> Units(size_t first, size_t count)
{
    std::set<size_t> units;
    for (size_t u = first; u < first + count; ++u)
        units.insert(u);
    return units;
}

} // namespace

TEST(UnitRescue, FindsExactlyTheUnreadableUnitsWithAFewReadsEach)
{
    struct Case {
        std::string name;
        size_t units;
        std::set<size_t> bad;
        size_t mostReads;
    };
    const std::vector<Case> cases = {
        {"nothing bad: a read a piece", 1024, {}, 8},
        {"one bad unit inside a piece: two reads a halving", 1024, {300}, 8 + 2 * 7},
        {"the first and the last unit", 1024, {0, 1023}, 8 + 2 * 2 * 7},
        {"two units far apart in one piece", 128, {10, 100}, 1 + 2 + 2 * 2 * 6},
        {"two neighbours", 128, {64, 65}, 1 + 2 + 2 * 2 * 6},
        {"a short run", 1024, Units(500, 8), 8 + 2 * 4 + 4 * 2 + 32},
        {"a whole piece", 128, Units(0, 128), 1 + 2 + 4 + 128},
        // After the first piece of a long run, each piece costs a read and a read a unit.
        {"a run over eight pieces", 1024, Units(0, 1024), (1 + 2 + 4 + 128) + 7 * (1 + 128)},
        {"a run ending inside a piece, then a bad unit", 512, [] {
             std::set<size_t> s = Units(100, 200);
             s.insert(450);
             return s;
         }(), 4 + 3 * 128 + 2 * 7},
        {"a last piece shorter than the others", 200, {199}, 2 + 2 * 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = Rescue(c.units, c.bad);
        EXPECT_EQ(out.found, std::vector<size_t>(c.bad.begin(), c.bad.end()));
        EXPECT_TRUE(out.errorsTold);
        for (size_t u = 0; u < c.units; ++u)
            EXPECT_EQ(out.read[u], !c.bad.count(u)) << "unit " << u;
        EXPECT_LE(out.reads, c.mostReads);
    }
}

TEST(UnitRescue, ScatteredUnitsCostFarFewerReadsThanReadingEveryUnitOfTheirPieces)
{
    // One bad unit in each of 64 pieces: reading each piece's units would take 64 * 129 reads.
    std::set<size_t> bad;
    for (size_t piece = 0; piece < 64; ++piece)
        bad.insert(piece * 128 + (piece * 37) % 128);
    const Outcome out = Rescue(64 * 128, bad);
    EXPECT_EQ(out.found.size(), bad.size());
    EXPECT_LE(out.reads, 64u * (1 + 2 * 7));
}
