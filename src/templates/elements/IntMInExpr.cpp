/*
 * Evaluates both factors at the same cursor; a negative size is replaced by 2^62 before the
 * comparison.
 */
#include "templates/elements/IntMInExpr.h"

namespace Templates {

int64_t IntMInExpr::IntVal(const DataView* view)
{
    int64_t size = mFactor1->IntVal(view);
    if (size < 0)
        size = int64_t(1) << 62;
    int64_t maxSize = mFactor2->IntVal(view);
    return size < maxSize ? size : maxSize;
}

} // namespace Templates
