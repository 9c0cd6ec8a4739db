#pragma once
// The common part of the providers that combine two others (a product, a minimum): both factors,
// fixed when both are, the value as a 64-bit integer variant.

#include "templates/elements/ElemValue.h"
#include "templates/elements/IntValProvider.h"

namespace Templates {

class IntPairExpr : public IntValProvider {
public:
    IntPairExpr(IntValProviderPtr factor1, IntValProviderPtr factor2)
        : mFactor1(std::move(factor1)), mFactor2(std::move(factor2))
    {
    }

    ElemValue Result(const DataView* view) { return IntVal(view); }
    // Both factors fixed (the second is asked only when the first is).
    bool IsFixed() override { return mFactor1->IsFixed() && mFactor2->IsFixed(); }

protected:
    IntValProviderPtr mFactor1;
    IntValProviderPtr mFactor2;
};

} // namespace Templates
