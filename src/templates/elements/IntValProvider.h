#pragma once
// The one interface through which every size, count and length of an element is asked: a template
// integer expression, a sub-structure, a repeat, a select or one of the combining providers.

#include <cstdint>
#include <memory>

namespace Templates {

class DataView;

class IntValProvider {
public:
    virtual ~IntValProvider() = default;

    // The value at the cursor, which may be none. Negative means not valid; a provider that needs
    // block data and has none gives UndefinedValue sign-extended (a template expression raises
    // instead). Users that need 32 bits treat a value outside the 32-bit range as not valid.
    virtual int64_t IntVal(const DataView* view) = 0;
    // True when the value does not depend on the block's data.
    virtual bool IsFixed() = 0;
};

using IntValProviderPtr = std::shared_ptr<IntValProvider>;

} // namespace Templates
