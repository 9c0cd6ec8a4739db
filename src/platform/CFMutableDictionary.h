#pragma once
// A mutable platform dictionary, changed in place. One without reference ignores every change.

#include "platform/CFDictionary.h"

namespace CoreFoundation {

class CFMutableDictionary : public CFDictionary {
public:
    CFMutableDictionary() = default; // holds no reference
    CFMutableDictionary(PlatformCF::CFTypeRef ref, bool hasOwnership) { Constructor(ref, hasOwnership); }
    // A mutable copy; no dictionary: no reference.
    explicit CFMutableDictionary(const CFDictionary* dictionary);
    // A new, empty mutable dictionary.
    static std::shared_ptr<CFMutableDictionary> Create();

    virtual void Clear();
    virtual void Remove(const std::shared_ptr<CFType>& key);
    using CFDictionary::Value;
    // Adds the pair or replaces its value; no key or no value changes nothing.
    virtual void SetValue(const std::shared_ptr<CFType>& key, const std::shared_ptr<CFType>& value);
};

} // namespace CoreFoundation
