#include "framework/UnitRescue.h"

#include <algorithm>

namespace UnitRescue {

std::vector<Unreadable> ReadPieces(size_t length, size_t piece, size_t unit, const Reader& read)
{
    unit = std::max<size_t>(unit, 1);
    piece = std::max(piece, unit);
    std::vector<Range> pieces;
    for (size_t done = 0; done < length; done += piece)
        pieces.push_back({done, std::min(piece, length - done)});
    if (!pieces.empty())
        read(pieces);
    std::vector<Range> units;
    for (const Range& p : pieces)
        if (p.error != 0)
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
