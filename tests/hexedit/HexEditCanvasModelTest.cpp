// Selection, top line, reveal, layout numbers and hit testing of the hex editor control.
#include "HexTestSupport.h"

namespace {

using Model = CanvasTest;

// The canvas is built by hand here because Make16 hands it over with the log already emptied. That
// way the one selection report of opening can be counted.
TEST_F(Model, OpenChoosesDefaultsAndResetsOnce)
{
    host.data = Bytes(100);
    canvas = std::make_unique<TestCanvas>(&host);
    host.canvas = canvas.get();
    canvas->resize(506, 150);
    canvas->Event_Open();
    EXPECT_EQ(host.Count("Selected"), 1);
    EXPECT_EQ(canvas->SelectionStart(), 0);
    EXPECT_TRUE(canvas->VisibilityOfText());
    EXPECT_FALSE(canvas->IsOverwriteMode());
    // "Andale Mono" is no installed font here: the first monospaced installed one takes its place.
    EXPECT_EQ(canvas->mLastFontName, "Fixed Mono");
    EXPECT_EQ(canvas->mLastFontSize, 12);
    // Much of the arithmetic in these tests rests on these two sizes. A byte takes three
    // characters in the hex column, 21.6 pixels, and one in the text column, 7.2; a height of 150
    // holds 10 lines.
    EXPECT_DOUBLE_EQ(canvas->mMWidth, 7.2);
    EXPECT_EQ(canvas->mXHeight, 15);
}

TEST_F(Model, HostFontIsUsedWhenMonospaced)
{
    // The host's font has to be set before Make, since the canvas picks its font while it opens.
    host.font = "Other Mono";
    host.fontSize = 10;
    Make(506, 150, Bytes(10));
    EXPECT_EQ(canvas->mLastFontName, "Other Mono");
    EXPECT_EQ(canvas->mLastFontSize, 10);
}

struct SelectionCase {
    int32_t dataLength, start, length, wantStart, wantLength;
};

TEST_F(Model, SetSelectionClampsAndAlwaysReports)
{
    // A negative length selects backwards, so 10 with -4 becomes 6+4. A negative start moves to 0
    // and keeps its length, while a selection running past the end is shortened: 98+10 becomes
    // 98+2. Offset 100, just behind the last byte, is a valid caret position.
    const SelectionCase cases[] = {
        {0, 5, 3, 0, 0},     {100, 10, -4, 6, 4},  {100, -3, 5, 0, 5},
        {100, 98, 10, 98, 2}, {100, 150, 10, 100, 0}, {100, 20, 0, 20, 0},
    };
    for (const auto& c : cases) {
        Make16(Bytes(c.dataLength));
        canvas->SetSelection(c.start, c.length);
        EXPECT_EQ(canvas->SelectionStart(), c.wantStart) << c.dataLength << " " << c.start << " " << c.length;
        EXPECT_EQ(canvas->SelectionLength(), c.wantLength) << c.dataLength << " " << c.start << " " << c.length;
        EXPECT_EQ(host.Count("Selected"), 1);
    }
    canvas->SetSelection(100, 0);
    EXPECT_EQ(host.Count("Selected"), 2) << "the same selection is reported again";
    canvas->Event_Paint();
    EXPECT_EQ(host.Count("Selected"), 2) << "a paint that clamps nothing reports nothing";
}

TEST_F(Model, ResetReportsOnceAndKeepsTopLine)
{
    Make16(Bytes(1000));
    canvas->SetTopLine(5);
    canvas->SetSelection(40, 8);
    // Cleared after the setup calls, so the comparison below covers Reset alone and also proves
    // that it logs nothing but the one selection.
    host.log.clear();
    canvas->Reset();
    EXPECT_EQ(host.log, std::vector<std::string>{"Selected 0+0"});
    EXPECT_EQ(canvas->GetTopLine(), 5);
}

TEST_F(Model, SanityChecksAlignTopOffsetAfterWidthChange)
{
    Make16(Bytes(1000));
    canvas->SetTopLine(10);
    EXPECT_EQ(canvas->mFirstDisplayedOffset, 160);
    canvas->resize(canvas->width() - 4 * 29, 150); // 12 bytes a line
    canvas->Event_Paint();
    EXPECT_EQ(canvas->mBytesPerLine, 12);
    EXPECT_EQ(canvas->mFirstDisplayedOffset, 156);
}

TEST_F(Model, SetTopLineIsLimitedToTheLastFullPage)
{
    // The last top line is 63 - 10 = 53, at offset 53 * 16 = 848. The request for 60 is held there
    // and announces the view once. Data that fits the view, or no data, leaves 0 as the sole
    // choice.
    Make16(Bytes(1000)); // 63 lines, 10 whole lines in view
    canvas->SetTopLine(60);
    EXPECT_EQ(canvas->GetTopLine(), 53);
    EXPECT_EQ(canvas->mFirstDisplayedOffset, 848);
    EXPECT_EQ(host.Count("ViewChanged"), 1);
    canvas->SetTopLine(-4);
    EXPECT_EQ(canvas->GetTopLine(), 0);

    Make16(Bytes(100));
    canvas->SetTopLine(60);
    EXPECT_EQ(canvas->GetTopLine(), 0);
    Make16("");
    canvas->SetTopLine(10);
    EXPECT_EQ(canvas->GetTopLine(), 0);
}

TEST_F(Model, RevealByteScrollsOnlyWhenNeeded)
{
    Make16(Bytes(1000));
    canvas->RevealByte(100);
    EXPECT_TRUE(host.log.empty());
    canvas->RevealByte(150); // last whole line: reported and painted, not scrolled
    EXPECT_EQ(host.Count("ViewChanged"), 1);
    EXPECT_EQ(canvas->GetTopLine(), 0);
    canvas->RevealByte(160);
    EXPECT_EQ(canvas->GetTopLine(), 1);
    canvas->RevealByte(5);
    EXPECT_EQ(canvas->GetTopLine(), 0);
    canvas->RevealByte(1000); // the end of the data
    EXPECT_EQ(canvas->GetTopLine(), 53);
}

TEST_F(Model, ByteIsVisibleCoversWholeLinesOnly)
{
    Make16(Bytes(1000));
    canvas->SetTopLine(2);
    EXPECT_FALSE(canvas->ByteIsVisible(31));
    EXPECT_TRUE(canvas->ByteIsVisible(32));
    EXPECT_TRUE(canvas->ByteIsVisible(191));
    EXPECT_FALSE(canvas->ByteIsVisible(192));
}

TEST_F(Model, TextFocusNeedsTheTextColumn)
{
    Make16(Bytes(10));
    canvas->SetVisibilityOfText(false);
    // The wish for text focus is remembered while the column is hidden. It takes effect as soon as
    // the column shows, with no second call.
    canvas->SetFocusOnText(true);
    EXPECT_FALSE(canvas->TextIsFocus());
    EXPECT_TRUE(canvas->HexIsFocus());
    canvas->SetVisibilityOfText(true);
    EXPECT_TRUE(canvas->TextIsFocus());
}

TEST_F(Model, HostWithoutDataEvents)
{
    // Set before Make16, so the canvas opens without data events as well. It then behaves as with
    // empty data: selection and top line are held at 0, and each key that would move the caret
    // beeps.
    host.hasData = false;
    Make16("");
    canvas->SetSelection(5, 3);
    EXPECT_EQ(canvas->SelectionStart(), 0);
    canvas->SetTopLine(3);
    EXPECT_EQ(canvas->GetTopLine(), 0);
    int beeps = Seams::BeepCount();
    for (const char* key : {"\x1c", "\x1d", "\x1e", "\x1f"})
        canvas->Event_KeyDown(key);
    EXPECT_EQ(Seams::BeepCount(), beeps + 4);
    EXPECT_EQ(canvas->SelectionStart(), 0);
}

// ---------------------------------------------------------------------------------------------
// Layout

TEST_F(Model, ColumnGeometryWithFixedCells)
{
    canvas = nullptr;
    // Two more offset digits than in the 506-pixel layout push the hex column from 29 to 43. The
    // text column takes 17 * 7.2 = 122 pixels.
    Make(560, 150, Bytes(1000)); // 4 offset digits
    EXPECT_EQ(canvas->LeftHandWidth(), 43);
    EXPECT_EQ(canvas->HexLeftSide(), 43);
    EXPECT_EQ(canvas->OffsetLeftSide(), 5);
    EXPECT_EQ(canvas->mBytesPerLine, 17);
    EXPECT_EQ(canvas->TextLeftSide(), 422);
    EXPECT_EQ(canvas->TextAreaWidth(), 122);
    EXPECT_EQ(canvas->HexAreaWidth(), 371);
    // The answer is the change in control width for that many bytes a line, negative when it has
    // to shrink. The two results differ by 460 pixels, about 16 columns of 28.8.
    EXPECT_EQ(canvas->AddPixelsForByteColumns(16), -36);
    EXPECT_EQ(canvas->AddPixelsForByteColumns(32), 424);
    // Unreachable counts end the search with no change.
    EXPECT_EQ(canvas->AddPixelsForByteColumns(-3), 0);

    // With no offset digits the column disappears and the hex area begins at the margin of 5. Once
    // the text column is hidden too, the hex area takes the rest: 560 - 5 = 555.
    canvas->SetNumberOfCharactersForOffset(0);
    EXPECT_EQ(canvas->LeftHandWidth(), 5);
    EXPECT_EQ(canvas->HexLeftSide(), 5);
    canvas->SetVisibilityOfText(false);
    EXPECT_EQ(canvas->HexAreaWidth(), 555);
}

TEST_F(Model, BytesPerLineIsAtLeastOne)
{
    // The control is too narrow for its columns, but the line length must not drop to 0, as lines
    // and offsets are computed from it. With one byte a line, 100 bytes make 100 lines.
    Make(40, 150, Bytes(100));
    EXPECT_EQ(canvas->mBytesPerLine, 1);
    canvas->SetTopLine(50);
    EXPECT_EQ(canvas->GetTopLine(), 50);
    EXPECT_GE(canvas->PointToByteOffset(-100, 20), 0);
}

TEST_F(Model, AutomaticOffsetDigits)
{
    // The digits must hold the last offset, length - 1, rounded up to an even count of at least 2.
    // 256 bytes end at FF and need 2, while 257 end at 100 and get 4. A count set by hand is used
    // as it is, even an odd one.
    const std::pair<int, int> cases[] = {{0, 2}, {1, 2}, {256, 2}, {257, 4}, {65536, 4}, {65537, 6}, {16777217, 8}};
    for (auto [length, digits] : cases) {
        Make16(std::string(size_t(length), 'x'));
        EXPECT_EQ(canvas->GetOffsetCharLength(), digits) << length;
    }
    canvas->SetNumberOfCharactersForOffset(3);
    EXPECT_EQ(canvas->GetOffsetCharLength(), 3);
}

TEST_F(Model, OffsetTexts)
{
    Make16(Bytes(10));
    EXPECT_EQ(canvas->OffsetTextForPosition(26, 4), "001A");
    // 74565 is 12345 in hex. A text too long for its width loses its leading digits, and a short
    // one is filled with zeros on the left.
    EXPECT_EQ(canvas->OffsetTextForPosition(74565, 4), "2345");
    EXPECT_EQ(canvas->OffsetTextForPosition(0x7FFFFFFF, 8), "7FFFFFFF");
    EXPECT_EQ(canvas->OffsetTextForPosition(255, 10), "00000000FF");
}

TEST_F(Model, LinesAndScrollAnnouncements)
{
    Make(520, 100, Bytes(1000));
    // 100 pixels hold 6 whole lines and part of a seventh; the argument true asks for whole lines
    // only. Page and maximum follow from the whole lines: 6 - 1 = 5 and 63 - 6 = 57.
    EXPECT_EQ(canvas->LinesDisplayed(true), 6);
    EXPECT_EQ(canvas->LinesDisplayed(false), 7);
    EXPECT_EQ(host.scrollPage, 5);
    EXPECT_EQ(host.scrollMaximum, 63 - 6);
    EXPECT_EQ(host.scrollPosition, 0);
    Make(520, 149, Bytes(512));
    // 512 bytes are 32 lines, 480 pixels, and 149 + 333 = 482 holds them. At a height of 149, one
    // pixel short of 10 lines, only 9 count as whole.
    EXPECT_EQ(canvas->AddPixelsForFullHeight(16), 333);
    EXPECT_EQ(host.scrollMaximum, 32 - 9);
    Make(506, 149, "");
    EXPECT_EQ(canvas->AddPixelsForFullHeight(16), 0);
    EXPECT_EQ(host.scrollMaximum, 0);
}

TEST_F(Model, ColumnTextsOfTheLinesInView)
{
    std::string data = Bytes(20);
    data[1] = 'A';
    data[2] = 10;
    data[3] = 13;
    data[4] = char(0x85); // no glyph of its own in the fixed font
    data[5] = char(0xE9);
    Make16(data);
    // The checks below index the second line, so the test stops here if 20 bytes did not give two
    // lines.
    ASSERT_EQ(canvas->mDataAsDisplayed.size(), 2u);
    EXPECT_EQ(canvas->mOffsetsAsDisplayed[1], "10");
    // The second line holds bytes 16 to 19. Its hex text is padded with blanks to 24 characters,
    // but its text column is not padded and stays at 4.
    EXPECT_EQ(canvas->mDataAsDisplayed[1], "10 11 12 13" + QString(13, ' '));
    EXPECT_EQ(canvas->mDataAsDisplayed[0].left(9), "00 41 0A ");
    EXPECT_EQ(canvas->mTextAsDisplayed[1].size(), 4);
    EXPECT_EQ(canvas->mTextAsDisplayed[0].left(6), QString(".A...") + QChar(0xE9));
}

struct HitCase {
    int32_t x, y, offset;
};

TEST_F(Model, PointToByteOffset)
{
    Make16(Bytes(100)); // hex column at 29, 21.6 pixels a byte; text column at 345
    // Every x in the table is measured from these two column edges, so the test stops if either
    // has moved.
    ASSERT_EQ(canvas->HexLeftSide(), 29);
    ASSERT_EQ(canvas->TextLeftSide(), 375);
    // In the hex column a byte's two digits cover 14.4 pixels, so x = 44 is already past those of
    // byte 0. In the text column, x = 384 is 9 pixels in, byte 1, and y = 31 is the third line: 32
    // + 1 = 33. Points outside the data are pulled to an offset from 0 to 100, the data's length.
    const HitCase cases[] = {
        {30, 1, 0},        // first digit of byte 0
        {29 + 15, 1, 1},   // the blank after byte 0 counts as the gap before byte 1
        {29 + 22, 1, 1},   // byte 1
        {29 + 22, 16, 17}, // second line
        {374, 1, 15},      // right of the hex area: the line's last byte
        {500, 1, 16},      // right of the text column: the next line's first offset
        {376, 1, 0},       // text column, first byte
        {376 + 8, 31, 33}, // text column, third line
        {500, 31, 48},     // right of the text column
        {300, 140, 100},   // below the data: the end
        {10, 31, 32},      // the offset column: the line's first byte, never before it
        {-50, 31, 32},
        {30, -5, 0},
        {30, -100, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canvas->PointToByteOffset(c.x, c.y), c.offset) << c.x << "," << c.y;
    // The column's left edge itself does not count as text; the first pixel inside is 376. With
    // the column hidden, the same point is no longer in text.
    EXPECT_FALSE(canvas->PointInText(375, 0));
    EXPECT_TRUE(canvas->PointInText(376, 0));
    canvas->SetVisibilityOfText(false);
    EXPECT_FALSE(canvas->PointInText(376, 0));
}

} // namespace
