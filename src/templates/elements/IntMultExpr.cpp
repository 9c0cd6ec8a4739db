/*
 * Multiplies two providers' values in 64 bits, so that an overflow becomes -1 rather than a
 * wrapped size.
 */
#include "templates/elements/IntMultExpr.h"

namespace Templates {

int64_t IntMultExpr::IntVal(const DataView* view)
{
    int64_t count = mFactor1->IntVal(view);
    if (count < 0)
        return -1;
    int64_t product;
    if (__builtin_mul_overflow(count, mFactor2->IntVal(view), &product))
        return -1;
    return product;
}

} // namespace Templates
