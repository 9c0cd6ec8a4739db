/*
 * Reads platform booleans and wraps the two constants, each looked up by symbol name at its first
 * use and then shared.
 */
#include "platform/CFBoolean.h"

#include "platform/CFBundle.h"
#include "platform/PlatformSymbols.h"

namespace CoreFoundation {

bool CFBoolean::BoolValue() const
{
    PlatformCF::CFTypeRef ref = Reference();
    // A missing reference is tested first, as the platform call needs a real object.
    return ref && CF_BY_NAME(CFBooleanGetValue)(ref);
}

std::shared_ptr<CFBoolean> CFBoolean::GetTrue()
{
    static const std::shared_ptr<CFBoolean> shared = Get(true);
    return shared;
}

std::shared_ptr<CFBoolean> CFBoolean::GetFalse()
{
    static const std::shared_ptr<CFBoolean> shared = Get(false);
    return shared;
}

CFTypeID CFBoolean::ClassID()
{
    static const CFTypeID id(PlatformCF::CFBooleanGetTypeID());
    return id;
}

std::shared_ptr<CFBoolean> CFBoolean::Get(bool value)
{
    void* address = CarbonDataPointer(value ? "kCFBooleanTrue" : "kCFBooleanFalse");
    auto wrapper = std::make_shared<CFBoolean>();
    // The symbol is the address of a variable holding the reference, so it is read through once;
    // without an address the wrapper stays empty and reads as false.
    wrapper->Constructor(address ? *static_cast<PlatformCF::CFTypeRef*>(address) : nullptr, false);
    return wrapper;
}

std::shared_ptr<CFBoolean> MakeCFBoolean(bool value)
{
    return value ? CFBoolean::GetTrue() : CFBoolean::GetFalse();
}

} // namespace CoreFoundation
