#include "widgets/UIToolsGeometry.h"

#include "app/MenuBar1.h"

#include <QEvent>
#include <QMenuBar>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVariant>
#include <QWidget>

namespace {

const char* const kLocks = "dravikLockFlags";
const char* const kLaidOutSize = "dravikLaidOutSize";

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

bool IsPagePanel(const QWidget* widget)
{
    return qobject_cast<const QStackedWidget*>(widget) || qobject_cast<const QTabWidget*>(widget);
}

void PlaceChildren(QWidget* parent, int dx, int dy);

void PlaceChild(QWidget* child, int dx, int dy)
{
    UITools::LockFlags locks = UITools::Locks(child);
    int left = child->x(), top = child->y(), grow = 0, growDown = 0;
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
            QSize before = laidOut.isValid() ? laidOut.toSize() : static_cast<QResizeEvent*>(event)->oldSize();
            window->setProperty(kLaidOutSize, now);
            if (before.isValid() && before != now)
                PlaceChildren(window, now.width() - before.width(), now.height() - before.height());
        }
        return false;
    }
};

} // namespace

namespace UITools {

void SetLocks(QWidget* control, LockFlags locks)
{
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
    return content;
}

QFont SmallSystemFont(const QWidget* control)
{
    QFont small = control->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    return small;
}

} // namespace UITools
