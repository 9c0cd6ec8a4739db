#pragma once
// A mutable platform array, changed in place.

#include "platform/CFArray.h"

namespace CoreFoundation {

class CFMutableArray : public CFArray {
public:
    CFMutableArray() = default; // holds no reference
    CFMutableArray(PlatformCF::CFTypeRef ref, bool hasOwnership) { Constructor(ref, hasOwnership); }
    // An empty array of at most capacity elements (0: no limit).
    explicit CFMutableArray(int32_t capacity);

    using CFArray::Value;
    // Replaces an element, never appends: OutOfBoundsException outside 0 ... Count - 1.
    virtual void SetValue(int32_t index, const std::shared_ptr<CFType>& value);
    virtual void Append(const std::shared_ptr<CFType>& value);
};

} // namespace CoreFoundation
