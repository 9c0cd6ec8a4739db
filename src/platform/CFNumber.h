#pragma once
// A platform number, made from a variant (its kind chooses the number type) and read back as a
// 32- or 64-bit integer, a double or a variant of the matching kind.

#include "platform/CFType.h"
#include "platform/Variant.h"

namespace CoreFoundation {

class CFNumber : public CFType, public CFPropertyList {
public:
    CFNumber() = default; // holds no reference
    CFNumber(PlatformCF::CFTypeRef ref, bool hasOwnership) { Constructor(ref, hasOwnership); }
    // Double -> type 6, single -> 5, 32-bit integer -> 3, 64-bit integer -> 4; any other kind
    // raises TypeMismatchException and makes no number.
    explicit CFNumber(const Variant& value);

    PlatformCF::CFTypeRef Reference() const override { return CFType::Reference(); }
    CFTypeID Event_ClassID() const override { return ClassID(); }

    // The platform's constants, looked up once; none when the symbol is missing.
    static std::shared_ptr<CFNumber> NaN();
    static std::shared_ptr<CFNumber> PositiveInfinity();
    static std::shared_ptr<CFNumber> NegativeInfinity();

    // Converted as the platform converts; 0 without reference.
    int32_t IntegerValue() const;
    double DoubleValue() const;
    int64_t Int64Value() const;
    bool IsFloat() const;
    int32_t Type() const;
    // By the number's own type; nothing without reference or when the conversion is not exact.
    Variant Value() const;

    static CFTypeID ClassID();

private:
    static std::shared_ptr<CFNumber> SpecialValue(const std::string& symbol);
};

std::shared_ptr<CFNumber> MakeCFNumber(double value);
std::shared_ptr<CFNumber> MakeCFNumber(int64_t value);

} // namespace CoreFoundation
