/*
 * Builds and changes platform strings in place; the constructor from text starts empty and goes
 * through Append.
 */
#include "platform/CFMutableString.h"

namespace CoreFoundation {

CFMutableString::CFMutableString(int32_t capacity)
{
    Constructor(PlatformCF::CFStringCreateMutable(nullptr, capacity), true);
}

// Capacity 0 sets no limit, so text of any length can be appended.
CFMutableString::CFMutableString(const std::string& text)
    : CFMutableString(int32_t(0))
{
    Append(text);
}

void CFMutableString::Append(const std::string& text)
{
    PlatformCF::CFTypeRef str = PlatformCF::CFStringCreateWithText(text);
    PlatformCF::CFStringAppend(Reference(), str);
    // The append copied the characters, so the temporary string's own retain is given back here.
    PlatformCF::CFRelease(str);
}

void CFMutableString::ToUppercase()
{
    if (PlatformCF::CFTypeRef locale = PlatformCF::CFLocaleGetSystem())
        PlatformCF::CFStringUppercase(Reference(), locale);
}

void CFMutableString::ToLowercase()
{
    if (PlatformCF::CFTypeRef locale = PlatformCF::CFLocaleGetSystem())
        PlatformCF::CFStringLowercase(Reference(), locale);
}

} // namespace CoreFoundation
