#include "framework/UnitRescue.h"

#include <algorithm>

namespace UnitRescue {

namespace {

class Search {
public:
    Search(size_t unit, const Reader& read)
        : unit_(std::max<size_t>(unit, 1)), read_(read) {}

    // A piece: read whole, else searched (unit by unit at once right after a long unreadable run).
    void Piece(size_t at, size_t n)
    {
        const int error = read_(at, n);
        if (error == 0) {
            crowded_ = false;
            return;
        }
        if (crowded_)
            oneByOne(at, n);
        else
            locate(at, n, error, false);
    }

    std::vector<Unreadable> Found() { return std::move(found_); }

private:
    // The range's own read failed with error; bothFailedAbove: both halves of the range it is half
    // of failed.
    void locate(size_t at, size_t n, int error, bool bothFailedAbove)
    {
        if (n <= unit_) {
            found_.push_back({at, error});
            crowded_ = false;
            return;
        }
        const size_t half = (n / unit_ + 1) / 2 * unit_;
        const int first = read_(at, half);
        const int second = read_(at + half, n - half);
        if (first != 0 && second != 0 && bothFailedAbove) {
            oneByOne(at, n);
            return;
        }
        if (first != 0)
            locate(at, half, first, second != 0);
        if (second != 0)
            locate(at + half, n - half, second, first != 0);
    }

    void oneByOne(size_t at, size_t n)
    {
        for (size_t u = at; u < at + n; u += unit_) {
            const int error = read_(u, std::min(unit_, at + n - u));
            if (error != 0)
                found_.push_back({u, error});
            crowded_ = error != 0;
        }
    }

    size_t unit_;
    const Reader& read_;
    std::vector<Unreadable> found_;
    // The last unit met could not be read while reading unit by unit: the next piece that fails
    // most likely goes on with the same run.
    bool crowded_ = false;
};

} // namespace

std::vector<Unreadable> ReadPieces(size_t length, size_t piece, size_t unit, const Reader& read)
{
    Search search(unit, read);
    piece = std::max(piece, std::max<size_t>(unit, 1));
    for (size_t done = 0; done < length; done += piece)
        search.Piece(done, std::min(piece, length - done));
    return search.Found();
}

} // namespace UnitRescue
