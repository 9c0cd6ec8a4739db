/*
 * Builds one set of menus and routes their commands. The constructor fills entries_ and menus_
 * through AddMenu, AddItem and AddSeparator, and Attach shows the same menus on each window's bar.
 * UpdateEnabling and Dispatch both use the targets that TargetChain collects, so an item's state
 * reflects the objects that would receive its command. Handlers, lookups and shortcuts are tied to
 * an item by its name string. menuWindow_ carries the window from a menu's opening to the command
 * chosen in it.
 */
#include "app/MenuBar1.h"

#include "app/App.h"
#include "app/MenuCommandTarget.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <sstream>

namespace {

// Held in a function-local static, so the maker is constructed at first use and setting it does
// not depend on the order of static initialization.
std::function<QMenu*(MenuBar1&)>& WindowMenuMaker()
{
    static std::function<QMenu*(MenuBar1&)> maker;
    return maker;
}

// The focused text field or text view of the active window, which does the Edit commands itself.
QWidget* FocusedTextWidget()
{
    QWidget* focus = QApplication::focusWidget();
    if (!focus || focus->window() != QApplication::activeWindow())
        return nullptr;
    if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus) || qobject_cast<QTextEdit*>(focus))
        return focus;
    return nullptr;
}

// The slot of a text widget that does the Edit command (the three kinds share the slot names);
// none for a command it does not do, or one that would change a read-only text.
const char* TextSlot(QWidget* text, const std::string& name)
{
    if (!text)
        return nullptr;
    // Copy and Select All leave the text unchanged, so they are answered before the read-only
    // test; a read-only view offers these two but not Cut or Paste.
    if (name == "EditCopy")
        return "copy";
    if (name == "EditSelectAll")
        return "selectAll";
    if (text->property("readOnly").toBool())
        return nullptr;
    if (name == "EditCut")
        return "cut";
    if (name == "EditPaste")
        return "paste";
    return nullptr;
}

} // namespace

MenuBar1& MenuBar1::Shared()
{
    // Lives until the program ends: its menus may be on the menu bars of windows that outlive any
    // orderly teardown.
    static MenuBar1* shared = new MenuBar1;
    return *shared;
}

// The maker is read once, by Untitled4 inside the constructor; one set after Shared has run
// changes nothing.
void MenuBar1::SetWindowMenuMaker(std::function<QMenu*(MenuBar1&)> maker)
{
    WindowMenuMaker() = std::move(maker);
}

// The order of these calls is the order of the menus on each bar, since Attach follows menus_. The
// application object must exist already: the filter installed on it is how eventFilter sees keys
// pressed in windows this class does not know.
MenuBar1::MenuBar1()
{
    Untitled0();
    Untitled1();
    Untitled2();
    Untitled3();
    Untitled4();
    Untitled5();
    qApp->installEventFilter(this);
}

// The menu is added before its items because AddItem and AddSeparator must find it by name. An
// item marked true is enabled once a handler is bound to its name; one marked false stays off
// until an EnableMenuItems turns it on.
void MenuBar1::Untitled0()
{
    AddMenu("FileMenu", "&File");
    AddItem("FileMenu", "FileOpenFile", "&Open File...", "Cmd+O", true);
    AddItem("FileMenu", "FileClose", "&Close", "Cmd+W", true);
    AddSeparator("FileMenu", "UntitledItem");
    AddItem("FileMenu", "FileShowLocalDisks", "&Show Local Disks", "Cmd+L", true);
    AddSeparator("FileMenu", "UntitledSeparator1");
    AddItem("FileMenu", "RemoteConnect", "&Connect...", "Cmd+K", true);
    AddItem("FileMenu", "RemoteShowDisks", "&Show Remote Disks", "Cmd+Shift+L", false);
    AddSeparator("FileMenu", "RunAsRootSeparator");
    AddItem("FileMenu", "FileRunasRoot", "Run as Root...", "Cmd+Shift+R", false);
    AddItem("FileMenu", "FileAlwaysRunAsRoot", "Always Run as Root", "", false);
    AddSeparator("FileMenu", "UntitledItem");
    // Kind::Quit keeps this item enabled without a bound handler, and Dispatch falls back to
    // App::Quit for it.
    AddItem("FileMenu", "FileQuit", "Quit", "Cmd+Q", true, Kind::Quit);
}

void MenuBar1::Untitled1()
{
    AddMenu("EditMenu", "&Edit");
    AddItem("EditMenu", "EditUndo", "&Undo", "Cmd+Z", true);
    AddSeparator("EditMenu", "UntitledMenu1");
    AddItem("EditMenu", "EditCut", "Cu&t", "Cmd+X", true);
    AddItem("EditMenu", "EditCopy", "&Copy", "Cmd+C", true);
    AddItem("EditMenu", "EditPaste", "&Paste", "Cmd+V", true);
    AddItem("EditMenu", "EditClear", "&Delete", "", true);
    AddSeparator("EditMenu", "UntitledMenu0");
    // Not auto-enabled, so an update first switches it off; a focused text widget switches it on
    // again at the end.
    AddItem("EditMenu", "EditSelectAll", "Select &All", "Cmd+A", false);
}

// Each command here is declared with autoEnable false, so every menu update first disables it,
// even with a handler bound; an EnableMenuItems has to turn it on again each time.
void MenuBar1::Untitled2()
{
    AddMenu("DiskMenu", "&Disk");
    AddItem("DiskMenu", "DiskViewStructure", "View Structure", "Cmd+D", false);
    AddItem("DiskMenu", "DiskViewPartitions", "View Partitions", "Cmd+Shift+D", false);
    AddItem("DiskMenu", "DiskViewBlocks", "View Blocks", "Cmd+B", false);
    AddItem("DiskMenu", "DiskViewSubrange", "View Subrange...", "Cmd+Shift+B", false);
    AddItem("DiskMenu", "DiskViewiPodFwFS", "View iPod FwFS", "", false);
    AddSeparator("DiskMenu", "UntitledSeparator0");
    AddItem("DiskMenu", "DiskWritetofile", "Write Blocks to File...", "", false);
    AddItem("DiskMenu", "DiskReadfromFile", "Write File to Blocks...", "", false);
    AddItem("DiskMenu", "DiskCopyBlocks", "Copy Blocks to...", "", false);
    AddItem("DiskMenu", "DiskEraseBlocks", "Erase Blocks...", "", false);
    AddSeparator("DiskMenu", "UntitledItem");
    AddItem("DiskMenu", "DiskBackup", "Backup Used Blocks...", "", false);
    AddItem("DiskMenu", "DiskRestore", "Restore from Backup...", "", false);
    AddSeparator("DiskMenu", "UntitledItem");
    AddItem("DiskMenu", "DiskBlockScan", "Scan...", "", false);
    AddSeparator("DiskMenu", "UntitledSeparator3");
    AddItem("DiskMenu", "DiskFixPartitionSize", "Fix Partition Size", "", false);
    AddItem("DiskMenu", "DiskExpandPartitionMap", "Expand Partition Map", "", false);
    AddItem("DiskMenu", "DiskCheckVolumeStructure", "Check Volume Structure", "Cmd+Option+V", false);
    AddItem("DiskMenu", "DiskConverttoGPT", "Convert to GPT", "", false);
    AddItem("DiskMenu", "DiskFixGPTchecksums", "Update GPT checksums", "", false);
    AddItem("DiskMenu", "DiskReloadAsGPT", "Reload as GPT", "", false);
    AddItem("DiskMenu", "DiskInstallfixedbootloader", "Install \"fixed\" boot loader...", "", false);
    AddSeparator("DiskMenu", "UntitledItem");
    AddItem("DiskMenu", "DiskEject", "Eject", "Cmd+E", false);
}

void MenuBar1::Untitled3()
{
    AddMenu("BlockViewMenu", "Block&View");
    AddItem("BlockViewMenu", "DiskNextBlock", "&Next Block", "", true);
    AddItem("BlockViewMenu", "DiskPreviousBlock", "&Previous Block", "", true);
    AddSeparator("BlockViewMenu", "UntitledSeparator2");
    AddItem("BlockViewMenu", "BlockViewBack", "&Back", "", false);
    AddItem("BlockViewMenu", "BlockViewForward", "F&orward", "", false);
    AddItem("BlockViewMenu", "BlockViewHistory", "&History", "", true);
    AddSeparator("BlockViewMenu", "UntitledSeparator");
    AddItem("BlockViewMenu", "BlockViewAsHex", "View Hex", "Cmd+1", false);
    AddItem("BlockViewMenu", "BlockViewAsTmpl", "View Template", "Cmd+2", false);
    AddItem("BlockViewMenu", "BlockViewDump", "drutil output", "Cmd+3", false);
    AddItem("BlockViewMenu", "DiskFind", "Find...", "Cmd+F", true);
    AddItem("BlockViewMenu", "DiskFindAgain", "Find Again", "Cmd+G", false);
    AddItem("BlockViewMenu", "DiskFindAgainReverse", "Find Again (Reversed)", "Cmd+Shift+G", false);
    AddSeparator("BlockViewMenu", "UntitledItem");
    AddItem("BlockViewMenu", "DiskMakeWritable", "&Make Writable", "Cmd+Shift+M", false);
    AddItem("BlockViewMenu", "DiskSaveChanges", "&Save Changes", "Cmd+S", false);
    AddItem("BlockViewMenu", "DiskShowJournal", "Show &Journal", "Cmd+J", false);
}

// The maker runs while Shared is still constructing the instance, so it must use the reference it
// is given: calling Shared from inside it would re-enter the static's initialization. A null
// result ends as a plain menu.
void MenuBar1::Untitled4()
{
    AddMenu("WindowMenu", "&Window", WindowMenuMaker() ? WindowMenuMaker()(*this) : nullptr);
}

void MenuBar1::Untitled5()
{
    // On this desktop the About command stays in the Help menu: there is no application menu.
    AddMenu("HelpMenu", "&Help");
    AddItem("HelpMenu", "HelpAbout", "&About...", "", true);
}

void MenuBar1::AddMenu(const std::string& name, const std::string& caption, QMenu* menu)
{
    if (!menu)
        menu = new QMenu;
    menu->setObjectName(QString::fromStdString(name));
    menu->setTitle(QString::fromStdString(caption));
    menu->menuAction()->setObjectName(QString::fromStdString(name));
    connect(menu, &QMenu::aboutToShow, this, [this, menu] {
        // A menu opened on a window's menu bar serves that window, which the window system may
        // not have activated yet (or another window came in front meanwhile).
        menuWindow_ = nullptr;
        // The same menu action sits on several bars; the bar that has it as its active action
        // tells which window the user opened it from. Without such a bar, TargetChain falls back
        // to the active window.
        for (const QPointer<QMenuBar>& bar : bars_)
            if (bar && bar->activeAction() == menu->menuAction())
                menuWindow_ = bar->window();
        UpdateEnabling();
    });
    // The item chosen is triggered right after the menu has closed: it goes to that window too.
    connect(menu, &QMenu::aboutToHide, this, [this] { QTimer::singleShot(0, this, [this] { menuWindow_ = nullptr; }); });
    menus_.push_back(menu);
    entries_.push_back({name, caption, "", true, Kind::Menu, "", menu->menuAction()});
}

void MenuBar1::AddItem(const std::string& menu, const std::string& name, const std::string& caption,
                       const std::string& shortcut, bool autoEnable, Kind kind)
{
    QMenu* holder = FindMenu(menu);
    QAction* action = holder->addAction(QString::fromStdString(caption));
    action->setObjectName(QString::fromStdString(name));
    if (!shortcut.empty())
        action->setShortcut(KeySequenceFromText(shortcut));
    if (kind == Kind::Quit)
        action->setMenuRole(QAction::QuitRole);
    action->setEnabled(autoEnable);
    // The slot keeps a copy of the name, not a pointer to the Entry: entries_ reallocates as it
    // grows, which would leave such a pointer dangling.
    connect(action, &QAction::triggered, this, [this, name] { Dispatch(name); });
    entries_.push_back({name, caption, shortcut, autoEnable, kind, menu, action});
}

// Separator names may repeat, as UntitledItem does within the File menu, because FindEntry and
// SetShortcut pass over separators.
void MenuBar1::AddSeparator(const std::string& menu, const std::string& name)
{
    QAction* action = FindMenu(menu)->addSeparator();
    action->setObjectName(QString::fromStdString(name));
    entries_.push_back({name, "-", "", true, Kind::Separator, menu, action});
}

void MenuBar1::Attach(QMenuBar* bar) const
{
    // Bars of destroyed windows have become null QPointers; dropping them here keeps bars_ from
    // growing with each window opened.
    bars_.erase(std::remove_if(bars_.begin(), bars_.end(), [](const QPointer<QMenuBar>& b) { return b.isNull(); }),
                bars_.end());
    bars_.push_back(bar);
    // A QMenuBar does not take ownership of these menus, so they outlive a destroyed window.
    for (QMenu* menu : menus_)
        bar->addMenu(menu);
}

// The pointer stays valid after construction, since entries_ grows only during the constructor's
// calls. With equal names the first in table order wins.
const MenuBar1::Entry* MenuBar1::FindEntry(const std::string& name) const
{
    for (const Entry& entry : entries_)
        if (entry.name == name && entry.kind != Kind::Separator)
            return &entry;
    return nullptr;
}

QAction* MenuBar1::FindItem(const std::string& name) const
{
    const Entry* entry = FindEntry(name);
    return entry ? entry->action : nullptr;
}

QMenu* MenuBar1::FindMenu(const std::string& name) const
{
    for (QMenu* menu : menus_)
        if (menu->objectName().toStdString() == name)
            return menu;
    return nullptr;
}

// Changes the table and the live action together, so key matching uses the new shortcut at once.
// An empty shortcut removes the key; an unknown name changes nothing.
void MenuBar1::SetShortcut(const std::string& name, const std::string& shortcut)
{
    for (Entry& entry : entries_)
        if (entry.name == name && entry.kind != Kind::Separator) {
            entry.shortcut = shortcut;
            entry.action->setShortcut(KeySequenceFromText(shortcut));
        }
}

// Splits at each plus sign, swaps the two Mac modifier names and joins the parts again:
// "Cmd+Shift+L" becomes "Ctrl+Shift+L". Other parts pass through as they are, and empty text gives
// an empty sequence.
QKeySequence MenuBar1::KeySequenceFromText(const std::string& shortcut)
{
    std::istringstream parts(shortcut);
    std::string part, text;
    while (std::getline(parts, part, '+')) {
        if (part == "Cmd")
            part = "Ctrl";
        else if (part == "Option")
            part = "Alt";
        text += (text.empty() ? "" : "+") + part;
    }
    return QKeySequence::fromString(QString::fromStdString(text), QKeySequence::PortableText);
}

// Collects targets from the innermost outwards: for a focused field inside a panel inside a
// window, those of the three that are MenuCommandTargets, in that order. Empty when there is no
// window to serve.
std::vector<MenuCommandTarget*> MenuBar1::TargetChain() const
{
    std::vector<MenuCommandTarget*> chain;
    QWidget* window = menuWindow_ ? menuWindow_.data() : QApplication::activeWindow();
    if (!window)
        return chain;
    QWidget* focus = QApplication::focusWidget();
    QWidget* w = focus && focus->window() == window ? focus : window;
    for (; w; w = w->parentWidget()) {
        if (auto* target = dynamic_cast<MenuCommandTarget*>(w))
            chain.push_back(target);
        // Stops at the window, so a dialog's commands do not travel on to the window that owns it.
        if (w == window)
            break;
    }
    return chain;
}

// Works in passes, later ones overriding earlier ones: states from bound handlers, the
// application's EnableMenuItems, those of the targets, then the focused text widget.
void MenuBar1::UpdateEnabling()
{
    const std::vector<MenuCommandTarget*> chain = TargetChain();
    MenuCommandTarget& app = App::MenuHandlers();
    for (const Entry& entry : entries_) {
        if (entry.kind != Kind::Item && entry.kind != Kind::Quit)
            continue;
        bool served = entry.kind == Kind::Quit || app.HasMenuHandler(entry.name);
        for (MenuCommandTarget* target : chain)
            served = served || target->HasMenuHandler(entry.name);
        entry.action->setEnabled(entry.autoEnable && served);
    }
    app.EnableMenuItems();
    // The window first, the focused control last: the innermost has the final word.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        (*it)->EnableMenuItems();
    // A read-only text view ends with Copy and Select All on and Cut and Paste off; the selection
    // and the clipboard are not looked at.
    if (QWidget* text = FocusedTextWidget())
        for (const char* name : {"EditCut", "EditCopy", "EditPaste", "EditSelectAll"})
            FindItem(name)->setEnabled(TextSlot(text, name) != nullptr);
    emit MenusUpdated();
}

bool MenuBar1::Dispatch(const std::string& name)
{
    const Entry* entry = FindEntry(name);
    // Dispatch can be called by name as well as from a triggered action, so the enabled state is
    // tested here too, as the last update left it.
    if (!entry || !entry->action->isEnabled())
        return false;
    // A focused text field takes the Edit commands as its own keys would.
    QWidget* text = FocusedTextWidget();
    // Once a slot is found, the text widget has the command to itself: the invocation's result is
    // returned and no target is tried.
    if (const char* slot = TextSlot(text, name))
        return QMetaObject::invokeMethod(text, slot);
    // The first target to return true ends the walk. The chain holds plain pointers, so a handler
    // that destroys an outer target has to return true.
    for (MenuCommandTarget* target : TargetChain())
        if (target->HandleMenuCommand(name))
            return true;
    if (App::MenuHandlers().HandleMenuCommand(name))
        return true;
    // Reached only when no handler dealt with the quit, so a target can take it over by returning
    // true.
    if (entry->kind == Kind::Quit) {
        App::Quit();
        return true;
    }
    return false;
}

bool MenuBar1::HasEnabledShortcut(const QKeyEvent& key) const
{
    const QKeySequence pressed(key.keyCombination());
    for (const Entry& entry : entries_)
        if (entry.kind != Kind::Menu && entry.action && entry.action->isEnabled() && !entry.action->shortcut().isEmpty()
            && entry.action->shortcut().matches(pressed) == QKeySequence::ExactMatch)
            return true;
    return false;
}

bool MenuBar1::eventFilter(QObject* watched, QEvent* event)
{
    // Shortcuts only match enabled actions, so the states must be current before the key is
    // matched; every shortcut of the program carries Ctrl or Alt.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))
            UpdateEnabling();
    }
    // The quit's key reaches a widget only when no menu bar took it: the window in front has none
    // (a note, a question, a sheet) or is kept from it by a modal one. A note never keeps the user
    // from quitting: the quit closes it as it closes every window. Later, from the event loop, so
    // that the note's own key handling has ended first.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        auto* key = static_cast<QKeyEvent*>(event);
        const QAction* quit = FindItem("FileQuit");
        // A held key repeats; counting its first press alone keeps one long press from queueing
        // several quits.
        if (!key->isAutoRepeat() && quit && !quit->shortcut().isEmpty()
            && quit->shortcut().matches(QKeySequence(key->keyCombination())) == QKeySequence::ExactMatch) {
            QTimer::singleShot(0, qApp, [] { App::Quit(); });
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
