#include "widgets/HierListBox.h"
#include "widgets/SelectAllListBox.h"

#include "app/MenuBar1.h"
#include "app/MenuItems.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// A tree whose folders the host fills when they expand: folder "dN" holds "dN/a" (a folder) and
// "dN/b" (a leaf), to any depth.
template <typename List>
struct Tree {
    List list;
    std::vector<std::string> expansions;
    Tree()
    {
        list.resize(300, 400);
        list.OnExpandRow = [this](int row) {
            std::string name = list.Cell(row, 0);
            expansions.push_back(name);
            list.AddFolder(name + "/a");
            list.AddRow(name + "/b");
        };
        list.AddFolder("d1");
        list.AddFolder("d2");
        list.AddRow("leaf");
    }
    std::string Rows()
    {
        std::string text;
        for (int i = 0; i < list.ListCount(); ++i)
            text += (i ? " " : "") + list.Cell(i, 0) + (list.Selected(i) ? "*" : "") + (list.Expanded(i) ? "+" : "");
        return text;
    }
};

TEST(ListBox, RowsCellsAndTags)
{
    ListBox list(nullptr, 3);
    list.SetHasHeading(true);
    list.SetHeading(0, "Name");
    list.SetHeading(2, "Size");
    list.SetColumnWidth(0, 120);
    EXPECT_EQ(list.Heading(0), "Name");
    EXPECT_EQ(list.Heading(2), "Size");
    EXPECT_EQ(list.ColumnWidth(0), 120);
    EXPECT_FALSE(list.isHeaderHidden());

    list.AddRow({"sda", "<b>disk</b>", "1 GB"});
    list.AddRow({"sdb", "", "2 GB"});
    list.InsertRow(1, {"loop0"});
    EXPECT_EQ(list.LastIndex(), 1);
    ASSERT_EQ(list.ListCount(), 3);
    EXPECT_EQ(list.Cell(0, 1), "<b>disk</b>"); // plain text, kept as it stands
    EXPECT_EQ(list.Cell(1, 0), "loop0");
    EXPECT_EQ(list.Cell(2, 2), "2 GB");
    list.SetCell(2, 1, "usb");
    EXPECT_EQ(list.Cell(2, 1), "usb");

    list.SetRowTag(0, std::string("tag of sda"));
    list.SetCellTag(2, 2, int64_t(2147483648LL));
    EXPECT_EQ(std::any_cast<std::string>(list.RowTag(0)), "tag of sda");
    EXPECT_EQ(std::any_cast<int64_t>(list.CellTag(2, 2)), 2147483648LL);
    EXPECT_FALSE(list.CellTag(1, 1).has_value());

    list.RemoveRow(0);
    EXPECT_EQ(list.ListCount(), 2);
    EXPECT_EQ(list.Cell(0, 0), "loop0");
    list.DeleteAllRows();
    EXPECT_EQ(list.ListCount(), 0);
    EXPECT_EQ(list.ListIndex(), -1);
}

TEST(ListBox, RowsAddedWhileFoldersFillKeepTheirPlaces)
{
    // The host tags each new row through LastIndex while a folder fills, and opens the middle
    // child of each folder at once (down to names of four letters), so rows go in between others.
    ListBox list;
    list.OnExpandRow = [&list](int row) {
        const std::string name = list.Cell(row, 0);
        for (int i = 0; i < 3; ++i) {
            const std::string child = name + std::to_string(i);
            const bool folder = name.size() < 4 && i == 1;
            if (folder)
                list.AddFolder(child);
            else
                list.AddRow(child);
            const int at = list.LastIndex();
            EXPECT_EQ(list.Cell(at, 0), child);
            EXPECT_EQ(list.Cell(list.ListCount() - 1, 0), "c") << "the rows after the folder move down";
            list.SetRowTag(at, child);
            if (folder)
                list.SetExpanded(at, true);
        }
    };
    list.AddFolder("a");
    list.AddFolder("b");
    list.AddRow("c");
    list.SetExpanded(1, true);
    list.SetExpanded(0, true);
    std::string shown;
    for (int row = 0; row < list.ListCount(); ++row) {
        shown += list.Cell(row, 0) + " ";
        if (row != 0 && row != 13 && row != list.ListCount() - 1) {
            EXPECT_EQ(std::any_cast<std::string>(list.RowTag(row)), list.Cell(row, 0)) << "row " << row;
        }
    }
    EXPECT_EQ(shown, "a a0 a1 a10 a11 a110 a111 a1110 a1111 a1112 a112 a12 a2 "
                     "b b0 b1 b10 b11 b110 b111 b1110 b1111 b1112 b112 b12 b2 c ");
}

TEST(ListBox, SingleAndMultipleSelection)
{
    ListBox list;
    int changes = 0;
    list.OnChange = [&] { ++changes; };
    for (const char* name : {"a", "b", "c", "d"})
        list.AddRow(name);
    list.SetSelected(1, true);
    list.SetSelected(2, true); // single mode: replaces the selection
    EXPECT_EQ(list.SelCount(), 1);
    EXPECT_EQ(list.ListIndex(), 2);
    EXPECT_GT(changes, 0);

    list.SetMultipleSelection(true);
    list.SetSelected(0, true);
    list.SetSelected(3, true);
    EXPECT_EQ(list.SelCount(), 3);
    EXPECT_EQ(list.ListIndex(), 0);
    list.SetListIndex(1);
    EXPECT_EQ(list.SelCount(), 1);
    list.SetListIndex(-1);
    EXPECT_EQ(list.SelCount(), 0);
}

TEST(ListBox, FolderRowsFilledWhenExpandedByUserAndByCode)
{
    Tree<ListBox> tree;
    tree.list.show();
    // By the user: the expand key on the current row.
    tree.list.SetListIndex(1);
    tree.list.setFocus();
    QTest::keyClick(&tree.list, Qt::Key_Plus);
    EXPECT_EQ(tree.Rows(), "d1 d2*+ d2/a d2/b leaf");
    // By the user: a click on the folder's expand indicator.
    QRect rect = tree.list.visualItemRect(tree.list.RowItem(0));
    QTest::mouseClick(tree.list.viewport(), Qt::LeftButton, {},
                      QPoint(rect.left() - tree.list.indentation() / 2, rect.center().y()));
    EXPECT_EQ(tree.Rows(), "d1+ d1/a d1/b d2*+ d2/a d2/b leaf");
    // By code, nested: the children go under the folder that expands.
    tree.list.SetExpanded(1, true);
    EXPECT_EQ(tree.Rows(), "d1+ d1/a+ d1/a/a d1/a/b d1/b d2*+ d2/a d2/b leaf");
    EXPECT_EQ(tree.list.RowDepth(2), 2);
    EXPECT_TRUE(tree.list.RowIsFolder(2));
    EXPECT_FALSE(tree.list.RowIsFolder(3));
    EXPECT_EQ(tree.expansions, (std::vector<std::string>{"d2", "d1", "d1/a"}));
    // Collapsing drops the children; expanding again asks the host afresh.
    tree.list.SetExpanded(0, false);
    EXPECT_EQ(tree.Rows(), "d1 d2*+ d2/a d2/b leaf");
    tree.list.SetExpanded(0, true);
    EXPECT_EQ(tree.Rows(), "d1+ d1/a d1/b d2*+ d2/a d2/b leaf");
    EXPECT_EQ(tree.expansions.size(), 4u);
}

TEST(ListBox, EditingAndSorting)
{
    ListBox list(nullptr, 2);
    list.SetColumnEditable(1, true);
    std::vector<std::string> actions;
    list.OnCellAction = [&](int row, int column) {
        actions.push_back(std::to_string(row) + ":" + std::to_string(column) + "=" + list.Cell(row, column));
    };
    list.AddRow({"x", "10"});
    list.AddRow({"y", "9"});
    list.AddRow({"z", "100"});
    list.show();
    list.SetCell(0, 1, "11"); // the program's own change is no action
    EXPECT_TRUE(actions.empty());

    list.EditCell(1, 1);
    auto* editor = list.viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, "90");
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents(); // the editor commits from the event loop
    EXPECT_EQ(actions, std::vector<std::string>{"1:1=90"});

    // The host's comparison orders the rows; without it the texts do.
    list.OnCompareRows = [&](int a, int b, int column, int& result) {
        if (column != 1)
            return false;
        result = std::stoi(list.Cell(a, 1)) - std::stoi(list.Cell(b, 1));
        return true;
    };
    list.Sort(1);
    EXPECT_EQ(list.Cell(0, 0) + list.Cell(1, 0) + list.Cell(2, 0), "xyz");
    list.Sort(1, false);
    EXPECT_EQ(list.Cell(0, 0) + list.Cell(1, 0) + list.Cell(2, 0), "zyx");
    list.Sort(0, false);
    EXPECT_EQ(list.Cell(0, 0) + list.Cell(1, 0) + list.Cell(2, 0), "zyx");
    EXPECT_EQ(list.SortedColumn(), 0);
}

TEST(SelectAllListBox, SelectAllOnlyInMultipleSelection)
{
    SelectAllListBox list;
    QAction selectAll("Select All");
    int hostEnables = 0;
    list.OnEnableMenuItems = [&] { ++hostEnables; };

    // Single selection: neither enabled nor handled, the host still hears the menu update.
    selectAll.setEnabled(false);
    list.AddRow("a");
    list.AddRow("b");
    list.Event_EnableMenuItems(&selectAll);
    EXPECT_FALSE(selectAll.isEnabled());
    EXPECT_EQ(hostEnables, 1);
    EXPECT_FALSE(list._EditSelectAll_Action());
    EXPECT_EQ(list.SelCount(), 0);

    list.SetMultipleSelection(true);
    list.Event_EnableMenuItems(&selectAll);
    EXPECT_TRUE(selectAll.isEnabled());
    EXPECT_EQ(hostEnables, 2);
    list.AddRow("c");
    EXPECT_TRUE(list._EditSelectAll_Action());
    EXPECT_EQ(list.SelCount(), 3);

    // A long list is selected in one change: its owner hears of it once, not once per row.
    SelectAllListBox longList;
    longList.SetMultipleSelection(true);
    for (int row = 0; row < 2000; ++row)
        longList.AddRow(std::to_string(row));
    longList.SetSelected(5, true);
    int changes = 0;
    longList.OnChange = [&] { ++changes; };
    EXPECT_TRUE(longList._EditSelectAll_Action());
    EXPECT_EQ(longList.SelCount(), 2000);
    EXPECT_EQ(changes, 1);

    SelectAllListBox empty;
    empty.SetMultipleSelection(true);
    EXPECT_TRUE(empty._EditSelectAll_Action());
    EXPECT_EQ(empty.SelCount(), 0);
}

TEST(SelectAllListBox, EditMenuSelectAllReachesTheFocusedList)
{
    QWidget window;
    auto* list = new SelectAllListBox(&window);
    list->resize(200, 100);
    for (const char* name : {"a", "b", "c"})
        list->AddRow(name);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 20000)) << "the window was not activated";
    list->setFocus();
    MenuBar1::Shared().UpdateEnabling();
    EXPECT_FALSE(EditSelectAll()->isEnabled());
    list->SetMultipleSelection(true);
    MenuBar1::Shared().UpdateEnabling();
    EXPECT_TRUE(EditSelectAll()->isEnabled());
    EXPECT_TRUE(MenuBar1::Shared().Dispatch("EditSelectAll"));
    EXPECT_EQ(list->SelCount(), 3);
}

class HierKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(320, 420);
        tree.list.setParent(&window);
        window.show();
        // Focus needs the active window, whichever window an earlier test left active.
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        tree.list.SetMultipleSelection(true);
    }
    void Key(Qt::Key key)
    {
        tree.list.setFocus();
        QTest::keyClick(&tree.list, key);
    }
    QWidget window;
    Tree<HierListBox> tree;
};

TEST_F(HierKeys, LeftArrowFoldsTheNearestExpandedRow)
{
    tree.list.SetExpanded(0, true); // d1 d1/a d1/b d2 leaf
    tree.list.SetListIndex(1);      // d1/a, a collapsed folder: its parent folds
    Key(Qt::Key_Left);
    EXPECT_EQ(tree.Rows(), "d1* d2 leaf");
    EXPECT_TRUE(tree.list.hasFocus());
    EXPECT_TRUE(tree.list.isVisible());

    // Nothing expanded at or above the selected row: nothing changes, the key is still taken.
    tree.list.SetListIndex(2);
    Key(Qt::Key_Left);
    EXPECT_EQ(tree.Rows(), "d1 d2 leaf*");
    EXPECT_TRUE(tree.list.hasFocus());
}

TEST_F(HierKeys, LeftArrowWithSeveralSelectedFoldsEachSelectedFolder)
{
    tree.list.SetExpanded(1, true);
    tree.list.SetExpanded(0, true); // d1 d1/a d1/b d2 d2/a d2/b leaf
    ASSERT_EQ(tree.Rows(), "d1+ d1/a d1/b d2+ d2/a d2/b leaf");
    tree.list.SetSelected(0, true);
    tree.list.SetSelected(3, true);
    tree.list.SetSelected(6, true);
    Key(Qt::Key_Left);
    EXPECT_EQ(tree.Rows(), "d1* d2* leaf*");
}

TEST_F(HierKeys, RightArrowExpandsSelectedRowsOnly)
{
    Key(Qt::Key_Right); // nothing selected: nothing expands
    EXPECT_EQ(tree.Rows(), "d1 d2 leaf");
    tree.list.SetSelected(1, true);
    tree.list.SetSelected(2, true);
    Key(Qt::Key_Right);
    EXPECT_EQ(tree.Rows(), "d1 d2*+ d2/a d2/b leaf*"); // the new children stay unselected and folded
}

TEST_F(HierKeys, HostHearsKeysFirst)
{
    std::vector<std::string> keys;
    tree.list.OnKeyDown = [&](const std::string& key) {
        keys.push_back(key);
        return key == "\x1d"; // the host takes the right arrow
    };
    tree.list.SetListIndex(0);
    Key(Qt::Key_Right);
    EXPECT_EQ(tree.Rows(), "d1* d2 leaf");
    Key(Qt::Key_Left);
    QTest::keyClick(&tree.list, Qt::Key_A);
    EXPECT_EQ(keys, (std::vector<std::string>{"\x1d", "\x1c", "a"}));
}

} // namespace
