#pragma once
// A draggable bar between the panes of a window. It is vertical when narrower than high (it then
// moves left and right) and horizontal otherwise. Dragging it, or Reposition, moves it within two
// minimum distances from the window's edges and moves or resizes the controls beside it: the
// attached ones, or else every control that shares the bar's parent and lies within the bar's
// extent across its axis. Each control keeps the side it was first found on until ResetDocks.

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class QCursor;

// The cursors shown over a vertical and a horizontal bar.
const QCursor& VertSplitterCursor();
const QCursor& HorzSplitterCursor();

class KelvSplitter : public QWidget {
    Q_OBJECT
public:
    explicit KelvSplitter(QWidget* parent = nullptr);

    // Distance from the window's left (top) edge to the bar's left (top) edge, and from the bar's
    // right (bottom) edge to the window's right (bottom) edge, in pixels.
    int32_t MinTopLeft = 0;
    int32_t MinBottomRight = 0;

    // Hands the bar's own events: mouse positions relative to the bar.
    virtual void Event_MouseDrag(int x, int y);
    virtual void Event_MouseEnter();
    virtual bool Event_MouseDown(int x, int y);
    // Runs once when the bar is first shown; a host may run it itself after making the bar.
    virtual void Event_Open();
    virtual void Event_Paint(QPainter& g);

    // Moves the bar's left (top) edge to the position in window coordinates, within the limits.
    virtual void Reposition(int32_t position);
    // Lets the next split decide every control's side again.
    virtual void ResetDocks();
    // Raises Moved; the arguments are not used.
    virtual void Resized(int width, int height);

    // The controls to handle instead of those found by position; moveOnly ones keep their size.
    virtual void Attach(QWidget* control, bool moveOnly);

    // Host events.
    std::function<void()> OnMoved;
    std::function<void()> OnOpen;

protected:
    virtual bool IsVertical() const;
    virtual void PickCursor();
    // Move the bar and the controls beside it by delta, without limits.
    virtual void VerticalSplit(int32_t delta);
    virtual void HorizontalSplit(int32_t delta);
    virtual void DrawHandlePoint(QPainter& g, int x, int y);

    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void drag(int32_t delta);
    void split(int32_t delta, bool vertical);
    std::vector<QWidget*> controlsToHandle() const;
    bool isMoveOnly(const QWidget* control) const;
    QRect windowRect(const QWidget* control) const;
    void setWindowPos(QWidget* control, int x, int y);
    void resizeControl(QWidget* control, int width, int height);

    std::map<const QWidget*, bool> dockingSide; // true: right of or below the bar
    std::vector<QPointer<QWidget>> mAttached;
    std::vector<QPointer<QWidget>> mCtrlsToMove;
    int32_t mXAnchor = 0;
    int32_t mYAnchor = 0;
    bool opened_ = false;
    bool pressed_ = false;
};
