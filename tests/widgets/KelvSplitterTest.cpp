#include "widgets/KelvSplitter.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>

namespace {

std::string Geometry(const QWidget* w)
{
    QRect r = w->geometry();
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

// A 400 x 200 window: a left pane, a vertical bar at 100 (6 wide) and a right pane.
class SplitWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(400, 200);
        left = new QWidget(&window);
        left->setGeometry(0, 0, 100, 200);
        bar = new KelvSplitter(&window);
        bar->setGeometry(100, 0, 6, 200);
        right = new QWidget(&window);
        right->setGeometry(106, 0, 294, 200);
        bar->MinTopLeft = 50;
        bar->MinBottomRight = 120;
        bar->OnMoved = [this] { ++moved; };
        bar->OnOpen = [this] { ++opened; };
        window.show();
    }
    void Send(QEvent::Type type, QPoint at, Qt::MouseButtons buttons)
    {
        QMouseEvent event(type, at, bar->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(bar, &event);
    }
    // Presses at the bar's middle and drags by dx, dy in one move.
    void Drag(int dx, int dy)
    {
        QPoint grab(bar->width() / 2, bar->height() / 2);
        Send(QEvent::MouseButtonPress, grab, Qt::LeftButton);
        Send(QEvent::MouseMove, grab + QPoint(dx, dy), Qt::LeftButton);
        Send(QEvent::MouseButtonRelease, grab + QPoint(dx, dy), Qt::NoButton);
    }

    QWidget window;
    QWidget* left = nullptr;
    KelvSplitter* bar = nullptr;
    QWidget* right = nullptr;
    int moved = 0;
    int opened = 0;
};

TEST(KelvSplitter, OrientationFollowsTheShape)
{
    KelvSplitter square;
    square.resize(20, 20);
    KelvSplitter tall;
    tall.resize(20, 21);
    square.show();
    tall.show();
    EXPECT_EQ(square.cursor().shape(), Qt::SplitVCursor); // horizontal bar: moves up and down
    EXPECT_EQ(tall.cursor().shape(), Qt::SplitHCursor);
}

TEST_F(SplitWindow, OpensOnceAndDragsThePanes)
{
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(moved, 1);
    Drag(10, 0);
    EXPECT_EQ(Geometry(bar), "110,0 6x200");
    EXPECT_EQ(Geometry(left), "0,0 110x200");  // grows, left edge in place
    EXPECT_EQ(Geometry(right), "116,0 284x200"); // shrinks, right edge in place
    EXPECT_EQ(moved, 2);
}

TEST_F(SplitWindow, DragLimits)
{
    Drag(-80, 0);
    EXPECT_EQ(bar->x(), 50); // stops at MinTopLeft
    EXPECT_EQ(Geometry(left), "0,0 50x200");
    Drag(1000, 0);
    EXPECT_EQ(bar->x() + bar->width(), 400 - 120); // the right edge stops at MinBottomRight
    EXPECT_EQ(Geometry(right), "280,0 120x200");
    int before = moved;
    Drag(5, 0); // clamped to 0: nothing moves, nothing is raised
    EXPECT_EQ(moved, before);
    EXPECT_EQ(bar->x(), 274);

    // A window too small for both limits: the right one wins.
    window.resize(150, 200);
    bar->Reposition(bar->x());
    EXPECT_EQ(bar->x(), 150 - 120 - 6);
}

TEST_F(SplitWindow, RepositionAndResized)
{
    int before = moved;
    bar->Reposition(100); // where it is, within its limits
    EXPECT_EQ(moved, before);
    bar->Reposition(200);
    EXPECT_EQ(bar->x(), 200);
    EXPECT_EQ(Geometry(right), "206,0 194x200");
    bar->Resized(1, 2);
    EXPECT_EQ(moved, before + 2);
    EXPECT_EQ(bar->x(), 200);

    bar->setEnabled(false);
    bar->Reposition(150);
    Drag(-30, 0);
    EXPECT_EQ(bar->x(), 200);
}

TEST_F(SplitWindow, ControlsBesideTheBarByPosition)
{
    auto* above = new QWidget(&window); // top one pixel above the bar
    auto* below = new QWidget(&window); // bottom one pixel below it
    auto* inner = new QWidget(left);    // another parent
    bar->setGeometry(100, 10, 6, 180);
    left->setGeometry(0, 10, 100, 180); // edges on the bar's ends
    right->setGeometry(106, 10, 294, 180);
    above->setGeometry(300, 9, 50, 20);
    below->setGeometry(300, 175, 50, 16);
    inner->setGeometry(90, 0, 10, 10);
    bar->ResetDocks();
    bar->Reposition(120);
    EXPECT_EQ(Geometry(left), "0,10 120x180");
    EXPECT_EQ(Geometry(right), "126,10 274x180");
    EXPECT_EQ(Geometry(above), "300,9 50x20");
    EXPECT_EQ(Geometry(below), "300,175 50x16");
    EXPECT_EQ(Geometry(inner), "90,0 10x10");
}

TEST_F(SplitWindow, StoredSidesHoldUntilResetDocks)
{
    auto* pane = new QWidget(&window);
    pane->setGeometry(110, 0, 60, 200); // centre 140: right of the bar's centre 103
    bar->Reposition(120);
    EXPECT_EQ(Geometry(pane), "130,0 40x200");
    pane->setGeometry(10, 0, 40, 200); // now its centre lies left of the bar's
    bar->Reposition(130);               // the stored side still says right: it shrinks
    EXPECT_EQ(Geometry(pane), "20,0 30x200");
    bar->ResetDocks();
    bar->Reposition(140); // decided again: left of the bar, it grows
    EXPECT_EQ(Geometry(pane), "20,0 40x200");
}

TEST_F(SplitWindow, AttachedControlsOnly)
{
    QWidget pane(&window);
    pane.setGeometry(0, 0, 40, 40);
    auto* far = new QWidget(&pane); // attached: handled wherever it lies, whatever its parent
    far->setGeometry(300, 5, 10, 10);
    auto* mover = new QWidget(&window);
    mover->setGeometry(20, 150, 10, 10);
    bar->Attach(far, false);
    bar->Attach(mover, true);
    bar->Reposition(110);
    EXPECT_EQ(Geometry(left), "0,0 100x200"); // not attached: left alone
    EXPECT_EQ(Geometry(right), "106,0 294x200");
    EXPECT_EQ(Geometry(far), "310,5 0x10"); // right side: left edge +10, width -10
    EXPECT_EQ(Geometry(mover), "10,150 10x10"); // move-only on the left: moves away by the delta
    EXPECT_EQ(bar->x(), 110);
}

TEST_F(SplitWindow, DisabledBarDeclinesTheMouse)
{
    bar->setEnabled(false);
    EXPECT_FALSE(bar->Event_MouseDown(3, 3));
    bar->Event_MouseEnter();
    EXPECT_FALSE(bar->testAttribute(Qt::WA_SetCursor));
    bar->setEnabled(true);
    EXPECT_TRUE(bar->Event_MouseDown(3, 3));
}

TEST(KelvSplitter, GripDots)
{
    QWidget window;
    window.resize(900, 300);
    auto* vertical = new KelvSplitter(&window);
    vertical->setGeometry(0, 0, 20, 204);
    auto* horizontal = new KelvSplitter(&window);
    horizontal->setGeometry(40, 250, 816, 20);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 20000)) << "the window was not activated";
    auto dots = [](KelvSplitter* bar) {
        QImage image = bar->grab().toImage();
        std::string found;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == QColor(51, 51, 51) && image.pixelColor(x + 1, y + 1) == Qt::white)
                    found += "(" + std::to_string(x) + "," + std::to_string(y) + ")";
        return found;
    };
    EXPECT_EQ(dots(vertical), "(10,94)(10,98)(10,102)(10,106)(10,110)");
    EXPECT_EQ(dots(horizontal), "(400,10)(404,10)(408,10)(412,10)(416,10)");
}

} // namespace
