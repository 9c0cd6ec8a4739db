#pragma once
// The total size of count items of a size: -1 when the count is not valid (the size is then not
// asked), else the product, -1 when it does not fit in 64 bits.

#include "templates/elements/ElemValue.h"
#include "templates/elements/IntValProvider.h"

namespace Templates {

class IntMultExpr : public IntValProvider {
public:
    IntMultExpr(IntValProviderPtr factor1, IntValProviderPtr factor2);

    int64_t IntVal(const DataView* view) override;
    ElemValue Result(const DataView* view) { return IntVal(view); }
    // Both factors fixed (the second is asked only when the first is).
    bool IsFixed() override;

private:
    IntValProviderPtr mFactor1;
    IntValProviderPtr mFactor2;
};

} // namespace Templates
