/*
 * Turns variants into platform numbers and back. On the way in the variant's kind picks the
 * platform type; on the way out the stored type picks the kind to read, with a raw eight-byte
 * buffer between them. The typed getters skip that choice and ask the platform for one fixed type.
 */
#include "platform/CFNumber.h"

#include "platform/CFBundle.h"
#include "platform/PlatformSymbols.h"

#include "framework/RuntimeException.h"

#include <cstring>

namespace CoreFoundation {

using namespace PlatformCF;

CFNumber::CFNumber(const Variant& value)
{
    uint8_t buffer[8] = {};
    int32_t type;
    // Each branch pairs a type code with the byte count the platform will read for it: a 32-bit 7
    // fills four bytes and is created as type 3.
    if (auto* d = std::get_if<double>(&value)) {
        type = kCFNumberFloat64Type;
        std::memcpy(buffer, d, 8);
    } else if (auto* f = std::get_if<float>(&value)) {
        type = kCFNumberFloat32Type;
        std::memcpy(buffer, f, 4);
    } else if (auto* i = std::get_if<int32_t>(&value)) {
        type = kCFNumberSInt32Type;
        std::memcpy(buffer, i, 4);
    } else if (auto* l = std::get_if<int64_t>(&value)) {
        type = kCFNumberSInt64Type;
        std::memcpy(buffer, l, 8);
    } else {
        throw TypeMismatchException();
    }
    Constructor(CF_BY_NAME(CFNumberCreate)(nullptr, type, buffer), true);
}

std::shared_ptr<CFNumber> CFNumber::NaN()
{
    // The first result is kept even when it is null, so a missing symbol is not looked up again.
    static const std::shared_ptr<CFNumber> kept = SpecialValue("kCFNumberNaN");
    return kept;
}

std::shared_ptr<CFNumber> CFNumber::PositiveInfinity()
{
    static const std::shared_ptr<CFNumber> kept = SpecialValue("kCFNumberPositiveInfinity");
    return kept;
}

std::shared_ptr<CFNumber> CFNumber::NegativeInfinity()
{
    static const std::shared_ptr<CFNumber> kept = SpecialValue("kCFNumberNegativeInfinity");
    return kept;
}

std::shared_ptr<CFNumber> CFNumber::SpecialValue(const std::string& symbol)
{
    void* address = CarbonDataPointer(symbol);
    if (!address)
        return nullptr;
    auto number = std::make_shared<CFNumber>();
    // The constant belongs to the platform and comes without a retain for us, hence false.
    number->Constructor(*static_cast<CFTypeRef*>(address), false);
    return number;
}

int32_t CFNumber::IntegerValue() const
{
    int32_t v = 0;
    // The platform's success flag is not looked at here, so an inexact conversion yields the
    // approximate value it stored.
    if (!IsNULL())
        CF_BY_NAME(CFNumberGetValue)(Reference(), kCFNumberSInt32Type, &v);
    return v;
}

double CFNumber::DoubleValue() const
{
    double v = 0;
    if (!IsNULL())
        CF_BY_NAME(CFNumberGetValue)(Reference(), kCFNumberDoubleType, &v);
    return v;
}

int64_t CFNumber::Int64Value() const
{
    int64_t v = 0;
    if (!IsNULL())
        CF_BY_NAME(CFNumberGetValue)(Reference(), kCFNumberSInt64Type, &v);
    return v;
}

bool CFNumber::IsFloat() const
{
    return !IsNULL() && CF_BY_NAME(CFNumberIsFloatType)(Reference());
}

int32_t CFNumber::Type() const
{
    return IsNULL() ? 0 : CF_BY_NAME(CFNumberGetType)(Reference());
}

Variant CFNumber::Value() const
{
    if (IsNULL())
        return {};
    int32_t readAs;
    // Codes are grouped by the kind they are read as: 3 gives a 32-bit integer, 4 a 64-bit one,
    // and 6 reaches the default and gives a double.
    switch (CF_BY_NAME(CFNumberGetType)(Reference())) {
    case 5: case 12: readAs = kCFNumberFloat32Type; break;
    case 1: case 2: case 3: case 7: case 8: case 9: case 10: case 14: case 15: readAs = kCFNumberSInt32Type; break;
    case 4: case 11: readAs = kCFNumberSInt64Type; break;
    default: readAs = kCFNumberFloat64Type; break;
    }
    uint8_t buffer[8] = {};
    // The platform reports false when the value does not fit the chosen type exactly; the result
    // is then an empty variant, not a rounded number.
    if (!CF_BY_NAME(CFNumberGetValue)(Reference(), readAs, buffer))
        return {};
    switch (readAs) {
    // A single is widened, so a number made from 0.5f comes back as a double variant of 0.5.
    case kCFNumberFloat32Type: { float f; std::memcpy(&f, buffer, 4); return double(f); }
    case kCFNumberSInt32Type: { int32_t i; std::memcpy(&i, buffer, 4); return i; }
    case kCFNumberSInt64Type: { int64_t l; std::memcpy(&l, buffer, 8); return l; }
    default: { double d; std::memcpy(&d, buffer, 8); return d; }
    }
}

CFTypeID CFNumber::ClassID()
{
    static const CFTypeID id(CFNumberGetTypeID());
    return id;
}

// A plain int converts equally well to both overloads and does not compile as ambiguous; pass a
// double or an int64_t.
std::shared_ptr<CFNumber> MakeCFNumber(double value)
{
    return std::make_shared<CFNumber>(Variant(value));
}

std::shared_ptr<CFNumber> MakeCFNumber(int64_t value)
{
    return std::make_shared<CFNumber>(Variant(value));
}

} // namespace CoreFoundation
