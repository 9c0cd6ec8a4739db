// Keys and mouse of the hex editor: the host sees keys first, arrows move and extend, clicks and
// drags select.
#include "HexTestSupport.h"

#include <QApplication>
#include <QTest>
#include <QWheelEvent>

namespace {

// Arrows travel as single control characters. KeyTextOfQtKeys expects the same codes for
// Qt::Key_Left and Qt::Key_Down, so the tests can hand these straight to Event_KeyDown.
const char* const kLeft = "\x1c";
const char* const kRight = "\x1d";
const char* const kUp = "\x1e";
const char* const kDown = "\x1f";

class Navigation : public CanvasTest {
protected:
    // Presses the key and tells whether it beeped.
    bool Press(const std::string& key)
    {
        // Compares the beep counter before and after the key, so one beep or several both give
        // true. The result of Event_KeyDown itself is dropped.
        int before = Seams::BeepCount();
        canvas->Event_KeyDown(key);
        return Seams::BeepCount() != before;
    }
};

// The selection and half-typed state before one key, and the insertion point expected after it.
// The length is not listed, since a plain arrow must leave it 0.
struct MoveCase {
    int32_t start, length;
    bool halfTyped;
    const char* key;
    int32_t wantStart;
    bool beep;
};

TEST_F(Navigation, ArrowKeysMoveTheInsertionPoint)
{
    // Left and Up count from the start of a selection, Right and Down from its end: 10+5 goes Left
    // to 9, Right to 16, Down to 15 + 16 = 31, and Up stops at 0 without a beep. A beep is
    // expected only where the insertion point cannot move. With a half-typed byte the arrows count
    // from that byte, 20, and not from 21: Right gives 21, Up 4 and Down 36.
    const MoveCase cases[] = {
        {0, 0, false, kLeft, 0, true},     {0, 0, false, kUp, 0, true},      {0, 0, false, kDown, 16, false},
        {0, 0, false, kRight, 1, false},   {100, 0, false, kRight, 100, true}, {100, 0, false, kDown, 100, true},
        {100, 0, false, kUp, 84, false},   {10, 5, false, kLeft, 9, false},  {10, 5, false, kRight, 16, false},
        {10, 5, false, kDown, 31, false},  {10, 5, false, kUp, 0, false},    {21, 0, true, kRight, 21, false},
        {21, 0, true, kLeft, 20, false},   {21, 0, true, kUp, 4, false},     {21, 0, true, kDown, 36, false},
    };
    for (const auto& c : cases) {
        Make16(Bytes(100));
        canvas->SetSelection(c.start, c.length);
        canvas->mOnLowNibble = c.halfTyped;
        // Cleared after the setup, so that the Selected count below belongs to the key alone. The
        // count is also expected in the rows that beep and do not move.
        host.log.clear();
        EXPECT_EQ(Press(c.key), c.beep) << c.start << "+" << c.length << " key " << int(c.key[0]);
        EXPECT_EQ(canvas->SelectionStart(), c.wantStart) << c.start << "+" << c.length << " key " << int(c.key[0]);
        EXPECT_EQ(canvas->SelectionLength(), 0);
        EXPECT_FALSE(canvas->mOnLowNibble);
        EXPECT_GE(host.Count("Selected"), 1);
        EXPECT_TRUE(canvas->mInsertionOn) << "drawn at once after a plain arrow";
    }
}

TEST_F(Navigation, ArrowKeysRevealTheInsertionPoint)
{
    Make16(Bytes(1000));
    canvas->SetSelection(150, 0);
    Press(kDown);
    EXPECT_EQ(canvas->GetTopLine(), 1);
}

// A direction of -1 means that the start moves, 1 that the end moves, and 0 that no end has been
// chosen yet. The other end is the anchor.
struct ExtendCase {
    int32_t start, length, direction;
    std::vector<const char*> keys;
    int32_t wantStart, wantLength, wantDirection;
    bool lastBeeps;
};

TEST_F(Navigation, ShiftArrowsExtendAtTheMovingEnd)
{
    // Four steps left from 10+3 first shrink the selection to nothing at 10 and then grow it on
    // the other side to 9+1, turning the direction. Up from 10+2 takes the end from 12 to below 0,
    // which is held at 0, so the anchor 10 gives 0+10. Down from 20+10 with direction -1 takes the
    // start to 36, past the anchor 30, and leaves 30+6. At the end of the data Right beeps, yet
    // the direction still becomes 1.
    const ExtendCase cases[] = {
        {10, 0, 0, {kRight, kRight, kRight}, 10, 3, 1, false},
        {10, 0, 0, {kRight, kRight, kRight, kLeft, kLeft, kLeft, kLeft}, 9, 1, -1, false},
        {10, 2, 1, {kUp}, 0, 10, -1, false},
        {3, 0, 0, {kUp}, 0, 3, -1, false},
        {95, 0, 0, {kDown}, 95, 5, 1, false},
        {100, 0, 0, {kRight}, 100, 0, 1, true},
        {0, 100, 0, {kLeft}, 0, 99, 0, false}, // after Select All the end moves
        {20, 10, -1, {kLeft}, 19, 11, -1, false},
        {20, 10, -1, {kDown}, 30, 6, 1, false}, // the start passed the anchor at 30
    };
    Modifiers(true);
    for (const auto& c : cases) {
        Make16(Bytes(100));
        canvas->SetSelection(c.start, c.length);
        // Set by hand after SetSelection, so that a row can begin in the middle of an extension.
        canvas->mSelDirection = c.direction;
        bool beeped = false;
        for (const char* key : c.keys)
            beeped = Press(key);
        // Each key overwrites the beep result, so only the last key of a row is judged.
        EXPECT_EQ(canvas->SelectionStart(), c.wantStart) << c.start << "+" << c.length;
        EXPECT_EQ(canvas->SelectionLength(), c.wantLength) << c.start << "+" << c.length;
        EXPECT_EQ(canvas->mSelDirection, c.wantDirection) << c.start << "+" << c.length;
        EXPECT_EQ(beeped, c.lastBeeps) << c.start << "+" << c.length;
    }
}

TEST_F(Navigation, HostAndCommandKeysComeFirst)
{
    // The result of Event_KeyDown tells whether the key was used up. A key taken by the host
    // returns true and must not move anything, while Tab and keys with the command modifier return
    // false and are left to the caller.
    Make16(Bytes(100));
    canvas->SetSelection(5, 0);
    host.takeKeys = true;
    EXPECT_TRUE(canvas->Event_KeyDown(kRight));
    EXPECT_EQ(canvas->SelectionStart(), 5);
    host.takeKeys = false;
    EXPECT_FALSE(canvas->Event_KeyDown("\t"));
    Modifiers(false, true);
    EXPECT_FALSE(canvas->Event_KeyDown(kRight));
    EXPECT_EQ(canvas->SelectionStart(), 5);
}

TEST_F(Navigation, KeyTextOfQtKeys)
{
    const std::pair<int, std::string> cases[] = {
        {Qt::Key_Left, "\x1c"},  {Qt::Key_Down, "\x1f"},     {Qt::Key_Tab, "\t"},  {Qt::Key_Backtab, "\t"},
        {Qt::Key_Backspace, "\b"}, {Qt::Key_Delete, "\x7f"}, {Qt::Key_Help, "\x05"}, {Qt::Key_Return, "\r"},
        {Qt::Key_Escape, "\x1b"}, {Qt::Key_PageDown, "\x0c"}, {Qt::Key_F5, "\x10"}, {Qt::Key_A, "a"},
        {Qt::Key_Shift, ""},
    };
    // Only the letter brings its own text. The other keys pass an empty string, so their character
    // has to come from the key code, and Shift alone must yield nothing.
    for (const auto& [key, text] : cases)
        EXPECT_EQ(HexEditCanvas::KeyText(key, key == Qt::Key_A ? "a" : ""), text) << key;
}

TEST_F(Navigation, ClickPlacesTheInsertionPointAndChoosesTheColumn)
{
    Make16(Bytes(100));
    canvas->SetVisibilityOfText(false);
    canvas->Event_Paint();
    // 480 lies where the text column would be, from 375 to about 490, so only its being hidden can
    // keep the focus in the hex column.
    canvas->Event_MouseDown(480, 20);
    EXPECT_FALSE(canvas->mTextIsFocus) << "the hidden text column takes no click";
    canvas->SetVisibilityOfText(true);
    canvas->Event_Paint();
    host.log.clear();
    canvas->Event_MouseDown(376 + 8, 31); // text column, line 2, byte 1
    EXPECT_TRUE(canvas->mTextIsFocus);
    EXPECT_EQ(canvas->SelectionStart(), 33);
    // Comparing the whole log also proves that one click reports the selection exactly once.
    EXPECT_EQ(host.log, std::vector<std::string>{"Selected 33+0"});
    canvas->Event_MouseDown(30, 1);
    EXPECT_FALSE(canvas->mTextIsFocus);
    EXPECT_EQ(canvas->SelectionStart(), 0);
    canvas->Event_MouseDown(5, 45); // the offset column: the line's first byte
    EXPECT_EQ(canvas->SelectionStart(), 48);
}

TEST_F(Navigation, ClickKeepsAHalfTypedByteOnlyAtItsPlace)
{
    Make16(Bytes(100));
    // The two fields imitate a first digit typed into byte 0, with the insertion point now at 1. A
    // click on offset 1 may go on with that byte, but a click on offset 2 must drop the half-typed
    // state, or the next digit would complete the wrong byte.
    canvas->mLastInsertion = 1;
    canvas->mOnLowNibble = true;
    canvas->Event_MouseDown(29 + 22, 1); // offset 1
    EXPECT_TRUE(canvas->mOnLowNibble);
    canvas->Event_MouseDown(29 + 44, 1);
    EXPECT_FALSE(canvas->mOnLowNibble);
}

TEST_F(Navigation, DragSelectsFromTheAnchor)
{
    Make16(Bytes(100));
    canvas->Event_MouseDown(29 + 22 * 4, 16); // offset 20
    // The selection runs from the anchor up to, but without, the byte under the mouse: 41 - 20 =
    // 21. Dragging back over the anchor keeps 20 as the fixed end, so offset 2 gives 20 - 2 = 18
    // bytes.
    canvas->Event_MouseDrag(29 + 22 * 9, 31); // offset 41
    EXPECT_EQ(canvas->SelectionStart(), 20);
    EXPECT_EQ(canvas->SelectionLength(), 21);
    EXPECT_EQ(canvas->mSelDirection, 1);
    canvas->Event_MouseDrag(29 + 22 * 2, 1); // offset 2
    EXPECT_EQ(canvas->SelectionStart(), 2);
    EXPECT_EQ(canvas->SelectionLength(), 18);
    EXPECT_EQ(canvas->mSelDirection, -1);
    host.log.clear();
    canvas->Event_MouseDrag(29 + 22 * 2, 1);
    EXPECT_TRUE(host.log.empty()) << "a drag at the same place changes nothing";
    canvas->Event_MouseDrag(29, -30); // above the view at line 0: from the first byte shown
    EXPECT_EQ(canvas->GetTopLine(), 0);
    EXPECT_EQ(canvas->SelectionStart(), 0);
    EXPECT_EQ(canvas->SelectionLength(), 20);
}

TEST_F(Navigation, DragBelowTheViewScrollsOneLinePerStep)
{
    Make16(Bytes(1000));
    canvas->Event_MouseDown(29, 1);
    canvas->Event_MouseDrag(100, 200);
    EXPECT_EQ(canvas->GetTopLine(), 1);
    EXPECT_EQ(host.scrollPosition, 1);
    EXPECT_EQ(canvas->SelectionLength(), 176) << "to the end of the last whole line";
    canvas->Event_MouseDrag(100, 200);
    EXPECT_EQ(canvas->GetTopLine(), 1) << "a mouse held still does not scroll";
    canvas->Event_MouseDrag(101, 200);
    EXPECT_EQ(canvas->GetTopLine(), 2);
}

struct ShiftClickCase {
    int32_t offset, wantStart, wantLength;
};

TEST_F(Navigation, ShiftClickExtendsAtTheFirstDragStep)
{
    // The selection covers 10 to 20. A click behind it keeps 10 as the anchor (40 - 10 = 30), and
    // one before it keeps 20 (20 - 5 = 15). Inside it the end moves, even at 12, which is nearer
    // to the start.
    const ShiftClickCase cases[] = {{40, 10, 30}, {5, 5, 15}, {12, 10, 2}};
    for (const auto& c : cases) {
        Make16(Bytes(100));
        canvas->SetSelection(10, 10);
        Modifiers(true);
        int32_t x = 29 + 22 * (c.offset % 16), y = 15 * (c.offset / 16) + 1;
        canvas->Event_MouseDown(x, y);
        EXPECT_EQ(canvas->SelectionLength(), 10) << "the click itself changes nothing";
        canvas->Event_MouseDrag(x, y);
        EXPECT_EQ(canvas->SelectionStart(), c.wantStart) << c.offset;
        EXPECT_EQ(canvas->SelectionLength(), c.wantLength) << c.offset;
    }
}

TEST_F(Navigation, QuickShiftClickThroughQtExtendsOnRelease)
{
    // Press and release come at once, before the drag timer's first step.
    Make16(Bytes(100));
    canvas->SetSelection(10, 10);
    Modifiers(true);
    const QPoint at(29 + 22 * (40 % 16), 15 * (40 / 16) + 1); // offset 40
    QTest::mousePress(canvas.get(), Qt::LeftButton, Qt::ShiftModifier, at);
    // With no drag step in between, the release itself has to carry out the extension that the
    // press only prepared.
    QTest::mouseRelease(canvas.get(), Qt::LeftButton, Qt::ShiftModifier, at);
    EXPECT_EQ(canvas->SelectionStart(), 10);
    EXPECT_EQ(canvas->SelectionLength(), 30);
    // A plain quick click still only places the insertion point.
    Modifiers(false);
    QTest::mouseClick(canvas.get(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(canvas->SelectionStart(), 40);
    EXPECT_EQ(canvas->SelectionLength(), 0);
}

TEST_F(Navigation, ClickTakenByTheHostStartsNoDrag)
{
    Make16(Bytes(100));
    host.takeClicks = true;
    EXPECT_TRUE(canvas->Event_MouseDown(29 + 44, 1));
    // The drag comes without an accepted press, so it has no anchor to select from and must leave
    // the selection at 0+0.
    canvas->Event_MouseDrag(29 + 88, 1);
    EXPECT_EQ(canvas->SelectionStart(), 0);
    EXPECT_EQ(canvas->SelectionLength(), 0);
}

TEST_F(Navigation, CursorFollowsWriteableOnEntry)
{
    Make16(Bytes(10));
    canvas->Event_MouseEnter();
    EXPECT_EQ(canvas->cursor().shape(), Qt::ArrowCursor);
    canvas->SetWriteable(true);
    // The pointer enters a second time after the change, because the cursor is checked as a result
    // of entering.
    canvas->Event_MouseEnter();
    EXPECT_EQ(canvas->cursor().shape(), Qt::IBeamCursor);
}

TEST_F(Navigation, QtEventsReachTheControl)
{
    TestCanvas& c = Make16(Bytes(100));
    c.show();
    c.Event_Paint();
    c.SetWriteable(true);
    // Overwrite mode lets the two digits below fill byte 19 in place, so the size must still be
    // 100 at the end.
    c.SetOverwriteMode(true);
    QTest::mouseClick(&c, Qt::LeftButton, Qt::NoModifier, QPoint(29 + 22 * 2, 16));
    EXPECT_EQ(c.SelectionStart(), 18);
    QTest::keyClick(&c, Qt::Key_Right);
    EXPECT_EQ(c.SelectionStart(), 19);
    QTest::keyClick(&c, Qt::Key_A);
    QTest::keyClick(&c, Qt::Key_B);
    EXPECT_EQ(uint8_t(host.data[19]), 0xAB);
    QTest::keyClick(&c, Qt::Key_Escape);
    EXPECT_EQ(host.data.size(), 100u);
    // An angle delta of -120 is one wheel notch towards the user. The pixel delta is left empty,
    // so the lines must be worked out from the angle.
    QWheelEvent wheel(QPointF(10, 10), c.mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&c, &wheel);
    EXPECT_EQ(host.wheelLines, QApplication::wheelScrollLines()) << "turning the wheel down moves towards the end";
}

} // namespace
