#include "templates/elements/IntMInExpr.h"

namespace Templates {

IntMInExpr::IntMInExpr(IntValProviderPtr size, IntValProviderPtr maxSize)
    : mFactor1(std::move(size)), mFactor2(std::move(maxSize))
{
}

int64_t IntMInExpr::IntVal(const DataView* view)
{
    int64_t size = mFactor1->IntVal(view);
    if (size < 0)
        size = int64_t(1) << 62;
    int64_t maxSize = mFactor2->IntVal(view);
    return size < maxSize ? size : maxSize;
}

bool IntMInExpr::IsFixed()
{
    return mFactor1->IsFixed() && mFactor2->IsFixed();
}

} // namespace Templates
