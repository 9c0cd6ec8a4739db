/*
 * Shows a firmware directory in two lists, one with the raw fields and one with readable names,
 * sizes and contents, and opens an image's blocks for viewing. ShowImages and ShowFound create
 * windows, register them and call open, which fills both lists through rebuildList and
 * addEntriesToList. Rows carry their list position and entry as tags, which expandRow and doView
 * read back. A timer compares the file system's seed with lastSeed and refills after a change.
 * Long reads run through readServingUser while the user goes on, so code after them must first
 * check that the window still exists.
 */
#include "filesystems/window/FwFSWin.h"

#include "app/App.h"
#include "app/GlobalsLayout.h"
#include "app/UITools.h"
#include "core/Globals.h"
#include "filesystems/iPodFwDirEntry.h"
#include "filesystems/iPodFwFS.h"
#include "filesystems/window/GlobalsView.h"
#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "framework/ServedWork.h"
#include "framework/Thread.h"
#include "model/BlockPartition.h"
#include "model/Container.h"
#include "model/GlobalsDisks.h"
#include "widgets/KelvSplitter.h"
#include "widgets/SelectAllListBox.h"
#include "widgets/UIToolsGeometry.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

namespace {

constexpr int kContentWidth = 856;
constexpr int kContentHeight = 422;

using EntryList = std::vector<std::shared_ptr<iPodFwDirEntry>>;

const char* const kTitle = "Firmware Files of ^0";

// The pointers clear themselves when a window is destroyed, so entries may be null until forget
// sweeps them out.
std::vector<QPointer<FwFSWin>>& wins()
{
    static std::vector<QPointer<FwFSWin>> windows;
    return windows;
}

void forget(FwFSWin* window)
{
    auto& list = wins();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [window](const QPointer<FwFSWin>& w) { return w.isNull() || w.data() == window; }),
               list.end());
}

// Widths given as shares of the list's width; "*" takes what the others leave.
void SetColumnShares(ListBox* list, const std::vector<std::string>& shares)
{
    const int width = list->viewport()->width() > 0 ? list->viewport()->width() : list->width();
    int used = 0;
    int rest = -1;
    for (size_t i = 0; i < shares.size(); ++i) {
        if (shares[i] == "*") {
            rest = int(i);
            continue;
        }
        const int pixels = width * std::stoi(shares[i]) / 100;
        list->SetColumnWidth(int(i), pixels);
        used += pixels;
    }
    // 180 pixels are kept back for columns without a share, and the rest column gets at least 40.
    // A raw list 816 wide gives 528 to the fixed shares, so "*" becomes 816 - 528 - 180 = 108.
    if (rest >= 0)
        list->SetColumnWidth(rest, std::max(40, width - used - 3 * 60));
}

uint32_t Field(const iPodFwDirEntry& entry, size_t offset)
{
    return entry.data.UInt32(offset);
}

std::string Hex(const iPodFwDirEntry& entry, size_t offset)
{
    return Globals::HexStr(Field(entry, offset), 0);
}

} // namespace

// One window per file system object: an open one is brought to the front instead of making a
// second.
FwFSWin* FwFSWin::ShowImages(std::shared_ptr<iPodFwFS> fs)
{
    if (!fs)
        return nullptr;
    forget(nullptr);
    for (size_t i = 0; i < wins().size(); ++i) {
        FwFSWin* window = wins()[i].data();
        if (window && window->iPod == fs) {
            window->show();
            window->raise();
            window->activateWindow();
            return window;
        }
        // Windows may come or go during the yield, so the loop goes by index and asks for the size
        // each time.
        Thread::YieldNow();
    }
    auto* window = new FwFSWin;
    wins().emplace_back(window);
    // Filling the lists can outlast the window, and the guarded pointer then returns null instead
    // of a dangling address.
    QPointer<FwFSWin> self(window);
    window->open(std::move(fs));
    return self.data();
}

// The window is shown before the search starts, so that the user sees it at work and can close it.
// The answer is null when the window went, was closed during the search, or nothing was found.
FwFSWin* FwFSWin::ShowFound(const std::shared_ptr<Container>& disk,
                            const std::function<std::shared_ptr<iPodFwFS>()>& find)
{
    forget(nullptr);
    auto* window = new FwFSWin;
    wins().emplace_back(window);
    QPointer<FwFSWin> self(window);
    window->setTitleFor(disk.get());
    window->setWindowTitle(window->title + QString::fromUtf8(" (reading\u2026)"));
    window->show();
    window->raise();
    window->activateWindow();
    std::shared_ptr<iPodFwFS> found;
    const bool ended = window->readServingUser([&found, &find] { found = find(); });
    if (!self)
        return nullptr;
    if (!ended) {
        window->close();
        return nullptr;
    }
    if (!found) {
        window->close();
        UITools::ShowMsg(nullptr, "No iPod firmware partition found", "");
        return nullptr;
    }
    window->open(std::move(found));
    return self.data();
}

std::vector<FwFSWin*> FwFSWin::OpenWindows()
{
    forget(nullptr);
    std::vector<FwFSWin*> open;
    for (const QPointer<FwFSWin>& w : wins())
        open.push_back(w.data());
    return open;
}

FwFSWin::FwFSWin()
{
    Layout();
    CreateControls();
    AddMenuHandler("FileClose", [this] { return _FileClose_Action(); });
    Globals::AdjustControls(this);
}

FwFSWin::~FwFSWin()
{
    forget(this);
}

void FwFSWin::Layout()
{
    content = UITools::MakeDocumentFrame(this, kTitle, Qt::WindowMinMaxButtonsHint, kContentWidth,
                                         kContentHeight, 64, 64);
}

void FwFSWin::setUpList(SelectAllListBox* list)
{
    list->setFont(UITools::SmallSystemFont(list));
    list->SetHasHeading(true);
    list->SetMultipleSelection(true);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The raw list's ten columns do not fit every window width: the last ones stay reachable.
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The directory's order is the order: headings never sort.
    list->OnSortColumn = [](int) { return true; };
    list->OnChange = [this] { listChanged(); };
    list->OnDoubleClick = [this, list] { listDoubleClicked(list); };
    list->OnExpandRow = [this, list](int row) { expandRow(list, row); };
    list->OnCellAction = [this](int row, int column) { listEditFinished(row, column); };
    // The press comes before the double click and leaves the row and column that listDoubleClicked
    // compares.
    connect(list, &QTreeWidget::itemPressed, this,
            [this, list](QTreeWidgetItem* item, int column) { listClicked(list, list->RowOfItem(item), column); });
    list->installEventFilter(this);
}

void FwFSWin::CreateControls()
{
    rawList = new SelectAllListBox(content, 10);
    rawList->setGeometry(20, 14, 816, 164);
    UITools::SetLocks(rawList, {true, true, true, false});
    setUpList(rawList);
    const char* rawHeadings[] = {"dev",      "name", "id",     "file start", "file length",
                                 "start addr", "entry ofs", "chksum", "vers", "load addr"};
    for (int i = 0; i < 10; ++i)
        rawList->SetHeading(i, rawHeadings[i]);
    SetColumnShares(rawList, {"7", "6", "6", "13", "20", "*", "13"});

    Timer1 = new QTimer(this);
    Timer1->setInterval(200);
    // The timer runs before briefList is made, so a tick does nothing until both lists exist.
    connect(Timer1, &QTimer::timeout, this, [this] {
        if (rawList && briefList)
            timerAction();
    });
    Timer1->start();

    viewBut = new QPushButton("&View", content);
    viewBut->setGeometry(756, 382, 80, 20);
    UITools::SetLocks(viewBut, {false, false, true, true});
    viewBut->setDefault(true);
    connect(viewBut, &QPushButton::clicked, this, [this] { doView(); });

    briefList = new SelectAllListBox(content, 3);
    briefList->setGeometry(20, 198, 481, 204);
    UITools::SetLocks(briefList, {true, true, false, true});
    setUpList(briefList);
    briefList->SetHeading(0, "Name");
    briefList->SetHeading(1, "Size");
    briefList->SetHeading(2, "Content");
    SetColumnShares(briefList, {"25", "35"});

    KelvSplitter1 = new KelvSplitter(content);
    // The splitter fills the gap exactly: the raw list ends at 14 + 164 = 178 and the brief list
    // starts 20 lower, at 198.
    KelvSplitter1->setGeometry(20, 178, 816, 20);
    UITools::SetLocks(KelvSplitter1, {true, true, true, false});
    KelvSplitter1->MinTopLeft = 50;
    KelvSplitter1->MinBottomRight = 50;

    KelvSplitter2 = new KelvSplitter(content);
    KelvSplitter2->setGeometry(501, 198, 20, 204);
    UITools::SetLocks(KelvSplitter2, {true, true, false, true});
    KelvSplitter2->MinTopLeft = 100;
    KelvSplitter2->MinBottomRight = 120;

    setTabOrder(rawList, viewBut);
    setTabOrder(viewBut, briefList);
}

void FwFSWin::open(std::shared_ptr<iPodFwFS> fs)
{
    iPod = std::move(fs);
    const std::shared_ptr<Container> partition = iPod->Partition();
    bs = partition ? int32_t(partition->BlockSize()) : 0;
    // addEntry divides by bs, so it must not stay 0.
    if (bs == 0)
        bs = 512;
    setTitleFor(partition.get());
    setWindowTitle(title);
    // The window shows at once, and its rows as soon as they are read.
    show();
    raise();
    activateWindow();
    rawList->setFocus();
    // rebuildList may wait for the disk while the user closes the window, so members are touched
    // again only after this pointer is checked.
    QPointer<FwFSWin> self(this);
    rebuildList();
    if (!self)
        return;
    updateControls();
}

void FwFSWin::setTitleFor(const Container* disk)
{
    QString title = kTitle;
    title.replace(title.indexOf("^0"), 2, QString::fromStdString(Globals::DiskDescription(disk)));
    // Kept without the reading mark, so that readServingUser can add the mark and take it off
    // again.
    this->title = title;
}

// Adds one row, with cells that depend on the list. Position and entry go into the tags of columns
// 0 and 1; the shared pointer keeps the entry usable for doView even after the directory was read
// again.
void FwFSWin::addEntry(int32_t index, ListBox* list, const std::shared_ptr<iPodFwDirEntry>& entry, bool isSubEntry,
                       bool hasSubEntries)
{
    const std::string dev = Field(*entry, 0) != 0 ? Globals::SwapString4(entry->data.StringValue(0, 4)) : "";
    const std::string name =
        Field(*entry, 4) != 0 ? Globals::SwapString4(entry->data.StringValue(4, 4)) + entry->NameSuffix() : "";
    // Only top-level rows become folders, so the tree is one level deep.
    const bool folder = !isSubEntry && hasSubEntries;
    auto add = [&](const std::vector<std::string>& cells) {
        if (folder)
            list->AddFolder(cells);
        else
            list->AddRow(cells);
        const int row = list->LastIndex();
        if (row >= 0) {
            list->SetCellTag(row, 0, index);
            list->SetCellTag(row, 1, entry);
        }
    };
    if (list == briefList) {
        if (!entry->IsValid() || name.empty())
            return;
        add({name, Globals::SizeStr(int64_t(entry->FileLength()), bs), entry->UserInfo()});
        return;
    }
    int32_t first = 0;
    int32_t count = 0;
    entry->GetBlockRangeInPartition(first, count);
    const int32_t entryOffset = int32_t(Field(*entry, 24));
    // The raw field and the block beside it can differ by the files offset: a byte offset of
    // 0x4400 with 512-byte blocks shows blk 35 when images count one block later.
    add({dev, name, Hex(*entry, 8), Hex(*entry, 12) + " (blk " + Globals::IntStr(first) + ")",
         Hex(*entry, 16) + " (" + Globals::SizeStr(int64_t(entry->FileLength()), false) + ", " + Globals::IntStr(count) +
             " blks)",
         Hex(*entry, 20), Hex(*entry, 24) + " (blk " + Globals::IntStr(int32_t(entryOffset / bs)) + ")", Hex(*entry, 28),
         Hex(*entry, 32), Hex(*entry, 36)});
}

void FwFSWin::addEntriesToList(ListBox* list, const std::shared_ptr<EntryList>& entries, bool isSubEntry, bool expand)
{
    QPointer<FwFSWin> self(this);
    // The file system refills its own list in place when the directory is read again, so the
    // length is taken afresh for every entry.
    for (size_t i = 0; entries && i < entries->size(); ++i) {
        std::shared_ptr<iPodFwDirEntry> entry = (*entries)[i];
        const bool hasSub = entry->HasSubEntries();
        const int before = list->ListCount();
        addEntry(int32_t(i), list, entry, isSubEntry, hasSub);
        // An entry left out of the brief list adds no row, and without the count test the row
        // before it would be opened. Opening leads to expandRow, which adds the sub-entries.
        if (expand && hasSub && list->ListCount() > before && list->LastIndex() >= 0)
            list->SetExpanded(list->LastIndex(), true);
        Thread::YieldNow();
        if (!self)
            return;
    }
}

void FwFSWin::expandRow(ListBox* list, int row)
{
    const std::any& tag = list->CellTag(row, 0);
    const int32_t* index = std::any_cast<int32_t>(&tag);
    // The directory may have shrunk since the row was made; the next rebuild replaces it.
    if (!index || !iPod || *index < 0 || size_t(*index) >= iPod->AllEntries(-1, false)->size())
        return;
    const int32_t entry = *index;
    try {
        // The entry is looked up again by position in the current directory, and its children are
        // added with expand off, so nothing opens below them.
        readServingUser([this, list, entry] { addEntriesToList(list, iPod->AllEntries(entry, true), true, false); });
    } catch (const ThreadEndException&) {
        // A folder opened as its row is made, by a fill that was given up: this runs in the list's
        // own signal, which no exception may cross. The fill ends at its next turn, outside the list.
    }
}

// Runs the work while the window keeps answering the user, and gives it up once the window is
// closed or gone. True then means that the work ran to its end and the window is still there. Off
// the main context it just runs the work directly.
bool FwFSWin::readServingUser(const std::function<void()>& work)
{
    if (!Thread::OnMainContext()) {
        work();
        return true;
    }
    const QPointer<FwFSWin> self(this);
    ++readings;
    ServedWork::Options options;
    options.beforeWaiting = [this] { setWindowTitle(title + QString::fromUtf8(" (reading\u2026)")); };
    // The stop test holds the guarded pointer and not this, since it may be asked after the window
    // was deleted.
    const bool ended = ServedWork::Run(work, [self] { return !self || self->closed; }, nullptr, options);
    if (!self)
        return false;
    // Readings can nest; the title goes back only when the outermost one ends.
    if (--readings == 0)
        setWindowTitle(title);
    return ended;
}

void FwFSWin::rebuildList()
{
    QPointer<FwFSWin> self(this);
    // Row numbers are remembered because the rows themselves are deleted; they are selected again
    // only if the new list is long enough.
    const int rawRow = rawList->ListIndex();
    const int briefRow = briefList->ListIndex();
    rawList->DeleteAllRows();
    briefList->DeleteAllRows();
    // Both lists are filled from this one list, which stays the same object even if the directory
    // is replaced during the fill.
    const std::shared_ptr<EntryList> top = iPod ? iPod->AllEntries(-1, false) : nullptr;
    const bool filled = readServingUser([this, top] {
        addEntriesToList(rawList, top, false, true);
        addEntriesToList(briefList, top, false, true);
    });
    if (!self || !filled)
        return;
    if (rawRow >= 0 && rawRow < rawList->ListCount())
        rawList->SetListIndex(rawRow);
    if (briefRow >= 0 && briefRow < briefList->ListCount())
        briefList->SetListIndex(briefRow);
    if (iPod)
        lastSeed = iPod->Seed();
}

bool FwFSWin::getCurrList(ListBox*& list) const
{
    QWidget* focus = focusWidget();
    // A click on View (or Tab to it) gives the button the focus; the list it acts on is the one
    // that had the focus before.
    if (focus == viewBut && lastFocusList)
        focus = lastFocusList.data();
    // When neither list has the focus, the caller's list is left untouched.
    if (focus != rawList && focus != briefList)
        return false;
    list = static_cast<ListBox*>(focus);
    return true;
}

bool FwFSWin::getCurrListAndRow(ListBox*& list, int32_t& row) const
{
    if (!getCurrList(list))
        return false;
    row = list->ListIndex();
    if (row < 0) {
        Seams::Beep();
        return false;
    }
    return true;
}

bool FwFSWin::listClicked(ListBox* list, int32_t row, int32_t column)
{
    lastClickList = list;
    lastClickRow = row;
    lastClickCol = column;
    return false;
}

void FwFSWin::listChanged()
{
    checkListUpdate();
    updateControls();
}

void FwFSWin::timerAction()
{
    // A rebuild that waits for the disk looks at the seed again when it is done.
    if (readings > 0)
        return;
    if (iPod && lastSeed != iPod->Seed()) {
        // Taken before the rebuild: if that throws, the same seed doesn't start it again at every
        // 200 ms tick.
        lastSeed = iPod->Seed();
        QPointer<FwFSWin> self(this);
        try {
            rebuildList();
        } catch (const RuntimeException&) {
            // The lists stay as far as they were filled; the next change of the seed rebuilds.
        }
        if (!self)
            return;
    }
    // getCurrList goes by the focus, so a window without a focused child gives it back to a list,
    // the raw one if it is visible.
    if (!focusWidget() || !isAncestorOf(focusWidget()))
        (rawList->isVisible() ? static_cast<QWidget*>(rawList) : briefList)->setFocus();
}

void FwFSWin::checkListUpdate()
{
    if (!forceRebuild)
        return;
    // Cleared first, so a change reported while the lists are rebuilt doesn't start a second
    // rebuild.
    forceRebuild = false;
    rebuildList();
}

// View acts on one image, so it is enabled for exactly one selected row. With no current list the
// button keeps its state.
void FwFSWin::updateControls()
{
    ListBox* list = nullptr;
    if (getCurrList(list))
        viewBut->setEnabled(list->SelCount() == 1);
}

void FwFSWin::doView()
{
    ListBox* list = nullptr;
    int32_t row = -1;
    if (!getCurrListAndRow(list, row))
        return;
    const std::any& tag = list->CellTag(row, 1);
    const auto* entry = std::any_cast<std::shared_ptr<iPodFwDirEntry>>(&tag);
    if (!entry || !*entry)
        return;
    int32_t first = 0;
    int32_t count = 0;
    (*entry)->GetBlockRangeInPartition(first, count);
    if (!(*entry)->IsValid()) {
        Seams::Beep();
        return;
    }
    const std::shared_ptr<Container> partition = iPod->Partition();
    if (!partition)
        return;
    const int64_t blockSize = partition->BlockSize();
    // The view is limited to the image's own blocks. Widening before multiplying keeps offsets
    // past 2 GiB right: block 5000000 of 512 bytes lies at byte 2560000000.
    auto range = std::make_shared<BlockPartition>(partition, int64_t(first) * blockSize, int64_t(count) * blockSize,
                                                  blockSize);
    Globals::ViewBlockDevice(range);
}

void FwFSWin::listDoubleClicked(ListBox* list)
{
    if (list == briefList) {
        // Goes through the button, so a double click does nothing while View is disabled.
        viewBut->click();
        return;
    }
    if (list == lastClickList.data() && list->ListIndex() == lastClickRow &&
        QGuiApplication::mouseButtons() == Qt::NoButton) {
        if (mayEdit(list, lastClickCol))
            list->EditCell(lastClickRow, lastClickCol);
        lastClickCol = -1;
        lastClickList = nullptr;
    }
}

bool FwFSWin::mayEdit(ListBox*, int32_t) const
{
    return false;
}

void FwFSWin::listEditFinished(int32_t, int32_t)
{
    // Only noted here; listChanged does the rebuild at the next change of a list.
    forceRebuild = true;
}

bool FwFSWin::listDropFile(const std::string&)
{
    return false;
}

bool FwFSWin::_FileClose_Action()
{
    close();
    return true;
}

void FwFSWin::closeEvent(QCloseEvent* event)
{
    event->accept();
    // Tells a reading under way to stop; the stop test in readServingUser looks at this flag.
    closed = true;
    Timer1->stop();
    // Off the list before App::CheckToQuit runs, so OpenWindows no longer reports this window.
    forget(this);
    App::CheckToQuit();
}

bool FwFSWin::eventFilter(QObject* watched, QEvent* event)
{
    // Remembered on arrival, so that getCurrList can still find the list once View has taken the
    // focus.
    if (event->type() == QEvent::FocusIn && (watched == rawList || watched == briefList))
        lastFocusList = static_cast<ListBox*>(watched);
    if (event->type() == QEvent::FocusOut && (watched == rawList || watched == briefList))
        updateControls();
    return QWidget::eventFilter(watched, event);
}
