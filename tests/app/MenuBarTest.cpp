/*
 * Checks the application's one menu bar: its entries against a full table, the desktop form of its
 * shortcuts, which items are enabled, and who gets a command. A command goes to the active
 * window's handler first and then to the application's, so these tests show a CommandWindow and
 * wait until it is active before they update the enabling, dispatch or press keys. The bar and the
 * application's handlers are shared by the whole process, so a test that changes them has to put
 * them back.
 */
#include "BlockShortcuts.h"
#include "app/App.h"
#include "app/MenuBar1.h"
#include "app/MenuCommandTarget.h"
#include "app/MenuItems.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using Kind = MenuBar1::Kind;

// The whole menu bar: name, caption, shortcut, auto-enable, kind; menus start a group.
const char* const kTable = R"(M|FileMenu|&File||1
I|FileOpenFile|&Open File...|Cmd+O|1
I|FileClose|&Close|Cmd+W|1
S|UntitledItem
I|FileShowLocalDisks|&Show Local Disks|Cmd+L|1
S|UntitledSeparator1
I|RemoteConnect|&Connect...|Cmd+K|1
I|RemoteShowDisks|&Show Remote Disks|Cmd+Shift+L|0
S|RunAsRootSeparator
I|FileRunasRoot|Run as Root...|Cmd+Shift+R|0
I|FileAlwaysRunAsRoot|Always Run as Root||0
S|UntitledItem
Q|FileQuit|Quit|Cmd+Q|1
M|EditMenu|&Edit||1
I|EditUndo|&Undo|Cmd+Z|1
S|UntitledMenu1
I|EditCut|Cu&t|Cmd+X|1
I|EditCopy|&Copy|Cmd+C|1
I|EditPaste|&Paste|Cmd+V|1
I|EditClear|&Delete||1
S|UntitledMenu0
I|EditSelectAll|Select &All|Cmd+A|0
M|DiskMenu|&Disk||1
I|DiskViewStructure|View Structure|Cmd+D|0
I|DiskViewPartitions|View Partitions|Cmd+Shift+D|0
I|DiskViewBlocks|View Blocks|Cmd+B|0
I|DiskViewSubrange|View Subrange...|Cmd+Shift+B|0
I|DiskViewiPodFwFS|View iPod FwFS||0
S|UntitledSeparator0
I|DiskWritetofile|Write Blocks to File...||0
I|DiskReadfromFile|Write File to Blocks...||0
I|DiskCopyBlocks|Copy Blocks to...||0
I|DiskEraseBlocks|Erase Blocks...||0
S|UntitledItem
I|DiskBackup|Backup Used Blocks...||0
I|DiskRestore|Restore from Backup...||0
S|UntitledItem
I|DiskBlockScan|Scan...||0
S|UntitledSeparator3
I|DiskFixPartitionSize|Fix Partition Size||0
I|DiskExpandPartitionMap|Expand Partition Map||0
I|DiskCheckVolumeStructure|Check Volume Structure|Cmd+Option+V|0
I|DiskConverttoGPT|Convert to GPT||0
I|DiskFixGPTchecksums|Update GPT checksums||0
I|DiskReloadAsGPT|Reload as GPT||0
I|DiskInstallfixedbootloader|Install "fixed" boot loader...||0
S|UntitledItem
I|DiskEject|Eject|Cmd+E|0
M|BlockViewMenu|Block&View||1
I|DiskNextBlock|&Next Block||1
I|DiskPreviousBlock|&Previous Block||1
S|UntitledSeparator2
I|BlockViewBack|&Back||0
I|BlockViewForward|F&orward||0
I|BlockViewHistory|&History||1
S|UntitledSeparator
I|BlockViewAsHex|View Hex|Cmd+1|0
I|BlockViewAsTmpl|View Template|Cmd+2|0
I|BlockViewDump|drutil output|Cmd+3|0
I|DiskFind|Find...|Cmd+F|1
I|DiskFindAgain|Find Again|Cmd+G|0
I|DiskFindAgainReverse|Find Again (Reversed)|Cmd+Shift+G|0
S|UntitledItem
I|DiskMakeWritable|&Make Writable|Cmd+Shift+M|0
I|DiskSaveChanges|&Save Changes|Cmd+S|0
I|DiskShowJournal|Show &Journal|Cmd+J|0
M|WindowMenu|&Window||1
M|HelpMenu|&Help||1
I|HelpAbout|&About...||1
)";

// Writes an entry as one row of kTable: EditCopy becomes "I|EditCopy|&Copy|Cmd+C|1". A separator
// has its name alone, and a menu leaves the shortcut column empty so that the auto-enable digit
// stays in the fifth.
std::string Describe(const MenuBar1::Entry& e)
{
    switch (e.kind) {
    case Kind::Separator:
        return "S|" + e.name;
    case Kind::Menu:
        return "M|" + e.name + "|" + e.caption + "||" + (e.autoEnable ? "1" : "0");
    default:
        return std::string(e.kind == Kind::Quit ? "Q|" : "I|") + e.name + "|" + e.caption + "|" + e.shortcut + "|" +
               (e.autoEnable ? "1" : "0");
    }
}

// A document window that serves some commands itself.
class CommandWindow : public QMainWindow, public MenuCommandTarget {
public:
    CommandWindow()
    {
        // Gives this window's own bar the shared menus, so that their shortcuts work while the
        // window is active.
        MenuBar1::Shared().Attach(menuBar());
        resize(300, 200);
    }
    void EnableMenuItems() override
    {
        // Only switches the item on. The tests count on the update to have switched it off
        // beforehand, or it would stay enabled once the flag is cleared.
        if (enableSelectAll)
            EditSelectAll()->setEnabled(true);
    }
    bool enableSelectAll = false;
};

class MenuBarTest : public ::testing::Test {
protected:
    // The result is dropped; the call makes sure the application's handlers exist before a test,
    // as FileQuit and HelpAbout are expected to be enabled with no handler added here.
    void SetUp() override { App::MenuHandlers(); }
    void Activate(QWidget* window)
    {
        window->show();
        window->activateWindow();
        // Both the choice of handler and Qt's shortcut matching go by the active window. A failed
        // ASSERT leaves only this helper; the test body goes on with the failure recorded.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }
};

TEST_F(MenuBarTest, TableMatchesTheMenusInOrder)
{
    std::ostringstream shown;
    // The rows are joined into one text, so a missing, extra or moved entry fails as well as a
    // changed one.
    for (const MenuBar1::Entry& entry : MenuBar1::Shared().Entries())
        shown << Describe(entry) << "\n";
    EXPECT_EQ(shown.str(), kTable);
    // The shortcut open at start-up is set by the application's Open event, not by the table.
    EXPECT_EQ(MenuBar1::Shared().FindItem("BlockViewHistory")->shortcut(), QKeySequence());
}

TEST_F(MenuBarTest, ActionsCarryNamesCaptionsAndDesktopShortcuts)
{
    MenuBar1& bar = MenuBar1::Shared();
    EXPECT_EQ(&bar, &MenuBar1::Shared());
    // The table says Cmd+Option+V; on the desktop Cmd becomes Ctrl and Option becomes Alt.
    EXPECT_EQ(bar.FindItem("DiskCheckVolumeStructure")->shortcut(), QKeySequence("Ctrl+Alt+V"));
    EXPECT_EQ(bar.FindItem("RemoteShowDisks")->shortcut(), QKeySequence("Ctrl+Shift+L"));
    EXPECT_EQ(bar.FindItem("EditCut")->text(), "Cu&t");
    EXPECT_EQ(bar.FindItem("FileQuit")->objectName(), "FileQuit");
    EXPECT_EQ(bar.FindMenu("EditMenu")->title(), "&Edit");
    EXPECT_EQ(bar.FindItem("UntitledItem"), nullptr); // separators are never looked up
    EXPECT_EQ(bar.FindItem("NoSuchItem"), nullptr);
    EXPECT_EQ(EditSelectAll(), bar.FindItem("EditSelectAll"));
    EXPECT_EQ(DiskShowJournal()->objectName(), "DiskShowJournal");

    QMenuBar first, second;
    bar.Attach(&first);
    bar.Attach(&second);
    // One for each M row of the table. The lists hold pointers, so equality means the same action
    // objects in both bars, not copies with like names.
    ASSERT_EQ(first.actions().size(), 6);
    EXPECT_EQ(first.actions(), second.actions()); // one model, shared by every window
}

TEST_F(MenuBarTest, AWindowsHandlerWinsOverTheApplications)
{
    std::vector<std::string> ran;
    App::MenuHandlers().AddMenuHandler("DiskFind", [&] {
        ran.push_back("app");
        return true;
    });
    CommandWindow window;
    Activate(&window);
    MenuBar1& bar = MenuBar1::Shared();
    bar.UpdateEnabling();
    // The window has no handler for it yet, so the application's runs.
    EXPECT_TRUE(bar.Dispatch("DiskFind"));

    window.AddMenuHandler("DiskFind", [&] {
        ran.push_back("window");
        return true;
    });
    bar.UpdateEnabling();
    EXPECT_TRUE(bar.Dispatch("DiskFind"));
    // A handler that declines passes the command on.
    window.AddMenuHandler("DiskFind", [&] {
        ran.push_back("declined");
        return false;
    });
    // The second registration has replaced the window's first: "declined" runs, then the
    // application's handler, and "window" is not recorded again.
    EXPECT_TRUE(bar.Dispatch("DiskFind"));
    EXPECT_EQ(ran, (std::vector<std::string>{"app", "window", "declined", "app"}));
    // The application's handlers outlive the test while the earlier one refers to the local ran,
    // so one that captures nothing takes its place.
    App::MenuHandlers().AddMenuHandler("DiskFind", [] { return false; });
}

TEST_F(MenuBarTest, AutoEnabledItemsFollowTheirHandlersAndOthersTheEnablingHandlers)
{
    CommandWindow window;
    Activate(&window);
    MenuBar1& bar = MenuBar1::Shared();
    bar.UpdateEnabling();
    EXPECT_FALSE(bar.FindItem("EditUndo")->isEnabled()); // auto, but nobody serves it
    EXPECT_TRUE(bar.FindItem("FileQuit")->isEnabled());
    EXPECT_TRUE(bar.FindItem("HelpAbout")->isEnabled());
    EXPECT_TRUE(bar.FindItem("FileRunasRoot")->isEnabled()); // enabled by the application
    EXPECT_FALSE(bar.FindItem("EditSelectAll")->isEnabled());

    window.AddMenuHandler("EditUndo", [] { return true; });
    window.AddMenuHandler("EditSelectAll", [] { return true; });
    bar.UpdateEnabling();
    EXPECT_TRUE(bar.FindItem("EditUndo")->isEnabled());
    EXPECT_FALSE(bar.FindItem("EditSelectAll")->isEnabled()); // a handler alone does not enable it
    window.enableSelectAll = true;
    bar.UpdateEnabling();
    EXPECT_TRUE(bar.FindItem("EditSelectAll")->isEnabled());
}

TEST_F(MenuBarTest, ShortcutsRunOnlyEnabledItemsWithoutOpeningTheMenu)
{
    CommandWindow window;
    int selectAll = 0;
    window.AddMenuHandler("EditSelectAll", [&] {
        ++selectAll;
        return true;
    });
    Activate(&window);
    MenuBar1::Shared().UpdateEnabling();
    // The starting point: a handler exists but the item is off, so the key press can only work
    // through a fresh update.
    ASSERT_FALSE(EditSelectAll()->isEnabled());

    // Enabled by the window right now, but the last menu update said otherwise: the update run
    // before the shortcut is matched must see it.
    window.enableSelectAll = true;
    QTest::keyClick(&window, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(selectAll, 1);

    window.enableSelectAll = false;
    QTest::keyClick(&window, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(selectAll, 1);
    // Dispatch refuses a disabled item even though the window's handler would have returned true.
    EXPECT_FALSE(MenuBar1::Shared().Dispatch("EditSelectAll"));
}

TEST_F(MenuBarTest, OpenEventGivesTheBlockShortcuts)
{
    // The table lists these four items with no shortcut, so without this guard
    // TableMatchesTheMenusInOrder would fail if it ran after this test.
    BlockShortcutsBack shortcutsBack;
    App::Open();
    EXPECT_EQ(DiskPreviousBlock()->shortcut(), QKeySequence("Ctrl+Left"));
    EXPECT_EQ(DiskNextBlock()->shortcut(), QKeySequence("Ctrl+Right"));
    EXPECT_EQ(BlockViewBack()->shortcut(), QKeySequence("Ctrl+Shift+Left"));
    EXPECT_EQ(BlockViewForward()->shortcut(), QKeySequence("Ctrl+Shift+Right"));
}

} // namespace
