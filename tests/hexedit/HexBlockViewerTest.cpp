// The hex block viewer over a memory block: the data events, edits in place, the read-only rule,
// the scroll bar, the blink and the frame.
#include "HexTestSupport.h"

#include "hexedit/HexBlockViewer.h"
#include "widgets/ScrollBar64.h"

#include <QLineEdit>

namespace {

// Fixture holding a HexBlockViewer in a shown window, with its callbacks wired to plain counters
// and lists. A test calls Show to put a fresh block into the viewer, acts on the viewer or on its
// canvas through C(), then compares the block, the callback records and the beep count. Because
// the viewer edits the shared block in place, Block() shows the result without asking the viewer.
class Viewer : public CanvasTest {
protected:
    void SetUp() override
    {
        CanvasTest::SetUp();
        window = std::make_unique<QWidget>();
        viewer = new HexBlockViewer(window.get());
        // The 18 extra pixels are the frame, one on each side, and the 16 of the scroll bar. The
        // height of 152 leaves 150 inside the frame, which is 10 lines of 15.
        viewer->resize(506 + 18, 152); // the control: 16 bytes a line, 10 lines
        window->resize(600, 200);
        window->show();
        viewer->Modified = [this] { ++modified; };
        viewer->Selected = [this](int32_t s, int32_t l) { selected.push_back({s, l}); };
        viewer->MouseOver = [this](int32_t offset) { mouseOver.push_back(offset); };
        // Every dialog request becomes one string, message and explanation joined by " / ", so a
        // test can compare both texts at once.
        Seams::SetDialogResponder([this](const Seams::DialogRequest& request) {
            notes.push_back(request.message + " / " + request.explanation);
            return Seams::DialogAnswer{};
        });
    }
    // The window goes before the base fixture is torn down. It owns the viewer as its child, so
    // the viewer pointer is dead from here on.
    void TearDown() override
    {
        window.reset();
        CanvasTest::TearDown();
    }
    // Byte i of the block has the value i. The paint brings the layout up to date with the new
    // data, and the selection list is cleared last so that a test sees reports of its own actions
    // only. The modified count is not cleared here.
    std::shared_ptr<MemoryBlock> Show(int n, bool writeable = true)
    {
        std::string bytes = Bytes(n);
        block = std::make_shared<MemoryBlock>(MemoryBlock::FromString(bytes));
        viewer->ShowData(block, writeable, false);
        viewer->hexCanvas()->Event_Paint();
        selected.clear();
        return block;
    }
    std::string Block() const { return block->ToString(); }
    // The beep counter keeps running across actions, so the action's share is the difference
    // between before and after.
    int Beeps(const std::function<void()>& action)
    {
        int before = Seams::BeepCount();
        action();
        return Seams::BeepCount() - before;
    }
    HexEditCanvas& C() { return *viewer->hexCanvas(); }

    std::unique_ptr<QWidget> window;
    HexBlockViewer* viewer = nullptr;
    std::shared_ptr<MemoryBlock> block;
    int modified = 0;
    std::vector<std::pair<int32_t, int32_t>> selected;
    std::vector<int32_t> mouseOver;
    std::vector<std::string> notes;
};

TEST_F(Viewer, OpensWithStripesAndOverwriteAndNothingEditable)
{
    EXPECT_TRUE(C().IsOverwriteMode());
    EXPECT_EQ(viewer->hexCanvas_GetTotalDataLength(), 0);
    EXPECT_EQ(viewer->hexCanvas_GetData(4, 0), "");
    EXPECT_EQ(viewer->GetBytes(0, 4), "");
    EXPECT_EQ(Beeps([&] { C().Event_KeyDown("4"); }), 1);
}

TEST_F(Viewer, DataOfTheBlockCutToItsEnd)
{
    // The rows give length before start. Of 10 bytes, a request for 4 from offset 8 yields the
    // last 2, and a start at or past the end yields an empty string, not an error.
    Show(10);
    const std::tuple<int32_t, int32_t, std::string> cases[] = {
        {4, 8, Bytes(10).substr(8)}, {4, 0, Bytes(4)}, {4, 10, ""}, {4, 12, ""}, {0, 10, ""}, {20, 0, Bytes(10)},
    };
    for (const auto& [length, start, want] : cases)
        EXPECT_EQ(viewer->hexCanvas_GetData(length, start), want) << length << "@" << start;
    EXPECT_EQ(viewer->hexCanvas_GetTotalDataLength(), 10);
    // GetBytes takes start before length, the reverse of hexCanvas_GetData. A negative start uses
    // up length: offsets -2 to 2 leave bytes 0 to 2, and offsets -20 to -16 leave nothing.
    EXPECT_EQ(viewer->GetBytes(-2, 5), Bytes(3));
    EXPECT_EQ(viewer->GetBytes(-20, 5), "");
}

TEST_F(Viewer, ReplaceInsertAndDeleteInPlace)
{
    // ReplaceData takes data, start, length, while DeleteData takes length, start. A replacement
    // with more bytes than it overwrites raises Modified twice. An edit out of range is dropped
    // whole, silently for a replacement and with a beep for an insertion or deletion. The
    // exception is a deletion that starts inside: it removes what exists, here bytes 8 and 9, and
    // beeps as well.
    struct Row {
        const char* name;
        std::function<void(HexBlockViewer&)> edit;
        std::string want;
        int modifiedCount, beeps;
    };
    const std::string ten = Bytes(10);
    const Row rows[] = {
        {"replace equal", [](auto& v) { v.hexCanvas_ReplaceData("ab", 3, 2); }, ten.substr(0, 3) + "ab" + ten.substr(5), 1, 0},
        {"replace longer", [](auto& v) { v.hexCanvas_ReplaceData("abc", 3, 1); }, ten.substr(0, 3) + "abc" + ten.substr(4), 2, 0},
        {"replace past the end", [](auto& v) { v.hexCanvas_ReplaceData("ab", 9, 2); }, ten, 0, 0},
        {"replace before the start", [](auto& v) { v.hexCanvas_ReplaceData("ab", -1, 2); }, ten, 0, 0},
        {"insert at the end", [](auto& v) { v.hexCanvas_InsertData("ab", 10); }, ten + "ab", 1, 0},
        {"insert at 0", [](auto& v) { v.hexCanvas_InsertData("ab", 0); }, "ab" + ten, 1, 0},
        {"insert nothing", [](auto& v) { v.hexCanvas_InsertData("", 4); }, ten, 0, 0},
        {"insert past the end", [](auto& v) { v.hexCanvas_InsertData("ab", 12); }, ten, 0, 1},
        {"delete inside", [](auto& v) { v.hexCanvas_DeleteData(3, 2); }, ten.substr(0, 2) + ten.substr(5), 1, 0},
        {"delete running past the end", [](auto& v) { v.hexCanvas_DeleteData(3, 8); }, ten.substr(0, 8), 1, 1},
        {"delete starting past the end", [](auto& v) { v.hexCanvas_DeleteData(2, 12); }, ten, 0, 1},
    };
    for (const auto& row : rows) {
        // Each row starts from a new block, so no edit carries over to the next. The count is
        // zeroed by hand because Show leaves it alone.
        Show(10);
        modified = 0;
        int beeps = Beeps([&] { row.edit(*viewer); });
        EXPECT_EQ(Block(), row.want) << row.name;
        EXPECT_EQ(modified, row.modifiedCount) << row.name;
        EXPECT_EQ(beeps, row.beeps) << row.name;
    }
}

TEST_F(Viewer, TypingEditsTheBlockAndNeverGrowsIt)
{
    Show(10);
    // Two hex digits fill one byte, and each raises Modified. After the second the caret stands at
    // offset 10, the end, where overwriting has no byte left to take.
    viewer->SetSelection(9, 0);
    C().Event_KeyDown("a");
    C().Event_KeyDown("b");
    EXPECT_EQ(uint8_t(Block()[9]), 0xAB);
    EXPECT_EQ(modified, 2);
    EXPECT_EQ(Beeps([&] { C().Event_KeyDown("c"); }), 1) << "typing at the end is refused";
    C().SetFocusOnText(true);
    // Three characters from offset 8 would reach offset 11 in a block of 10. The whole input is
    // refused with a single beep, so the size, byte 8 and the modified count stay as they were.
    viewer->SetSelection(8, 2);
    EXPECT_EQ(Beeps([&] { C().Event_KeyDown("xyz"); }), 1);
    EXPECT_EQ(Block().size(), 10u);
    EXPECT_EQ(uint8_t(Block()[8]), 8) << "the selection is not zeroed before the refusal";
    EXPECT_EQ(modified, 2);
}

TEST_F(Viewer, ReadOnlyRuleBeepsThenExplains)
{
    // The clock counts microseconds and reads this variable by reference, so adding to it moves
    // time on. A refused key beeps each time, but the note comes only when the key before it was
    // recent: 0.5 s apart brings it, 1.5 s apart does not.
    int64_t now = 100'000'000;
    Seams::SetClock([&] { return now; });
    Show(10, false);
    EXPECT_EQ(Beeps([&] { C().Event_KeyDown("4"); }), 1);
    EXPECT_TRUE(notes.empty());
    now += 500'000;
    EXPECT_EQ(Beeps([&] { C().Event_KeyDown("4"); }), 1);
    EXPECT_EQ(notes, std::vector<std::string>{"This disk is currently read-only. / You may enable writing via the menu."});
    now += 1'500'000; // 2 s after the first
    EXPECT_EQ(Beeps([&] { C().Event_KeyDown("4"); }), 1);
    EXPECT_EQ(notes.size(), 1u);
    EXPECT_EQ(Block(), Bytes(10));
    EXPECT_EQ(modified, 0);

    // Where writing cannot be enabled at all, the note says why instead of pointing to the menu.
    viewer->SetWritingRefusal("The file /i.img is read-only (permission denied).");
    // Only 0.1 s after the last refused key, so this one brings the note at once.
    now += 100'000;
    C().Event_KeyDown("4");
    EXPECT_EQ(notes.back(), "This disk is currently read-only. / Writing cannot be enabled: The file /i.img is "
                            "read-only (permission denied).");
}

TEST_F(Viewer, SelectedIsRaisedForTheUsersSelectionsOnly)
{
    Show(100);
    viewer->SetSelection(5, 3);
    EXPECT_TRUE(selected.empty());
    // The hex column starts at x = 29 with 21.6 pixels a byte, so 44 pixels in is byte 2. With
    // lines of 15 pixels, y = 16 is the second line: 16 + 2 = 18.
    C().Event_MouseDown(29 + 22 * 2, 16);
    EXPECT_EQ(selected.back(), std::make_pair(18, 0));
    selected.clear();
    // The third argument asks to keep the selection. With false, below, the selection falls back
    // to 0+0, and that change is reported although no user made it.
    viewer->ShowData(block, true, true);
    viewer->hexCanvas()->Event_Paint();
    EXPECT_TRUE(selected.empty()) << "a kept selection that still fits is not reported";
    EXPECT_EQ(C().SelectionStart(), 18);
    viewer->ShowData(block, true, false);
    EXPECT_EQ(selected, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}}));
}

TEST_F(Viewer, ShowDataKeepsTheTopLine)
{
    Show(1000);
    // Moving the bar moves the canvas. Showing data again resets the selection but not the scroll
    // position, so a refresh does not throw the reader back to the top.
    viewer->vScroll()->SetValue(7);
    EXPECT_EQ(C().GetTopLine(), 7);
    viewer->ShowData(block, true, false);
    viewer->hexCanvas()->Event_Paint();
    EXPECT_EQ(C().GetTopLine(), 7);
    EXPECT_EQ(C().SelectionStart(), 0);
}

TEST_F(Viewer, ScrollBarFollowsTheControl)
{
    Show(100); // 7 lines: everything fits
    EXPECT_TRUE(viewer->vScroll()->isHidden());
    Show(1000); // 4 offset digits: 15 bytes a line, 67 lines, 10 in view
    EXPECT_FALSE(viewer->vScroll()->isHidden());
    // The maximum is the last top line that still fills the view, 67 - 10 = 57. A page is 9 lines,
    // one less than the view, so one line stays in sight.
    EXPECT_EQ(viewer->vScroll()->Maximum(), 57);
    EXPECT_EQ(viewer->vScroll()->pageStep(), 9);
    EXPECT_TRUE(viewer->hexCanvas_MouseWheel(0, 0, 0, 3));
    EXPECT_EQ(C().GetTopLine(), 3);
    // From 56 a turn of 3 lines would reach 59 and is held at 57, in the bar and the canvas alike.
    viewer->vScroll()->SetValue(56);
    viewer->hexCanvas_MouseWheel(0, 0, 5, 3);
    EXPECT_EQ(viewer->vScroll()->Value(), 57);
    EXPECT_EQ(C().GetTopLine(), 57);
    C().RevealByte(0); // the control scrolls itself: the bar follows at the next layout
    C().Event_Paint();
    EXPECT_EQ(viewer->vScroll()->Value(), 0);
}

TEST_F(Viewer, PointerReports)
{
    Show(100);
    // 66 pixels into the hex column is byte 3, and y = 31 is the third line: 2 * 16 + 3 = 35.
    // Leaving the control is reported as offset -1.
    viewer->hexCanvas_MouseMove(29 + 22 * 3, 31);
    EXPECT_EQ(mouseOver.back(), 35);
    viewer->hexCanvas_MouseExit();
    EXPECT_EQ(mouseOver.back(), -1);
}

TEST_F(Viewer, KeysGoToTheHostFirst)
{
    Show(10);
    std::vector<std::string> keys;
    // Returning true keeps a key from the canvas. The tab is taken here and moves nothing, while
    // the second key is passed on and moves the caret from 0 to 1.
    viewer->KeyDown = [&](const std::string& key) {
        keys.push_back(key);
        return key == "\t";
    };
    EXPECT_TRUE(C().Event_KeyDown("\t"));
    C().Event_KeyDown("\x1d");
    EXPECT_EQ(keys, (std::vector<std::string>{"\t", "\x1d"}));
    EXPECT_EQ(C().SelectionStart(), 1);
}

TEST_F(Viewer, BlinksOnlyWithTheFocus)
{
    // A second widget is needed to take the focus away from the viewer. The blink action is called
    // directly, so no timer has to run: without the focus the insertion mark stays off, with it
    // each call flips the mark.
    auto* other = new QLineEdit(window.get());
    Show(10);
    auto& canvas = static_cast<TestCanvas&>(C());
    other->setFocus();
    viewer->insertionBlinker_Action();
    EXPECT_FALSE(canvas.mInsertionOn);
    viewer->SetFocus();
    viewer->insertionBlinker_Action();
    EXPECT_TRUE(canvas.mInsertionOn);
    viewer->insertionBlinker_Action();
    EXPECT_FALSE(canvas.mInsertionOn);
}

TEST_F(Viewer, GreyFrameAroundTheControl)
{
    Show(10);
    QImage image(viewer->size(), QImage::Format_RGB32);
    // A new QImage has undefined pixels, so it is filled first, with a colour other than the
    // frame's.
    image.fill(Qt::white);
    viewer->render(&image);
    const QRgb grey = qRgb(160, 160, 160);
    // The canvas sits at 1,1, so the frame's far edges are column 507 and row 151. The scroll bar
    // starts right after it, at 508.
    const int right = C().width() + 1, bottom = C().height() + 1;
    EXPECT_EQ(image.pixel(0, 0), grey);
    EXPECT_EQ(image.pixel(right, 40), grey);
    EXPECT_EQ(image.pixel(40, bottom), grey);
    EXPECT_EQ(image.pixel(0, bottom), grey);
    EXPECT_NE(image.pixel(2, 40), grey);
    EXPECT_EQ(C().geometry(), QRect(1, 1, 506, 150));
    EXPECT_EQ(viewer->vScroll()->geometry(), QRect(506 + 2, 0, 16, 152));
}

} // namespace
