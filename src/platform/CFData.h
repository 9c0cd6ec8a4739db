#pragma once
// A platform data object and its conversion to and from the framework's memory blocks.

#include "platform/CFType.h"

class MemoryBlock;

namespace CoreFoundation {

class CFData : public CFType, public CFPropertyList {
public:
    CFData() = default; // holds no reference
    CFData(PlatformCF::CFTypeRef ref, bool hasOwnership) { Constructor(ref, hasOwnership); }
    // A copy of the block's bytes; no block: no reference.
    explicit CFData(const MemoryBlock* block);

    PlatformCF::CFTypeRef Reference() const override { return CFType::Reference(); }
    CFTypeID Event_ClassID() const override { return ClassID(); }

    // A new block with a copy of the bytes at every read; empty without reference.
    MemoryBlock Data() const;

    static CFTypeID ClassID();
};

} // namespace CoreFoundation
