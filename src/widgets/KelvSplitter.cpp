/*
 * Lets the user drag a bar across its window and moves or resizes the controls on both sides to
 * match. Mouse drags and Reposition both end in drag, which limits the distance, hands it to split
 * through VerticalSplit or HorizontalSplit and then raises OnMoved. split takes its controls from
 * controlsToHandle and remembers each one's side in dockingSide, so later moves treat it the same
 * way. Places are computed in window coordinates, and setWindowPos turns them back into the
 * parent's. A drag needs an accepted Event_MouseDown first, because that sets the anchor.
 */
#include "widgets/KelvSplitter.h"

#include "widgets/UIToolsGeometry.h"

#include <QCursor>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

const QCursor& VertSplitterCursor()
{
    static const QCursor cursor(Qt::SplitHCursor); // drags a vertical bar sideways
    return cursor;
}

const QCursor& HorzSplitterCursor()
{
    static const QCursor cursor(Qt::SplitVCursor); // drags a horizontal bar up and down
    return cursor;
}

KelvSplitter::KelvSplitter(QWidget* parent)
    : QWidget(parent)
{
}

// --- the bar's own events --------------------------------------------------------------------------

void KelvSplitter::Event_Open()
{
    opened_ = true;
    dockingSide.clear();
    PickCursor();
    if (OnOpen)
        OnOpen();
    if (OnMoved)
        OnMoved();
}

void KelvSplitter::Event_MouseEnter()
{
    // Chosen anew at each entry, because the bar may have been resized, enabled or disabled since
    // the last one.
    PickCursor();
}

bool KelvSplitter::Event_MouseDown(int x, int y)
{
    if (!isEnabled() || !isVisible())
        return false;
    // Stays fixed for the whole drag: grabbed at x 3 with the pointer now at 10, a vertical bar
    // gets a delta of 7.
    mXAnchor = x;
    mYAnchor = y;
    return true;
}

void KelvSplitter::Event_MouseDrag(int x, int y)
{
    // The bar moves by the applied delta, so the grabbed point stays under the pointer.
    drag(IsVertical() ? x - mXAnchor : y - mYAnchor);
}

void KelvSplitter::Event_Paint(QPainter& g)
{
    if (!window()->isActiveWindow() || !isEnabled() || !isVisible())
        return;
    int cx = int(width() / 2.0);
    int cy = int(height() / 2.0);
    if (IsVertical()) {
        for (int dy : {0, -4, -8, 4, 8})
            DrawHandlePoint(g, cx, cy + dy);
    } else {
        for (int dx : {0, 4, 8, -4, -8})
            DrawHandlePoint(g, cx + dx, cy);
    }
}

void KelvSplitter::DrawHandlePoint(QPainter& g, int x, int y)
{
    g.setPen(QColor(51, 51, 51));
    g.drawPoint(x, y);
    g.setPen(QColor(255, 255, 255));
    g.drawPoint(x + 1, y + 1);
}

// --- operations ------------------------------------------------------------------------------------

void KelvSplitter::Reposition(int32_t position)
{
    if (!isEnabled())
        return;
    QRect bar = windowRect(this);
    // drag takes a distance, not a place: for a bar at 200 and a position of 250 it gets 50, and
    // the limits are applied there.
    drag(position - (IsVertical() ? bar.left() : bar.top()));
}

void KelvSplitter::ResetDocks()
{
    dockingSide.clear();
}

void KelvSplitter::Resized(int, int)
{
    if (OnMoved)
        OnMoved();
}

void KelvSplitter::Attach(QWidget* control, bool moveOnly)
{
    mAttached.emplace_back(control);
    if (moveOnly)
        mCtrlsToMove.emplace_back(control);
}

bool KelvSplitter::IsVertical() const
{
    // The comparison is strict, so a square bar counts as horizontal.
    return width() < height();
}

void KelvSplitter::PickCursor()
{
    if (isEnabled() && isVisible())
        setCursor(IsVertical() ? VertSplitterCursor() : HorzSplitterCursor());
    else
        unsetCursor();
}

void KelvSplitter::drag(int32_t delta)
{
    if (!isEnabled())
        return;
    QRect bar = windowRect(this);
    bool vertical = IsVertical();
    int edge = vertical ? bar.left() : bar.top();
    int size = vertical ? bar.width() : bar.height();
    int room = vertical ? window()->width() : window()->height();
    // With MinTopLeft 50 and the bar at 60, a delta of -30 would end at 30, so it is cut to -10.
    if (edge + delta < MinTopLeft)
        delta = MinTopLeft - edge;
    // Tested second, so the right (bottom) limit wins when the window is too small for both.
    if (room - MinBottomRight < edge + size + delta)
        delta = room - MinBottomRight - edge - size;
    // The bar may already sit at its limit; then nothing moves and OnMoved is not raised.
    if (delta == 0)
        return;
    if (vertical)
        VerticalSplit(delta);
    else
        HorizontalSplit(delta);
    if (OnMoved)
        OnMoved();
}

void KelvSplitter::VerticalSplit(int32_t delta)
{
    split(delta, true);
}

void KelvSplitter::HorizontalSplit(int32_t delta)
{
    split(delta, false);
}

void KelvSplitter::split(int32_t delta, bool vertical)
{
    // Taken before anything moves: the side decisions and the bar's own final move all rest on
    // this one rectangle.
    QRect bar = windowRect(this);
    for (QWidget* control : controlsToHandle()) {
        QRect r = windowRect(control);
        auto known = dockingSide.find(control);
        bool after;
        if (known != dockingSide.end()) {
            after = known->second;
        } else {
            // Centres decide the side, and a tie counts as after. A bar at 100, 6 wide, has its
            // centre at 103; a control at 106, 194 wide, has its centre at 203 and so lies after
            // the bar.
            after = vertical ? r.left() + r.width() / 2 >= bar.left() + bar.width() / 2
                             : r.top() + r.height() / 2 >= bar.top() + bar.height() / 2;
            dockingSide[control] = after;
        }
        if (isMoveOnly(control)) {
            // Move-only controls move away from the bar on its left (upper) side.
            int shift = after ? delta : -delta;
            setWindowPos(control, r.left() + (vertical ? shift : 0), r.top() + (vertical ? 0 : shift));
        } else if (after) {
            // The edge next to the bar follows it, the far edge stays.
            if (vertical) {
                // For a control at 106, 194 wide, a delta of 20 gives left 126 and width 174, so
                // the right edge stays at 300.
                setWindowPos(control, r.left() + delta, r.top());
                resizeControl(control, r.width() - delta, r.height());
            } else {
                setWindowPos(control, r.left(), r.top() + delta);
                resizeControl(control, r.width(), r.height() - delta);
            }
        } else {
            resizeControl(control, r.width() + (vertical ? delta : 0), r.height() + (vertical ? 0 : delta));
        }
    }
    setWindowPos(this, bar.left() + (vertical ? delta : 0), bar.top() + (vertical ? 0 : delta));
}

// --- which controls and where ----------------------------------------------------------------------

std::vector<QWidget*> KelvSplitter::controlsToHandle() const
{
    std::vector<QWidget*> chosen;
    QRect bar = windowRect(this);
    bool vertical = IsVertical();
    bool attached = !mAttached.empty();
    // The search covers the whole window, so attached controls may have other parents than the
    // bar. A control attached twice is still handled once, and a cleared QPointer matches nothing.
    const QList<QWidget*> controls = window()->findChildren<QWidget*>();
    for (QWidget* control : controls) {
        if (control == this || control->isWindow())
            continue;
        if (attached) {
            if (std::find(mAttached.begin(), mAttached.end(), control) != mAttached.end())
                chosen.push_back(control);
            continue;
        }
        if (control->parentWidget() != parentWidget())
            continue;
        QRect r = windowRect(control);
        // Both ends must fit: beside a vertical bar from 10 to 310, a control from 10 to 310
        // counts, while one ending at 311 is left alone.
        bool within = vertical ? r.top() >= bar.top() && bar.top() + bar.height() >= r.top() + r.height()
                               : r.left() >= bar.left() && bar.left() + bar.width() >= r.left() + r.width();
        if (within)
            chosen.push_back(control);
    }
    return chosen;
}

bool KelvSplitter::isMoveOnly(const QWidget* control) const
{
    return std::find(mCtrlsToMove.begin(), mCtrlsToMove.end(), control) != mCtrlsToMove.end();
}

QRect KelvSplitter::windowRect(const QWidget* control) const
{
    if (control->isWindow())
        return QRect(QPoint(0, 0), control->size());
    return QRect(control->mapTo(control->window(), QPoint(0, 0)), control->size());
}

void KelvSplitter::setWindowPos(QWidget* control, int x, int y)
{
    // move expects the parent's coordinates, so the parent's origin in the window is subtracted:
    // with that origin at x 10, window x 110 becomes 100.
    QPoint origin = control->parentWidget() && !control->isWindow()
                        ? control->parentWidget()->mapTo(control->window(), QPoint(0, 0))
                        : QPoint(0, 0);
    control->move(x - origin.x(), y - origin.y());
}

void KelvSplitter::resizeControl(QWidget* control, int width, int height)
{
    // The controls inside follow their lock flags.
    UITools::Resize(control, std::max(width, 0), std::max(height, 0));
}

// --- Qt events -------------------------------------------------------------------------------------

void KelvSplitter::mousePressEvent(QMouseEvent* event)
{
    QPoint p = event->position().toPoint();
    pressed_ = event->button() == Qt::LeftButton && Event_MouseDown(p.x(), p.y());
    event->setAccepted(pressed_);
}

void KelvSplitter::mouseMoveEvent(QMouseEvent* event)
{
    // A move without the left button held ends the drag, so later moves are ignored until a press
    // is accepted again.
    if (!pressed_ || !(event->buttons() & Qt::LeftButton)) {
        pressed_ = false;
        return;
    }
    QPoint p = event->position().toPoint();
    Event_MouseDrag(p.x(), p.y());
}

void KelvSplitter::enterEvent(QEnterEvent*)
{
    Event_MouseEnter();
}

void KelvSplitter::paintEvent(QPaintEvent*)
{
    QPainter g(this);
    Event_Paint(g);
}

void KelvSplitter::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A bar that is shown again keeps its remembered sides, and one the host has opened itself is
    // not opened twice.
    if (!opened_)
        Event_Open();
}
