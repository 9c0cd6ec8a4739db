/*
 * Creates and edits mutable platform dictionaries. Create attaches the reference that the editing
 * methods need; they test it, and any key or value, before calling the platform.
 */
#include "platform/CFMutableDictionary.h"

#include "platform/PlatformSymbols.h"

namespace CoreFoundation {

CFMutableDictionary::CFMutableDictionary(const CFDictionary* dictionary)
{
    if (!dictionary)
        return;
    // The copy has its own table but shares the key and value objects with the source; 0 sets no
    // capacity limit.
    Constructor(CF_BY_NAME(CFDictionaryCreateMutableCopy)(nullptr, 0, dictionary->Reference()), true);
}

std::shared_ptr<CFMutableDictionary> CFMutableDictionary::Create()
{
    auto create = CF_BY_NAME(CFDictionaryCreateMutable);
    // The default constructor leaves the wrapper without a reference, so changes would be ignored
    // until Constructor attaches the new dictionary.
    auto dictionary = std::make_shared<CFMutableDictionary>();
    dictionary->Constructor(create(nullptr, 0, DefaultCallbacks("kCFTypeDictionaryKeyCallBacks"),
                                   DefaultCallbacks("kCFTypeDictionaryValueCallBacks")),
                            true);
    return dictionary;
}

void CFMutableDictionary::Clear()
{
    if (!IsNULL())
        CF_BY_NAME(CFDictionaryRemoveAllValues)(Reference());
}

void CFMutableDictionary::Remove(const std::shared_ptr<CFType>& key)
{
    if (!IsNULL() && key)
        CF_BY_NAME(CFDictionaryRemoveValue)(Reference(), key->Reference());
}

void CFMutableDictionary::SetValue(const std::shared_ptr<CFType>& key, const std::shared_ptr<CFType>& value)
{
    if (!IsNULL() && key && value)
        CF_BY_NAME(CFDictionarySetValue)(Reference(), key->Reference(), value->Reference());
}

} // namespace CoreFoundation
