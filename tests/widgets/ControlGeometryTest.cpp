/*
 * Checks how child widgets move or stretch when their parent is resized through UITools, and where
 * a new window lands on the screen. The resize tests set geometry and lock flags first, then
 * resize and compare with rectangles worked out from the change in width and height. The placement
 * test reads frames of shown windows, so it runs pending events before it measures.
 */
#include "widgets/UIToolsGeometry.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <gtest/gtest.h>

#include <optional>

namespace {

using UITools::LockFlags;

struct Row {
    const char* name;
    LockFlags locks;
    QRect expected; // child placed at (10, 20, 50, 30) in a 200 x 100 panel that becomes 230 x 90
};

TEST(ControlGeometryTest, ChildrenFollowTheirLockFlags)
{
    // Flags stand in the order left, top, right, bottom, and the panel changes by +30 and -10. A
    // right lock alone shifts the child to x 10 + 30 = 40; left and right together stretch it to
    // width 50 + 30 = 80. Vertically, bottom alone gives y 20 - 10 = 10, and top with bottom gives
    // height 30 - 10 = 20.
    const Row rows[] = {
        {"left top", {true, true, false, false}, {10, 20, 50, 30}},
        {"no locks", {false, false, false, false}, {10, 20, 50, 30}},
        {"right only", {false, false, true, false}, {40, 20, 50, 30}},
        {"left right", {true, false, true, false}, {10, 20, 80, 30}},
        {"bottom only", {false, false, false, true}, {10, 10, 50, 30}},
        {"top bottom", {false, true, false, true}, {10, 20, 50, 20}},
        {"all four", {true, true, true, true}, {10, 20, 80, 20}},
        {"right bottom", {false, false, true, true}, {40, 10, 50, 30}},
    };
    for (const Row& row : rows) {
        QWidget window;
        QWidget panel(&window);
        panel.setGeometry(5, 5, 200, 100);
        QWidget child(&panel);
        child.setGeometry(10, 20, 50, 30);
        UITools::SetLocks(&child, row.locks);
        UITools::Resize(&panel, 230, 90);
        EXPECT_EQ(child.geometry(), row.expected) << row.name;
        EXPECT_EQ(panel.size(), QSize(230, 90)) << row.name;
        EXPECT_EQ(panel.pos(), QPoint(5, 5)) << row.name;
    }
}

TEST(ControlGeometryTest, GrandchildrenFollowTheirParentsOwnDeltasAndPagesStayPut)
{
    QWidget window;
    QWidget panel(&window);
    panel.setGeometry(0, 0, 200, 100);
    QWidget box(&panel); // locked left, right and top: grows in width only
    box.setGeometry(10, 10, 100, 50);
    UITools::SetLocks(&box, {true, true, true, false});
    QWidget inner(&box);
    inner.setGeometry(0, 0, 40, 40);
    UITools::SetLocks(&inner, {true, true, true, true});
    QWidget moved(&panel); // only moved: its children are not visited
    moved.setGeometry(150, 60, 40, 30);
    UITools::SetLocks(&moved, {false, false, true, true});
    QWidget movedChild(&moved);
    movedChild.setGeometry(0, 0, 10, 10);
    UITools::SetLocks(&movedChild, {true, true, true, true});
    QTabWidget tabs(&panel);
    tabs.setGeometry(0, 70, 100, 30);
    UITools::SetLocks(&tabs, {true, true, true, true});
    // Adding the page gives it a parent inside tabs. Declared after tabs, it is destroyed first
    // and detaches itself; in the other order tabs would delete an object on the stack.
    QWidget page;
    QPushButton onPage("b", &page);
    onPage.setGeometry(1, 2, 30, 10);
    UITools::SetLocks(&onPage, {true, true, true, true});
    tabs.addTab(&page, "p");

    // The panel changes by +20 and -20. Without a bottom lock box keeps its height of 50, so inner
    // sees no vertical change. The widget locked right and bottom shifts to 150 + 20 and 60 - 20,
    // and tabs becomes 100 + 20 by 30 - 20.
    UITools::Resize(&panel, 220, 80);
    EXPECT_EQ(box.geometry(), QRect(10, 10, 120, 50));
    EXPECT_EQ(inner.geometry(), QRect(0, 0, 60, 40)); // deltas 20 and 0
    EXPECT_EQ(moved.geometry(), QRect(170, 40, 40, 30));
    EXPECT_EQ(movedChild.geometry(), QRect(0, 0, 10, 10));
    EXPECT_EQ(tabs.size(), QSize(120, 10));
    EXPECT_EQ(onPage.geometry(), QRect(1, 2, 30, 10));

    UITools::Resize(&panel, 220, 80); // to the present size: nothing changes
    EXPECT_EQ(box.geometry(), QRect(10, 10, 120, 50));
}

TEST(ControlGeometryTest, WindowsFollowResizingAndAccessorsReadAnyObject)
{
    QWidget window;
    window.resize(300, 200);
    QWidget status(&window);
    status.setGeometry(0, 180, 300, 20);
    UITools::SetLocks(&status, {true, false, true, true});
    UITools::FollowWindowResize(&window);
    // Qt holds back resize events while a widget is hidden, so the window is shown before the
    // resize that status has to follow.
    window.show();
    window.resize(400, 250);
    EXPECT_EQ(status.geometry(), QRect(0, 230, 400, 20));
    // The width changes by -50. If the window's own resize event applied that again, status would
    // end 300 wide.
    UITools::Resize(&window, 350, 250); // resized through the module: applied once
    EXPECT_EQ(status.geometry(), QRect(0, 230, 350, 20));

    QObject plain;
    EXPECT_EQ(UITools::CtrlLeft(&plain), 0);
    EXPECT_EQ(UITools::CtrlWidth(nullptr), 0);
    EXPECT_EQ(UITools::CtrlParent(&plain), nullptr);
    UITools::CtrlSetLeft(&plain, 5); // does nothing
    EXPECT_EQ(UITools::CtrlParent(&window), nullptr);
    EXPECT_EQ(UITools::CtrlParent(&status), nullptr); // lies directly on its window
    QWidget inside(&status);
    EXPECT_EQ(UITools::CtrlParent(&inside), &status);
    UITools::CtrlSetLeft(&status, 7);
    UITools::CtrlSetTop(&status, 9);
    EXPECT_EQ(UITools::CtrlLeft(&status), 7);
    EXPECT_EQ(UITools::CtrlTop(&status), 9);
    EXPECT_EQ(UITools::CtrlHeight(&status), 20);
}

} // namespace

// A new window opens beside the window it comes from and wholly on that window's screen,
// whatever place or size it was given.
TEST(ControlGeometryTest, NewWindowsOpenWhollyOnTheScreenOfTheWindowTheyComeFrom)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect room = screen->availableGeometry();
    QWidget parent;
    parent.resize(200, 100);
    parent.move(room.topLeft() + QPoint(40, 30));
    parent.show();
    QCoreApplication::processEvents();
    // Read back after events have run, since the window system may put the frame elsewhere than
    // the move asked.
    const QPoint parentAt = parent.frameGeometry().topLeft();

    // The corner that shows where the window went: its top left, or (with the frame the window
    // system gives it) its bottom right.
    struct Row {
        const char* name;
        std::optional<QPoint> givenPlace;
        QSize size;
        std::optional<QPoint> topLeft;
        std::optional<QPoint> bottomRight;
    };
    // A place off the screen is pulled back until the nearest corner meets the screen's corner.
    // The oversized window has both corners pinned, so it must also shrink, frame included.
    const Row rows[] = {
        {"beside its parent", std::nullopt, {300, 200}, parentAt + QPoint(22, 22), std::nullopt},
        {"given a place that reaches off the screen", room.bottomRight() - QPoint(100, 50), {500, 300}, std::nullopt,
         room.bottomRight()},
        {"given a place above and left of the screen", room.topLeft() - QPoint(300, 300), {300, 200}, room.topLeft(),
         std::nullopt},
        {"larger than the screen", std::nullopt, {room.width() + 200, room.height() + 200}, room.topLeft(),
         room.bottomRight()},
    };
    for (const Row& row : rows) {
        QWidget window;
        window.resize(row.size);
        if (row.givenPlace)
            window.move(*row.givenPlace);
        UITools::PlaceNewWindow(&window);
        window.show();
        QCoreApplication::processEvents();
        const QRect placed = window.frameGeometry();
        EXPECT_TRUE(room.contains(placed)) << row.name << ": " << placed.x() << "," << placed.y() << " "
                                           << placed.width() << "x" << placed.height();
        if (row.topLeft) {
            EXPECT_EQ(placed.topLeft(), *row.topLeft) << row.name;
        }
        if (row.bottomRight) {
            EXPECT_EQ(placed.bottomRight(), *row.bottomRight) << row.name;
        }
    }
}
