#pragma once
// The one menu bar of the program: six menus whose actions are shared by every window's own
// QMenuBar. A chosen command goes to the active window's focused control and its parents first,
// then to the application's handlers; enabling runs before a menu shows and before a shortcut
// fires, so a disabled item never runs.

#include <QMenuBar>
#include <QObject>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

class MenuCommandTarget;
class QAction;
class QKeyEvent;
class QKeySequence;
class QMenu;
class QMenuBar;
class QWidget;

class MenuBar1 : public QObject {
    Q_OBJECT
public:
    enum class Kind { Menu, Item, Separator, Quit };
    struct Entry {
        std::string name;
        std::string caption;
        std::string shortcut; // "Cmd+Shift+L"; empty for none
        bool autoEnable = true;
        Kind kind = Kind::Item;
        std::string menu;          // the item name of the menu that holds the entry
        QAction* action = nullptr; // a menu's own action for menus
    };

    // The shared instance, made at the first call.
    static MenuBar1& Shared();
    // Where the Window menu comes from; set before the first call of Shared (the Window menu lives
    // above this library). Without it the Window menu is a plain menu.
    static void SetWindowMenuMaker(std::function<QMenu*(MenuBar1&)> maker);

    // Puts the shared menus on a window's own menu bar.
    void Attach(QMenuBar* bar) const;

    // Every menu, entry and separator in table order.
    const std::vector<Entry>& Entries() const { return entries_; }
    // The command or menu of that name (no separators); none when the bar has no such item.
    QAction* FindItem(const std::string& name) const;
    QMenu* FindMenu(const std::string& name) const;
    const Entry* FindEntry(const std::string& name) const;
    void SetShortcut(const std::string& name, const std::string& shortcut);

    // The menu update: every command item gets its enabled state.
    void UpdateEnabling();
    // Runs the command of the item; false when nobody dealt with it. A focused text field or text
    // view of the active window does Cut, Copy, Paste and Select All itself.
    bool Dispatch(const std::string& name);
    // Whether the key is the shortcut of an enabled command (as of the last menu update).
    bool HasEnabledShortcut(const QKeyEvent& key) const;

    // "Cmd+Option+V" as this desktop writes it (Ctrl+Alt+V).
    static QKeySequence KeySequenceFromText(const std::string& shortcut);

signals:
    // Raised at the end of every menu update, for menus that keep their own entries.
    void MenusUpdated();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MenuBar1();
    void Untitled0();
    void Untitled1();
    void Untitled2();
    void Untitled3();
    void Untitled4();
    void Untitled5();
    void AddMenu(const std::string& name, const std::string& caption, QMenu* menu = nullptr);
    void AddItem(const std::string& menu, const std::string& name, const std::string& caption,
                 const std::string& shortcut, bool autoEnable, Kind kind = Kind::Item);
    void AddSeparator(const std::string& menu, const std::string& name);
    std::vector<MenuCommandTarget*> TargetChain() const;

    std::vector<Entry> entries_;
    std::vector<QMenu*> menus_;
    mutable std::vector<QPointer<QMenuBar>> bars_;
    // The window whose menu bar opened the menu now open or just chosen from, else none.
    QPointer<QWidget> menuWindow_;
};
