#include "core/DiskText.h"

#include <gtest/gtest.h>

TEST(DiskText, NamesFromDiskBecomeUtf8KeepingEveryByte)
{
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
