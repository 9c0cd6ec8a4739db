#pragma once
// The smaller of a size and a maximum size: a size that is not valid counts as unbounded, a
// negative maximum size wins; on a tie the maximum size.

#include "templates/elements/ElemValue.h"
#include "templates/elements/IntValProvider.h"

namespace Templates {

class IntMInExpr : public IntValProvider {
public:
    IntMInExpr(IntValProviderPtr size, IntValProviderPtr maxSize);

    int64_t IntVal(const DataView* view) override;
    ElemValue Result(const DataView* view) { return IntVal(view); }
    bool IsFixed() override;

private:
    IntValProviderPtr mFactor1;
    IntValProviderPtr mFactor2;
};

} // namespace Templates
