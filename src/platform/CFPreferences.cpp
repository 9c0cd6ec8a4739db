/*
 * Reads and writes the current application's preferences by key. Each access first needs the
 * application constant from the system library; without it reads find nothing and writes are
 * dropped. SetValue marks the store dirty, and a successful Sync or a change of folder clears the
 * mark.
 */
#include "platform/CFPreferences.h"

#include "platform/CFBoolean.h"
#include "platform/CFBundle.h"
#include "platform/CFNumber.h"
#include "platform/CFString.h"
#include "platform/PlatformSymbols.h"

namespace CoreFoundation {
namespace CFPreferences {

namespace {
bool mDirty = false;
}

PlatformCF::CFTypeRef GetCurrentApplication()
{
    void* address = CarbonDataPointer("kCFPreferencesCurrentApplication");
    return address ? *static_cast<PlatformCF::CFTypeRef*>(address) : nullptr;
}

PlatformCF::CFTypeRef CurrentApplication()
{
    static const PlatformCF::CFTypeRef kept = GetCurrentApplication();
    return kept;
}

std::shared_ptr<CFType> Value(const std::string& key)
{
    PlatformCF::CFTypeRef app = CurrentApplication();
    if (!app)
        return nullptr;
    CFString name(key);
    PlatformCF::CFTypeRef value = PlatformCF::CFPreferencesCopyAppValue(name.Reference(), app);
    if (!value)
        return nullptr;
    // The platform's copy call hands over one retain, which the wrapper takes on.
    return CFType::NewObject(value, true, 0);
}

void SetValue(const std::string& key, const CFPropertyList* value)
{
    // Passing null on would make the platform remove the key; here it changes nothing.
    if (!value)
        return;
    PlatformCF::CFTypeRef app = CurrentApplication();
    if (!app)
        return;
    CFString name(key);
    PlatformCF::CFPreferencesSetAppValue(name.Reference(), value->Reference(), app);
    mDirty = true;
}

Variant Value(const std::string& key, const Variant& defaultValue)
{
    std::shared_ptr<CFType> stored = Value(key);
    if (!stored)
        return defaultValue;
    if (auto* number = dynamic_cast<CFNumber*>(stored.get())) {
        if (number->IsFloat())
            return number->DoubleValue();
        // Integers come back as 64-bit whatever width they were stored with.
        return number->Int64Value();
    }
    if (auto* text = dynamic_cast<CFString*>(stored.get()))
        return text->StringValue();
    // A boolean is returned as its wrapper object, not as a plain bool.
    if (dynamic_cast<CFBoolean*>(stored.get()))
        return stored;
    return defaultValue;
}

bool Sync()
{
    PlatformCF::CFTypeRef app = CurrentApplication();
    if (!app)
        return false;
    // After a failure the dirty mark stays, so a caller can try again.
    if (!CF_BY_NAME(CFPreferencesAppSynchronize)(app))
        return false;
    mDirty = false;
    return true;
}

bool Dirty()
{
    return mDirty;
}

void UseFolder(const std::string& folder)
{
    PlatformCF::SetPreferencesFolder(folder);
    mDirty = false;
}

} // namespace CFPreferences
} // namespace CoreFoundation
