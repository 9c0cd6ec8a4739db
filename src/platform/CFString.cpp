/*
 * Moves texts in and out of platform strings while keeping the retains balanced: whatever is
 * created or copied on the way is released as soon as the wrapper or the text has taken its share.
 */
#include "platform/CFString.h"

#include "platform/PlatformSymbols.h"

namespace CoreFoundation {

CFString::CFString(const std::string& text)
{
    PlatformCF::CFTypeRef str = PlatformCF::CFStringCreateWithText(text);
    AssignPlatformString(str);
    // Gives back the creation's retain; the wrapper keeps the second one that AssignPlatformString
    // took.
    PlatformCF::CFRelease(str);
}

void CFString::AssignPlatformString(PlatformCF::CFTypeRef str)
{
    Constructor(CF_BY_NAME(CFRetain)(str), true);
}

PlatformCF::CFTypeRef CFString::CopyPlatformString() const
{
    if (IsNULL())
        return nullptr;
    return CF_BY_NAME(CFRetain)(Reference());
}

std::string CFString::StringValue() const
{
    PlatformCF::CFTypeRef str = CopyPlatformString();
    std::string text = PlatformCF::CFStringGetText(str);
    PlatformCF::CFRelease(str);
    return text;
}

CFTypeID CFString::ClassID()
{
    static const CFTypeID id(PlatformCF::CFStringGetTypeID());
    return id;
}

std::string TakeText(PlatformCF::CFTypeRef ownedString)
{
    return CFString(ownedString, true).StringValue();
}

} // namespace CoreFoundation
