/*
 * Changes a platform array in place, rejecting a missing value before the platform is called.
 */
#include "platform/CFMutableArray.h"

#include "framework/RuntimeException.h"

namespace CoreFoundation {

CFMutableArray::CFMutableArray(int32_t capacity)
{
    Constructor(PlatformCF::CFArrayCreateMutable(nullptr, capacity, DefaultCallbacks()), true);
}

void CFMutableArray::SetValue(int32_t index, const std::shared_ptr<CFType>& value)
{
    // The platform's own call appends when the index equals the count, so with three elements
    // index 3 has to be stopped here.
    CheckIndex(index);
    if (!value)
        throw NilObjectException();
    PlatformCF::CFArraySetValueAtIndex(Reference(), index, value->Reference());
}

void CFMutableArray::Append(const std::shared_ptr<CFType>& value)
{
    if (!value)
        throw NilObjectException();
    PlatformCF::CFArrayAppendValue(Reference(), value->Reference());
}

} // namespace CoreFoundation
