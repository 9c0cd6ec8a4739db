/*
 * Shows and edits a shared memory block in a hex canvas with a scroll bar beside it. The canvas
 * asks for bytes and reports edits through CanvasHost, which passes each call to a handler of the
 * viewer; the edit handlers check the range, change the block and then tell the owner through the
 * Modified callback. Scrolling runs both ways: a change of the bar sets the canvas's top line, and
 * the canvas's scroll requests set the bar.
 */
#include "hexedit/HexBlockViewer.h"

#include "framework/ui/MessageDialog.h"
#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "widgets/ScrollBar64.h"

#include <QCursor>
#include <QPainter>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

const int kDesignWidth = 170, kDesignHeight = 151, kScrollWidth = 16;
const int kBlinkMs = 400;

} // namespace

// Routes the control's host events to the viewer's handlers.
class HexBlockViewer::CanvasHost : public HexEditHost {
public:
    explicit CanvasHost(HexBlockViewer& viewer) : v(viewer) {}
    // The host calls give the length before the start, while GetBytes takes the start first. Both
    // are int32_t, so the compiler would not notice a swap.
    void DeleteData(int32_t length, int32_t start) override { v.hexCanvas_DeleteData(length, start); }
    std::string GetData(int32_t length, int32_t start) override { return v.hexCanvas_GetData(length, start); }
    int32_t GetTotalDataLength() override { return v.hexCanvas_GetTotalDataLength(); }
    void InsertData(const std::string& bytes, int32_t start) override { v.hexCanvas_InsertData(bytes, start); }
    bool KeyDown(const std::string& key) override { return v.hexCanvas_KeyDown(key); }
    bool ModificationAttempt() override { return v.hexCanvas_ModificationAttempt(); }
    bool MouseDown(int32_t x, int32_t y) override { return v.hexCanvas_MouseDown(x, y); }
    void MouseExit() override { v.hexCanvas_MouseExit(); }
    void MouseMove(int32_t x, int32_t y) override { v.hexCanvas_MouseMove(x, y); }
    bool MouseWheel(int32_t x, int32_t y, int32_t dx, int32_t dy) override { return v.hexCanvas_MouseWheel(x, y, dx, dy); }
    void Open() override { v.hexCanvas_Open(); }
    void ReplaceData(const std::string& bytes, int32_t start, int32_t length) override
    {
        v.hexCanvas_ReplaceData(bytes, start, length);
    }
    void SelectionChanged() override { v.hexCanvas_SelectionChanged(); }
    void SetScrollMaximum(int32_t maximum) override { v.hexCanvas_SetScrollMaximum(maximum); }
    void SetScrollPageIncrement(int32_t lines) override { v.hexCanvas_SetScrollPageIncrement(lines); }
    void SetScrollPosition(int32_t line) override { v.hexCanvas_SetScrollPosition(line); }
    void ViewChanged() override { v.hexCanvas_ViewChanged(); }

private:
    HexBlockViewer& v;
};

HexBlockViewer::HexBlockViewer(QWidget* parent) : QWidget(parent), mHost(std::make_unique<CanvasHost>(*this))
{
    setFocusPolicy(Qt::NoFocus);
    resize(kDesignWidth, kDesignHeight);

    mScroll = new ScrollBar64(Qt::Vertical, this);
    mScroll->setFocusPolicy(Qt::NoFocus);
    mScroll->SetMinimum(0);
    mScroll->SetMaximum(100);
    mScroll->SetValue(0);
    mScroll->setSingleStep(1);
    mScroll->setPageStep(20);
    mScroll->setTracking(true);
    // Connected after the first values are set, so that setting them does not run the handler
    // before mCanvas is assigned.
    connect(mScroll, &QScrollBar::valueChanged, this, [this] { vScroll_ValueChanged(); });

    mCanvas = new HexEditCanvas(mHost.get(), this);
    setFocusProxy(mCanvas);

    mInsertionBlinker.setInterval(kBlinkMs);
    connect(&mInsertionBlinker, &QTimer::timeout, this, [this] { insertionBlinker_Action(); });
    mInsertionBlinker.start();

    // Places the canvas and the bar at once, without waiting for Qt's first resize event; the
    // handler ignores its argument, so null will do.
    resizeEvent(nullptr);
    mCanvas->Event_Open();
}

// The canvas is a child widget, which QWidget's destructor would delete only after mHost and the
// other members had gone, so it has to go here first.
HexBlockViewer::~HexBlockViewer()
{
    // The control raises events while it goes; the viewer's state must not be reached then.
    delete mCanvas;
    mCanvas = nullptr;
}

void HexBlockViewer::resizeEvent(QResizeEvent*)
{
    // Locked edges: the control keeps a 1-pixel margin for the frame, the bar the right 16 pixels.
    const int w = width(), h = height();
    // At the design size of 170 by 151 the canvas gets 152 by 149 pixels at (1, 1) and the bar
    // starts at x = 154, which leaves column 153 for the frame's right edge. The lower bound of 0
    // keeps a tiny viewer from asking for a negative size.
    if (mCanvas)
        mCanvas->setGeometry(1, 1, std::max(w - kScrollWidth - 2, 0), std::max(h - 2, 0));
    mScroll->setGeometry(w - kScrollWidth, 0, kScrollWidth, h);
}

void HexBlockViewer::paintEvent(QPaintEvent*)
{
    if (!mCanvas)
        return;
    QPainter p(this);
    p.setPen(QColor(160, 160, 160));
    p.setBrush(Qt::NoBrush);
    p.drawRect(0, 0, mCanvas->width() + 1, mCanvas->height() + 1);
}

// ---------------------------------------------------------------------------------------------
// Public operations

std::string HexBlockViewer::GetBytes(int32_t start, int32_t length)
{
    if (!data || length <= 0)
        return {};
    // The range is clipped to the block in 64 bits, so the sums cannot overflow. A start of -4
    // with length 16 becomes 12 bytes from offset 0; in a block of 100 bytes, start 96 with length
    // 16 gives 4 bytes, and a start past the end gives none.
    int64_t s = start, l = length;
    if (s < 0) {
        l += s;
        s = 0;
    }
    const auto size = int64_t(data->Size());
    l = std::min(l, size - s);
    if (l <= 0)
        return {};
    return data->StringValue(size_t(s), size_t(l));
}

void HexBlockViewer::SetSelection(int32_t start, int32_t length)
{
    // A selection change reported while the flag is set does not reach Selected, so a caller that
    // sets the selection gets no echo of it.
    mIgnoreEvents = true;
    mCanvas->SetSelection(start, length);
    mIgnoreEvents = false;
}

void HexBlockViewer::ShowData(std::shared_ptr<MemoryBlock> block, bool writeable, bool keepSelection)
{
    // The block is shared, not copied: edits change the caller's object. It is set before the
    // canvas is touched, since the canvas gets its length and bytes from it; a null block reads as
    // empty.
    data = std::move(block);
    if (!keepSelection)
        mCanvas->Reset();
    mCanvas->SetWriteable(writeable);
    mCanvas->Refresh();
}

void HexBlockViewer::SetFocus() { mCanvas->setFocus(Qt::OtherFocusReason); }

// ---------------------------------------------------------------------------------------------
// Edits of the block

void HexBlockViewer::modified()
{
    if (Modified)
        Modified();
}

void HexBlockViewer::doInsertData(const std::string& bytes, int32_t start)
{
    if (bytes.empty() || !data)
        return;
    const int64_t size = int64_t(data->Size()), n = int64_t(bytes.size());
    // An insertion outside the block, or one that would pass the control's 2 GiB limit, is refused.
    if (start < 0 || start > size || size + n > INT32_MAX) {
        Seams::Beep();
        return;
    }
    data->Resize(size_t(size + n));
    // The pointer is taken after Resize so that it belongs to the enlarged block. For 3 bytes
    // inserted at 4 into 10, bytes 4 to 9 move to 7 to 12 first, and then the new ones fill 4 to
    // 6.
    uint8_t* p = data->Data();
    std::memmove(p + start + n, p + start, size_t(size - start));
    std::memcpy(p + start, bytes.data(), bytes.size());
    modified();
}

void HexBlockViewer::doDeleteData(int32_t length, int32_t start)
{
    if (!data)
        return;
    const int64_t size = int64_t(data->Size());
    // A range that starts past the end would otherwise grow the block.
    if (start < 0 || length < 0 || start > size) {
        Seams::Beep();
        return;
    }
    // The tail is what lies behind the deleted range. With 10 bytes, start 6 and length 3 it is 1:
    // byte 9 moves to 6 and the size becomes 7. With length 8 it would be -4, so the block is cut
    // at 6 after a beep.
    int64_t tail = size - (int64_t(start) + length);
    if (tail < 0) {
        Seams::Beep();
        tail = 0;
    }
    uint8_t* p = data->Data();
    if (tail > 0)
        std::memmove(p + start, p + start + length, size_t(tail));
    // Shrinking comes after the move, because the tail still lies in the part that is cut off.
    data->Resize(size_t(start + tail));
    modified();
}

void HexBlockViewer::hexCanvas_DeleteData(int32_t length, int32_t start) { doDeleteData(length, start); }

void HexBlockViewer::hexCanvas_InsertData(const std::string& bytes, int32_t start) { doInsertData(bytes, start); }

void HexBlockViewer::hexCanvas_ReplaceData(const std::string& bytes, int32_t start, int32_t length)
{
    if (!data)
        return;
    // A replacement of equal length overwrites in place and leaves the block's size alone.
    if (bytes.size() == size_t(std::max(length, 0))) {
        // The block refuses a range outside it before writing anything; the edit is then dropped.
        try {
            // Tested before the cast, which would turn a negative offset into a huge one.
            if (start < 0)
                throw OutOfBoundsException("negative offset");
            data->SetStringValue(size_t(start), bytes);
        } catch (const OutOfBoundsException&) {
            return;
        }
        modified();
        return;
    }
    // A change of length is a deletion followed by an insertion at the same start, so Modified may
    // be called twice for one replacement.
    doDeleteData(length, start);
    doInsertData(bytes, start);
}

// ---------------------------------------------------------------------------------------------
// Answers to the control

std::string HexBlockViewer::hexCanvas_GetData(int32_t length, int32_t start) { return GetBytes(start, length); }

int32_t HexBlockViewer::hexCanvas_GetTotalDataLength()
{
    // Capped before the cast, so that a block larger than the control can address does not report
    // a negative length.
    return data ? int32_t(std::min<size_t>(data->Size(), INT32_MAX)) : 0;
}

bool HexBlockViewer::hexCanvas_KeyDown(const std::string& key) { return KeyDown ? KeyDown(key) : false; }

bool HexBlockViewer::hexCanvas_ModificationAttempt()
{
    const int64_t now = Seams::Ticks();
    // Only an attempt less than 60 ticks after the recorded one brings up the message. After an
    // attempt recorded at tick 100, one at 150 shows it and leaves the record at 100; one at 170
    // shows nothing and is recorded instead.
    if (double(now - mLastWriteAttempt) / 60 < 1.0) {
        Seams::Beep();
        Seams::DialogRequest note;
        note.message = "This disk is currently read-only.";
        note.explanation = mWritingRefusal.empty() ? "You may enable writing via the menu."
                                                   : "Writing cannot be enabled: " + mWritingRefusal;
        note.sheet = true;
        MessageDialog::Show(note, this);
        return true;
    }
    mLastWriteAttempt = Seams::Ticks();
    return false;
}

bool HexBlockViewer::hexCanvas_MouseDown(int32_t, int32_t)
{
    mCanvas->setFocus(Qt::MouseFocusReason);
    return false;
}

void HexBlockViewer::hexCanvas_MouseExit()
{
    // An offset of -1 tells the owner that the pointer is over no byte.
    if (MouseOver)
        MouseOver(-1);
}

void HexBlockViewer::hexCanvas_MouseMove(int32_t x, int32_t y)
{
    if (MouseOver)
        MouseOver(mCanvas->PointToByteOffset(x, y));
}

bool HexBlockViewer::hexCanvas_MouseWheel(int32_t, int32_t, int32_t, int32_t deltaY)
{
    // Only the bar is moved; the canvas follows through vScroll_ValueChanged.
    mScroll->SetValue(mScroll->Value() + deltaY);
    return true;
}

void HexBlockViewer::hexCanvas_Open()
{
    mCanvas->SetDrawStripes(true);
    mCanvas->SetOverwriteMode(true);
}

void HexBlockViewer::hexCanvas_SelectionChanged()
{
    if (!mIgnoreEvents && Selected)
        Selected(mCanvas->SelectionStart(), mCanvas->SelectionLength());
}

void HexBlockViewer::hexCanvas_SetScrollMaximum(int32_t maximum)
{
    // The bar is hidden when there is nothing to scroll, but resizeEvent still keeps its 16 pixels
    // free, so the canvas does not change width.
    mScroll->setVisible(maximum > 0);
    mScroll->SetMaximum(maximum);
}

void HexBlockViewer::hexCanvas_SetScrollPageIncrement(int32_t lines) { mScroll->setPageStep(lines); }

void HexBlockViewer::hexCanvas_SetScrollPosition(int32_t line)
{
    // Ends the round between bar and canvas: should the canvas report back the line the bar has
    // just given it, nothing more is set.
    if (mScroll->Value() == line)
        return;
    mScroll->SetValue(line);
    mScroll->update();
}

void HexBlockViewer::hexCanvas_ViewChanged()
{
    // Bytes can change under a pointer that stands still, so its place is looked up here without
    // waiting for a mouse move.
    if (!MouseOver)
        return;
    // The pointer in the viewer's own coordinates, as the host sees it.
    QPoint at = mapFromGlobal(QCursor::pos());
    MouseOver(mCanvas->PointToByteOffset(at.x(), at.y()));
}

void HexBlockViewer::vScroll_ValueChanged()
{
    if (!mCanvas)
        return;
    // The bar counts in 64 bits and the canvas in 32, so the value is clamped before it is
    // narrowed.
    mCanvas->SetTopLine(int32_t(std::clamp<int64_t>(mScroll->Value(), 0, INT32_MAX)));
    mCanvas->Refresh();
}

void HexBlockViewer::insertionBlinker_Action()
{
    // The window's focusWidget() is remembered while another window is active, so this test does
    // not stop the blinking in an inactive window.
    if (mCanvas && window()->focusWidget() == mCanvas)
        mCanvas->BlinkInsertion();
}
