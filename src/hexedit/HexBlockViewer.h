#pragma once
// The hex view of one memory block: a hex editor control over the block, a vertical scroll bar
// that follows the control's top line, the blinking of its insertion point, a grey frame and the
// read-only rule. The block belongs to the host; the viewer edits it in place.

#include "framework/MemoryBlock.h"
#include "hexedit/HexEditCanvas.h"
#include "hexedit/HexEditHost.h"

#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ScrollBar64;

class HexBlockViewer : public QWidget {
    Q_OBJECT
public:
    explicit HexBlockViewer(QWidget* parent = nullptr);
    ~HexBlockViewer() override;

    // Events to the host; an empty one counts as not implemented.
    std::function<bool(const std::string& key)> KeyDown;
    std::function<void()> Modified;
    std::function<void(int32_t offset)> MouseOver;
    std::function<void(int32_t start, int32_t length)> Selected;

    // Handlers of the controls' events.
    void vScroll_ValueChanged();
    void hexCanvas_DeleteData(int32_t length, int32_t start);
    std::string hexCanvas_GetData(int32_t length, int32_t start);
    int32_t hexCanvas_GetTotalDataLength();
    void hexCanvas_InsertData(const std::string& bytes, int32_t start);
    bool hexCanvas_KeyDown(const std::string& key);
    bool hexCanvas_ModificationAttempt();
    bool hexCanvas_MouseDown(int32_t x, int32_t y);
    void hexCanvas_MouseExit();
    void hexCanvas_MouseMove(int32_t x, int32_t y);
    bool hexCanvas_MouseWheel(int32_t x, int32_t y, int32_t deltaX, int32_t deltaY);
    void hexCanvas_Open();
    void hexCanvas_ReplaceData(const std::string& bytes, int32_t start, int32_t length);
    void hexCanvas_SelectionChanged();
    void hexCanvas_SetScrollMaximum(int32_t maximum);
    void hexCanvas_SetScrollPageIncrement(int32_t lines);
    void hexCanvas_SetScrollPosition(int32_t line);
    void hexCanvas_ViewChanged();
    void insertionBlinker_Action();

    // A copy of up to length bytes from start, cut to the block; empty without a block.
    std::string GetBytes(int32_t start, int32_t length);
    // Selects in the control without raising Selected.
    void SetSelection(int32_t start, int32_t length);
    // Shows the block (edited in place from now on). Without keepSelection the control is reset
    // to an insertion point at 0; its top line stays either way.
    void ShowData(std::shared_ptr<MemoryBlock> block, bool writeable, bool keepSelection);
    // Why the shown block cannot be made writable, told instead of the hint to enable writing from
    // the menu; empty while writing can be enabled.
    void SetWritingRefusal(std::string reason) { mWritingRefusal = std::move(reason); }
    void SetFocus();

    HexEditCanvas* hexCanvas() const { return mCanvas; }
    ScrollBar64* vScroll() const { return mScroll; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class CanvasHost;

    void doDeleteData(int32_t length, int32_t start);
    void doInsertData(const std::string& bytes, int32_t start);
    void modified();

    std::shared_ptr<MemoryBlock> data;
    bool mIgnoreEvents = false;
    int64_t mLastWriteAttempt = 0;
    std::string mWritingRefusal;
    std::unique_ptr<CanvasHost> mHost;
    ScrollBar64* mScroll = nullptr;
    HexEditCanvas* mCanvas = nullptr;
    QTimer mInsertionBlinker;
};
