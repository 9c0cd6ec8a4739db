/*
 * Finds the platform's null object through its exported symbol and keeps the reference for later
 * calls.
 */
#include "platform/CFNull.h"

#include "platform/CFBundle.h"

namespace CoreFoundation {

CFTypeID CFNull::ClassID()
{
    static const CFTypeID id(PlatformCF::CFNullGetTypeID());
    return id;
}

PlatformCF::CFTypeRef CFNull::CFNullRef()
{
    static const PlatformCF::CFTypeRef ref = NewCFNullRef();
    return ref;
}

PlatformCF::CFTypeRef CFNull::NewCFNullRef()
{
    void* address = CarbonDataPointer("kCFNull");
    // The symbol is a variable holding the reference, hence the dereference.
    return address ? *static_cast<PlatformCF::CFTypeRef*>(address) : nullptr;
}

} // namespace CoreFoundation
