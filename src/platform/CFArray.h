#pragma once
// A platform array of platform objects; elements come back as wrappers of their own class.

#include "platform/CFType.h"

#include <vector>

namespace CoreFoundation {

class CFArray : public CFType, public CFPropertyList {
public:
    CFArray() = default; // holds no reference
    CFArray(PlatformCF::CFTypeRef ref, bool hasOwnership) { Constructor(ref, hasOwnership); }
    // An element that is no object raises NilObjectException and makes no array.
    explicit CFArray(const std::vector<std::shared_ptr<CFType>>& values);

    PlatformCF::CFTypeRef Reference() const override { return CFType::Reference(); }
    CFTypeID Event_ClassID() const override { return ClassID(); }

    // Always an immutable copy.
    virtual std::shared_ptr<CFArray> Clone() const;
    // OutOfBoundsException outside 0 ... Count - 1.
    virtual std::shared_ptr<CFType> Value(int32_t index) const;
    int32_t Count() const;

    static CFTypeID ClassID();

protected:
    virtual const PlatformCF::CFCallBacks* DefaultCallbacks() const;
    void CheckIndex(int32_t index) const;

private:
    static std::vector<PlatformCF::CFTypeRef> GetValuesAsCArray(const std::vector<std::shared_ptr<CFType>>& values);
};

} // namespace CoreFoundation
