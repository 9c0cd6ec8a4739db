/*
 * Orders pairs of loosely typed values by converting each to long double and subtracting. Compare
 * reaches the second values only when the first give 0, which means equal numbers or that at least
 * one is not a number.
 */
#include "model/Tuple.h"

#include "core/Exceptions.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

template <typename T>
bool Take(const std::any& value, long double& out)
{
    // any_cast matches the exact stored type and converts nothing, so AsNumber has to try each
    // type by itself; a type it does not list, such as unsigned short, counts as no number.
    if (const T* v = std::any_cast<T>(&value)) {
        out = static_cast<long double>(*v);
        return true;
    }
    return false;
}

bool AsNumber(const std::any& value, long double& out)
{
    return Take<int>(value, out) || Take<long>(value, out) || Take<long long>(value, out)
        || Take<unsigned>(value, out) || Take<unsigned long>(value, out) || Take<unsigned long long>(value, out)
        || Take<short>(value, out) || Take<double>(value, out) || Take<float>(value, out) || Take<bool>(value, out);
}

// The difference a minus b as a 32-bit number whose sign is always right (large differences are
// clamped rather than wrapped).
int32_t Difference(const std::any& a, const std::any& b)
{
    long double x = 0;
    long double y = 0;
    if (!AsNumber(a, x) || !AsNumber(b, y))
        return 0;
    long double d = x - y;
    // The cast below cuts off fractions, so 2.5 against 2 would become 0 and look equal; it gives
    // 1 instead.
    if (d > 0 && d < 1)
        return 1;
    if (d < 0 && d > -1)
        return -1;
    // Clamping must come before the cast, since converting an out-of-range floating value to
    // int32_t is undefined.
    d = std::clamp(d, static_cast<long double>(std::numeric_limits<int32_t>::min()),
                   static_cast<long double>(std::numeric_limits<int32_t>::max()));
    return int32_t(d);
}

} // namespace

Tuple::Tuple(std::any first, std::any second)
    : first(std::move(first))
    , second(std::move(second))
{
}

const std::any& Tuple::Value(int32_t index) const
{
    Exceptions::Assert(index == 0 || index == 1, "idx must be 0 or 1");
    return index == 1 ? second : first;
}

int32_t Tuple::Compare(const Tuple* other) const
{
    if (!other)
        return -1;
    int32_t byFirst = Difference(first, other->first);
    return byFirst != 0 ? byFirst : Difference(second, other->second);
}
