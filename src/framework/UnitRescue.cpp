/*
 * Reads in two rounds: whole pieces first, then the units of pieces that failed or were known to
 * fail. Each round hands the reader one list and takes the outcome from the error fields it sets;
 * an empty round is skipped.
 */
#include "framework/UnitRescue.h"

#include <algorithm>

namespace UnitRescue {

std::vector<Unreadable> ReadPieces(size_t length, size_t piece, size_t unit, const Reader& read,
                                   const std::vector<size_t>& knownFailing)
{
    // A zero unit or piece would keep the loops below from advancing.
    unit = std::max<size_t>(unit, 1);
    piece = std::max(piece, unit);
    std::vector<Range> pieces;
    std::vector<Range> failed;
    for (size_t done = 0; done < length; done += piece) {
        const Range p{done, std::min(piece, length - done)};
        const bool known = std::any_of(knownFailing.begin(), knownFailing.end(),
                                       [&p](size_t at) { return at >= p.at && at - p.at < p.n; });
        if (known)
            failed.push_back({p.at, p.n, -1});
        else
            pieces.push_back(p);
    }
    if (!pieces.empty())
        read(pieces);
    for (const Range& p : pieces)
        if (p.error != 0)
            failed.push_back(p);
    // Known pieces were queued ahead of fresh failures, so this sort is what puts the units, and
    // with them the result, in ascending order.
    std::sort(failed.begin(), failed.end(), [](const Range& a, const Range& b) { return a.at < b.at; });
    std::vector<Range> units;
    for (const Range& p : failed)
        for (size_t at = p.at; at < p.at + p.n; at += unit)
            units.push_back({at, std::min(unit, p.at + p.n - at)});
    if (!units.empty())
        read(units);
    std::vector<Unreadable> found;
    for (const Range& u : units)
        if (u.error != 0)
            found.push_back({u.at, u.error});
    return found;
}

} // namespace UnitRescue
