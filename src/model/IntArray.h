#pragma once
// A growable array of 32-bit integers wrapped in an object, so that it can be kept as a value in
// a dictionary (the journal's block index, the FAT file system's directory search).

#include <cstdint>
#include <vector>

class IntArray {
public:
    IntArray() = default;
    // a takes over the given array.
    explicit IntArray(std::vector<int32_t> array)
        : a(std::move(array))
    {
    }
    // a sized to the upper bound n: n + 1 zeros (n = -1 leaves it empty; below that, empty too).
    explicit IntArray(int32_t upperBound)
        : a(upperBound >= 0 ? size_t(upperBound) + 1 : 0, 0)
    {
    }

    std::vector<int32_t> a;
};
