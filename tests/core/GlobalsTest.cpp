/*
 * Checks the number, size, text and dictionary helpers of Globals, mostly as tables of input and
 * expected result with stress on limits and malformed input. Some helpers depend on process-wide
 * state: the quitting flag, the thousands delimiter source and K_Unit. A test that changes one of
 * these puts it back before it ends, because the tests after it rely on the usual value. Failed
 * preconditions show up as AssertException, or as a neutral result while quitting.
 */
#include "core/Exceptions.h"
#include "core/Globals.h"
#include "framework/MemoryBlock.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Holds the quitting flag for a scope, so an early return from a test can't leave it raised. It
// ends by clearing the flag, not by restoring the earlier value, so guards must not be nested.
struct QuittingGuard {
    explicit QuittingGuard(bool q) { Exceptions::SetQuitting(q); }
    ~QuittingGuard() { Exceptions::SetQuitting(false); }
};

} // namespace

TEST(GlobalsNumbers, HexStr)
{
    // The second argument is the least number of digits, capped at the width of the type: 1 with
    // 16 digits stays at eight for a 32-bit value. A value below 10 that needs no padding is
    // printed without the $ mark.
    struct Row {
        std::string got, want;
    } rows[] = {
        {Globals::HexStr(uint32_t(0), 0), "0"},
        {Globals::HexStr(uint32_t(0), 2), "$00"},
        {Globals::HexStr(uint32_t(9), 1), "9"},
        {Globals::HexStr(uint32_t(10), 0), "$A"},
        {Globals::HexStr(uint32_t(7), 2), "$07"},
        {Globals::HexStr(uint32_t(255), 0), "$FF"},
        {Globals::HexStr(uint32_t(1), 16), "$00000001"},
        {Globals::HexStr(int32_t(-1), 0), "$FFFFFFFF"},
        {Globals::HexStr(int64_t(-1), 0), "$FFFFFFFFFFFFFFFF"},
        {Globals::HexStr(int64_t(4294967296LL), 9), "$100000000"},
        {Globals::HexStr(int64_t(4294967296LL), 12), "$000100000000"},
        {Globals::HexStr(int64_t(255), 4), "$00FF"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.got, r.want);
}

TEST(GlobalsNumbers, IntVal)
{
    // A mark in the text overrides the hex argument, so 10d is decimal ten even with hex on,
    // although d is a hex digit. Reading stops at the first character that doesn't fit: $12G4
    // gives 0x12 = 18. Too large a decimal stops at the maximum, while too large a hex number
    // reads as -1.
    struct Row {
        const char* text;
        bool hex;
        int64_t want;
    } rows[] = {
        {"  $1F  ", false, 31}, {"0X1f", false, 31}, {"1Fh", false, 31}, {"1F", true, 31}, {"1F", false, 1},
        {"10d", false, 10},     {"10d", true, 10},   {"$12G4", false, 18}, {"", false, 0}, {"-$10", true, 0},
        {"$", false, 0},        {"0x", true, 0},     {"h", false, 0},     {"-42", false, -42}, {"31", false, 31},
        {"$1FFFFFFFFFFFFFFFF", false, -1}, {"99999999999999999999", false, std::numeric_limits<int64_t>::max()},
    };
    for (const auto& r : rows)
        EXPECT_EQ(Globals::IntVal(r.text, r.hex), r.want) << r.text;
}

// Numbers from a peer or a file: the number marks of IntVal, but nothing after the digits and
// nothing that does not fit a signed 64-bit value.
TEST(GlobalsNumbers, ExactIntValRefusesJunkAndOverflow)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // Hex digits are a positive magnitude here, so 0x8000000000000000 is refused although it fits
    // 64 bits. Length alone is no ground for refusal: leading zeros are accepted.
    // 0x10000000000000200 must fail, since its low 64 bits would pass for a harmless 512.
    struct Row {
        const char* text;
        bool hex;
        std::optional<int64_t> want;
    } rows[] = {
        {"512", false, 512},
        {" 512 ", false, 512},
        {"-42", false, -42},
        {"+7", false, 7},
        {"$1F", false, 31},
        {"0x1f", false, 31},
        {"1Fh", false, 31},
        {"10d", true, 10},
        {"1F", true, 31},
        {"9223372036854775807", false, kMax},
        {"-9223372036854775808", false, kMin},
        {"0x7FFFFFFFFFFFFFFF", false, kMax},
        {"0x00000000000000000200", false, 512},
        {"512junk", false, std::nullopt},
        {"512 1", false, std::nullopt},
        {"5x12", false, std::nullopt},
        {"$12G4", false, std::nullopt},
        {"0x200z", false, std::nullopt},
        {"1F", false, std::nullopt},
        {"", false, std::nullopt},
        {"  ", false, std::nullopt},
        {"-", false, std::nullopt},
        {"$", false, std::nullopt},
        {"0x", false, std::nullopt},
        {"h", false, std::nullopt},
        {"d", false, std::nullopt},
        {"-$10", false, std::nullopt},
        {"9223372036854775808", false, std::nullopt},
        {"-9223372036854775809", false, std::nullopt},
        {"99999999999999999999", false, std::nullopt},
        {"0x10000000000000200", false, std::nullopt},
        {"0x8000000000000000", false, std::nullopt},
        {"$1FFFFFFFFFFFFFFFF", false, std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(Globals::ExactIntVal(r.text, r.hex), r.want) << '"' << r.text << '"';
    // What IntVal has always read stays as it was.
    EXPECT_EQ(Globals::IntVal("512junk", false), 512);
    EXPECT_EQ(Globals::IntVal("$12G4", false), 18);
}

TEST(GlobalsNumbers, DictFromString)
{
    using Dict = std::map<std::string, std::string>;
    // Keys and values are trimmed, a second colon ends the value, and a repeated key keeps its
    // last value. Empty text still gives one entry, with an empty key and value.
    struct Row {
        const char* text;
        Dict want;
    } rows[] = {
        {"ofs:10, case:1", {{"ofs", "10"}, {"case", "1"}}},
        {"a:b:c", {{"a", "b"}}},
        {"x", {{"x", ""}}},
        {" k : v ,k:w", {{"k", "w"}}},
        {"", {{"", ""}}},
        {"ofs:0,found:1,chkofs:17", {{"ofs", "0"}, {"found", "1"}, {"chkofs", "17"}}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(Globals::DictFromString(r.text), r.want) << r.text;
}

TEST(GlobalsNumbers, IntStrOfDoublesRoundsHalfAwayFromZeroAndStaysDefined)
{
    // Converting a double outside the integer's range is undefined in C++, so infinities are
    // expected at the 64-bit limits and NaN at 0. A small negative value must not print as -0.
    EXPECT_EQ(Globals::IntStr(1000.0), "1000");
    EXPECT_EQ(Globals::IntStr(0.49), "0");
    EXPECT_EQ(Globals::IntStr(-0.5), "-1");
    EXPECT_EQ(Globals::IntStr(2.5), "3");
    EXPECT_EQ(Globals::IntStr(-0.4), "0");
    EXPECT_EQ(Globals::IntStr(std::nan("")), "0");
    EXPECT_EQ(Globals::IntStr(HUGE_VAL), "9223372036854775807");
    EXPECT_EQ(Globals::IntStr(-HUGE_VAL), "-9223372036854775808");
}

TEST(GlobalsNumbers, BigNumStrGroupsByThreesWithTheDelimiterReadOnce)
{
    // The delimiter is read at the first call of the run, so both delimiters are checked in one test
    // through the source installed before that call.
    int reads = 0;
    Globals::SetThousandsDelimiterSource([&] {
        ++reads;
        return std::string(",");
    });
    EXPECT_EQ(Globals::BigNumStr(int64_t(1000)), "1,000");
    EXPECT_EQ(Globals::BigNumStr(int64_t(999)), "999");
    EXPECT_EQ(Globals::BigNumStr(int64_t(1000000)), "1,000,000");
    EXPECT_EQ(Globals::BigNumStr(int64_t(1234567)), "1,234,567");
    EXPECT_EQ(Globals::BigNumStr(1.5), "1.5");
    EXPECT_EQ(reads, 1);
    // The installed function refers to the local counter, so it has to be removed before that goes
    // out of scope.
    Globals::SetThousandsDelimiterSource({});
}

TEST(GlobalsNumbers, SmallHelpers)
{
    MemoryBlock m(4);
    m.SetUInt8(0, 255);
    m.SetUInt8(1, 1);
    m.SetUInt8(2, 2);
    // The sum keeps eight bits: 255 + 1 + 2 = 258, which leaves 2.
    EXPECT_EQ(Globals::ByteSum(m, 0, 3), 2);
    EXPECT_EQ(Globals::ByteSum(m, 0, 0), 0);
    // Three bytes from offset 2 would need a fifth byte in a block of four.
    EXPECT_THROW(Globals::ByteSum(m, 2, 3), OutOfBoundsException);
    EXPECT_EQ(Globals::CompactWhiteSpace("one\t   \r\ntwo"), "one two");
    // A run of white space at either end also shrinks to one space; it is not trimmed away.
    EXPECT_EQ(Globals::CompactWhiteSpace("  a\rb\nc  "), " a b c ");
    EXPECT_EQ(Globals::ValidateFilename("disk*3:s1"), "diskx3-s1");
    // A name from a disk or a peer never leaves the folder it is put in.
    EXPECT_EQ(Globals::ValidateFilename("../../etc/passwd"), "..-..-etc-passwd");
    EXPECT_EQ(Globals::Max(3, 7), 7);
    EXPECT_EQ(Globals::Ord(true), 1);
    EXPECT_FALSE(Globals::Bool(0));
}

TEST(GlobalsSizes, SizeTexts)
{
    // A bool as second argument chooses short or long units; an int32_t is a block size and
    // chooses the form with the block count. The casts keep the overloads apart.
    EXPECT_EQ(Globals::SizeStr(int64_t(1536), true), "1.5K");
    EXPECT_EQ(Globals::SizeStr(int64_t(1536), false), "1.5 KiB");
    // 999999 / 1024 is 976.6, still in K, whereas 1000000 already moves to M and rounds 0.95 up to
    // 1.0. The step is at a million, not at 1024 * 1024.
    EXPECT_EQ(Globals::SizeStr(int64_t(999999), true), "976.6K");
    EXPECT_EQ(Globals::SizeStr(int64_t(1073741824), false), "1.0 GiB");
    EXPECT_EQ(Globals::SizeStr(int64_t(1000000), true), "1.0M");
    EXPECT_EQ(Globals::SizeStr(int64_t(512), true), "0.5K");
    EXPECT_EQ(Globals::SizeStr(int64_t(0), false), "0.0 KiB");
    EXPECT_EQ(Globals::SizeStr(int64_t(-512), true), "-0.5K");
    EXPECT_EQ(Globals::SizeStr(int64_t(1048576), int32_t(512)), "1 MB (2048 * 512)");
    EXPECT_EQ(Globals::SizeStr(int64_t(524288), int32_t(512)), "512 KB (1024 * 512)");
    // 1000 bytes are 1.95 blocks and 0.98 KB; both are shown as whole numbers.
    EXPECT_EQ(Globals::SizeStr(int64_t(1000), int32_t(512)), "1 KB (2 * 512)");
    EXPECT_EQ(Globals::SizeBlkStr(2048, 512), "1 MB (2048 * 512)");
    Globals::K_Unit = 1000;
    EXPECT_EQ(Globals::SizeStr(int64_t(1500), false), "1.5 kB");
    EXPECT_EQ(Globals::SizeStr(int64_t(1500), true), "1.5k");
    // Later tests expect units of 1024. The checks above are EXPECTs, so a failure there still
    // reaches this line.
    Globals::K_Unit = 1024;
}

TEST(GlobalsSizes, SizeBlkStrSaturatesInsteadOfOverflowing)
{
    // Half the maximum times 4096 doesn't fit 64 bits, so the byte size is held at the maximum.
    EXPECT_EQ(Globals::SizeBlkStr(std::numeric_limits<int64_t>::max() / 2, 4096),
              Globals::SizeStr(std::numeric_limits<int64_t>::max(), int32_t(4096)));
}

TEST(GlobalsSizes, Divisions)
{
    // DivUp rounds away from zero on both sides: -513 / 512 gives -2. The row with the maximum
    // would overflow if the divisor less one were added before dividing.
    EXPECT_EQ(Globals::DivUp(1025, 512), 3);
    EXPECT_EQ(Globals::DivUp(1024, 512), 2);
    EXPECT_EQ(Globals::DivUp(0, 512), 0);
    EXPECT_EQ(Globals::DivUp(-1, 512), -1);
    EXPECT_EQ(Globals::DivUp(-513, 512), -2);
    EXPECT_EQ(Globals::DivUp(std::numeric_limits<int64_t>::max(), 512), 18014398509481984LL);
    EXPECT_EQ(Globals::Div(1023, 512), 1);
    EXPECT_EQ(Globals::Div(-1023, 512), -1);
    // The true quotient, 2^63, is one more than the type holds, and the bare division is
    // undefined.
    EXPECT_EQ(Globals::Div(std::numeric_limits<int64_t>::min(), -1), std::numeric_limits<int64_t>::max());
}

TEST(GlobalsSizes, DivisionByZeroIsAnAssertionNotUndefinedBehaviour)
{
    try {
        Globals::Div(10, 0);
        FAIL() << "no assertion";
    } catch (const Exceptions::AssertException& e) {
        EXPECT_EQ(e.Message(), "division by zero");
    }
    EXPECT_THROW(Globals::DivUp(10, 0), Exceptions::AssertException);
    QuittingGuard quitting(true);
    EXPECT_EQ(Globals::Div(10, 0), 0);
    EXPECT_EQ(Globals::DivUp(10, 0), 0);
}

TEST(GlobalsDictionaries, NewDictionaryTakesPairsInTurn)
{
    // Keys may be std::string or string literals. Values keep the type they were passed with, so
    // any_cast has to name exactly that type.
    const Globals::Dictionary notice =
        Globals::NewDictionary({std::string("host"), std::string("local"), "device", std::string("/dev/sda"), "byteRange", 7});
    ASSERT_EQ(notice.size(), 3u);
    EXPECT_EQ(std::any_cast<std::string>(notice.at("host")), "local");
    EXPECT_EQ(std::any_cast<std::string>(notice.at("device")), "/dev/sda");
    EXPECT_EQ(std::any_cast<int>(notice.at("byteRange")), 7);
    EXPECT_EQ(std::any_cast<int>(Globals::NewDictionary({"k", 1, "k", 2}).at("k")), 2) << "the last value wins";

    // Returns the assertion's message, or a marker text if the pairs were taken, so that both
    // outcomes can be compared as strings.
    auto assertion = [](std::initializer_list<std::any> pairs) {
        try {
            Globals::NewDictionary(pairs);
        } catch (const Exceptions::AssertException& e) {
            return e.Message();
        }
        return std::string("accepted");
    };
    // An empty list is refused with the same message as an odd one.
    EXPECT_EQ(assertion({}), "keyValuePairs has odd number of items");
    EXPECT_EQ(assertion({"lonely"}), "keyValuePairs has odd number of items");
    EXPECT_EQ(assertion({"a", 1, "b"}), "keyValuePairs has odd number of items");
    EXPECT_THROW(Globals::NewDictionary({1, 2}), Exceptions::AssertException) << "a key that is no text";
}
