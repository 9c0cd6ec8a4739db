#pragma once
// The value of an element at a cursor: nothing (no block data), a signed or unsigned 32- or 64-bit
// integer, a floating-point number or a text.

#include <cstdint>
#include <string>
#include <variant>

namespace Templates {

using ElemValue = std::variant<std::monostate, int32_t, uint32_t, int64_t, uint64_t, double, std::string>;

// The value as a signed 64-bit integer: integers sign- or zero-extended by their own type (an
// unsigned 64-bit value keeps its bits), a floating-point number truncated toward zero and
// saturated, a text read as a number (Globals::IntVal, decimal unless marked hexadecimal), nothing as 0.
int64_t ElemValueToInt64(const ElemValue& value);

} // namespace Templates
