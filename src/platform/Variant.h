#pragma once
// The framework's variant as the object layer and the preferences store pass values: nothing, a
// Boolean, 32- and 64-bit integers, single and double floating point, a text, or a wrapper.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace CoreFoundation {

class CFType;

using Variant = std::variant<std::monostate, bool, int32_t, int64_t, float, double, std::string,
                             std::shared_ptr<CFType>>;

} // namespace CoreFoundation
