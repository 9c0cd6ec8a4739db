/*
 * Gives scripts 64-bit arithmetic, padded number texts and calendar dates. Divisors and shift
 * counts that C++ leaves undefined are checked first and raise an exception, and the arithmetic
 * itself runs on unsigned patterns. Dates go from the 1904 count to the Unix epoch by a distance
 * worked out at compile time.
 */
#include "templates/scripts/ScriptUtility.h"

#include "core/Globals.h"
#include "framework/RuntimeException.h"

#include <algorithm>
#include <ctime>
#include <limits>

namespace ScriptUtility {

namespace {

void checkShift(int32_t n)
{
    if (n < 0 || n > 63)
        throw RuntimeException("Shift count " + std::to_string(n) + " is out of range (0 to 63)");
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
constexpr int64_t daysFromCivil(int64_t y, int64_t m, int64_t d)
{
    // Years start in March here, so a leap day is the last of its year; 1904-01-01 counts as
    // January of 1903.
    y -= m <= 2;
    // Taking off 399 first makes the truncating division round down for negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

} // namespace

int64_t Remainder(int64_t x, int64_t m)
{
    if (m == 0)
        throw RuntimeException("Division by zero");
    // -1 divides everything; INT64_MIN % -1 would trap.
    int64_t r = m == -1 ? 0 : x % m;
    // For x = 10 and m = 4, r is 2 and the result 2. The unsigned subtraction wraps where a signed
    // one could overflow, as with m = INT64_MIN.
    return r == 0 ? 0 : int64_t(uint64_t(m) - uint64_t(r));
}

int64_t ShiftLeft(int64_t v, int32_t n)
{
    checkShift(n);
    return int64_t(uint64_t(v) << n);
}

int64_t ShiftRight(int64_t v, int32_t n)
{
    checkShift(n);
    return int64_t(uint64_t(v) >> n);
}

std::string IntStrPadded(int64_t v, int32_t width, char pad)
{
    std::string text = Globals::IntStr(v);
    const int64_t most = pad == '0' ? 59 : 80;
    // Computed in 64 bits because a very negative width minus the length would overflow an
    // int32_t. The value -5 with width 4 and pad '0' gives "00-5".
    int64_t missing = std::min<int64_t>(int64_t(width) - int64_t(text.size()), most);
    if (missing > 0)
        text.insert(0, size_t(missing), pad);
    return text;
}

double DateFromMacSeconds(int64_t secs, int32_t& year, int32_t& month, int32_t& day)
{
    // Beyond ±10^14 seconds (3 million years) no calendar field fits an Int32 year safely.
    constexpr int64_t limit = 100000000000000;
    if (secs < -limit || secs > limit)
        throw RuntimeException("Date out of range: " + Globals::IntStr(secs) + " seconds");
    std::time_t t = std::time_t(secs - UnixEpochDifference());
    std::tm fields{};
    if (!localtime_r(&t, &fields))
        throw RuntimeException("Date out of range: " + Globals::IntStr(secs) + " seconds");
    year = fields.tm_year + 1900;
    month = fields.tm_mon + 1;
    day = fields.tm_mday;
    return fields.tm_hour + fields.tm_min / 60.0 + fields.tm_sec / 3600.0;
}

int64_t UnixEpochDifference()
{
    constexpr int64_t difference = -daysFromCivil(1904, 1, 1) * 86400;
    static_assert(difference == 2082844800);
    return difference;
}

double GMTOffsetInHours()
{
    std::time_t now = std::time(nullptr);
    std::tm fields{};
    localtime_r(&now, &fields);
    return fields.tm_gmtoff / 3600.0;
}

} // namespace ScriptUtility
