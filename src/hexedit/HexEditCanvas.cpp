/*
 * Shows a block of bytes as offsets, hex digits and text, and turns keys, mouse and clipboard
 * input into changes to it. The bytes stay with the host: reads, inserts, deletes and replacements
 * all go through mHost. A repaint first works out the layout, then fetches the visible bytes and
 * draws them into a backing image that paintEvent copies to the screen. Input updates the shared
 * selection, top offset and half-typed-digit flag before asking for such a repaint. Event_Open has
 * to run before the first drawing, which doPaint ensures itself.
 */
#include "hexedit/HexEditCanvas.h"

#include "framework/Seams.h"
#include "hexedit/HexEditCanvasStatics.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QWheelEvent>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Serves both as the limit for offsets after typing and as a length meaning "to the end" in calls
// to UpdateByteRange.
const int32_t kMaxOffset = INT32_MAX;
const QColor kSelectionFill(192, 255, 128);
const char* const kDefaultFont = "Andale Mono";
const int32_t kDefaultFontSize = 12;
// How often the held mouse button repeats a drag step when the pointer rests.
const int kDragRepeatMs = 50;

// The integer part of a pixel position, kept inside 32 bits.
int32_t Int(double v)
{
    // The negated comparison also catches NaN, whose conversion to an integer would be undefined.
    if (!(v > INT32_MIN))
        return INT32_MIN;
    if (v >= double(INT32_MAX))
        return INT32_MAX;
    // The cast cuts toward zero, so -0.5 becomes 0 and not -1.
    return int32_t(v);
}

int32_t Clamp32(int64_t v)
{
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

std::string ZeroBytes(int64_t count)
{
    // A negative count gives an empty string; cast to size_t directly it would ask for a huge one.
    return std::string(size_t(std::max<int64_t>(count, 0)), '\0');
}

bool IsHexOrBlank(QChar c)
{
    ushort u = c.unicode();
    // The test for u < 128 has to come before the cast to char, or a higher code unit could be cut
    // down to an ASCII digit and pass as hex.
    return u == ' ' || u == 9 || u == 10 || u == 13 || (u < 128 && HexEditCanvasStatics::HexDigitValue(char(u)) >= 0);
}

// Keys that mean something to typing although they are control characters: Backspace, Delete,
// Help and Return. Every other control character never reaches the data.
bool IsTypableKey(const QString& key)
{
    if (key.isEmpty())
        return false;
    if (key.size() == 1) {
        ushort u = key[0].unicode();
        if (u == 8 || u == 127 || u == 5 || u == 13)
            return true;
    }
    // A longer text passes only if it holds no control character, including the range 0x80 to
    // 0x9F. A Backspace that is allowed alone is therefore refused inside a longer text.
    for (QChar c : key) {
        ushort u = c.unicode();
        if (u < 32 || u == 127 || (u >= 0x80 && u < 0xA0))
            return false;
    }
    return true;
}

} // namespace

HexEditCanvas::HexEditCanvas(HexEditHost* host, QWidget* parent)
    : QWidget(parent), mHost(host), mMetrics(HexFontMetrics::Create())
{
    // Canvases created without a host share this default one, so mHost is not null and the calls
    // through it need no check.
    static HexEditHost noHost;
    if (!mHost)
        mHost = &noHost;
    // Qt does not erase the widget before paintEvent, so the backing image has to cover the whole
    // control.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, Qt reports moves only while a button is held, and the host would get no
    // MouseMove for a hovering pointer.
    setMouseTracking(true);
    mDragTimer.setInterval(kDragRepeatMs);
    connect(&mDragTimer, &QTimer::timeout, this, [this] { Event_MouseDrag(mDragPoint.x(), mDragPoint.y()); });
}

HexEditCanvas::~HexEditCanvas() = default;

const char* HexEditCanvas::HexDataMimeType() { return "application/x-Varnel_HexData"; }

// ---------------------------------------------------------------------------------------------
// Model: selection, top line, modes

int32_t HexEditCanvas::total()
{
    // A negative answer from the host counts as an empty block.
    return std::max<int32_t>(mHost->GetTotalDataLength(), 0);
}

int32_t HexEditCanvas::SelectionStart() { return mSelStart; }
int32_t HexEditCanvas::SelectionLength() { return mSelLength; }
bool HexEditCanvas::HasSelection() { return mSelLength > 0; }

// Selects a range, cut to the data, and reports it to the host even if it is unchanged. A negative
// length reaches backwards: start 10 with length -4 selects 4 bytes from 6. The top line is not
// moved here.
void HexEditCanvas::SetSelection(int32_t start, int32_t length)
{
    // The sums are done in 64 bits because start plus length can exceed the 32-bit range.
    int64_t s = start, l = length;
    if (l < 0) {
        s = int64_t(start) + length;
        l = -l;
    }
    int64_t t = total();
    if (s < 0)
        s = 0;
    else if (s > t)
        s = t;
    if (s + l > t)
        l = t - s;
    mSelStart = int32_t(s);
    mSelLength = int32_t(l);
    mHost->SelectionChanged();
    doPaint();
}

void HexEditCanvas::Reset()
{
    // A start of -1 is deliberately out of range: SanityChecks corrects it to 0, sees the
    // difference and tells the host that the selection changed.
    mSelStart = -1;
    mSelLength = 0;
    mOnLowNibble = false;
    SanityChecks();
}

// Brings the selection back inside the data and the top offset back to the start of a line. It
// runs in each layout pass, because the host's data and the line width may have changed since the
// last one.
void HexEditCanvas::SanityChecks()
{
    int32_t oldStart = mSelStart, oldLength = mSelLength;
    int64_t t = total();
    if (mSelStart < 0)
        mSelStart = 0;
    if (mSelStart > t)
        mSelStart = int32_t(t);
    // The start has to be cut first, since the room left for the length is measured from it.
    if (int64_t(mSelStart) + mSelLength > t)
        mSelLength = int32_t(t - mSelStart);
    // The host hears only of real corrections; otherwise a plain repaint would raise a selection
    // event.
    if (mSelStart != oldStart || mSelLength != oldLength)
        mHost->SelectionChanged();
    if (mBytesPerLine <= 0)
        mFirstDisplayedOffset = 0;
    else
        mFirstDisplayedOffset = mFirstDisplayedOffset / mBytesPerLine * mBytesPerLine;
}

int32_t HexEditCanvas::GetTopLine()
{
    return mBytesPerLine > 0 ? mFirstDisplayedOffset / mBytesPerLine : 0;
}

// Scrolls without repainting, so callers that need the new view at once call doPaint afterwards.
void HexEditCanvas::SetTopLine(int32_t line)
{
    if (mBytesPerLine <= 0) {
        mFirstDisplayedOffset = 0;
    } else {
        // The last full page is the lowest position: 100 bytes at 16 per line need 7 lines, so
        // with 5 full lines in view the top line is at most 2.
        double largest = std::ceil(double(total()) / mBytesPerLine) - LinesDisplayed(true);
        // The limit of 0 is applied last, because the largest top line is negative when the data
        // fills less than the view.
        double top = std::max(0.0, std::min(largest, double(line)));
        mFirstDisplayedOffset = Clamp32(int64_t(top) * mBytesPerLine);
    }
    mHost->ViewChanged();
}

// Scrolls just far enough to bring the byte into the fully visible lines, and repaints only if it
// went through SetTopLine.
void HexEditCanvas::RevealByte(int32_t offset)
{
    if (mBytesPerLine <= 0)
        return;
    int64_t n = LinesDisplayed(true);
    int64_t lastLineStart = mFirstDisplayedOffset + (n - 1) * mBytesPerLine;
    if (offset < mFirstDisplayedOffset) {
        SetTopLine(offset / mBytesPerLine);
        doPaint();
    } else if (offset > lastLineStart) {
        SetTopLine(Clamp32((offset - (n - 1) * mBytesPerLine) / mBytesPerLine));
        doPaint();
    }
}

// Counts full lines only, so a byte on a line cut off at the bottom edge is not visible here and
// gets no insertion mark.
bool HexEditCanvas::ByteIsVisible(int32_t offset)
{
    int64_t end = mFirstDisplayedOffset + int64_t(LinesDisplayed(true)) * mBytesPerLine;
    return mFirstDisplayedOffset <= offset && offset < end;
}

// The range is ignored: the host is told of the selection and the whole view is redrawn. Members
// have to hold their new values before this call.
void HexEditCanvas::UpdateByteRange(int32_t, int32_t, bool)
{
    mHost->SelectionChanged();
    doPaint();
}

// While the text column is hidden the hex column has the focus, whatever mTextIsFocus still says,
// so exactly one of the two is focused.
bool HexEditCanvas::TextIsFocus() { return mShowText && mTextIsFocus; }
bool HexEditCanvas::HexIsFocus() { return !TextIsFocus(); }

void HexEditCanvas::SetFocusOnText(bool onText)
{
    // The old mark has to be erased before the flag changes, because its position is worked out
    // from the focused column.
    PaintInsertion(true);
    mTextIsFocus = onText;
    doPaint();
}

bool HexEditCanvas::IsOverwriteMode() { return mOverwriteMode; }
// This setter and the ones below only store their value; the view shows it after the next repaint.
void HexEditCanvas::SetOverwriteMode(bool overwrite) { mOverwriteMode = overwrite; }
void HexEditCanvas::SetWriteable(bool writeable) { mWriteable = writeable; }
void HexEditCanvas::SetVisibilityOfText(bool show) { mShowText = show; }
bool HexEditCanvas::VisibilityOfText() { return mShowText; }
void HexEditCanvas::SetDrawStripes(bool draw) { mDrawStripes = draw; }
// A negative count lets GetOffsetCharLength choose the width from the data size, and 0 leaves the
// offset column out.
void HexEditCanvas::SetNumberOfCharactersForOffset(int32_t digits) { mCharactersForOffset = digits; }

void HexEditCanvas::Event_Open()
{
    if (mOpened)
        return;
    // Set before the host is called, so that a repaint the host causes while opening does not open
    // the control a second time.
    mOpened = true;
    mBytesPerGroup = 1;
    mShowText = true;
    SetDisplayCharacteristics();
    CacheCommonData();
    mCharactersForOffset = -1;
    mSelStart = 0;
    mSelLength = 0;
    mWriteable = false;
    // The defaults are stored before this call so that the host can override them in its Open
    // handler.
    mHost->Open();
    // The host may have changed its data while opening, so the selection starts again from 0 and
    // is checked against the current length.
    Reset();
}

// Erases the mark but stops no blinking: a later BlinkInsertion draws it again.
void HexEditCanvas::Event_LostFocus() { PaintInsertion(true); }

// ---------------------------------------------------------------------------------------------
// Layout and hit testing

void HexEditCanvas::SetDisplayCharacteristics()
{
    int32_t size = mHost->GetFontSize();
    // Without a usable size from the host the last one used stays, and the default serves only
    // until there is one. The font name below follows the same order.
    if (size <= 0)
        size = mLastFontSize > 0 ? mLastFontSize : kDefaultFontSize;
    std::string name = mHost->GetFont();
    if (name.empty())
        name = mLastFontName.empty() ? kDefaultFont : mLastFontName;
    bool changed = QString::fromStdString(name).compare(QString::fromStdString(mLastFontName), Qt::CaseInsensitive) != 0
        || size != mLastFontSize;
    // The layout multiplies one cell width by column numbers, so a proportional font would pull
    // the digits away from the selection and the hit testing.
    if (changed && !HexEditCanvasStatics::IsFontMonoSpaced(name, size, *mMetrics)) {
        std::vector<std::string> fonts;
        HexEditCanvasStatics::GetReasonableFonts(size, fonts, *mMetrics);
        // Without any monospaced font the asked one stays; Qt then substitutes a fixed-pitch one.
        if (!fonts.empty())
            name = fonts.front();
    }
    mMetrics->SetFont(name, size);
    mFont = mMetrics->Font();
    // Measuring the 256 characters is costly, so the cached sizes and the table of replaced
    // characters are renewed only along with the font.
    if (changed) {
        mLastFontName = name;
        mLastFontSize = size;
        CacheCommonData();
        DetermineBadCharacters();
    }
}

void HexEditCanvas::CacheCommonData()
{
    mXHeight = mMetrics->TextHeight(QStringLiteral("X"), 65536);
    // The cell width is an average over 32 characters, which spreads a rounding error that would
    // otherwise add up along a line.
    mMWidth = mMetrics->TextWidth(QString(32, QChar('M'))) / 32;
    mTextBaseOffset = mXHeight - mMetrics->Ascent();
    mBackColor = QColor(255, 255, 255);
    mTextColor = QColor(0, 0, 0);
    mDividerColor = QColor(160, 160, 160);
    mStripeColor = QColor(237, 243, 254);
}

// Finds the byte values that the text column shows as a dot: NUL, line feed, carriage return and
// those whose width differs from that of an M, since these would push the rest of the line out of
// its columns.
void HexEditCanvas::DetermineBadCharacters()
{
    mBadChars.fill(false);
    mBadChars[0] = mBadChars[10] = mBadChars[13] = true;
    double reference = mMetrics->TextWidth(QString(10, QChar('M'))) / 10;
    for (int b = 1; b < 256; ++b) {
        if (b == 10 || b == 13)
            continue;
        if (mMetrics->TextWidth(QString(10, QChar(b))) / 10 != reference)
            mBadChars[b] = true;
    }
    // The set is matched without regard to letter case.
    std::array<bool, 256> bad = mBadChars;
    // Reads the copy, so that a mark set in this pass does not spread to further letters.
    for (int b = 0; b < 256; ++b) {
        if (!bad[b])
            continue;
        for (QChar other : {QChar(b).toLower(), QChar(b).toUpper()})
            if (other.unicode() < 256)
                mBadChars[other.unicode()] = true;
    }
}

// Two digits per byte of the highest offset: 256 bytes end at 0xFF and need 2, 257 bytes end at
// 0x100 and need 4. An empty block gives -1 as its highest offset and keeps the minimum of 2.
int32_t HexEditCanvas::GetOffsetCharLength()
{
    if (mCharactersForOffset >= 0)
        return mCharactersForOffset;
    int32_t n = 2;
    int64_t v = int64_t(total()) - 1;
    while (v >= 256) {
        v /= 256;
        n += 2;
    }
    return n;
}

QString HexEditCanvas::OffsetTextForPosition(int32_t offset, int32_t digits)
{
    // The eight zeros in front let the right-hand cut pad and shorten alike: offset 0x1A3 becomes
    // 01A3 with 4 digits and A3 with 2.
    QString text = QStringLiteral("00000000") + QString::number(uint32_t(offset), 16).toUpper();
    return digits >= text.size() ? text : text.right(std::max(digits, 0));
}

int32_t HexEditCanvas::OffsetLeftSide() { return 5; }

int32_t HexEditCanvas::LeftHandWidth()
{
    int32_t n = GetOffsetCharLength();
    // The 15 pixels are the 5 in front of the digits and 10 behind them, in which doPaint draws
    // the divider. Four digits of 8 pixels give 47.
    return n > 0 ? Int(15 + mMWidth * n) : 5;
}

int32_t HexEditCanvas::HexLeftSide() { return LeftHandWidth(); }

// The text column hangs on the right edge, so spare width ends up between the hex digits and the
// text.
int32_t HexEditCanvas::TextLeftSide() { return Int(width() - (15 + mMWidth * mBytesPerLine)); }

int32_t HexEditCanvas::TextAreaWidth() { return Int(mMWidth * mBytesPerLine); }

int32_t HexEditCanvas::HexAreaWidth()
{
    if (mShowText)
        return Int(TextLeftSide() - HexLeftSide() - mMWidth);
    return width() - HexLeftSide();
}

int32_t HexEditCanvas::bytesPerLineForWidth(int32_t w)
{
    int32_t g = std::max(mBytesPerGroup, 1);
    // Cells taken by one group: two digits per byte and one blank, plus one text character per
    // byte while the text column shows. A group of one byte takes 4 cells with text and 3 without.
    int32_t k = mShowText ? 3 * g + 1 : 2 * g + 1;
    double cell = mMWidth > 0 ? mMWidth : 1;
    // Only whole groups count. For a width of 600, 8-pixel cells, a left side of 31 and groups of
    // one byte, (600 - 31 - 15) / 8 gives 69 cells, and 69 / 4 gives 17 bytes.
    int64_t bpl = int64_t(Int((w - LeftHandWidth() - 15) / cell) / k) * g;
    // A line always holds one group, however narrow the control.
    return Clamp32(std::max<int64_t>(bpl, g));
}

// A height of 100 with 15-pixel lines gives 6 full lines, or 7 when the cut-off one counts.
// Scrolling uses the full lines, fetching and drawing the larger number.
int32_t HexEditCanvas::LinesDisplayed(bool onlyFullLines)
{
    if (mXHeight <= 0)
        return 0;
    int32_t h = std::max(height(), 0);
    return onlyFullLines ? h / mXHeight : int32_t((int64_t(h) + mXHeight - 1) / mXHeight);
}

int32_t HexEditCanvas::LinesRequired()
{
    if (mBytesPerLine <= 0)
        return 0;
    return int32_t((int64_t(total()) + mBytesPerLine - 1) / mBytesPerLine);
}

int32_t HexEditCanvas::FullHeight() { return Clamp32(int64_t(LinesRequired()) * mXHeight); }

// Tells how many pixels the control must grow, or shrink if negative, to show this many bytes per
// line. It tries widths through bytesPerLineForWidth instead of inverting the formula. The result
// is 0 if no tried width gives the count, for example one that is not a multiple of the group
// size.
int32_t HexEditCanvas::AddPixelsForByteColumns(int32_t bytesPerLine)
{
    SetDisplayCharacteristics();
    int32_t g = std::max(mBytesPerGroup, 1);
    int32_t k = mShowText ? 3 * g + 1 : 2 * g + 1;
    double cell = mMWidth > 0 ? mMWidth : 1;
    // The widths grow by 4 pixels; past this one no candidate can give fewer bytes than asked.
    double limit = LeftHandWidth() + 15 + (double(bytesPerLine) / g + 1) * k * cell + 8;
    for (int64_t v = 8; v <= limit && v < INT32_MAX; v += 4)
        if (bytesPerLineForWidth(int32_t(v)) == bytesPerLine)
            return Clamp32(v + 4 - width());
    return 0;
}

int32_t HexEditCanvas::AddPixelsForFullHeight(int32_t bytesPerLine)
{
    int32_t saved = mBytesPerLine;
    // FullHeight reads the member, so the asked value is lent to it and the real one put back
    // before returning. At 16 per line, 100 bytes need 7 lines; with 15-pixel lines that is 105
    // pixels, plus 2 of slack.
    mBytesPerLine = bytesPerLine;
    int32_t h = FullHeight();
    mBytesPerLine = saved;
    return h > 0 ? h - height() + 2 : 0;
}

bool HexEditCanvas::PointInText(int32_t x, int32_t)
{
    return mShowText && x > TextLeftSide();
}

// Turns a point into an insertion position between 0 and the data length, both included. The
// column comes from whichever area the point lies in, the line from y and the top offset.
int32_t HexEditCanvas::PointToByteOffset(int32_t x, int32_t y)
{
    if (mBytesPerLine <= 0 || mMWidth <= 0 || mXHeight <= 0)
        return 0;
    int64_t c;
    if (PointInText(x, y)) {
        c = Int((x - TextLeftSide()) / mMWidth);
    } else {
        int32_t g = std::max(mBytesPerGroup, 1);
        int64_t e = Int((x - HexLeftSide()) / mMWidth);
        // A point to the right of the hex area is pulled back to its last cells.
        if (HexAreaWidth() / mMWidth <= e)
            e = Int(HexAreaWidth() / mMWidth - 2);
        // Each group spans 2g + 1 cells. With one byte per group, cell 7 gives 7 / 3 = 2 and (7 %
        // 3) / 2 = 0, so byte 2. The blank behind a byte counts as the next one: cell 2 gives byte
        // 1.
        c = g * (e / (2 * g + 1)) + (e % (2 * g + 1)) / 2;
    }
    // Points left of the first byte or above the top line count as the first byte of the line.
    c = std::clamp<int64_t>(c, 0, mBytesPerLine);
    int64_t line = std::max(y / mXHeight, 0);
    int64_t offset = c + line * mBytesPerLine + mFirstDisplayedOffset;
    // The data length itself is a valid result: it is the insertion point behind the last byte.
    return int32_t(std::min<int64_t>(offset, total()));
}

// Renews the layout and the strings that doPaint draws. The order matters: the font gives the cell
// size, that gives the bytes per line, and only after SanityChecks is the top offset aligned to
// them.
void HexEditCanvas::CalculateDisplayedText()
{
    SetDisplayCharacteristics();
    mBytesPerLine = bytesPerLineForWidth(width());
    SanityChecks();
    const int32_t bpl = mBytesPerLine;
    const int32_t g = std::max(mBytesPerGroup, 1);
    const int32_t first = mFirstDisplayedOffset;
    int32_t count = LinesDisplayed(false);
    int32_t full = LinesDisplayed(true);
    int32_t wanted = Clamp32(int64_t(count) * bpl);
    // The request includes the line cut off at the bottom. The host may return less at the end of
    // the data; anything beyond the request is dropped.
    std::string data = mHost->GetData(wanted, first);
    if (data.size() > size_t(wanted))
        data.resize(size_t(wanted));

    int64_t lines = (int64_t(total()) + bpl - 1) / bpl;
    // The same limit as in SetTopLine, so the scroll bar and the view agree on the last position.
    mHost->SetScrollMaximum(Clamp32(std::max<int64_t>(0, lines - full)));
    // A page is one line shorter than the view, so one line stays in sight as a reference.
    mHost->SetScrollPageIncrement(std::max(full - 1, 0));
    mHost->SetScrollPosition(GetTopLine());

    mOffsetsAsDisplayed.clear();
    mDataAsDisplayed.clear();
    mTextAsDisplayed.clear();
    const int32_t digits = GetOffsetCharLength();
    static const char hexDigits[] = "0123456789ABCDEF";
    std::string hex;
    std::string text;
    for (int32_t i = 0; i < count; ++i) {
        size_t begin = size_t(i) * size_t(bpl);
        // Lines without data get no strings, so the three lists may be shorter than the view and
        // an empty block shows no offset at all.
        if (begin >= data.size())
            break;
        size_t end = std::min(begin + size_t(bpl), data.size());
        mOffsetsAsDisplayed.push_back(OffsetTextForPosition(Clamp32(int64_t(first) + begin), digits));
        hex.clear();
        for (int32_t groupStart = 0; groupStart < bpl; groupStart += g) {
            for (int32_t j = groupStart; j < groupStart + g && begin + j < end; ++j) {
                auto b = uint8_t(data[begin + j]);
                hex += hexDigits[b >> 4];
                hex += hexDigits[b & 15];
            }
            // The blank is added even for groups behind the end of the data, so that a text
            // position computed from a byte column also holds on a short last line.
            hex += ' ';
        }
        mDataAsDisplayed.push_back(QString::fromLatin1(hex.data(), qsizetype(hex.size())));
        if (mShowText) {
            // Latin-1 gives one character per byte, which lets paintInsertionOn use a byte column
            // as an index into this string.
            text.assign(data, begin, end - begin);
            for (char& ch : text)
                if (mBadChars[uint8_t(ch)])
                    ch = '.';
            mTextAsDisplayed.push_back(QString::fromLatin1(text.data(), qsizetype(text.size())));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Painting

void HexEditCanvas::Refresh()
{
    // Only marks the view as stale; several calls before the next paintEvent cost a single redraw.
    mRepaintPending = true;
    update();
}

void HexEditCanvas::Event_Paint() { doPaint(); }

// Draws the whole view into the backing image at once, without waiting for a paint event. The
// final update only has Qt copy the image.
void HexEditCanvas::doPaint()
{
    if (!mOpened)
        Event_Open();
    mRepaintPending = false;
    if (width() <= 0 || height() <= 0) {
        // There is nothing to draw on, but the layout and the host's scroll values still have to
        // be current.
        CalculateDisplayedText();
        return;
    }
    // The image has the screen's pixel density, so the view stays sharp on dense screens; all
    // drawing is in the control's own coordinates.
    const qreal ratio = devicePixelRatioF();
    if (mBacking.deviceIndependentSize() != QSizeF(size()) || mBacking.devicePixelRatio() != ratio) {
        mBacking = QImage(size() * ratio, QImage::Format_RGB32);
        mBacking.setDevicePixelRatio(ratio);
    }
    QPainter p(&mBacking);
    // Must come before the selection is painted, which needs the bytes per line and the aligned
    // top offset worked out here.
    CalculateDisplayedText();
    PaintBackground(p);
    // Painted before the characters, so that the fill lies under them.
    PaintSelection(p);
    p.setFont(mFont);
    p.setPen(mTextColor);
    if (mCharactersForOffset != 0) {
        drawColumn(p, mOffsetsAsDisplayed, OffsetLeftSide());
        drawDivider(p, LeftHandWidth() - 5);
    }
    drawColumn(p, mDataAsDisplayed, LeftHandWidth());
    if (mShowText) {
        int32_t t = Int(width() - (15 + mBytesPerLine * mMWidth));
        drawColumn(p, mTextAsDisplayed, t);
        drawDivider(p, Int(t - mMWidth / 2));
    }
    p.end();
    update();
}

void HexEditCanvas::drawColumn(QPainter& g, const std::vector<QString>& lines, double x)
{
    // This reduces to the font's ascent, because mTextBaseOffset is the line height less the
    // ascent.
    const double firstBaseline = mXHeight - mTextBaseOffset;
    for (size_t i = 0; i < lines.size(); ++i)
        g.drawText(QPointF(x, firstBaseline + double(i) * mXHeight), lines[i]);
}

void HexEditCanvas::drawDivider(QPainter& g, int32_t x)
{
    g.setPen(mDividerColor);
    g.drawLine(x, 0, x, height());
    // The next column is drawn with the painter's current pen, so the text colour has to be put
    // back.
    g.setPen(mTextColor);
}

void HexEditCanvas::PaintBackground(QPainter& g)
{
    const int w = width();
    g.fillRect(0, 0, w, height(), mBackColor);
    if (!mDrawStripes)
        return;
    int32_t lines = LinesDisplayed(false);
    // Stripes belong to rows of the view, not to offsets: rows 0, 2, 4 and so on are tinted.
    // paintInsertionOn relies on the same rule to choose its erasing colour.
    for (int32_t i = 0; i <= lines - 1; i += 2)
        g.fillRect(0, i * mXHeight, w, mXHeight, mStripeColor);
}

// Marks the selected bytes in both columns, filled where the focus is and outlined in the other.
// The range is first cut to the view, then split into a first, a middle and a last part.
void HexEditCanvas::PaintSelection(QPainter& g)
{
    if (mSelLength == 0) {
        // A full repaint leaves the mark erased; the next blink or PaintInsertion(false) brings it
        // back.
        paintInsertionOn(&g, true);
        return;
    }
    const int64_t bpl = mBytesPerLine, f0 = mFirstDisplayedOffset, full = LinesDisplayed(true);
    if (bpl <= 0)
        return;
    const int64_t selEnd = int64_t(mSelStart) + mSelLength;
    if (!(mSelStart < f0 + full * bpl && selEnd > f0))
        return;
    int64_t s = std::max<int64_t>(0, mSelStart - f0);
    // The end may reach one line past the full ones, so that the line cut off at the bottom is
    // marked too.
    int64_t w = std::min(selEnd - f0, (full + 1) * bpl);
    // With 16 bytes per line and the top at 32, a selection of 20 bytes from 40 gives s = 8 and w
    // = 28: row 0 from column 8 to its end, and row 1 up to column 12, exclusive.
    int32_t g1 = int32_t(s / bpl), cs = int32_t(s % bpl);
    int32_t g2 = int32_t(w / bpl), ce = int32_t(w % bpl);
    if (g2 < g1)
        return;
    const int32_t grp = std::max(mBytesPerGroup, 1);
    // Converts a byte column to a cell: with groups of 2, column 3 is in group 1 at its second
    // byte, so cell 1 * 5 + 2 = 7.
    auto hexCell = [grp](int32_t c) { return (c / grp) * (2 * grp + 1) + (c % grp) * 2; };
    std::optional<QRectF> first, middle, last;
    selectionRects(HexLeftSide(), HexAreaWidth(), hexCell(cs), hexCell(ce), g1, g2, first, middle, last);
    drawFigure(g, RectsToFigureShape(first, middle, last), HexIsFocus());
    if (VisibilityOfText()) {
        selectionRects(TextLeftSide(), TextAreaWidth(), cs, ce, g1, g2, first, middle, last);
        drawFigure(g, RectsToFigureShape(first, middle, last), TextIsFocus());
    }
}

void HexEditCanvas::selectionRects(int32_t left, int32_t areaWidth, int32_t startCell, int32_t endCell,
                                   int32_t g1, int32_t g2, std::optional<QRectF>& first,
                                   std::optional<QRectF>& middle, std::optional<QRectF>& last)
{
    const double m = mMWidth, lh = mXHeight;
    first.reset();
    middle.reset();
    last.reset();
    if (g2 == g1) {
        first = QRectF(left + startCell * m, g1 * lh, (endCell - startCell) * m, lh);
        return;
    }
    // Over several rows the first part runs to the right edge and the last starts at the left one;
    // whole rows between them form one middle rectangle.
    first = QRectF(left + startCell * m, g1 * lh, areaWidth - startCell * m, lh);
    last = QRectF(left, g2 * lh, endCell * m, lh);
    if (g2 > g1 + 1)
        middle = QRectF(left, (g1 + 1) * lh, areaWidth, (g2 - g1 - 1) * lh);
}

// Joins the parts into one outline, so that the unfocused column shows a single frame without
// lines between its rows. The path runs clockwise from the bottom left of the first part.
std::optional<QPolygonF> HexEditCanvas::RectsToFigureShape(const std::optional<QRectF>& first,
                                                           const std::optional<QRectF>& middle,
                                                           const std::optional<QRectF>& last)
{
    if (!first)
        return std::nullopt;
    const QRectF& f = *first;
    // A selection ending exactly at a line end has a last part of zero width, which would add a
    // stray line to the outline.
    const bool haveLast = last && last->width() > 0 && last->height() > 0;
    QPolygonF path;
    path << QPointF(f.left(), f.bottom()) << QPointF(f.left(), f.top()) << QPointF(f.right(), f.top())
         << QPointF(f.right(), f.bottom());
    if (!middle && haveLast) {
        const QRectF& la = *last;
        path << QPointF(la.right(), la.top()) << QPointF(la.right(), la.bottom()) << QPointF(la.left(), la.bottom())
             << QPointF(la.left(), la.top());
        // If the last part begins further left than the first, the path steps back along the row
        // boundary to the point where it began.
        if (la.left() != f.left())
            path << QPointF(f.left(), f.bottom());
    } else if (middle && haveLast) {
        const QRectF& mi = *middle;
        const QRectF& la = *last;
        path << QPointF(f.right(), mi.bottom()) << QPointF(la.right(), mi.bottom())
             << QPointF(la.right(), la.bottom()) << QPointF(la.left(), la.bottom()) << QPointF(la.left(), mi.top());
        if (la.left() != f.left())
            path << QPointF(f.left(), f.bottom());
    } else if (middle) {
        const QRectF& mi = *middle;
        path << QPointF(f.right(), mi.bottom()) << QPointF(mi.left(), mi.bottom()) << QPointF(mi.left(), mi.top());
        if (f.left() != mi.left())
            path << QPointF(f.left(), f.bottom());
    }
    return path;
}

void HexEditCanvas::drawFigure(QPainter& g, const std::optional<QPolygonF>& figure, bool focused)
{
    if (!figure)
        return;
    g.save();
    if (focused) {
        g.setPen(Qt::NoPen);
        g.setBrush(kSelectionFill);
    } else {
        float h, s, v, a;
        QApplication::palette().color(QPalette::Active, QPalette::Highlight).getHsvF(&h, &s, &v, &a);
        // A grey highlight has no hue and reports -1, hence the lower limit. Dividing the
        // brightness by 1.2 darkens the frame: 0.9 becomes 0.75.
        QColor outline = QColor::fromHsvF(std::max(h, 0.0f), s, v / 1.2f);
        g.setPen(QPen(outline, 2));
        g.setBrush(Qt::NoBrush);
    }
    g.drawPolygon(*figure);
    g.restore();
}

void HexEditCanvas::PaintInsertion(bool hide) { paintInsertionOn(nullptr, hide); }

// Draws or erases the insertion mark. doPaint passes its own painter, since an image can have only
// one active at a time; without one, the mark goes straight into the backing image and just its
// surroundings are updated.
void HexEditCanvas::paintInsertionOn(QPainter* g, bool hide)
{
    if (mSelLength != 0 || !ByteIsVisible(mSelStart) || mBytesPerLine <= 0)
        return;
    int32_t p = mSelStart;
    // After the first hex digit the selection start is already behind the new byte, so the mark
    // goes back by one to the byte still being typed.
    if (HexIsFocus() && mOnLowNibble && p > 0)
        --p;
    int32_t r = p - mFirstDisplayedOffset;
    int32_t c = r % mBytesPerLine, i = r / mBytesPerLine;
    QString hexLine = size_t(i) < mDataAsDisplayed.size() ? mDataAsDisplayed[i] : QString();
    QString textLine = size_t(i) < mTextAsDisplayed.size() ? mTextAsDisplayed[i] : QString();
    SetDisplayCharacteristics();
    int32_t x;
    if (HexIsFocus()) {
        const int32_t grp = std::max(mBytesPerGroup, 1);
        QString prefix = hexLine.left((c / grp) * (2 * grp + 1));
        if (mOnLowNibble)
            prefix += QLatin1Char(' ');
        x = Int(mMetrics->TextWidth(prefix)) + LeftHandWidth();
    } else {
        x = Int(mMetrics->TextWidth(textLine.left(c))) + TextLeftSide();
    }
    // Erasing means drawing the same shape in the background colour of its row, which depends on
    // the stripes.
    QColor colour = !hide ? QColor(0, 0, 0)
        : (i % 2 == 0 && mDrawStripes) ? mStripeColor
                                       : QColor(255, 255, 255);
    mInsertionOn = !hide;

    std::optional<QPainter> own;
    if (!g) {
        // Before the first doPaint there is no image to draw into.
        if (mBacking.isNull())
            return;
        own.emplace(&mBacking);
        g = &*own;
    }
    g->save();
    g->setRenderHint(QPainter::Antialiasing, false);
    g->setPen(QPen(colour, 1));
    const int32_t y = i * mXHeight;
    // Overwriting shows as a line under the cell, inserting as an upright bar in front of it. A
    // read-only block gets the bar in both modes.
    if (mOverwriteMode && mWriteable)
        g->drawLine(x, y + mXHeight - 1, Int(x + mMWidth - 1), y + mXHeight - 1);
    else
        g->drawLine(x - 1, y + 1, x - 1, y + mXHeight - 1);
    g->restore();
    if (own) {
        own->end();
        // The rectangle reaches 2 pixels past the cell on both sides, because the bar stands to
        // the left of x.
        update(QRect(x - 2, y, Int(mMWidth) + 4, mXHeight));
    }
}

void HexEditCanvas::BlinkInsertion() { PaintInsertion(mInsertionOn); }

// ---------------------------------------------------------------------------------------------
// Keys and mouse

bool HexEditCanvas::Event_KeyDown(const std::string& key)
{
    if (mHost->KeyDown(key))
        return true;
    // Returned as unhandled, so keyPressEvent ignores the event and Qt passes it to the parent.
    if (Seams::KeyboardModifiers().control || key == "\t")
        return false;
    // The codes 28 to 31 are left, right, up and down, as KeyText produces them.
    if (!key.empty() && uint8_t(key[0]) >= 28 && uint8_t(key[0]) <= 31) {
        HandleKeyMovement(uint8_t(key[0]), Seams::KeyboardModifiers().shift);
        return true;
    }
    QString text = QString::fromUtf8(key.data(), qsizetype(key.size()));
    std::optional<std::string> converted;
    // Home, End, the page keys, Escape and the function keys arrive as control codes, so without a
    // host that takes them they end here in a beep.
    if (IsTypableKey(text))
        converted = HexEditCanvasStatics::Latin1Bytes(text);
    if (!converted || !HandleTyping(*converted, false))
        Seams::Beep();
    return true;
}

// Moves the insertion point or, when extending, one end of the selection. All sums are done in 64
// bits and cut to the data before they are stored.
void HexEditCanvas::HandleKeyMovement(int32_t code, bool extend)
{
    if (mInsertionOn)
        PaintInsertion(true);
    const int64_t bpl = mBytesPerLine, start = mSelStart, length = mSelLength, t = total();
    if (!extend) {
        int32_t oldStart = length > 0 ? mSelStart : 0, oldLength = length > 0 ? mSelLength : 0;
        const bool half = mOnLowNibble;
        int64_t pos = start;
        switch (code) {
        case 28: pos = start - 1; break;
        // With a half-typed byte the mark stands inside the byte before the start. Moving right
        // therefore only steps behind that byte, where the start already is, and the vertical
        // moves below count from one position earlier.
        case 29: pos = half ? start + length : start + length + 1; break;
        case 30: pos = half ? start - bpl - 1 : start - bpl; break;
        default: pos = half ? start + length + bpl - 1 : start + length + bpl; break;
        }
        mOnLowNibble = false;
        pos = pos < 0 ? 0 : std::min(pos, t);
        // Nothing moved, so the key beeps; finishing a half-typed byte with the right arrow is the
        // exception, as the mark does move then.
        if (pos == mSelStart && mSelLength == 0 && !(half && code == 29))
            Seams::Beep();
        mSelStart = int32_t(pos);
        mSelLength = 0;
        UpdateByteRange(oldStart, oldLength, oldLength > 0);
        RevealByte(mSelStart);
        // The repaint left the mark erased, so it is shown at once and not only with the next
        // blink.
        PaintInsertion(false);
        return;
    }
    mOnLowNibble = false;
    int64_t s = start, l = length;
    // The first step from an empty selection decides which end moves; later steps keep to that
    // end.
    if (mSelLength == 0)
        mSelDirection = (code == 28 || code == 30) ? -1 : 1;
    const bool startMoves = mSelDirection < 0;
    const int64_t step = (code == 28 || code == 29) ? 1 : bpl;
    const bool backwards = code == 28 || code == 30;
    if (startMoves) {
        s = backwards ? start - step : start + step;
        l = backwards ? length + step : length - step;
    } else {
        l = backwards ? length - step : length + step;
    }
    // The moving end has crossed the fixed one, so the two swap roles. With 16 bytes per line,
    // start 10 and length 2, moving the end up gives length -14, hence start -4 and length 14; the
    // cut below turns this into 0 and 10, which still ends at 10.
    if (l < 0) {
        s += l;
        l = -l;
        mSelDirection = mSelDirection == 1 ? -1 : (mSelDirection == -1 ? 1 : -1);
    }
    if (s < 0) {
        l += s;
        s = 0;
    } else if (s > t) {
        l -= s - t;
        s = t;
    } else if (s + l > t) {
        l = t - s;
    }
    l = std::max<int64_t>(l, 0);
    if (s == mSelStart && l == mSelLength)
        Seams::Beep();
    int32_t oldStart = mSelStart, oldLength = mSelLength;
    mSelStart = int32_t(s);
    mSelLength = int32_t(l);
    // Follows the moving end, so extending a long selection does not jump back to its fixed end.
    RevealByte(mSelDirection < 0 ? mSelStart : Clamp32(int64_t(mSelStart) + mSelLength));
    UpdateByteRange(std::min(mSelStart, oldStart), std::max(mSelLength, oldLength), true);
}

bool HexEditCanvas::Event_MouseDown(int32_t x, int32_t y)
{
    mDragging = false;
    if (mHost->MouseDown(x, y))
        return true;
    // A click the host took starts no selection; its drag events are ignored.
    mDragging = true;
    // Erased while the focus still names the column in which the mark was drawn.
    PaintInsertion(true);
    mTextIsFocus = PointInText(x, y);
    if (Seams::KeyboardModifiers().shift) {
        int32_t p = PointToByteOffset(x, y);
        // A Shift-click keeps the far end as the anchor: with 10 to 20 selected, a click at 30
        // extends from 10 and a click at 5 extends from 20.
        mClickStartOffset = mSelStart < p ? mSelStart : Clamp32(int64_t(mSelStart) + mSelLength);
        // Pretends the pointer was elsewhere, so that the next drag step at the same point is not
        // skipped and sets the selection.
        mLastMouseX = x - 1;
        return true;
    }
    int32_t oldStart = mSelLength > 0 ? mSelStart : 0, oldLength = mSelLength > 0 ? mSelLength : 0;
    int32_t p = PointToByteOffset(x, y);
    mClickStartOffset = p;
    mSelStart = p;
    mSelLength = 0;
    // A click at the place where the last typing ended keeps the half-typed byte open for its
    // second digit.
    if (p != mLastInsertion)
        mOnLowNibble = false;
    UpdateByteRange(oldStart, oldLength, oldLength > 0);
    mLastMouseX = x;
    mLastMouseY = y;
    return true;
}

void HexEditCanvas::Event_MouseDrag(int32_t x, int32_t y)
{
    if (!mDragging || (x == mLastMouseX && y == mLastMouseY))
        return;
    mLastMouseX = x;
    mLastMouseY = y;
    int32_t px = x, py = y;
    // Above the control the view scrolls up by a line and the selection reaches to the first byte
    // of the top line. Below, it scrolls down and reaches to the end of the last full line: a
    // height of 100 with 15-pixel lines gives y = 88, in row 5.
    if (y < 0) {
        SetTopLine(GetTopLine() - 1);
        mHost->SetScrollPosition(GetTopLine());
        px = HexLeftSide();
        py = 1;
    } else if (y > height()) {
        SetTopLine(Clamp32(int64_t(GetTopLine()) + 1));
        mHost->SetScrollPosition(GetTopLine());
        px = width();
        py = mXHeight > 0 ? height() / mXHeight * mXHeight - 2 : 0;
    }
    int32_t p = PointToByteOffset(px, py);
    // The anchor stays fixed and the length stays positive. The direction records which end moves,
    // for a later Shift-arrow.
    if (p < mClickStartOffset) {
        mSelStart = p;
        mSelLength = mClickStartOffset - p;
        mSelDirection = -1;
    } else {
        mSelStart = mClickStartOffset;
        mSelLength = p - mClickStartOffset;
        mSelDirection = 1;
    }
    mHost->SelectionChanged();
    doPaint();
}

void HexEditCanvas::Event_MouseEnter()
{
    // The cursor is chosen on entry, so a change of mWriteable shows the next time the pointer
    // enters.
    setCursor(mWriteable ? Qt::IBeamCursor : Qt::ArrowCursor);
    mHost->MouseEnter();
}

// ---------------------------------------------------------------------------------------------
// Typing, clipboard and the Edit menu

bool HexEditCanvas::replaceFits(int64_t start, int64_t length)
{
    // Overwriting cannot lengthen the block, so the new bytes must end within it. Inserting has no
    // such limit.
    return !mOverwriteMode || start + length <= total();
}

// Applies typed, pasted and deleting input at the selection. Deleting codes come first, then raw
// text, then hex digits. False means refused, and the key and paste handlers answer that with a
// beep.
bool HexEditCanvas::HandleTyping(const std::string& text, bool asText)
{
    if (!mWriteable)
        return mHost->ModificationAttempt();
    const int64_t s = mSelStart, l = mSelLength;

    const int code = text.size() == 1 ? uint8_t(text[0]) : -1;
    // The asText flag matters here: a pasted single byte 8 or 127 is data, not a command to
    // delete.
    if (!asText && (code == 8 || code == 127 || code == 5)) {
        int64_t newStart = s;
        if (l < 1) {
            if (code == 8) {
                if (s == 0)
                    return false;
                if (mOverwriteMode)
                    mHost->ReplaceData(ZeroBytes(1), int32_t(s - 1), 1);
                else
                    mHost->DeleteData(1, int32_t(s - 1));
                newStart = s - 1;
            } else if (code == 127) {
                if (s >= total())
                    return false;
                if (mOverwriteMode) {
                    mHost->ReplaceData(ZeroBytes(1), int32_t(s), 1);
                    newStart = s + 1;
                } else {
                    mHost->DeleteData(1, int32_t(s));
                }
            } else {
                if (mOverwriteMode)
                    return false;
                mHost->InsertData(ZeroBytes(1), int32_t(s));
            }
        } else {
            if (code == 5)
                return false;
            if (mOverwriteMode)
                mHost->ReplaceData(ZeroBytes(l), int32_t(s), int32_t(l));
            else
                mHost->DeleteData(int32_t(l), int32_t(s));
            mSelLength = 0;
        }
        mSelStart = int32_t(newStart);
        RevealByte(mSelStart);
        UpdateByteRange(mSelStart, kMaxOffset, true);
        mOnLowNibble = false;
        return true;
    }

    if (asText || TextIsFocus()) {
        const int64_t n = int64_t(text.size());
        // Overwriting never reaches past the data: such input is refused before anything changes.
        if (s + n > kMaxOffset || !replaceFits(s, n))
            return false;
        if (mOverwriteMode) {
            // The whole selection is zeroed before the text goes over its beginning: AB typed over
            // 5 selected bytes leaves 41 42 00 00 00. Inserting replaces the 5 bytes by the 2.
            if (l >= 1)
                mHost->ReplaceData(ZeroBytes(l), int32_t(s), int32_t(l));
            mHost->ReplaceData(text, int32_t(s), int32_t(n));
        } else if (l == 0) {
            mHost->InsertData(text, int32_t(s));
        } else {
            mHost->ReplaceData(text, int32_t(s), int32_t(l));
        }
        mOnLowNibble = false;
        mSelLength = 0;
        RevealByte(mSelStart);
        UpdateByteRange(mSelStart, kMaxOffset, true);
        mSelStart = int32_t(s + n);
        RevealByte(mSelStart);
        mLastInsertion = mSelStart;
        return true;
    }

    if (text.empty())
        return false;
    std::string bytes;
    int digit = -1;
    if (text.size() == 1) {
        digit = HexEditCanvasStatics::HexDigitValue(text[0]);
        if (digit < 0)
            return false;
        // A second digit belongs to the first only if the insertion point has not moved since.
        if (mLastInsertion != s)
            mOnLowNibble = false;
        // The first digit goes into the high half, so 4 is stored as 0x40 until its second digit
        // arrives.
        bytes.assign(1, char(mOnLowNibble ? digit : digit * 16));
    } else {
        bytes = HexEditCanvasStatics::ConvertTextToBinary(text);
        if (bytes.empty())
            return false;
    }

    bool completing = digit >= 0 && l == 0 && mOnLowNibble;
    std::string before;
    if (completing && s > 0)
        before = mHost->GetData(1, int32_t(s - 1));
    if (completing && before.empty()) {
        // The half-typed byte is gone: the digit starts a new byte.
        completing = false;
        bytes.assign(1, char(digit * 16));
    }
    // Completing a byte adds none, and the insertion point already stands behind it.
    const int64_t n = completing ? 0 : int64_t(bytes.size());
    if (!completing && (s + n > kMaxOffset || !replaceFits(s, n)))
        return false;
    if (digit < 0)
        mOnLowNibble = false;

    if (completing) {
        // The second digit takes the low half of the byte the first one began.
        mHost->ReplaceData(std::string(1, char((uint8_t(before[0]) & 0xF0) | digit)), int32_t(s - 1), 1);
    } else if (l == 0) {
        if (mOverwriteMode)
            mHost->ReplaceData(bytes, int32_t(s), int32_t(n));
        else
            mHost->InsertData(bytes, int32_t(s));
    } else if (mOverwriteMode) {
        mHost->ReplaceData(ZeroBytes(l), int32_t(s), int32_t(l));
        mHost->ReplaceData(bytes, int32_t(s), int32_t(n));
    } else {
        mHost->ReplaceData(bytes, int32_t(s), int32_t(l));
    }
    // Set only after a first digit; a completed byte has n = 0 and clears it.
    mOnLowNibble = digit >= 0 && n == 1;
    mSelLength = 0;
    RevealByte(mSelStart);
    mSelStart = int32_t(s + n);
    RevealByte(mSelStart);
    UpdateByteRange(Clamp32(mSelStart - n), kMaxOffset, true);
    mLastInsertion = mSelStart;
    return true;
}

// Apart from Select All this only disables entries, so the caller has to enable them beforehand.
// Copy is left alone because without a selection it takes the whole block.
void HexEditCanvas::Event_EnableMenuItems(const std::function<void(const std::string&, bool)>& setEnabled)
{
    if (mSelLength == 0) {
        setEnabled("EditClear", false);
        setEnabled("EditCut", false);
    }
    if (!mWriteable) {
        setEnabled("EditPaste", false);
        setEnabled("EditClear", false);
        setEnabled("EditCut", false);
    }
    setEnabled("EditSelectAll", true);
}

void HexEditCanvas::doCopy()
{
    int64_t start = 0, length = 0;
    if (mSelLength > 0) {
        start = mSelStart;
        length = mSelLength;
    } else {
        length = total();
    }
    std::string data = mHost->GetData(int32_t(length), int32_t(start));
    if (data.size() > size_t(length))
        data.resize(size_t(length));
    // The plain text follows the focused column: characters from the text column, hex digits from
    // the other.
    std::string text = mTextIsFocus ? data : HexEditCanvasStatics::DataToHex(data);
    QByteArray flavour(4, '\0');
    const auto n = uint32_t(data.size());
    // The private format begins with the byte count, highest byte first: 300 is 00 00 01 2C. It
    // carries the bytes unchanged, which plain text may not.
    for (int i = 0; i < 4; ++i)
        flavour[i] = char(n >> (24 - 8 * i));
    flavour.append(data.data(), qsizetype(data.size()));
    auto* mime = new QMimeData;
    mime->setText(HexEditCanvasStatics::Latin1Text(text));
    mime->setData(HexDataMimeType(), flavour);
    // The clipboard takes ownership of the mime object, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(mime);
}

void HexEditCanvas::doClear()
{
    if (mSelLength < 1) {
        Seams::Beep();
        return;
    }
    // Taking the way of the Delete key applies the same read-only and overwrite rules.
    HandleTyping(std::string(1, char(127)), false);
}

bool HexEditCanvas::_EditCopy_Action()
{
    doCopy();
    return true;
}

bool HexEditCanvas::_EditClear_Action()
{
    doClear();
    return true;
}

bool HexEditCanvas::_EditCut_Action()
{
    if (mSelLength <= 0) {
        Seams::Beep();
        return true;
    }
    // Copying has to come first, since clearing removes the bytes and the selection.
    doCopy();
    doClear();
    return true;
}

// The bytes a paste brings and whether they go in as text; nullopt-like empty with a beep when the
// clipboard holds nothing usable.
std::string HexEditCanvas::pasteInput(bool& asText)
{
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    // The private format is preferred because it needs no guess about hex or text.
    if (mime && mime->hasFormat(HexDataMimeType())) {
        QByteArray raw = mime->data(HexDataMimeType());
        if (raw.size() >= 4) {
            uint32_t n = 0;
            for (int i = 0; i < 4; ++i)
                n = (n << 8) | uint8_t(raw[i]);
            // The count is believed only when that many bytes follow it.
            if (n <= uint32_t(raw.size() - 4)) {
                // The bytes go in raw, even while the hex column has the focus.
                asText = true;
                return std::string(raw.constData() + 4, n);
            }
        }
    }
    QString text = QGuiApplication::clipboard()->text();
    if (text.isEmpty()) {
        Seams::Beep();
        return {};
    }
    std::optional<std::string> converted = HexEditCanvasStatics::Latin1Bytes(text);
    if (!converted) {
        // Characters the text column cannot hold are not written as something else.
        Seams::Beep();
        return {};
    }
    // In the hex column, text made only of hex digits and blanks is taken as hex; one other
    // character makes all of it plain text. The focus then moves to the text column if that is
    // shown.
    asText = mTextIsFocus || !std::all_of(text.begin(), text.end(), IsHexOrBlank);
    if (asText)
        mTextIsFocus = mShowText;
    return *converted;
}

bool HexEditCanvas::_EditPaste_Action()
{
    bool asText = false;
    std::string input = pasteInput(asText);
    // Empty input has already beeped in pasteInput.
    if (!input.empty() && !HandleTyping(input, asText))
        Seams::Beep();
    return true;
}

bool HexEditCanvas::_EditSelectAll_Action()
{
    mSelStart = 0;
    mSelLength = total();
    // Neither end counts as the moving one; a following Shift-arrow treats 0 like a forward
    // selection and moves the end.
    mSelDirection = 0;
    mHost->SelectionChanged();
    doPaint();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Qt's events

std::string HexEditCanvas::KeyText(int qtKey, const QString& text)
{
    switch (qtKey) {
    case Qt::Key_Left: return "\x1c";
    case Qt::Key_Right: return "\x1d";
    case Qt::Key_Up: return "\x1e";
    case Qt::Key_Down: return "\x1f";
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return "\t";
    case Qt::Key_Backspace: return "\b";
    case Qt::Key_Delete: return "\x7f";
    case Qt::Key_Help:
    case Qt::Key_Insert: return "\x05";
    case Qt::Key_Return:
    case Qt::Key_Enter: return "\r";
    case Qt::Key_Escape: return "\x1b";
    case Qt::Key_Home: return "\x01";
    case Qt::Key_End: return "\x04";
    case Qt::Key_PageUp: return "\x0b";
    case Qt::Key_PageDown: return "\x0c";
    default: break;
    }
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F35)
        return "\x10";
    return text.toStdString();
}

void HexEditCanvas::paintEvent(QPaintEvent*)
{
    // A plain exposure or a blink only copies the image; the view is redrawn if it was marked
    // stale or the size no longer fits.
    if (mRepaintPending || mBacking.deviceIndependentSize() != QSizeF(size()))
        doPaint();
    QPainter(this).drawImage(0, 0, mBacking);
}

void HexEditCanvas::resizeEvent(QResizeEvent* event)
{
    mRepaintPending = true;
    QWidget::resizeEvent(event);
}

void HexEditCanvas::showEvent(QShowEvent* event)
{
    Event_Open();
    QWidget::showEvent(event);
}

void HexEditCanvas::keyPressEvent(QKeyEvent* event)
{
    std::string key = KeyText(event->key(), event->text());
    if (key.empty() || !Event_KeyDown(key))
        event->ignore();
}

void HexEditCanvas::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    QPoint at = event->position().toPoint();
    if (Event_MouseDown(at.x(), at.y())) {
        mDragPoint = at;
        // The running timer doubles as the sign that the button is held, which the move and
        // release handlers check.
        mDragTimer.start();
    }
}

void HexEditCanvas::mouseMoveEvent(QMouseEvent* event)
{
    QPoint at = event->position().toPoint();
    if (mDragTimer.isActive()) {
        mDragPoint = at;
        Event_MouseDrag(at.x(), at.y());
    } else {
        // The host hears of moves only outside a drag.
        mHost->MouseMove(at.x(), at.y());
    }
}

void HexEditCanvas::mouseReleaseEvent(QMouseEvent* event)
{
    // A click shorter than one timer step still gets its drag step: a Shift-click extends the
    // selection there.
    if (mDragTimer.isActive()) {
        mDragTimer.stop();
        const QPoint at = event->position().toPoint();
        Event_MouseDrag(at.x(), at.y());
    }
}

void HexEditCanvas::wheelEvent(QWheelEvent* event)
{
    // Fine-grained wheels send less than the 120 units of a notch, so the rest is carried over:
    // three steps of 40 make one notch.
    mWheelRemainder += event->angleDelta().y();
    int notches = mWheelRemainder / 120;
    mWheelRemainder -= notches * 120;
    // Turning the wheel away from the user is positive in Qt and scrolls toward the start, hence
    // the sign.
    int32_t lines = -notches * QApplication::wheelScrollLines();
    QPoint at = event->position().toPoint();
    // The canvas does not scroll itself; an event that gives no whole line or that the host
    // declines is passed on to the parent.
    if (lines == 0 || !mHost->MouseWheel(at.x(), at.y(), 0, lines))
        event->ignore();
}

void HexEditCanvas::enterEvent(QEnterEvent* event)
{
    Event_MouseEnter();
    QWidget::enterEvent(event);
}

void HexEditCanvas::leaveEvent(QEvent* event)
{
    mHost->MouseExit();
    QWidget::leaveEvent(event);
}

void HexEditCanvas::focusOutEvent(QFocusEvent* event)
{
    Event_LostFocus();
    QWidget::focusOutEvent(event);
}

// Tab is a key of the control: its host decides where the focus goes.
bool HexEditCanvas::focusNextPrevChild(bool) { return false; }
