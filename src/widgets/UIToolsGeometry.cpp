/*
 * Reads and changes the bounds of widgets and carries a change of size down to their children.
 * Lock flags are kept as bits in a property of the control; Resize shifts or stretches the
 * children by the difference, and a stretched child goes through Resize in turn. When a window is
 * resized from outside, an event filter does the same work, and a second property holds the size
 * the children are laid out for, so that one change is not applied twice. MakeDocumentFrame joins
 * these with a menu bar, a content area and a filter that places the window at its first show.
 */
#include "widgets/UIToolsGeometry.h"

#include "app/MenuBar1.h"
#include "framework/ui/WindowList.h"

#include <algorithm>

#include <QLabel>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QMenuBar>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVariant>
#include <QWidget>

namespace {

const char* const kLocks = "dravikLockFlags";
const char* const kLaidOutSize = "dravikLaidOutSize";
// A new window opens this far right of and below the window it opens from.
constexpr int kCascadeStep = 22;

const QWidget* AsWidget(const QObject* object)
{
    return qobject_cast<const QWidget*>(object);
}

// A window's client area; a control's rectangle in its parent.
QRect Bounds(const QWidget* widget)
{
    return widget->geometry();
}

// Windows are placed by their client area, as they are read; move() would place their frame.
void MoveTo(QWidget* widget, int left, int top)
{
    if (widget->isWindow())
        widget->setGeometry(left, top, widget->width(), widget->height());
    else
        widget->move(left, top);
}

// Both lay out their pages themselves, so PlaceChildren must not move these as well.
bool IsPagePanel(const QWidget* widget)
{
    return qobject_cast<const QStackedWidget*>(widget) || qobject_cast<const QTabWidget*>(widget);
}

void PlaceChildren(QWidget* parent, int dx, int dy);

void PlaceChild(QWidget* child, int dx, int dy)
{
    UITools::LockFlags locks = UITools::Locks(child);
    int left = child->x(), top = child->y(), grow = 0, growDown = 0;
    // Left and top count only together with right and bottom: a child with none of the four stays
    // put, as one locked left and top does. With dx 30, a child at x 10 and 80 wide moves to x 40
    // if locked right only, and grows to 110 if locked left too.
    if (locks.right) {
        if (locks.left)
            grow = dx;
        else
            left += dx;
    }
    if (locks.bottom) {
        if (locks.top)
            growDown = dy;
        else
            top += dy;
    }
    if (grow != 0 || growDown != 0)
        UITools::Resize(child, child->width() + grow, child->height() + growDown);
    child->move(left, top);
}

void PlaceChildren(QWidget* parent, int dx, int dy)
{
    if (IsPagePanel(parent))
        return;
    // Read anew on every step: a child's own resizing may add or remove widgets.
    for (int i = 0; i < parent->children().size(); ++i) {
        auto* child = qobject_cast<QWidget*>(parent->children()[i]);
        if (child && !child->isWindow())
            PlaceChild(child, dx, dy);
    }
}

class WindowResizeFollower : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* window = qobject_cast<QWidget*>(watched);
        if (window && event->type() == QEvent::Resize) {
            QSize now = static_cast<QResizeEvent*>(event)->size();
            QVariant laidOut = window->property(kLaidOutSize);
            // The recorded size comes first: after Resize it already equals the new one, and the
            // children stay. Without a record the first event may carry an invalid old size; the
            // new size is then only noted.
            QSize before = laidOut.isValid() ? laidOut.toSize() : static_cast<QResizeEvent*>(event)->oldSize();
            // Stored before the children are placed, so that a resize they set off starts from
            // this size.
            window->setProperty(kLaidOutSize, now);
            if (before.isValid() && before != now)
                PlaceChildren(window, now.width() - before.width(), now.height() - before.height());
        }
        return false;
    }
};

// Places a document window the first time it shows: beside the window in front of it, on that
// window's screen.
class FirstShowPlacer : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            // Taken off first, so that placing happens once; deleteLater because the filter is
            // still running.
            object->removeEventFilter(this);
            deleteLater();
            UITools::PlaceNewWindow(static_cast<QWidget*>(object));
        }
        return false;
    }
};

// The window the new one opens from: the front-most visible window other than itself.
QWidget* OpenedFrom(const QWidget* window)
{
    for (QWidget* other : WindowList::Windows())
        if (other != window && other->isVisible() && !other->isMinimized())
            return other;
    return nullptr;
}

} // namespace

namespace UITools {

void FitOnScreen(QWidget* window, QScreen* screen, const QWidget* shownSample)
{
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect room = screen->availableGeometry();
    // A window that was never shown has no frame yet; the window system will give it one like
    // the sample's.
    const QWidget* framed = window->isVisible() || !shownSample ? window : shownSample;
    const int frameExtraW = framed->frameGeometry().width() - framed->width();
    const int frameExtraH = framed->frameGeometry().height() - framed->height();
    const QPoint at = window->frameGeometry().topLeft();
    // In a room 1920 wide, a window of 2000 with 10 of frame becomes 1910; the minimum size wins
    // even where it is wider than the room.
    const int newWidth = std::max(std::min(window->width() + frameExtraW, room.width()) - frameExtraW,
                                  window->minimumWidth());
    const int newHeight = std::max(std::min(window->height() + frameExtraH, room.height()) - frameExtraH,
                                   window->minimumHeight());
    // QRect::right() is the last pixel inside, hence the + 1: with pixels 0 to 1919 and an outer
    // width of 800, x 1500 becomes 1120. The outer max keeps the left and top edges in when the
    // window is larger than the room.
    const int left = std::max(std::min(at.x(), room.right() - (newWidth + frameExtraW) + 1), room.left());
    const int top = std::max(std::min(at.y(), room.bottom() - (newHeight + frameExtraH) + 1), room.top());
    if (newWidth != window->width() || newHeight != window->height())
        Resize(window, newWidth, newHeight);
    // move() places a window's frame.
    if (left != at.x() || top != at.y())
        window->move(left, top);
}

void PlaceNewWindow(QWidget* window)
{
    QWidget* parent = OpenedFrom(window);
    // Qt sets WA_Moved once a window was moved explicitly; such a place is kept, though
    // FitOnScreen may still pull it in.
    if (parent && !window->testAttribute(Qt::WA_Moved))
        window->move(parent->frameGeometry().topLeft() + QPoint(kCascadeStep, kCascadeStep));
    FitOnScreen(window, parent ? parent->screen() : window->screen(), parent);
}

void SetLocks(QWidget* control, LockFlags locks)
{
    // Locks reads the same bits back: left, top and right make 7, all four 15.
    int bits = (locks.left ? 1 : 0) | (locks.top ? 2 : 0) | (locks.right ? 4 : 0) | (locks.bottom ? 8 : 0);
    control->setProperty(kLocks, bits);
}

LockFlags Locks(const QWidget* control)
{
    QVariant value = control->property(kLocks);
    if (!value.isValid())
        return LockFlags{};
    int bits = value.toInt();
    return LockFlags{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
}

void FollowWindowResize(QWidget* window)
{
    // The base of the first difference: call this once the children are laid out for the current
    // size.
    window->setProperty(kLaidOutSize, window->size());
    window->installEventFilter(new WindowResizeFollower(window));
}

int CtrlLeft(const QObject* object)
{
    const QWidget* w = AsWidget(object);
    return w ? Bounds(w).x() : 0;
}

int CtrlTop(const QObject* object)
{
    const QWidget* w = AsWidget(object);
    return w ? Bounds(w).y() : 0;
}

int CtrlWidth(const QObject* object)
{
    const QWidget* w = AsWidget(object);
    return w ? w->width() : 0;
}

int CtrlHeight(const QObject* object)
{
    const QWidget* w = AsWidget(object);
    return w ? w->height() : 0;
}

QWidget* CtrlParent(const QObject* object)
{
    const QWidget* w = AsWidget(object);
    if (!w || w->isWindow())
        return nullptr;
    QWidget* parent = w->parentWidget();
    // The content area of MakeDocumentFrame is a control, so what lies on it gets that area.
    return parent && !parent->isWindow() ? parent : nullptr;
}

void CtrlSetLeft(QObject* object, int left)
{
    if (auto* w = qobject_cast<QWidget*>(object))
        MoveTo(w, left, Bounds(w).y());
}

void CtrlSetTop(QObject* object, int top)
{
    if (auto* w = qobject_cast<QWidget*>(object))
        MoveTo(w, Bounds(w).x(), top);
}

void Resize(QWidget* control, int width, int height)
{
    const int dx = width - control->width();
    const int dy = height - control->height();
    PlaceChildren(control, dx, dy);
    // Written before resize() sends its event, or the filter would find the same difference and
    // move the children a second time.
    if (control->isWindow())
        control->setProperty(kLaidOutSize, QSize(width, height));
    control->resize(width, height);
}

QWidget* MakeDocumentFrame(QWidget* window, const QString& title, Qt::WindowFlags buttons, int width, int height,
                           int minWidth, int minHeight)
{
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | buttons);
    window->setWindowTitle(title);
    auto* bar = new QMenuBar(window);
    MenuBar1::Shared().Attach(bar);
    // Read after Attach, so that the hint reflects the filled bar. With a bar 22 high, 600 by 400
    // of content makes a window of 600 by 422.
    const int barHeight = bar->sizeHint().height();
    bar->setGeometry(0, 0, width, barHeight);
    SetLocks(bar, {true, true, true, false});
    auto* content = new QWidget(window);
    content->setGeometry(0, barHeight, width, height);
    SetLocks(content, {true, true, true, true});
    window->resize(width, height + barHeight);
    window->setMinimumSize(minWidth, minHeight + barHeight);
    window->setMaximumSize(32000, 32000);
    FollowWindowResize(window);
    window->installEventFilter(new FirstShowPlacer(window));
    return content;
}

QFont SmallSystemFont(const QWidget* control)
{
    QFont small = control->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    return small;
}

QLabel* MakeNotesLabel(QWidget* parent, const QWidget* list)
{
    auto* label = new QLabel(parent);
    label->setGeometry(list->x(), 8, list->width(), 0);
    label->setFont(SmallSystemFont(label));
    // Plain text keeps Qt from reading markup into a text that holds angle brackets.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet("color: rgb(192, 0, 0)");
    label->hide();
    SetLocks(label, {true, true, true, false});
    return label;
}

void ShowNotesAboveList(QLabel* label, QWidget* list, const std::vector<std::string>& texts, int listTop,
                        int minListHeight)
{
    // Empty texts at the start add no line, and nothing but empty texts counts as nothing to show.
    std::string text;
    for (const std::string& line : texts)
        text += (text.empty() ? "" : "\n") + line;
    int top = listTop;
    if (text.empty()) {
        label->hide();
    } else {
        label->setText(QString::fromStdString(text));
        const int height = label->heightForWidth(list->width());
        label->setGeometry(list->x(), 8, list->width(), height);
        label->show();
        top = 8 + height + 6;
    }
    const int bottom = list->y() + list->height();
    // With the list's bottom at 300, top 220 and a minimum of 120, the window grows by 40. That
    // reaches the list only if the window follows its resizes and the list, with what holds it, is
    // locked at top and bottom.
    if (bottom - top < minListHeight) {
        QWidget* window = list->window();
        window->resize(window->width(), window->height() + minListHeight - (bottom - top)); // the list follows
    }
    // The list's bottom is read again, as the resize above may have moved it.
    list->setGeometry(list->x(), top, list->width(), list->y() + list->height() - top);
}

} // namespace UITools
