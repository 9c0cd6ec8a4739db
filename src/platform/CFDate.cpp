/*
 * Converts between the platform's absolute time and the framework's dates. Both directions use one
 * interval read from the system library, subtracted on the way in and added on the way out, so a
 * round trip keeps the moment.
 */
#include "platform/CFDate.h"

#include "platform/CFBundle.h"

#include <chrono>
#include <cstring>

namespace CoreFoundation {

FrameworkDate FrameworkDate::Now()
{
    using namespace std::chrono;
    // system_clock counts from 1970; 1904 to 1970 is 66 years with 17 leap days, 24107 days of
    // 86400 seconds.
    constexpr double k1904To1970 = 2082844800.0;
    return FrameworkDate{duration<double>(system_clock::now().time_since_epoch()).count() + k1904To1970};
}

CFDate::CFDate(double absoluteTime)
{
    Constructor(PlatformCF::CFDateCreate(nullptr, absoluteTime), true);
}

CFDate::CFDate(const std::optional<FrameworkDate>& date)
    : CFDate(date.value_or(FrameworkDate::Now()).totalSeconds - AbsoluteTimeIntervalSince1904())
{
}

std::shared_ptr<CFDate> CFDate::Now()
{
    return std::make_shared<CFDate>(CurrentAbsoluteTime());
}

FrameworkDate CFDate::ToFrameworkDate() const
{
    return FrameworkDate{AbsoluteTime() + AbsoluteTimeIntervalSince1904()};
}

double CFDate::AbsoluteTime() const
{
    return PlatformCF::CFDateGetAbsoluteTime(Reference());
}

double CFDate::CurrentAbsoluteTime()
{
    return PlatformCF::CFAbsoluteTimeGetCurrent();
}

CFTypeID CFDate::ClassID()
{
    static const CFTypeID id(PlatformCF::CFDateGetTypeID());
    return id;
}

double CFDate::AbsoluteTimeIntervalSince1904()
{
    static bool lookedUp = false;
    static double interval = 0;
    if (!lookedUp) {
        // Set before the lookup, so a missing symbol is not searched for again and the interval
        // stays 0.
        lookedUp = true;
        if (void* address = CarbonDataPointer("kCFAbsoluteTimeIntervalSince1904"))
            std::memcpy(&interval, address, sizeof interval);
    }
    return interval;
}

} // namespace CoreFoundation
