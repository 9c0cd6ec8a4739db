#include "framework/UnitRescue.h"

#include <algorithm>

namespace UnitRescue {

namespace {

class Search {
public:
    Search(size_t unit, const Reader& read)
        : unit_(std::max<size_t>(unit, 1)), read_(read) {}

    // A piece whose read failed with error: searched, or read unit by unit at once right after a
    // long unreadable run.
    void Piece(const Range& piece)
    {
        if (crowded_)
            oneByOne({piece}, piece.at + piece.n);
        else
            halve(piece);
    }

    // A piece read whole.
    void PieceRead() { crowded_ = false; }

    std::vector<Unreadable> Found()
    {
        std::sort(found_.begin(), found_.end(), [](const Unreadable& a, const Unreadable& b) { return a.at < b.at; });
        return std::move(found_);
    }

private:
    struct Failed {
        Range range;
        bool bothFailedAbove = false; // both halves of the range it is half of failed
    };

    // Halves the failed ranges of the piece, level by level, all halves of a level read together.
    void halve(const Range& piece)
    {
        std::vector<Failed> level{{piece, false}};
        std::vector<Range> crowded;
        while (!level.empty()) {
            std::vector<Range> halves;
            std::vector<Failed> splitting;
            for (const Failed& f : level) {
                if (f.range.n <= unit_) {
                    found_.push_back({f.range.at, f.range.error});
                    continue;
                }
                const size_t half = (f.range.n / unit_ + 1) / 2 * unit_;
                halves.push_back({f.range.at, half});
                halves.push_back({f.range.at + half, f.range.n - half});
                splitting.push_back(f);
            }
            if (!halves.empty())
                read_(halves);
            std::vector<Failed> next;
            for (size_t k = 0; k < splitting.size(); ++k) {
                const Range& first = halves[2 * k];
                const Range& second = halves[2 * k + 1];
                if (first.error != 0 && second.error != 0 && splitting[k].bothFailedAbove) {
                    crowded.push_back(splitting[k].range);
                    continue;
                }
                if (first.error != 0)
                    next.push_back({first, second.error != 0});
                if (second.error != 0)
                    next.push_back({second, first.error != 0});
            }
            level = std::move(next);
        }
        crowded_ = false;
        if (!crowded.empty())
            oneByOne(crowded, piece.at + piece.n);
    }

    void oneByOne(std::vector<Range> ranges, size_t pieceEnd)
    {
        std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.at < b.at; });
        std::vector<Range> units;
        for (const Range& r : ranges)
            for (size_t u = r.at; u < r.at + r.n; u += unit_)
                units.push_back({u, std::min(unit_, r.at + r.n - u)});
        read_(units);
        for (const Range& u : units)
            if (u.error != 0)
                found_.push_back({u.at, u.error});
        // The run most likely goes on into the next piece when the piece ends with an unreadable unit.
        crowded_ = !units.empty() && units.back().at + units.back().n == pieceEnd && units.back().error != 0;
    }

    size_t unit_;
    const Reader& read_;
    std::vector<Unreadable> found_;
    // The last unit read one by one could not be read.
    bool crowded_ = false;
};

} // namespace

std::vector<Unreadable> ReadPieces(size_t length, size_t piece, size_t unit, const Reader& read)
{
    piece = std::max(piece, std::max<size_t>(unit, 1));
    std::vector<Range> pieces;
    for (size_t done = 0; done < length; done += piece)
        pieces.push_back({done, std::min(piece, length - done)});
    if (!pieces.empty())
        read(pieces);
    Search search(unit, read);
    for (const Range& p : pieces) {
        if (p.error == 0)
            search.PieceRead();
        else
            search.Piece(p);
    }
    return search.Found();
}

} // namespace UnitRescue
