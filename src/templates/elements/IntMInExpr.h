#pragma once
// The smaller of a size and a maximum size: a size that is not valid counts as unbounded, a
// negative maximum size wins; on a tie the maximum size.

#include "templates/elements/IntPairExpr.h"

namespace Templates {

class IntMInExpr : public IntPairExpr {
public:
    // factor1 the size, factor2 the maximum size.
    using IntPairExpr::IntPairExpr;

    int64_t IntVal(const DataView* view) override;
};

} // namespace Templates
