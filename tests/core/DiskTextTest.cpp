/*
 * Checks how raw name and date bytes read from disks become text. Tests run tables of bytes and
 * expected UTF-8 through one DiskText call each, with a row's name or bytes printed on failure.
 * Input that can't be decoded is either kept byte by byte or answered with nullopt, depending on
 * the call. The tests share no state and can run in any order.
 */
#include "core/DiskText.h"

#include <gtest/gtest.h>

TEST(DiskText, NamesFromDiskBecomeUtf8KeepingEveryByte)
{
    // A byte that doesn't belong to a well-formed sequence becomes the code point of the same
    // number: the cut-off E2 82 gives U+00E2 and U+0082, four bytes in UTF-8.
    struct Row {
        const char* name;
        std::string bytes;
        std::string text;
    } rows[] = {
        {"ASCII", "label", "label"},
        {"valid UTF-8 stays", "Gr\xC3\xB6\xC3\x9F" "e", "Gr\xC3\xB6\xC3\x9F" "e"},
        {"four-byte sequence", "\xF0\x9F\x92\xBE", "\xF0\x9F\x92\xBE"},
        {"a Latin-1 byte", "A\xE9", "A\xC3\xA9"},
        {"stray continuation byte", "\x80x", "\xC2\x80x"},
        {"cut off at the end", "a\xE2\x82", "a\xC3\xA2\xC2\x82"},
        {"overlong slash", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
        {"surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(DiskText::Utf8WithByteFallback(row.bytes), row.text) << row.name;
}

// FAT names carry no code page: the page is the one in which their high bytes read as capitals.
TEST(DiskText, OemNamesReadInTheCodePageThatMakesThemCapitals)
{
    // B5 E4 D2 reads as Á õ Ê in page 850, two capitals, but has only Σ as a capital in 437, so
    // 850 wins. A tie goes to 437.
    struct Row {
        const char* name;
        std::string bytes;
        std::string text;
    } rows[] = {
        {"ASCII", "NO NAME    ", "NO NAME    "},
        {"capitals of both pages read as 437", "\x8E\x99\x9A", "\xC3\x84\xC3\x96\xC3\x9C"},
        {"capital only in 850", "\xE5\xE5\xE5", "\xC3\x95\xC3\x95\xC3\x95"},
        {"capital only in 437", "\xE4", "\xCE\xA3"},
        {"neither a capital: 437", "\xB0", "\xE2\x96\x91"},
        {"850 wins by count", "\xB5\xE4\xD2", "\xC3\x81\xC3\xB5\xC3\x8A"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(DiskText::OemText(row.bytes), row.text) << row.name;
}

TEST(DiskText, CompressedUnicodeByItsCompressionId)
{
    using namespace std::string_literals;
    // The first byte is the compression id: 8 means one byte per character, 16 means big-endian
    // UTF-16 units. The flag decides whether a zero character is kept or dropped.
    EXPECT_EQ(DiskText::CompressedUnicode("\x08" "A\0B"s, true), U"A\0B"s);
    EXPECT_EQ(DiskText::CompressedUnicode("\x08" "A\0B"s, false), U"AB");
    EXPECT_EQ(DiskText::CompressedUnicode("\x10\x04\x1F\xD8\x3D\xDE\x00"s, true), U"\u041F\U0001F600");
    // a lone surrogate stays for the caller to show; the text makes it the replacement character
    EXPECT_EQ(DiskText::Utf8(*DiskText::CompressedUnicode("\x10\xD8\x3D\x00\x41"s, true)), "\xEF\xBF\xBD" "A");
    EXPECT_EQ(DiskText::CompressedUnicode("\x09" "A"s, true), std::nullopt);
    EXPECT_EQ(DiskText::CompressedUnicode("", true), std::nullopt);
}

TEST(DiskText, FatEntryNamesReadTheDeletionMarkAsNoLetter)
{
    const struct {
        std::string bytes, name;
    } rows[] = {
        {"LABEL1     ", "LABEL1     "},
        {"\xE5" "ABEL1     ", "?ABEL1     "},  // deleted: its first letter is lost
        {"\x05\xE5\xE5", "\xC3\x95\xC3\x95\xC3\x95"}, // $05 stands for the letter $E5 (code page 850 here)
        {"", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(DiskText::FatEntryName(r.bytes), r.name) << r.bytes;
}

TEST(DiskText, IsoVolumeDatesWithTheirZone)
{
    // The 17th byte is a signed count of quarter hours from UTC: -14 is 210 minutes, hence -03:30.
    const struct {
        std::string bytes;
        std::optional<std::string> text;
    } rows[] = {
        {std::string("2009092410324300") + char(8), "2009-09-24 10:32:43.00 (UTC+02:00)"},
        {std::string("2009092410324300") + char(-14), "2009-09-24 10:32:43.00 (UTC-03:30)"},
        {std::string(16, '0') + char(0), "not specified"},
        {std::string(17, '\0'), "not specified"},
        {std::string("2009-09-24 10:32") + char(0), std::nullopt},
        {"2009092410324300", std::nullopt}, // no zone byte: cut short
    };
    for (const auto& r : rows)
        EXPECT_EQ(DiskText::IsoVolumeDate(r.bytes), r.text) << r.bytes;
}
