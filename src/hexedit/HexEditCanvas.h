#pragma once
// The hex editor control: an offset, a hex and a text column over bytes that its host supplies,
// with a selection, an insertion point, typing by half bytes and clipboard exchange. Offsets and
// lengths are 32-bit, as the control's data is at most 2 GiB - 1 bytes.
//
// The control draws the whole view at once into a backing image whenever its selection, focus
// column or scroll position changes; paintEvent only shows that image.

#include "hexedit/HexEditHost.h"
#include "hexedit/HexFontMetrics.h"

#include <QColor>
#include <QImage>
#include <QPolygonF>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QPainter;

class HexEditCanvas : public QWidget {
    Q_OBJECT
public:
    // The host may be none; it must outlive the control otherwise.
    explicit HexEditCanvas(HexEditHost* host = nullptr, QWidget* parent = nullptr);
    ~HexEditCanvas() override;

    // Menu enabling while the control has the focus: setEnabled is called with the item names
    // "EditClear", "EditCut", "EditPaste" and "EditSelectAll" as the control wants them.
    virtual void Event_EnableMenuItems(const std::function<void(const std::string&, bool)>& setEnabled);
    // A key as the one-character string the framework delivers (arrows are 28 to 31, Tab 9).
    virtual bool Event_KeyDown(const std::string& key);
    virtual void Event_LostFocus();
    virtual bool Event_MouseDown(int32_t x, int32_t y);
    virtual void Event_MouseDrag(int32_t x, int32_t y);
    virtual void Event_MouseEnter();
    // Opens the control once: defaults, fonts, the host's Open, then Reset.
    virtual void Event_Open();
    virtual void Event_Paint();
    virtual bool _EditCopy_Action();
    virtual bool _EditClear_Action();
    virtual bool _EditCut_Action();
    virtual bool _EditPaste_Action();
    virtual bool _EditSelectAll_Action();
    virtual int32_t AddPixelsForByteColumns(int32_t bytesPerLine);
    virtual int32_t AddPixelsForFullHeight(int32_t bytesPerLine);
    virtual void BlinkInsertion();
    virtual bool ByteIsVisible(int32_t offset);
    virtual int32_t GetTopLine();
    virtual bool HasSelection();
    virtual int32_t HexAreaWidth();
    virtual bool HexIsFocus();
    virtual int32_t HexLeftSide();
    virtual bool IsOverwriteMode();
    virtual int32_t LeftHandWidth();
    virtual int32_t LinesDisplayed(bool onlyFullLines);
    virtual int32_t OffsetLeftSide();
    virtual void PaintInsertion(bool hide);
    virtual bool PointInText(int32_t x, int32_t y);
    virtual int32_t PointToByteOffset(int32_t x, int32_t y);
    virtual void Reset();
    virtual void RevealByte(int32_t offset);
    virtual int32_t SelectionLength();
    virtual int32_t SelectionStart();
    virtual void SetDrawStripes(bool draw);
    virtual void SetFocusOnText(bool onText);
    virtual void SetNumberOfCharactersForOffset(int32_t digits);
    virtual void SetOverwriteMode(bool overwrite);
    virtual void SetSelection(int32_t start, int32_t length);
    virtual void SetTopLine(int32_t line);
    virtual void SetVisibilityOfText(bool show);
    virtual void SetWriteable(bool writeable);
    virtual int32_t TextAreaWidth();
    virtual bool TextIsFocus();
    virtual int32_t TextLeftSide();
    virtual bool VisibilityOfText();

    // The composed view, as the screen shows it.
    const QImage& BackingImage() const { return mBacking; }
    // Marks the view for a full paint at the next paint event (a redraw without erasing).
    void Refresh();

    // The clipboard flavour of copied bytes: a 32-bit big-endian count, then the bytes.
    static const char* HexDataMimeType();
    // The key string of a Qt key event, empty for keys the control never sees.
    static std::string KeyText(int qtKey, const QString& text);

protected:
    virtual void CacheCommonData();
    virtual void DetermineBadCharacters();
    virtual int32_t GetOffsetCharLength();
    virtual void HandleKeyMovement(int32_t code, bool extend);
    virtual bool HandleTyping(const std::string& text, bool asText);
    virtual QString OffsetTextForPosition(int32_t offset, int32_t digits);
    virtual void PaintBackground(QPainter& g);
    virtual void PaintSelection(QPainter& g);
    virtual std::optional<QPolygonF> RectsToFigureShape(const std::optional<QRectF>& first,
                                                        const std::optional<QRectF>& middle,
                                                        const std::optional<QRectF>& last);
    virtual void SanityChecks();
    virtual void SetDisplayCharacteristics();
    virtual void UpdateByteRange(int32_t start, int32_t length, bool hasRange);

    // Qt's events, turned into the control's own.
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;

    HexEditHost* mHost;
    int32_t mSelStart = 0;
    int32_t mSelLength = 0;
    int32_t mSelDirection = 0;
    int32_t mClickStartOffset = 0;
    bool mOnLowNibble = false;
    int32_t mLastInsertion = 0;
    int32_t mFirstDisplayedOffset = 0;
    int32_t mBytesPerLine = 0;
    int32_t mBytesPerGroup = 0;
    int32_t mCharactersForOffset = 0;
    bool mTextIsFocus = false;
    bool mShowText = false;
    bool mOverwriteMode = false;
    bool mWriteable = false;
    bool mDrawStripes = false;
    bool mInsertionOn = false;
    int32_t mLastMouseX = 0;
    int32_t mLastMouseY = 0;
    std::string mLastFontName;
    int32_t mLastFontSize = 0;
    double mMWidth = 0;
    int32_t mXHeight = 0;
    int32_t mTextBaseOffset = 0;
    QColor mBackColor;
    QColor mTextColor;
    QColor mDividerColor;
    QColor mStripeColor;
    // Byte values the text column shows as ".".
    std::array<bool, 256> mBadChars{};
    // The column texts of the lines in view at the last paint, one entry per line.
    std::vector<QString> mOffsetsAsDisplayed, mDataAsDisplayed, mTextAsDisplayed;

private:
    void CalculateDisplayedText();
    int32_t FullHeight();
    int32_t LinesRequired();
    void doPaint();
    void doClear();
    void doCopy();

    int32_t total();
    int32_t bytesPerLineForWidth(int32_t width);
    void paintInsertionOn(QPainter* g, bool hide);
    void drawColumn(QPainter& g, const std::vector<QString>& lines, double x);
    void drawDivider(QPainter& g, int32_t x);
    void drawFigure(QPainter& g, const std::optional<QPolygonF>& figure, bool focused);
    void selectionRects(int32_t left, int32_t areaWidth, int32_t startCell, int32_t endCell, int32_t g1,
                        int32_t g2, std::optional<QRectF>& first, std::optional<QRectF>& middle,
                        std::optional<QRectF>& last);
    bool checkWriteable();
    bool replaceFits(int64_t start, int64_t length);
    std::string pasteInput(bool& asText);

    std::unique_ptr<HexFontMetrics> mMetrics;
    QFont mFont;
    QImage mBacking;
    bool mOpened = false;
    bool mRepaintPending = true;
    bool mDragging = false;
    QPoint mDragPoint;
    QTimer mDragTimer;
    int mWheelRemainder = 0;
};
