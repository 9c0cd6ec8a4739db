#pragma once
// A platform date: absolute time in seconds since 1 January 2001 GMT, converted to and from the
// framework's dates, whose total seconds count from 1 January 1904.

#include "platform/CFType.h"

#include <optional>

namespace CoreFoundation {

// The framework's date: seconds since 1 January 1904 00:00 GMT.
struct FrameworkDate {
    double totalSeconds = 0;
    static FrameworkDate Now();
};

class CFDate : public CFType, public CFPropertyList {
public:
    CFDate() = default; // holds no reference
    CFDate(PlatformCF::CFTypeRef ref, bool hasOwnership) { Constructor(ref, hasOwnership); }
    explicit CFDate(double absoluteTime);
    // No date: now.
    explicit CFDate(const std::optional<FrameworkDate>& date);
    // A new date of the current time.
    static std::shared_ptr<CFDate> Now();

    PlatformCF::CFTypeRef Reference() const override { return CFType::Reference(); }
    CFTypeID Event_ClassID() const override { return ClassID(); }

    virtual FrameworkDate ToFrameworkDate() const;
    virtual double AbsoluteTime() const;

    static double CurrentAbsoluteTime();
    static CFTypeID ClassID();

private:
    // The platform's 1904-to-2001 interval, looked up once; 0 when the symbol is missing.
    static double AbsoluteTimeIntervalSince1904();
};

} // namespace CoreFoundation
