#pragma once
// A mutable platform string, changed in place: every holder of the reference sees the change.

#include "platform/CFString.h"

namespace CoreFoundation {

class CFMutableString : public CFString {
public:
    CFMutableString() = default; // holds no reference
    CFMutableString(PlatformCF::CFTypeRef ref, bool hasOwnership) { Constructor(ref, hasOwnership); }
    // An empty string of at most capacity characters (0: no limit).
    explicit CFMutableString(int32_t capacity);
    explicit CFMutableString(const std::string& text);

    virtual void Append(const std::string& text);
    // By the system locale's rules; nothing without a system locale.
    virtual void ToUppercase();
    virtual void ToLowercase();
};

} // namespace CoreFoundation
