#pragma once
// The arithmetic, number texts and dates of the template scripts' API. Script-controlled values
// never reach undefined behaviour: a remainder by 0 and a shift outside 0 to 63 raise a
// RuntimeException that ends the script like any run-time error.

#include <cstdint>
#include <string>

namespace ScriptUtility {

// The distance from x up to the next multiple of m (0 when x is one).
int64_t Remainder(int64_t x, int64_t m);
// The 64-bit pattern shifted; ShiftRight brings in zeros from the left.
int64_t ShiftLeft(int64_t v, int32_t n);
int64_t ShiftRight(int64_t v, int32_t n);

// The decimal text with blanks (at most 80) or zeros (at most 59) in front up to width characters;
// the zeros go in front of a minus sign.
std::string IntStrPadded(int64_t v, int32_t width, char pad);

// The calendar date of a count of seconds since 1904-01-01 00:00:00 GMT in the machine's time
// zone, and the time of day in hours. A count no calendar can hold raises a RuntimeException.
double DateFromMacSeconds(int64_t secs, int32_t& year, int32_t& month, int32_t& day);
// Seconds from 1904-01-01 to 1970-01-01: 2082844800.
int64_t UnixEpochDifference();
// The machine's offset from GMT now, in hours.
double GMTOffsetInHours();

} // namespace ScriptUtility
