/*
 * Passes settings between plain variants and the objects kept by CFPreferences. A write turns its
 * value into an object, compares that with the stored one and hands it on only when they differ.
 * The typed reads go through Value and unpack the variant it returns, falling back on the caller's
 * default. Saving runs through Sync, called directly or by the destructor; one shared instance
 * lives until ReleaseShared drops it.
 */
#include "platform/SmartPreferences.h"

#include "platform/PlatformCF.h"

#include "platform/CFBoolean.h"
#include "platform/CFNumber.h"
#include "platform/CFPreferences.h"
#include "platform/CFString.h"

#include "framework/RuntimeException.h"

#include <memory>

using namespace CoreFoundation;

namespace {

// Hands out the holder itself by reference, so Shared can fill it and ReleaseShared empty it; a
// later Shared then makes a fresh store.
std::unique_ptr<SmartPreferences>& SharedStore()
{
    static std::unique_ptr<SmartPreferences> store;
    return store;
}

// The object a value is stored as; none for a wrapper variant without object.
std::shared_ptr<CFType> NewObjectFor(const Variant& value)
{
    if (auto* i = std::get_if<int32_t>(&value))
        return MakeCFNumber(int64_t(*i));
    if (auto* f = std::get_if<float>(&value))
        return MakeCFNumber(double(*f));
    if (auto* d = std::get_if<double>(&value))
        return MakeCFNumber(*d);
    if (auto* b = std::get_if<bool>(&value))
        return MakeCFBoolean(*b);
    if (auto* s = std::get_if<std::string>(&value))
        return std::make_shared<CFString>(*s);
    if (auto* o = std::get_if<std::shared_ptr<CFType>>(&value))
        return *o;
    throw RuntimeException();
}

} // namespace

SmartPreferences::~SmartPreferences()
{
    // Inside a destructor the virtual Sync resolves to this class's version, not to a subclass's
    // override.
    if (saveWhenEnded_ && Dirty())
        Sync(false);
}

void SmartPreferences::SetValue(const std::string& key, const Variant& value)
{
    std::shared_ptr<CFType> stored = CFPreferences::Value(key);
    // An unsupported kind throws here, before anything is compared or written.
    std::shared_ptr<CFType> object = NewObjectFor(value);
    // An equal value returns before the cast below, so IllegalCastException arises only for an
    // object that differs from the stored one.
    if (stored && (object ? object->Equals(stored.get()) : stored->IsNULL()))
        return;
    // A wrapper without an object leaves the stored value as it is.
    if (!object)
        return;
    auto* list = dynamic_cast<CFPropertyList*>(object.get());
    if (!list)
        throw IllegalCastException();
    CFPreferences::SetValue(key, list);
}

Variant SmartPreferences::Value(const std::string& key, const Variant& defaultValue) const
{
    return CFPreferences::Value(key, defaultValue);
}

bool SmartPreferences::Sync(bool force, std::string* problem)
{
    // When neither forced nor dirty, this succeeds without calling CFPreferences::Sync; problem is
    // written only on failure.
    if (!(force || Dirty()) || CFPreferences::Sync())
        return true;
    if (problem)
        *problem = PlatformCF::PreferencesProblem();
    return false;
}

bool SmartPreferences::BoolValue(const std::string& key, bool defaultValue) const
{
    // Two shapes can come back: a CFBoolean object for a stored value, or the plain bool passed in
    // as default.
    Variant v = Value(key, defaultValue);
    if (auto* object = std::get_if<std::shared_ptr<CFType>>(&v))
        if (auto* b = dynamic_cast<CFBoolean*>(object->get()))
            return b->BoolValue();
    if (auto* b = std::get_if<bool>(&v))
        return *b;
    return defaultValue;
}

int64_t SmartPreferences::IntegerValue(const std::string& key, int64_t defaultValue) const
{
    Variant v = Value(key, defaultValue);
    // A stored floating-point number is not converted; it gives the default.
    if (auto* i = std::get_if<int64_t>(&v))
        return *i;
    return defaultValue;
}

double SmartPreferences::DoubleValue(const std::string& key, double defaultValue) const
{
    Variant v = Value(key, defaultValue);
    if (auto* d = std::get_if<double>(&v))
        return *d;
    // A whole number is accepted too: a stored 3 reads as 3.0.
    if (auto* i = std::get_if<int64_t>(&v))
        return double(*i);
    return defaultValue;
}

std::string SmartPreferences::TextValue(const std::string& key, const std::string& defaultValue) const
{
    Variant v = Value(key, defaultValue);
    if (auto* s = std::get_if<std::string>(&v))
        return *s;
    return defaultValue;
}

SmartPreferences& SmartPreferences::Shared()
{
    auto& store = SharedStore();
    if (!store)
        store = std::make_unique<SmartPreferences>();
    return *store;
}

void SmartPreferences::ReleaseShared(bool saveUnsaved)
{
    std::unique_ptr<SmartPreferences>& store = SharedStore();
    // Must precede the reset, because the destructor it triggers reads this flag.
    if (store)
        store->saveWhenEnded_ = saveUnsaved;
    store.reset();
}

bool SmartPreferences::Dirty() const
{
    return CFPreferences::Dirty();
}
