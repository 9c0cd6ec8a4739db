/*
 * Reduces an element value of whichever type is held to one signed 64-bit integer, with the
 * conversion chosen per type at compile time.
 */
#include "templates/elements/ElemValue.h"

#include "core/Globals.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace Templates {

namespace {
int64_t fromDouble(double d)
{
    if (std::isnan(d))
        return 0;
    // The bounds are tested before the cast because converting an out-of-range double is
    // undefined. This literal rounds to 2^63, the first value that no longer fits.
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return int64_t(d);
}

} // namespace

int64_t ElemValueToInt64(const ElemValue& value)
{
    return std::visit(
        [](const auto& v) -> int64_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return 0;
            else if constexpr (std::is_same_v<T, double>)
                return fromDouble(v);
            else if constexpr (std::is_same_v<T, std::string>)
                return Globals::IntVal(v, false);
            else
                return int64_t(v);
        },
        value);
}

} // namespace Templates
