#pragma once
// A platform string, and the conversion between the framework's texts (UTF-8) and platform strings.

#include "platform/CFType.h"

namespace CoreFoundation {

class CFString : public CFType, public CFPropertyList {
public:
    CFString() = default; // holds no reference
    CFString(PlatformCF::CFTypeRef ref, bool hasOwnership) { Constructor(ref, hasOwnership); }
    explicit CFString(const std::string& text);

    PlatformCF::CFTypeRef Reference() const override { return CFType::Reference(); }
    CFTypeID Event_ClassID() const override { return ClassID(); }

    // Wraps the given platform string with a retain of its own; the caller keeps its reference.
    virtual void AssignPlatformString(PlatformCF::CFTypeRef str);
    // The platform string with one retain for the caller; none when this holds no reference.
    virtual PlatformCF::CFTypeRef CopyPlatformString() const;

    // The text; empty for no reference.
    std::string StringValue() const;

    static CFTypeID ClassID();
};

// A platform string owned by the caller, taken into a CFString and read as text.
std::string TakeText(PlatformCF::CFTypeRef ownedString);

} // namespace CoreFoundation
