#pragma once
// A list box that serves the Edit menu's Select All while it allows several selected rows.

#include "app/MenuCommandTarget.h"
#include "widgets/ListBox.h"

class QAction;

class SelectAllListBox : public ListBox, public MenuCommandTarget {
    Q_OBJECT
public:
    // Binds "EditSelectAll" to _EditSelectAll_Action: the command reaches the list box while it
    // has the focus.
    explicit SelectAllListBox(QWidget* parent = nullptr, int columnCount = 1);

    // The menu update while the list box has the focus: enables Select All (the menu bar's
    // "EditSelectAll" item) in multiple-selection mode, then lets the host enable its own items.
    virtual void Event_EnableMenuItems(QAction* editSelectAll);
    // The "EditSelectAll" command: selects every row in multiple-selection mode; false passes the
    // command on.
    virtual bool _EditSelectAll_Action();

    std::function<void()> OnEnableMenuItems;

    // The menu bar's enabling handler for the focused control.
    void EnableMenuItems() override;
};
