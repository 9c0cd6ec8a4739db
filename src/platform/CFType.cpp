/*
 * Ties one platform reference to each wrapper and finds the wrapper class for a reference of
 * unknown kind. Constructor stores the reference first and then compares its type with the
 * identifier that the class reports through Event_ClassID. NewObject works the other way round: it
 * reads the type, makes an empty wrapper of the matching class and passes the reference to that
 * wrapper's Constructor. Null references are sorted out before the platform is called, so an empty
 * wrapper answers with zero, an empty text or nothing.
 */
#include "platform/CFType.h"

#include "platform/CFArray.h"
#include "platform/CFBoolean.h"
#include "platform/CFBundle.h"
#include "platform/CFData.h"
#include "platform/CFDate.h"
#include "platform/CFDictionary.h"
#include "platform/CFMutableArray.h"
#include "platform/CFMutableData.h"
#include "platform/CFMutableDictionary.h"
#include "platform/CFMutableString.h"
#include "platform/CFNull.h"
#include "platform/CFNumber.h"
#include "platform/CFString.h"
#include "platform/CFURL.h"
#include "platform/PlatformSymbols.h"

#include "core/Logging.h"
#include "framework/RuntimeException.h"

#include <algorithm>

namespace CoreFoundation {

using PlatformCF::CFTypeRef;

std::string CFTypeID::StringValue(bool littleEndian) const
{
    std::string bytes(4, '\0');
    // Byte i of the number, counted from the lowest, lands at index i or 3 - i: 0x41424344 gives
    // "ABCD" big-endian and "DCBA" little-endian.
    for (int i = 0; i < 4; ++i)
        bytes[size_t(littleEndian ? i : 3 - i)] = char((value >> (8 * i)) & 0xFF);
    return bytes;
}

void CFTypeID::SetStringValue(const std::string& bytes, bool littleEndian)
{
    value = 0;
    // A short text leaves the missing bytes zero, so "AB" read big-endian is 0x41420000; bytes
    // after the fourth are ignored.
    for (int i = 0; i < 4 && size_t(i) < bytes.size(); ++i) {
        // Going through uint8_t keeps a byte above 0x7F from being sign-extended into the higher
        // bytes.
        uint32_t b = uint8_t(bytes[size_t(i)]);
        value |= littleEndian ? b << (8 * i) : b << (8 * (3 - i));
    }
}

void CFTypeID::EndianSwap()
{
    value = __builtin_bswap32(value);
}

CFRange CFRangeMake(int32_t start, int32_t length)
{
    return CFRange{start, length};
}

CFType::CFType() = default;

CFType::~CFType()
{
    if (!mRef)
        return;
    try {
        CF_BY_NAME(CFRelease)(mRef);
    } catch (const FunctionNotFoundException& e) {
        // A destructor cannot raise: the object stays retained, and the log says why.
        Logging::LogProblem(e.Message());
    }
}

bool CFType::Equals(const CFType* other) const
{
    if (!other)
        return mRef == nullptr;
    // A null reference never reaches the platform's comparison.
    if (!mRef || !other->Reference())
        return mRef == other->Reference();
    return CF_BY_NAME(CFEqual)(mRef, other->Reference());
}

CFTypeID CFType::TypeID() const
{
    return CFTypeID(mRef ? PlatformCF::CFGetTypeID(mRef) : 0);
}

int32_t CFType::RefCount() const
{
    return RefCount(mRef);
}

uint32_t CFType::Hash() const
{
    return mRef ? CF_BY_NAME(CFHash)(mRef) : 0;
}

void CFType::Show() const
{
    if (mRef)
        CF_BY_NAME(CFShow)(mRef);
}

void CFType::Retain()
{
    Retain(mRef);
}

void CFType::Release()
{
    Release(mRef);
}

int32_t CFType::Operator_Compare(const CFType* other) const
{
    if (!other)
        return 1;
    return Reference() == other->Reference() ? 0 : 1;
}

void CFType::Constructor(CFTypeRef ref, bool hasOwnership)
{
    // The reference is stored before the check because a derived constructor that throws still
    // runs ~CFType, which then finds the refused reference and releases it.
    AdoptNoVerify(ref, hasOwnership);
    VerifyType();
}

CFTypeRef CFType::Reference() const
{
    return mRef;
}

bool CFType::IsNULL() const
{
    return mRef == nullptr;
}

std::string CFType::Description() const
{
    if (IsNULL())
        return {};
    // CFCopyDescription hands over a retain, so the temporary CFString adopts the text as owned
    // and releases it at the end of the statement.
    return CFString(CF_BY_NAME(CFCopyDescription)(mRef), true).StringValue();
}

void CFType::Retain(CFTypeRef ref)
{
    if (ref)
        CF_BY_NAME(CFRetain)(ref);
}

void CFType::Release(CFTypeRef ref)
{
    if (ref)
        CF_BY_NAME(CFRelease)(ref);
}

int32_t CFType::RefCount(CFTypeRef ref)
{
    return ref ? CF_BY_NAME(CFGetRetainCount)(ref) : 0;
}

uint32_t CFType::TypeValue(CFTypeID id)
{
    return id.value;
}

std::string CFType::TypeDescription(CFTypeID id)
{
    if (id.value == 0)
        return {};
    return CFString(PlatformCF::CFCopyTypeIDDescription(id.value), true).StringValue();
}

void CFType::AdoptNoVerify(CFTypeRef ref, bool hasOwnership)
{
    // An owned reference brings its retain along and a borrowed one gets it here, so the
    // destructor's single release fits both.
    if (!hasOwnership && ref)
        CF_BY_NAME(CFRetain)(ref);
    mRef = ref;
}

void CFType::VerifyType() const
{
    if (IsNULL())
        return;
    // The call is virtual, yet works during construction: inside the body of CFString's
    // constructor the object already counts as a CFString, so its ClassID is the one compared.
    if (!(Event_ClassID() == TypeID()))
        throw TypeMismatchException();
}

namespace {

template <class T>
std::shared_ptr<CFType> Adopted(CFTypeRef ref)
{
    auto object = std::make_shared<T>();
    object->Constructor(ref, true);
    return object;
}

} // namespace

std::shared_ptr<CFType> CFType::NewObject(CFTypeRef ref, bool hasOwnership, int32_t mutability)
{
    if (!ref)
        return std::make_shared<CFType>();
    // From here on the reference carries one retain for the wrapper, whoever supplied it; that is
    // why the adoptions below pass ownership as true.
    if (!hasOwnership)
        CF_BY_NAME(CFRetain)(ref);
    const CFTypeID kind(PlatformCF::CFGetTypeID(ref));
    if (kind == CFArray::ClassID())
        return mutability != 0 ? Adopted<CFMutableArray>(ref) : Adopted<CFArray>(ref);
    if (kind == CFBoolean::ClassID()) {
        // The two boolean objects live for the whole run; this retain is never given back.
        static const CFTypeRef trueRef = CFBoolean::GetTrue()->Reference();
        if (ref == trueRef)
            return CFBoolean::GetTrue();
        return CFBoolean::GetFalse();
    }
    if (kind == CFBundle::ClassID())
        return Adopted<CFBundle>(ref);
    // Only exactly 2 selects the mutable class here, whereas arrays and dictionaries accept any
    // nonzero value.
    if (kind == CFData::ClassID())
        return mutability == 2 ? Adopted<CFMutableData>(ref) : Adopted<CFData>(ref);
    if (kind == CFDate::ClassID())
        return Adopted<CFDate>(ref);
    if (kind == CFDictionary::ClassID())
        return mutability != 0 ? Adopted<CFMutableDictionary>(ref) : Adopted<CFDictionary>(ref);
    if (kind == CFNumber::ClassID())
        return Adopted<CFNumber>(ref);
    if (kind == CFString::ClassID())
        return mutability == 2 ? Adopted<CFMutableString>(ref) : Adopted<CFString>(ref);
    if (kind == CFURL::ClassID())
        return Adopted<CFURL>(ref);
    if (kind == CFNull::ClassID())
        return Adopted<CFNull>(ref);
    // A plain CFType reports identifier 0, which VerifyType would refuse for a real object, so a
    // reference of any other kind is adopted without the check.
    auto plain = std::make_shared<CFType>();
    plain->AdoptNoVerify(ref, true);
    return plain;
}

} // namespace CoreFoundation
