#pragma once
// The Window menu: Minimize, Maximize and Bring All to Front, then one entry for every open document
// window, kept current at every menu update. The entry of the front window carries a check mark,
// those of minimized windows a diamond.

#include <QMenu>

#include <set>

class MenuBar1;

class WindowsMenu : public QMenu {
    Q_OBJECT
public:
    WindowsMenu();
    // Makes the Window menu of the shared menu bar and has it follow the bar's menu updates.
    static QMenu* MakeFor(MenuBar1& bar);

    // The menu update.
    void Event_EnableMenu();

    QAction* MinimizeItem() const { return minimize_; }
    QAction* ZoomItem() const { return zoom_; }
    QAction* BringAllToFrontItem() const { return bringAllToFront_; }
    // The mark an entry carries now.
    static bool HasDiamond(const QAction* entry);

private:
    void RelocateApplicationSpecificMenuItems();
    void RemoveDeadWindowMenuItems();
    void AddNewWindows();
    void EnableCommands();
    void MarkEntries();
    void InsertAt(int position, QAction* action);
    QAction* NewSeparator();

    QAction* minimize_ = nullptr;
    QAction* zoom_ = nullptr;
    QAction* bringAllToFront_ = nullptr;
    std::set<QAction*> own_; // the command items and the menu's own separators
    bool relocationPerformed_ = false;
};
