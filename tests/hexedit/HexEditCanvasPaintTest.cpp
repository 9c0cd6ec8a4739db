// Painting rules of the hex editor, read from the backing image: fills, outlines, stripes and the
// insertion point. Glyph shapes are never compared.
#include "HexTestSupport.h"

#include <QApplication>
#include <QPalette>

namespace {

const QRgb kFill = qRgb(192, 255, 128);
const QRgb kStripe = qRgb(237, 243, 254);
const QRgb kWhite = qRgb(255, 255, 255);
const QRgb kBlack = qRgb(0, 0, 0);
const QRgb kDivider = qRgb(160, 160, 160);

class Paint : public CanvasTest {
protected:
    // Geometry of Make16 with 100 bytes: hex column at 29, text column at 375, 7.2-pixel cells,
    // 15-pixel lines, 10 whole lines.
    void SetUp() override
    {
        CanvasTest::SetUp();
        Make16(std::string(100, ' '));
    }
    QRgb At(double x, double y) { return canvas->BackingImage().pixel(int(x), int(y)); }
    // A background point above the glyphs in the cells of byte column c on view line i.
    QRgb HexCell(int c, int i) { return At(29 + 3 * 7.2 * c + 7.2, i * 15 + 1); }
    QRgb TextCell(int c, int i) { return At(375 + 7.2 * c + 3.6, i * 15 + 1); }
    // Any pixel of the outline colour along the top edge of a rectangle.
    bool OutlineAt(double x, int y)
    {
        float h, s, v, a;
        QApplication::palette().color(QPalette::Active, QPalette::Highlight).getHsvF(&h, &s, &v, &a);
        QRgb outline = QColor::fromHsvF(std::max(h, 0.0f), s, v / 1.2f).rgb();
        for (int dy = -1; dy <= 1; ++dy)
            if (At(x, y + dy) == outline)
                return true;
        return false;
    }
};

TEST_F(Paint, BackgroundAndStripesCountFromTheTopOfTheView)
{
    EXPECT_EQ(HexCell(5, 0), kWhite) << "without stripes";
    canvas->SetDrawStripes(true);
    canvas->Event_Paint();
    for (int line = 0; line < 7; ++line)
        EXPECT_EQ(HexCell(5, line), line % 2 == 0 ? kStripe : kWhite) << line;
    host.data = std::string(256, ' ');
    canvas->SetTopLine(1);
    canvas->Event_Paint();
    EXPECT_EQ(HexCell(5, 0), kStripe);
    EXPECT_EQ(HexCell(5, 1), kWhite);
}

TEST_F(Paint, Dividers)
{
    EXPECT_EQ(At(24, 40), kDivider);                 // LeftHandWidth - 5
    EXPECT_EQ(At(int(375 - 3.6), 40), kDivider);     // half a cell left of the text column
    canvas->SetNumberOfCharactersForOffset(0);
    canvas->Event_Paint();
    EXPECT_NE(At(24, 40), kDivider);
}

TEST_F(Paint, SelectionIsFilledInTheFocusedColumnAndOutlinedInTheOther)
{
    canvas->SetSelection(17, 1); // line 1, column 1
    EXPECT_EQ(HexCell(1, 1), kFill);
    EXPECT_EQ(At(29 + 3 * 7.2 * 2 - 2, 22), kFill) << "the blank after the digits is part of the byte";
    EXPECT_EQ(HexCell(0, 1), kWhite);
    EXPECT_EQ(HexCell(2, 1), kWhite);
    EXPECT_EQ(TextCell(1, 1), kWhite) << "the text column is only outlined";
    EXPECT_TRUE(OutlineAt(375 + 7.2 * 1.5, 15));

    canvas->SetFocusOnText(true);
    EXPECT_EQ(TextCell(1, 1), kFill);
    EXPECT_NE(HexCell(1, 1), kFill);
    EXPECT_TRUE(OutlineAt(29 + 3 * 7.2 * 1.5, 15));

    canvas->SetVisibilityOfText(false);
    canvas->Event_Paint();
    EXPECT_EQ(HexCell(17, 0), kFill) << "with the text column hidden the hex column has the focus";
}

TEST_F(Paint, SelectionOverSeveralLines)
{
    canvas->SetSelection(10, 20); // line 0 column 10 to line 1 column 13
    EXPECT_EQ(HexCell(9, 0), kWhite);
    EXPECT_EQ(HexCell(10, 0), kFill);
    EXPECT_EQ(HexCell(15, 0), kFill);
    EXPECT_EQ(HexCell(0, 1), kFill);
    EXPECT_EQ(HexCell(13, 1), kFill);
    EXPECT_EQ(HexCell(14, 1), kWhite);
    canvas->SetSelection(10, 40); // bytes 10 to 49: a middle block of two lines
    EXPECT_EQ(HexCell(0, 1), kFill);
    EXPECT_EQ(HexCell(15, 2), kFill);
    EXPECT_EQ(HexCell(1, 3), kFill);
    EXPECT_EQ(HexCell(2, 3), kWhite);
}

TEST_F(Paint, SelectionOutsideTheWholeLinesIsNotDrawn)
{
    host.data = std::string(256, ' ');
    canvas->SetTopLine(2);
    canvas->SetSelection(20, 12); // ends exactly at the first byte in view
    for (int c = 0; c < 16; ++c)
        EXPECT_EQ(HexCell(c, 0), kWhite);
    canvas->SetSelection(20, 20); // begins above the view: drawn from the top line's left edge
    EXPECT_EQ(HexCell(0, 0), kFill);
    EXPECT_EQ(HexCell(7, 0), kFill);
    EXPECT_EQ(HexCell(8, 0), kWhite);
    canvas->resize(canvas->width(), 157); // 10 whole lines and a partly visible 11th
    canvas->SetSelection(32 + 160 + 2, 3);
    EXPECT_EQ(At(29 + 3 * 7.2 * 2 + 7.2, 151), kWhite) << "a selection in the partial line is not drawn";
}

TEST_F(Paint, RectsToFigureShape)
{
    QRectF first(50, 0, 30, 15), middle(10, 15, 70, 30), last(10, 45, 20, 15);
    auto only = canvas->RectsToFigureShape(first, std::nullopt, std::nullopt);
    ASSERT_TRUE(only);
    EXPECT_EQ(only->size(), 4);
    auto all = canvas->RectsToFigureShape(first, middle, last);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, QPolygonF({{50, 15}, {50, 0}, {80, 0}, {80, 15}, {80, 45}, {30, 45}, {30, 60}, {10, 60}, {10, 15}, {50, 15}}));
    auto emptyLast = canvas->RectsToFigureShape(first, middle, QRectF(10, 45, 0, 15));
    EXPECT_EQ(*emptyLast, QPolygonF({{50, 15}, {50, 0}, {80, 0}, {80, 15}, {80, 45}, {10, 45}, {10, 15}, {50, 15}}));
    EXPECT_FALSE(canvas->RectsToFigureShape(std::nullopt, middle, last));
}

TEST_F(Paint, InsertionPointShapesAndErasing)
{
    canvas->SetDrawStripes(true);
    canvas->SetSelection(17, 0);
    ASSERT_FALSE(canvas->mInsertionOn);
    canvas->BlinkInsertion(); // not writeable: a vertical line left of the cell
    EXPECT_TRUE(canvas->mInsertionOn);
    const int x = int(29 + 3 * 7.2);
    EXPECT_EQ(At(x - 1, 22), kBlack);
    EXPECT_EQ(At(x - 1, 15), kWhite) << "the top row of the line stays free";
    canvas->BlinkInsertion();
    EXPECT_FALSE(canvas->mInsertionOn);
    EXPECT_EQ(At(x - 1, 22), kWhite) << "erased in the colour of its line";

    canvas->SetOverwriteMode(true);
    canvas->SetWriteable(true);
    canvas->SetSelection(1, 0); // line 0 is striped
    canvas->BlinkInsertion(); // an underline one cell wide on the bottom row
    const int u = int(29 + 3 * 7.2);
    EXPECT_EQ(At(u, 14), kBlack);
    EXPECT_EQ(At(u + 6, 14), kBlack);
    EXPECT_EQ(At(u + 3, 13), kStripe);
    canvas->BlinkInsertion();
    EXPECT_EQ(At(u, 14), kStripe);
}

TEST_F(Paint, InsertionPointAfterHalfAByteAndAtTheEnd)
{
    canvas->SetOverwriteMode(false);
    canvas->SetWriteable(true);
    canvas->SetSelection(20, 0);
    canvas->mOnLowNibble = true;
    canvas->BlinkInsertion(); // between the two digits of byte 19
    const int x = int(29 + 3 * 7.2 * 3 + 7.2);
    EXPECT_EQ(At(x - 1, 22), kBlack);
    canvas->BlinkInsertion();
    canvas->mOnLowNibble = false;

    Make16(std::string(96, ' ')); // the data fill their last line exactly
    canvas->SetSelection(96, 0);
    canvas->BlinkInsertion();
    EXPECT_EQ(At(29 - 1, 6 * 15 + 5), kBlack) << "column 0 of the line after the last";
}

} // namespace
