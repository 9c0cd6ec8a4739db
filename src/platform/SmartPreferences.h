#pragma once
// The store through which every part reads and writes the program's settings. A read names a key
// and a default; a write that would not change the stored value is not made. All state lies in
// CFPreferences, so every store sees the same values and the same dirty flag.

#include "platform/Variant.h"

#include <string>

class SmartPreferences {
public:
    SmartPreferences() = default;
    // Synchronises when something is still unsaved.
    virtual ~SmartPreferences();
    SmartPreferences(const SmartPreferences&) = delete;
    SmartPreferences& operator=(const SmartPreferences&) = delete;

    // 32-bit integers and floating point become numbers, Booleans and texts stay what they are,
    // wrappers are stored as they are. Any other kind (a 64-bit integer, nothing) raises
    // RuntimeException and writes nothing; a wrapper that is no property list raises
    // IllegalCastException.
    virtual void SetValue(const std::string& key, const CoreFoundation::Variant& value);
    // Integers come back as 64-bit integers, floating point as double, Booleans as the shared
    // CFBoolean object; the default when the key is absent or holds another kind.
    virtual CoreFoundation::Variant Value(const std::string& key, const CoreFoundation::Variant& defaultValue) const;
    // Synchronises when forced or dirty; a failure is logged by the domain, leaves it dirty and
    // gives false, with the reason in problem when given.
    virtual bool Sync(bool force, std::string* problem = nullptr);

    // Typed reads for callers that know the kind of their key.
    bool BoolValue(const std::string& key, bool defaultValue) const;
    int64_t IntegerValue(const std::string& key, int64_t defaultValue) const;
    double DoubleValue(const std::string& key, double defaultValue) const;
    std::string TextValue(const std::string& key, const std::string& defaultValue) const;

    // The program's one store, made on first use.
    static SmartPreferences& Shared();
    // Ends the shared store, synchronising it while dirty unless told not to (a program that saved
    // off the main thread as it quit); the application does this when it goes.
    static void ReleaseShared(bool saveUnsaved = true);

private:
    bool Dirty() const;

    bool saveWhenEnded_ = true;
};
