#pragma once
// A provider with a value fixed at construction: the constant sizes and counts the elements make
// for themselves, and the endless count of repeats (-1, marked infinite).

#include "templates/elements/IntValProvider.h"

namespace Templates {

class FixedIntVal : public IntValProvider {
public:
    explicit FixedIntVal(int64_t value, bool infinite = false) : value_(value), infinite_(infinite) {}

    int64_t IntVal(const DataView*) override { return value_; }
    bool IsFixed() override { return true; }
    bool IsInfinite() const { return infinite_; }

private:
    int64_t value_;
    bool infinite_;
};

} // namespace Templates
