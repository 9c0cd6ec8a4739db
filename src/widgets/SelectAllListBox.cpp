#include "widgets/SelectAllListBox.h"

#include "app/MenuItems.h"
#include <QAction>
#include <QItemSelection>
#include <QItemSelectionModel>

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
    // One change for all the rows: selected one at a time, each would be told to the list's owner,
    // who looks over the selection, and a long list would keep the user waiting for seconds.
    QItemSelection all;
    QModelIndex first;
    QModelIndex last;
    auto take = [&] {
        if (first.isValid())
            all.select(first, last);
    };
    for (int row = 0; row < ListCount(); ++row) {
        const QModelIndex index = indexFromItem(RowItem(row));
        if (first.isValid() && index.parent() == last.parent() && index.row() == last.row() + 1) {
            last = index;
            continue;
        }
        take();
        first = last = index;
    }
    take();
    selectionModel()->select(all, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    return true;
}
