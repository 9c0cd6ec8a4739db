/*
 * Builds platform dictionaries from wrapped objects and wraps what is read back. Lookups pass bare
 * references to platform functions found by name, and results come back through NewObject as
 * wrappers. Queries test for a missing reference first, which is what makes such a dictionary act
 * as empty.
 */
#include "platform/CFDictionary.h"

#include "platform/CFBundle.h"
#include "platform/PlatformSymbols.h"

#include "framework/RuntimeException.h"
#include "framework/Thread.h"

namespace CoreFoundation {

CFDictionary::CFDictionary(const std::vector<std::shared_ptr<CFType>>& keys,
                           const std::vector<std::shared_ptr<CFType>>& values)
{
    // Checked first, because the loop below indexes both vectors by the length of keys.
    if (keys.size() != values.size())
        throw OutOfBoundsException();
    // With these callback sets the dictionary retains its entries and compares keys by content, so
    // an equal string held in another object still finds its value.
    const auto* keyCallbacks = DefaultCallbacks("kCFTypeDictionaryKeyCallBacks");
    const auto* valueCallbacks = DefaultCallbacks("kCFTypeDictionaryValueCallBacks");
    std::vector<PlatformCF::CFTypeRef> keyBuffer, valueBuffer;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!keys[i] || !values[i])
            throw NilObjectException();
        // The buffers hold bare references without a retain; the wrappers in the caller's vectors
        // must keep the objects alive until the dictionary is created.
        keyBuffer.push_back(keys[i]->Reference());
        valueBuffer.push_back(values[i]->Reference());
        Thread::YieldNow();
    }
    auto create = CF_BY_NAME(CFDictionaryCreate);
    Constructor(create(nullptr, keyBuffer.empty() ? nullptr : keyBuffer.data(),
                       valueBuffer.empty() ? nullptr : valueBuffer.data(), PlatformCF::CFIndex(keyBuffer.size()),
                       keyCallbacks, valueCallbacks),
                true);
}

CFDictionary::CFDictionary(const CFDictionary* dictionary)
{
    if (!dictionary)
        return;
    Constructor(CF_BY_NAME(CFDictionaryCreateCopy)(nullptr, dictionary->Reference()), true);
}

std::shared_ptr<CFType> CFDictionary::Value(const std::shared_ptr<CFType>& key) const
{
    if (IsNULL() || !key)
        return nullptr;
    PlatformCF::CFTypeRef value = nullptr;
    // The separate found flag tells an absent key from a stored null.
    if (!CF_BY_NAME(CFDictionaryGetValueIfPresent)(Reference(), key->Reference(), &value))
        return nullptr;
    // The platform lends the value without a retain for the caller, hence false for ownership.
    return NewObject(value, false, 0);
}

bool CFDictionary::HasKey(const std::shared_ptr<CFType>& key) const
{
    return !IsNULL() && key && CF_BY_NAME(CFDictionaryContainsKey)(Reference(), key->Reference());
}

bool CFDictionary::HasValue(const std::shared_ptr<CFType>& value) const
{
    return !IsNULL() && value && CF_BY_NAME(CFDictionaryContainsValue)(Reference(), value->Reference());
}

std::vector<std::shared_ptr<CFType>> CFDictionary::Keys() const
{
    std::vector<std::shared_ptr<CFType>> keys;
    const int32_t count = Count();
    if (IsNULL() || count <= 0)
        return keys;
    // The platform writes one reference per pair without checking the room, so the buffer needs
    // Count slots; the null argument skips the values.
    std::vector<PlatformCF::CFTypeRef> buffer(size_t(count), nullptr);
    CF_BY_NAME(CFDictionaryGetKeysAndValues)(Reference(), buffer.data(), nullptr);
    for (PlatformCF::CFTypeRef key : buffer) {
        keys.push_back(NewObject(key, false, 0));
        Thread::YieldNow();
    }
    return keys;
}

int32_t CFDictionary::Count() const
{
    return IsNULL() ? 0 : CF_BY_NAME(CFDictionaryGetCount)(Reference());
}

CFTypeID CFDictionary::ClassID()
{
    static const CFTypeID id(PlatformCF::CFDictionaryGetTypeID());
    return id;
}

const PlatformCF::CFCallBacks* CFDictionary::DefaultCallbacks(const std::string& name)
{
    // The symbol's address is itself the callback structure, so it is cast and not dereferenced.
    return static_cast<const PlatformCF::CFCallBacks*>(CarbonDataPointer(name));
}

} // namespace CoreFoundation
