#include "widgets/SelectAllListBox.h"

#include "app/MenuItems.h"
#include "framework/Thread.h"

#include <QAction>

SelectAllListBox::SelectAllListBox(QWidget* parent, int columnCount)
    : ListBox(parent, columnCount)
{
    AddMenuHandler("EditSelectAll", [this] { return _EditSelectAll_Action(); });
}

void SelectAllListBox::EnableMenuItems()
{
    Event_EnableMenuItems(EditSelectAll());
}

void SelectAllListBox::Event_EnableMenuItems(QAction* editSelectAll)
{
    if (MultipleSelection() && editSelectAll)
        editSelectAll->setEnabled(true);
    if (OnEnableMenuItems)
        OnEnableMenuItems();
}

bool SelectAllListBox::_EditSelectAll_Action()
{
    if (!MultipleSelection())
        return false;
    for (int row = 0; row < ListCount(); ++row) {
        SetSelected(row, true);
        Thread::YieldNow();
    }
    return true;
}
