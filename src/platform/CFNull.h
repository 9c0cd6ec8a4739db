#pragma once
// The platform's single null object. Not a property-list value: it cannot be stored as a preference.

#include "platform/CFType.h"

namespace CoreFoundation {

class CFNull : public CFType {
public:
    CFNull() = default;
    CFNull(PlatformCF::CFTypeRef ref, bool hasOwnership) { Constructor(ref, hasOwnership); }

    // Always the platform's null object, whatever this was made with. The base's operations that
    // read the stored reference directly keep using the stored one.
    PlatformCF::CFTypeRef Reference() const override { return CFNullRef(); }
    CFTypeID Event_ClassID() const override { return ClassID(); }

    static CFTypeID ClassID();

private:
    static PlatformCF::CFTypeRef CFNullRef();
    static PlatformCF::CFTypeRef NewCFNullRef();
};

} // namespace CoreFoundation
