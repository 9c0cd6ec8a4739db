#pragma once
// A mutable platform data object, changed in place: every holder of the reference sees the change.

#include "platform/CFData.h"

namespace CoreFoundation {

class CFMutableData : public CFData {
public:
    CFMutableData() = default; // holds no reference
    CFMutableData(PlatformCF::CFTypeRef ref, bool hasOwnership) { Constructor(ref, hasOwnership); }
    // A copy of the given data; no data: a new, empty one.
    explicit CFMutableData(const CFData* data);
    // A new, empty mutable data object.
    static std::shared_ptr<CFMutableData> Create();

    virtual void Append(const uint8_t* bytes, int32_t length);
    // The text's bytes as stored (UTF-8), without a terminating zero.
    virtual void Append(const std::string& text);
    // Ranges must lie inside the data; others change nothing.
    virtual void Delete(int32_t start, int32_t length);
    // No bytes: the range is deleted.
    virtual void Replace(int32_t start, int32_t length, const uint8_t* bytes, int32_t newLength);

private:
    void MakeEmpty();
};

} // namespace CoreFoundation
