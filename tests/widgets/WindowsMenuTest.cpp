/*
 * Opens real windows and compares the Window menu, read as lines of text, with the expected list.
 * The menu does not follow windows by itself here: Event_EnableMenu brings entries, marks and
 * enabling up to date, so each test calls it after changing windows and before reading. What one
 * update leaves behind shapes the next, since new windows are placed relative to the entries
 * already listed. The last test goes through the shared menu bar instead, whose UpdateEnabling
 * does the same job.
 */
#include "app/MenuBar1.h"
#include "framework/ui/WindowList.h"
#include "widgets/WindowMenuItem.h"
#include "widgets/WindowMenuWindow.h"
#include "widgets/WindowsMenu.h"

#include <QDialog>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace {

// A window that opts out through the WindowMenuWindow interface; it is otherwise an ordinary
// top-level widget.
class Unlisted : public QWidget, public WindowMenuWindow {
public:
    bool IncludeInWindowMenu() const override { return false; }
};

class WindowsMenuTest : public ::testing::Test {
protected:
    // The caller owns the window, and destroying it is how tests make an entry vanish.
    std::unique_ptr<QWidget> Open(const char* title)
    {
        auto window = std::make_unique<QWidget>();
        window->setWindowTitle(title);
        window->resize(200, 100);
        window->show();
        window->activateWindow();
        // The check mark and the commands depend on which window is in front, so the activation
        // must have arrived before the menu is updated. EXPECT is used because ASSERT cannot
        // return from a function with a result.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return window;
    }
    // The menu as read from the top: captions, "-" for separators, "*" for a check mark.
    std::vector<std::string> Read()
    {
        std::vector<std::string> lines;
        for (QAction* item : menu.actions()) {
            std::string line = item->isSeparator() ? "-" : item->text().toStdString();
            if (item->isChecked())
                line += " *";
            // The diamond marks a minimized window, as the entry for C shows.
            if (WindowsMenu::HasDiamond(item))
                line += " <>";
            lines.push_back(line);
        }
        return lines;
    }
    WindowsMenu menu;
};

using Lines = std::vector<std::string>;

TEST_F(WindowsMenuTest, ListsDocumentWindowsAndMarksTheFrontOne)
{
    auto a = Open("Disks");
    menu.Event_EnableMenu();
    EXPECT_EQ(Read(), (Lines{"Minimize", "Maximize", "-", "Bring All to Front", "-", "Disks *"}));
    EXPECT_EQ(menu.MinimizeItem()->shortcut(), QKeySequence("Ctrl+M"));
    EXPECT_TRUE(menu.MinimizeItem()->isEnabled());
    EXPECT_TRUE(menu.ZoomItem()->isEnabled());
    EXPECT_TRUE(menu.BringAllToFrontItem()->isEnabled());

    auto b = Open("Block 0 of sda");
    menu.Event_EnableMenu();
    // A window new since the last update goes above the older entries.
    EXPECT_EQ(Read(), (Lines{"Minimize", "Maximize", "-", "Bring All to Front", "-", "Block 0 of sda *", "Disks"}));

    // Two new windows between updates: the later (front-most) one ends up lower.
    auto c = Open("C");
    auto d = Open("D & E");
    a->setWindowTitle("Disks - localhost");
    menu.Event_EnableMenu();
    // C and D go in as one group above the older entries, keeping their own order. The ampersand
    // is doubled because Qt takes a single one in an action's text as a shortcut marker. The
    // retitled window keeps its place.
    EXPECT_EQ(Read(), (Lines{"Minimize", "Maximize", "-", "Bring All to Front", "-", "C", "D && E *",
                             "Block 0 of sda", "Disks - localhost"}));

    b.reset();
    c->showMinimized();
    menu.Event_EnableMenu();
    EXPECT_EQ(Read(), (Lines{"Minimize", "Maximize", "-", "Bring All to Front", "-", "C <>", "D && E *",
                             "Disks - localhost"}));
}

TEST_F(WindowsMenuTest, DialogsFloatingAndUnlistedWindowsGetNoEntry)
{
    QDialog dialog;
    dialog.show();
    QWidget floating(nullptr, Qt::Tool);
    floating.show();
    Unlisted unlisted;
    unlisted.show();
    menu.Event_EnableMenu();
    // The separator before the window list stays even when the list is empty.
    EXPECT_EQ(Read(), (Lines{"Minimize", "Maximize", "-", "Bring All to Front", "-"}));
}

TEST_F(WindowsMenuTest, CommandsNeedAFrontWindowThatAllowsThem)
{
    menu.Event_EnableMenu();
    EXPECT_FALSE(menu.MinimizeItem()->isEnabled());
    EXPECT_FALSE(menu.ZoomItem()->isEnabled());
    EXPECT_FALSE(menu.BringAllToFrontItem()->isEnabled());

    auto fixed = Open("fixed");
    // A window that cannot change size cannot be maximized, but it can still be minimized.
    fixed->setFixedSize(200, 100);
    menu.Event_EnableMenu();
    EXPECT_TRUE(menu.MinimizeItem()->isEnabled());
    EXPECT_FALSE(menu.ZoomItem()->isEnabled());
    // Naming the hints one by one leaves out the minimize button. setWindowFlags also hides the
    // widget, so it has to be shown again.
    fixed->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    fixed->show();
    menu.Event_EnableMenu();
    EXPECT_FALSE(menu.MinimizeItem()->isEnabled());
}

TEST_F(WindowsMenuTest, ChoosingAnEntryBringsItsWindowBackAndAClosedOnesDoesNothing)
{
    auto back = Open("back");
    auto front = Open("front");
    // A hidden window is still listed, otherwise there would be no entry to bring it back with.
    back->hide();
    menu.Event_EnableMenu();
    WindowMenuItem* entry = nullptr;
    for (QAction* item : menu.actions())
        if (item->text() == "back")
            entry = qobject_cast<WindowMenuItem*>(item);
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    EXPECT_TRUE(back->isVisible());
    EXPECT_TRUE(QTest::qWaitForWindowActive(back.get()));
    EXPECT_EQ(WindowList::FrontNonFloatingWindow(), back.get());

    // The menu is not updated in between, so the entry outlives its window and can still be
    // triggered.
    back.reset();
    entry->trigger(); // its window is gone: nothing happens
    menu.Event_EnableMenu();
    EXPECT_EQ(Read().back(), "front *");
}

TEST_F(WindowsMenuTest, ApplicationItemsMoveBetweenTheCommandsOnce)
{
    QAction* own = menu.addAction("Arrange");
    menu.Event_EnableMenu();
    // The first update moves the application's item between the two groups of commands, with a
    // separator of its own. Items added after that stay where they were put, so "Later" ends up
    // last.
    EXPECT_EQ(Read(), (Lines{"Minimize", "Maximize", "-", "Arrange", "-", "Bring All to Front", "-"}));
    menu.addAction("Later");
    menu.Event_EnableMenu();
    EXPECT_EQ(Read().back(), "Later");
    EXPECT_EQ(menu.actions()[3], own);
}

} // namespace

namespace {

// As main.cpp does before anything runs: the shared menu bar gets the Window menu whichever test of
// this program makes the bar first.
[[maybe_unused]] const bool kWindowMenuMaker = (MenuBar1::SetWindowMenuMaker(&WindowsMenu::MakeFor), true);

TEST(WindowsMenuOnTheBar, TheSharedBarsWindowMenuFollowsItsUpdates)
{
    // Asking for the shared bar may be what creates it, so the maker has to be registered before
    // this point.
    auto* menu = qobject_cast<WindowsMenu*>(MenuBar1::Shared().FindMenu("WindowMenu"));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), "&Window");
    QWidget window;
    window.setWindowTitle("Disks");
    window.show();
    MenuBar1::Shared().UpdateEnabling();
    EXPECT_EQ(menu->actions().back()->text(), "Disks");
    EXPECT_TRUE(menu->actions().back()->isChecked());
}

} // namespace
