// Hex text conversions and the monospaced-font test.
#include "HexTestSupport.h"

#include "hexedit/HexEditCanvasStatics.h"

namespace {

using HexEditCanvasStatics::ConvertTextToBinary;
using HexEditCanvasStatics::DataToHex;

TEST(HexEditCanvasStatics, ConvertTextToBinary)
{
    // Blanks are skipped before the digits are paired, so "0 a1b" reads as 0a 1b. Input that
    // cannot be converted gives an empty result, the same as input without digits, so a caller
    // cannot tell the two apart.
    const std::pair<std::string, std::string> cases[] = {
        {"0a\n1B", "\x0a\x1b"},
        {"0 a1b", "\x0a\x1b"},
        {"ff", "\xff"},
        {"FF", "\xff"},
        {"\t00 7f\r\n", std::string("\x00\x7f", 2)},
        {"abc", ""},        // odd digit count
        {"0x12", ""},       // the letter x
        {"12G4", ""},
        {"12\xc3\xa9", ""}, // a non-ASCII letter
        {"", ""},
        {"   ", ""},
    };
    for (const auto& [text, bytes] : cases)
        EXPECT_EQ(ConvertTextToBinary(text), bytes) << text;
}

TEST(HexEditCanvasStatics, DataToHex)
{
    EXPECT_EQ(DataToHex(""), "");
    EXPECT_EQ(DataToHex("\x0a"), "0A");
    // The explicit length is needed because the literal begins with a zero byte, which would
    // otherwise end the string.
    EXPECT_EQ(DataToHex(std::string("\x00\x1f\xa0", 3)), "001FA0");
    // Runs through all 256 byte values, so a sign mistake with chars above 0x7f would show up in
    // the round trip.
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    EXPECT_EQ(ConvertTextToBinary(DataToHex(all)), all);
}

TEST(HexEditCanvasStatics, MonospaceTestComparesWholePixels)
{
    FixedFonts fonts;
    double first = 40.2;
    // The widths 40.2, 40.9 and 40.5 count as equal because fractions are cut off to 40; rounding
    // would set 40.9 apart. The lambda captures by reference, so the later change of first to 41.0
    // reaches the same metrics.
    fonts.width = [&](const std::string&, const QString& text) {
        return text == "1i1lill." ? first : text == "wmw-zpr#" ? 40.9 : 40.5;
    };
    FixedMetrics metrics(fonts);
    EXPECT_TRUE(HexEditCanvasStatics::IsFontMonoSpaced("Sans", 12, metrics));
    EXPECT_EQ(metrics.name_, "Sans");
    first = 41.0;
    EXPECT_FALSE(HexEditCanvasStatics::IsFontMonoSpaced("Sans", 12, metrics));
}

TEST(HexEditCanvasStatics, FontsOfOtherScriptsAreNeverMonospaced)
{
    FixedFonts fonts;
    // Such a font must be refused before it is selected for measuring, which the empty name_ below
    // shows.
    fonts.nonRoman = {"Fixed Mono"};
    FixedMetrics metrics(fonts);
    EXPECT_FALSE(HexEditCanvasStatics::IsFontMonoSpaced("Fixed Mono", 12, metrics));
    EXPECT_TRUE(metrics.name_.empty()) << "nothing is measured";
    EXPECT_FALSE(HexEditCanvasStatics::IsFontMonoSpaced("Missing Mono", 12, metrics));

    // The old entry proves that the list is replaced and not appended to. With no monospaced fonts
    // left, it ends up empty.
    std::vector<std::string> list = {"stale"};
    HexEditCanvasStatics::GetReasonableFonts(12, list, metrics);
    EXPECT_EQ(list, std::vector<std::string>{"Other Mono"});
    fonts.monospaced.clear();
    HexEditCanvasStatics::GetReasonableFonts(12, list, metrics);
    EXPECT_TRUE(list.empty());
}

TEST(HexEditCanvasStatics, InstalledFonts)
{
    // Uses the real fonts, so the result depends on the machine: DejaVu Sans and DejaVu Sans Mono
    // must be installed, and the list must come out with exactly one font.
    std::unique_ptr<HexFontMetrics> metrics = HexFontMetrics::Create();
    EXPECT_TRUE(HexEditCanvasStatics::IsFontMonoSpaced("DejaVu Sans Mono", 12, *metrics));
    EXPECT_FALSE(HexEditCanvasStatics::IsFontMonoSpaced("DejaVu Sans", 12, *metrics));
    EXPECT_FALSE(HexEditCanvasStatics::IsFontMonoSpaced("No Such Font Mono", 12, *metrics));
    std::vector<std::string> list;
    HexEditCanvasStatics::GetReasonableFonts(12, list, *metrics);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(HexEditCanvasStatics::IsFontMonoSpaced(list[0], 12, *metrics));
}

} // namespace
