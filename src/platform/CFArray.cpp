/*
 * Builds platform arrays from wrapper objects and hands elements back as wrappers. Construction
 * checks and collects the references first, then creates the array with callbacks found through
 * CarbonDataPointer; reading goes through CheckIndex, which relies on Count.
 */
#include "platform/CFArray.h"

#include "platform/CFBundle.h"
#include "platform/PlatformSymbols.h"

#include "framework/RuntimeException.h"
#include "framework/Thread.h"

namespace CoreFoundation {

CFArray::CFArray(const std::vector<std::shared_ptr<CFType>>& values)
{
    auto create = CF_BY_NAME(CFArrayCreate);
    // Collected before anything is created, so a nil element throws with no platform array left to
    // release.
    std::vector<PlatformCF::CFTypeRef> buffer = GetValuesAsCArray(values);
    Constructor(create(nullptr, buffer.empty() ? nullptr : buffer.data(), PlatformCF::CFIndex(buffer.size()),
                       DefaultCallbacks()),
                true);
}

std::shared_ptr<CFArray> CFArray::Clone() const
{
    auto copy = CF_BY_NAME(CFArrayCreateCopy);
    return std::make_shared<CFArray>(copy(nullptr, Reference()), true);
}

std::shared_ptr<CFType> CFArray::Value(int32_t index) const
{
    CheckIndex(index);
    // The array keeps ownership of the element it returns, hence false.
    return NewObject(CF_BY_NAME(CFArrayGetValueAtIndex)(Reference(), index), false, 0);
}

int32_t CFArray::Count() const
{
    return IsNULL() ? 0 : CF_BY_NAME(CFArrayGetCount)(Reference());
}

CFTypeID CFArray::ClassID()
{
    static const CFTypeID id(PlatformCF::CFArrayGetTypeID());
    return id;
}

const PlatformCF::CFCallBacks* CFArray::DefaultCallbacks() const
{
    return static_cast<const PlatformCF::CFCallBacks*>(
        CarbonDataPointer("kCFTypeArrayCallBacks"));
}

void CFArray::CheckIndex(int32_t index) const
{
    // Without a reference Count is 0, so every index throws; with three elements 0 to 2 pass, -1
    // and 3 throw.
    if (index < 0 || index >= Count())
        throw OutOfBoundsException();
}

std::vector<PlatformCF::CFTypeRef> CFArray::GetValuesAsCArray(const std::vector<std::shared_ptr<CFType>>& values)
{
    std::vector<PlatformCF::CFTypeRef> buffer;
    buffer.reserve(values.size());
    for (const auto& value : values) {
        if (!value)
            throw NilObjectException();
        // The reference is borrowed: values must outlive the use of the buffer.
        buffer.push_back(value->Reference());
        Thread::YieldNow();
    }
    return buffer;
}

} // namespace CoreFoundation
