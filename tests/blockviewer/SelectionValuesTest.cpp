// The texts of the selection panel for the selections that matter: a caret, one to four bytes,
// more than four, a whole block, and CRCs that need padding.

#include "blockviewer/SelectionValues.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Row {
    const char* name;
    int32_t start;
    std::string bytes;
    SelectionValues::Texts expected;
};

std::string Counting(size_t n)
{
    std::string bytes;
    for (size_t i = 0; i < n; ++i)
        bytes += char(i & 0xFF);
    return bytes;
}

} // namespace

TEST(SelectionValues, PanelTexts)
{
    const Row rows[] = {
        {"caret", 7, "", {"", "", "", "", ""}},
        {"0A", 496, "\x0A", {"1F0", "1", "10", "10", "$32D70693"}},
        {"01 02", 0, "\x01\x02", {"0", "2", "513", "258", "$B6CC4292"}},
        {"12 34 56", 16, "\x12\x34\x56", {"10", "3", "5649426", "1193046", "$D9C1A93A"}},
        {"FF x4, never negative", 2, "\xFF\xFF\xFF\xFF", {"2", "4", "4294967295", "4294967295", "$FFFFFFFF"}},
        {"8 bytes: no integers", 8, Counting(8), {"8", "8", "", "", "$88AA689F"}},
        {"Select All of 512 bytes", 0, Counting(512), {"0", "200", "", "", "$1C613576"}},
        {"CRC below $1000 keeps four digits", 1, "\xB1\xF8\x0E", {"1", "3", "981169", "11663374", "$0B87"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const SelectionValues::Texts t =
            SelectionValues::Describe(row.start, int32_t(row.bytes.size()), row.bytes);
        EXPECT_EQ(t.start, row.expected.start);
        EXPECT_EQ(t.length, row.expected.length);
        EXPECT_EQ(t.le, row.expected.le);
        EXPECT_EQ(t.be, row.expected.be);
        EXPECT_EQ(t.crc, row.expected.crc);
    }
}

TEST(SelectionValues, SelectionCutAtTheDataEndShowsNoIntegers)
{
    // Two bytes asked for, one delivered: the integers would read a byte that is not there.
    const SelectionValues::Texts t = SelectionValues::Describe(511, 2, "\x41");
    EXPECT_EQ(t.length, "2");
    EXPECT_EQ(t.le, "");
    EXPECT_EQ(t.crc, "$D3D99E8B");
}
