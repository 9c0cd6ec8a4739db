#pragma once
// The total size of count items of a size: -1 when the count is not valid (the size is then not
// asked), else the product, -1 when it does not fit in 64 bits.

#include "templates/elements/IntPairExpr.h"

namespace Templates {

class IntMultExpr : public IntPairExpr {
public:
    // factor1 the count, factor2 the item size.
    using IntPairExpr::IntPairExpr;

    int64_t IntVal(const DataView* view) override;
};

} // namespace Templates
