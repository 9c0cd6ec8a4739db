#pragma once
// The platform's true and false objects, as two shared wrappers that live for the whole run.

#include "platform/CFType.h"

namespace CoreFoundation {

class CFBoolean : public CFType, public CFPropertyList {
public:
    CFBoolean() = default; // holds no reference
    CFBoolean(PlatformCF::CFTypeRef ref, bool hasOwnership) { Constructor(ref, hasOwnership); }

    PlatformCF::CFTypeRef Reference() const override { return CFType::Reference(); }
    CFTypeID Event_ClassID() const override { return ClassID(); }

    // The truth value; false without reference.
    virtual bool BoolValue() const;
    explicit operator bool() const { return BoolValue(); }

    static std::shared_ptr<CFBoolean> GetTrue();
    static std::shared_ptr<CFBoolean> GetFalse();
    static CFTypeID ClassID();

private:
    static std::shared_ptr<CFBoolean> Get(bool value);
};

// The shared true or false object; no new object is made.
std::shared_ptr<CFBoolean> MakeCFBoolean(bool value);

} // namespace CoreFoundation
