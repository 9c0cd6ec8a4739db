// Arithmetic, number texts and dates of the script API.
#include "templates/scripts/ScriptUtility.h"

#include "framework/RuntimeException.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// The Remainder results are the amount missing to the next multiple of the second argument, not
// what a division leaves over: 10 needs 2 to reach 12, and 3 needs 5 to reach 8.
TEST(ScriptUtility, Arithmetic)
{
    EXPECT_EQ(ScriptUtility::Remainder(10, 4), 2);
    EXPECT_EQ(ScriptUtility::Remainder(8, 4), 0);
    EXPECT_EQ(ScriptUtility::Remainder(3, 8), 5);
    // In C++ this division overflows, so the divisor -1 must not reach the plain operator with
    // this value.
    EXPECT_EQ(ScriptUtility::Remainder(INT64_MIN, -1), 0);
    EXPECT_EQ(ScriptUtility::Remainder(7, -1), 0);
    EXPECT_THROW(ScriptUtility::Remainder(5, 0), RuntimeException);
    // The shift brings in zeros and not the sign: of 64 set bits, 4 remain.
    EXPECT_EQ(ScriptUtility::ShiftRight(-1, 60), 15);
    EXPECT_EQ(ScriptUtility::ShiftLeft(1, 63), INT64_MIN);
    EXPECT_EQ(ScriptUtility::ShiftLeft(5, 0), 5);
    // Only counts from 0 to 63 are defined for a 64-bit shift in C++, so others have to be refused
    // before shifting.
    for (int32_t n : {-1, 64, INT32_MIN, INT32_MAX}) {
        EXPECT_THROW(ScriptUtility::ShiftLeft(1, n), RuntimeException) << n;
        EXPECT_THROW(ScriptUtility::ShiftRight(1, n), RuntimeException) << n;
    }
}

TEST(ScriptUtility, PaddedNumberTexts)
{
    EXPECT_EQ(ScriptUtility::IntStrPadded(7, 3, '0'), "007");
    EXPECT_EQ(ScriptUtility::IntStrPadded(7, 3, ' '), "  7");
    // Zeros go in front of the whole text, minus sign included.
    EXPECT_EQ(ScriptUtility::IntStrPadded(-5, 4, '0'), "00-5");
    // The limits differ: zero padding stops at 60 characters in total, blank padding after 80
    // blanks.
    EXPECT_EQ(ScriptUtility::IntStrPadded(5, 100, '0'), std::string(59, '0') + "5");
    EXPECT_EQ(ScriptUtility::IntStrPadded(5, 100, ' '), std::string(80, ' ') + "5");
    EXPECT_EQ(ScriptUtility::IntStrPadded(12345, 2, ' '), "12345");
    EXPECT_EQ(ScriptUtility::IntStrPadded(1, INT32_MIN, '0'), "1");
}

// The dates under TZ=UTC; the zone is put back for the tests after this one.
class UtcZone : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        hadZone = tz != nullptr;
        // The text is copied because setenv may invalidate the pointer from getenv. hadZone keeps
        // an unset variable apart from an empty one.
        oldZone = tz ? tz : "";
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (hadZone)
            setenv("TZ", oldZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool hadZone = false;
    std::string oldZone;
};

TEST_F(UtcZone, DatesFromSecondCounts)
{
    int32_t y = 0, m = 0, d = 0;
    EXPECT_DOUBLE_EQ(ScriptUtility::DateFromMacSeconds(0 + ScriptUtility::UnixEpochDifference(), y, m, d), 0.0);
    EXPECT_EQ(std::tuple(y, m, d), std::tuple(1970, 1, 1));
    // One day, one hour and 90 seconds after the start of 1904: the hours are 1 + 90 / 3600 =
    // 1.025.
    EXPECT_DOUBLE_EQ(ScriptUtility::DateFromMacSeconds(86400 + 3600 + 90, y, m, d), 1.025);
    EXPECT_EQ(std::tuple(y, m, d), std::tuple(1904, 1, 2));
    EXPECT_NEAR(ScriptUtility::DateFromMacSeconds(-1, y, m, d), 23 + 59 / 60.0 + 59 / 3600.0, 1e-12);
    EXPECT_EQ(std::tuple(y, m, d), std::tuple(1903, 12, 31));
    EXPECT_DOUBLE_EQ(ScriptUtility::GMTOffsetInHours(), 0.0);
    y = 5;
    EXPECT_THROW(ScriptUtility::DateFromMacSeconds(INT64_MAX, y, m, d), RuntimeException);
    // A count that is out of range must fail before the output arguments are written.
    EXPECT_EQ(y, 5);
}

} // namespace
