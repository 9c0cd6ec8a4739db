// A failing range read in pieces and failed pieces unit by unit: every unreadable unit found, in
// order, every other unit read by a read that succeeded, and no bad unit read more than twice.

#include "framework/UnitRescue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t kUnit = 512;
constexpr size_t kPiece = 128 * kUnit;

struct Outcome {
    std::vector<size_t> found;   // unreadable units, in the order told
    std::vector<bool> read;      // each unit was covered by a read that succeeded
    std::map<size_t, int> touched; // reads that touched each bad unit
    size_t reads = 0;
};

// Reads of a medium whose units in bad fail (a read fails when it touches one); units is the
// range's length in units, the last one possibly short by shortTail bytes.
Outcome Rescue(size_t units, const std::set<size_t>& bad, size_t shortTail = 0,
               const std::vector<size_t>& knownFailing = {})
{
    Outcome out;
    out.read.assign(units, false);
    const size_t length = units * kUnit - shortTail;
    const UnitRescue::Reader read = [&](std::vector<UnitRescue::Range>& ranges) {
        for (UnitRescue::Range& r : ranges) {
            ++out.reads;
            EXPECT_EQ(r.at % kUnit, 0u);
            EXPECT_LE(r.at + r.n, length);
            const size_t first = r.at / kUnit, end = (r.at + r.n + kUnit - 1) / kUnit;
            r.error = 0;
            for (size_t u = first; u < end; ++u)
                if (bad.count(u)) {
                    ++out.touched[u];
                    r.error = EIO;
                }
            for (size_t u = first; u < end && r.error == 0; ++u)
                out.read[u] = true;
        }
    };
    for (const UnitRescue::Unreadable& u : UnitRescue::ReadPieces(length, kPiece, kUnit, read, knownFailing)) {
        out.found.push_back(u.at / kUnit);
        EXPECT_EQ(u.error, EIO);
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

TEST(UnitRescue, NamesEveryUnreadableUnitReadingEachOnlyWithItsPieceAndAlone)
{
    struct Case {
        std::string name;
        size_t units;
        std::set<size_t> bad;
        size_t reads; // pieces, and the units of each piece that failed
        size_t shortTail = 0;
        // Bytes of pieces that an earlier read found failing: those pieces are read unit by unit
        // at once, and their bad units are read alone only.
        std::vector<size_t> knownFailing = {};
    };
    const std::vector<Case> cases = {
        {"nothing bad: a read a piece", 1024, {}, 8},
        {"one bad unit inside a piece", 1024, {300}, 8 + 128},
        {"the first and the last unit", 1024, {0, 1023}, 8 + 2 * 128},
        {"two units in one piece", 128, {10, 100}, 1 + 128},
        {"a run over three pieces", 1024, Units(100, 200), 8 + 3 * 128},
        {"a last piece shorter than the others, its last unit too", 200, {199}, 2 + 72, 100},
        {"a piece known to fail and another that fails", 1024, {300, 700}, 7 + 2 * 128, 0, {300 * kUnit + 7}},
        {"two pieces known to fail", 1024, {300, 700}, 6 + 2 * 128, 0, {700 * kUnit, 300 * kUnit + 7}},
        {"a piece known to fail that reads after all", 1024, {}, 7 + 128, 0, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = Rescue(c.units, c.bad, c.shortTail, c.knownFailing);
        EXPECT_EQ(out.found, std::vector<size_t>(c.bad.begin(), c.bad.end()));
        EXPECT_EQ(out.reads, c.reads);
        for (size_t u = 0; u < c.units; ++u)
            EXPECT_EQ(out.read[u], !c.bad.count(u)) << "unit " << u;
        for (const auto& [unit, reads] : out.touched)
            EXPECT_EQ(reads, std::any_of(c.knownFailing.begin(), c.knownFailing.end(),
                                         [unit](size_t at) { return at / kPiece == unit * kUnit / kPiece; })
                                 ? 1
                                 : 2)
                << "bad unit " << unit;
    }
}
