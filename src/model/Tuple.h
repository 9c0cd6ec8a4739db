#pragma once
// An ordered pair of two values of any kind (each possibly empty), read and written directly.

#include <any>
#include <cstdint>

class Tuple {
public:
    Tuple() = default;
    Tuple(std::any first, std::any second);

    // first for 0, second for 1; asserts "idx must be 0 or 1" for any other index.
    const std::any& Value(int32_t index) const;
    // Orders by first, then by second: the difference of the two numbers (converted to 32 bits),
    // not limited to -1, 0 and 1. A missing other (null) gives -1. Values that are not numbers
    // compare as equal.
    int32_t Compare(const Tuple* other) const;

    std::any first;
    std::any second;
};
