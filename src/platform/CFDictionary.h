#pragma once
// A platform dictionary from platform objects to platform objects. One without reference acts as
// an empty dictionary.

#include "platform/CFType.h"

#include <vector>

namespace CoreFoundation {

class CFDictionary : public CFType, public CFPropertyList {
public:
    CFDictionary() = default; // holds no reference
    CFDictionary(PlatformCF::CFTypeRef ref, bool hasOwnership) { Constructor(ref, hasOwnership); }
    // Pairs by index. Different lengths raise OutOfBoundsException, no object NilObjectException.
    CFDictionary(const std::vector<std::shared_ptr<CFType>>& keys, const std::vector<std::shared_ptr<CFType>>& values);
    // A copy; no dictionary: no reference.
    explicit CFDictionary(const CFDictionary* dictionary);

    PlatformCF::CFTypeRef Reference() const override { return CFType::Reference(); }
    CFTypeID Event_ClassID() const override { return ClassID(); }

    virtual std::shared_ptr<CFType> Value(const std::shared_ptr<CFType>& key) const;
    virtual bool HasKey(const std::shared_ptr<CFType>& key) const;
    virtual std::vector<std::shared_ptr<CFType>> Keys() const;
    virtual bool HasValue(const std::shared_ptr<CFType>& value) const;
    int32_t Count() const;

    static CFTypeID ClassID();

protected:
    static const PlatformCF::CFCallBacks* DefaultCallbacks(const std::string& name);
};

} // namespace CoreFoundation
