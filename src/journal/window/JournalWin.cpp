#include "journal/window/JournalWin.h"

#include "app/App.h"
#include "core/Globals.h"
#include "core/Logging.h"
#include "model/GlobalsDisks.h"
#include "app/GlobalsLayout.h"
#include "app/MenuBar1.h"
#include "app/UITools.h"
#include "blockviewer/BlockViewer.h"
#include "core/ProgressReports.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "framework/ServedWork.h"
#include "framework/Thread.h"
#include "journal/JournalFile.h"
#include "journal/JournalIterator.h"
#include "journal/window/GlobalsJournal.h"
#include "localdisk/BlockMemory.h"
#include "model/ChunkChangeInfo.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/DiskAccessor.h"
#include "model/NotificationQueue.h"
#include "framework/ui/WindowList.h"
#include "widgets/ProgressContainer.h"
#include "widgets/ProgressPlainWin.h"
#include "widgets/SelectAllListBox.h"
#include "widgets/UIToolsGeometry.h"

#include "framework/BlockingCall.h"

#include <QCloseEvent>
#include <QLabel>
#include <QHeaderView>
#include <QLocale>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <chrono>

namespace {
constexpr int kContentWidth = 500;
constexpr int kContentHeight = 300;
// The listing reads entries for about this long, then shows them and gives the user a turn. The
// first rows come sooner, so that the screen fills at once.
constexpr auto kListingSlice = std::chrono::milliseconds(20);
constexpr size_t kFirstRows = 100;
// How long the quit waits for a restore to end before it goes on without it (as for the block
// operations).
constexpr auto kQuitWait = std::chrono::seconds(15);

// The restores of windows closed before they had ended: each ends on its own once its write is
// given up or has landed (it no longer reaches its window), and the quit waits for them as for
// the others. Never destroyed: one that still waits when the program ends is left to it.
std::vector<std::unique_ptr<Thread>>& RestoresLetGo()
{
    static auto* restores = new std::vector<std::unique_ptr<Thread>>;
    auto& list = *restores;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& t) { return !t->IsRunning(); }), list.end());
    return list;
}

// Asks the disk for an iterator over its journal on a cooperative thread, the calls to the
// journal's file on workers, while the windows go on answering the user: a journal file on a
// medium that hangs holds up this command alone. Abort, or the owner's end, gives the question
// up; givenUp then tells it apart from a disk without journal.
std::shared_ptr<JournalIterator> NewIteratorServingUser(const std::shared_ptr<DiskAccessor>& disk, bool interactive,
                                                        const QPointer<QWidget>& owner, bool& givenUp)
{
    struct Asked {
        std::shared_ptr<JournalIterator> iter;
        bool done = false;
        bool stopped = false;
    };
    auto asked = std::make_shared<Asked>();
    Thread asking([disk, interactive, asked] {
        BlockingCall::Scope offMainThread([asked] { return asked->stopped; });
        std::shared_ptr<JournalIterator> iter = disk->NewJournalIterator(interactive);
        asked->done = !BlockingCall::GivenUp();
        asked->iter = std::move(iter);
    });
    asking.Run();
    std::shared_ptr<ProgressReports> progress;
    auto since = std::chrono::steady_clock::now();
    while (asking.IsRunning()) {
        if (!owner || (progress && progress->WasStopped()))
            asked->stopped = true;
        if (!progress && !asked->stopped && ProgressPlainWin::WaitWindowDue(since, &asking)) {
            auto* window = new ProgressPlainWin("Open Journal of " + disk->LocalName(), false);
            window->setAttribute(Qt::WA_DeleteOnClose);
            progress = window->Content()->Reports();
            progress->SetProgress(0, 0, 0, -1, false, "Reading the journal of " + disk->LocalName() + "\u2026", true);
        }
        Thread::SleepServingUser(10);
    }
    if (progress)
        progress->SetProgress(0, 0, 0, -1, true, "", false);
    givenUp = asked->stopped || !asked->done || !owner;
    return givenUp ? nullptr : asked->iter;
}

} // namespace

JournalWin::JournalWin()
{
    Layout();
    CreateControls();
    AddMenuHandler("FileClose", [this] { return _FileClose_Action(); });
    doOpen();
}

JournalWin::~JournalWin()
{
    stopRestore();
    blkChgRef.ReleaseNow();
    // Stops the listing at its next step: it reads this window's members.
    listing.reset();
}

void JournalWin::Layout()
{
    content = UITools::MakeDocumentFrame(this, "Journal of ", Qt::WindowMinMaxButtonsHint, kContentWidth, kContentHeight,
                                         64, 64);
}

void JournalWin::CreateControls()
{
    theList = new SelectAllListBox(content, 4);
    theList->setGeometry(20, 14, 460, 228);
    UITools::SetLocks(theList, {true, true, true, true});
    theList->SetHasHeading(true);
    theList->SetHeading(0, "#");
    theList->SetHeading(1, "Time");
    theList->SetHeading(2, "Block");
    theList->SetHeading(3, "Information");
    theList->SetColumnWidth(0, 28);
    theList->SetColumnWidth(1, 130);
    theList->SetColumnWidth(2, 46);
    theList->SetMultipleSelection(true);
    theList->setFont(UITools::SmallSystemFont(theList));
    theList->OnChange = [this] { theList_Change(); };
    theList->OnDoubleClick = [this] { theList_DoubleClick(); };
    theList->OnCompareRows = [this](int row1, int row2, int column, int& result) {
        return compareRows(row1, row2, column, result);
    };
    // "Information" is never sorted, and an empty list has nothing to order.
    theList->OnSortColumn = [this](int column) { return column >= 3 || theList->ListCount() == 0; };

    viewBut = new QPushButton("&View", content);
    viewBut->setGeometry(400, 260, 80, 20);
    UITools::SetLocks(viewBut, {false, false, true, true});
    viewBut->setDefault(true);
    viewBut->setEnabled(false);
    connect(viewBut, &QPushButton::clicked, this, [this] { viewBut_Action(); });

    restoreBut = new QPushButton("&Restore", content);
    restoreBut->setGeometry(308, 260, 80, 20);
    UITools::SetLocks(restoreBut, {false, false, true, true});
    restoreBut->setEnabled(false);
    connect(restoreBut, &QPushButton::clicked, this, [this] { restoreBut_Action(); });

    openBut = new QPushButton("&Open journal file...", content);
    openBut->setGeometry(20, 260, 162, 20);
    UITools::SetLocks(openBut, {false, false, true, true});
    openBut->setEnabled(false);
    connect(openBut, &QPushButton::clicked, this, [this] { openBut_Action(); });

    // Between the list and the buttons: how far a long listing has come.
    listingLabel = new QLabel(content);
    listingLabel->setGeometry(20, 243, 460, 16);
    UITools::SetLocks(listingLabel, {true, false, true, true});
    listingLabel->setFont(UITools::SmallSystemFont(listingLabel));
    listingLabel->hide();

    setTabOrder(theList, viewBut);
    setTabOrder(viewBut, restoreBut);
    setTabOrder(restoreBut, openBut);
}

void JournalWin::doOpen()
{
    Globals::AdjustControls(this);
    blkChgRef = DataCache::ChunkChanged()->AddListener(*this, 0, "JournalWin");
}

void JournalWin::doClose()
{
    blkChgRef.ReleaseNow();
}

void JournalWin::closeEvent(QCloseEvent* event)
{
    stopRestore();
    if (listing)
        listing->Kill();
    event->accept();
    doClose();
    App::CheckToQuit();
}

void JournalWin::ShowJournal(std::shared_ptr<DiskAccessor> d, bool interactive)
{
    if (!d)
        return;
    const std::string title = "Journal of " + d->LocalName();
    QPointer<JournalWin> self(this);
    if (disk) {
        if (journalIter || !interactive) {
            show();
            raise();
            activateWindow();
            return;
        }
    } else {
        QWidget* other = Globals::FindWindowWithTitle(title);
        if (!self)
            return;
        if (other && other != this) {
            other->show();
            other->raise();
            other->activateWindow();
            close();
            return;
        }
    }
    // A second Show Journal meanwhile finds this window by its title.
    if (!disk)
        setWindowTitle(QString::fromStdString(title));
    bool givenUp = false;
    journalIter = NewIteratorServingUser(d, interactive, QPointer<QWidget>(this), givenUp);
    if (!self)
        return;
    if (givenUp) {
        if (!disk)
            close();
        return;
    }
    if (!journalIter) {
        if (interactive) {
            show();
            raise();
            return;
        }
        UITools::ShowMsg(this, "Disk has no journal", d->LastErrorMsg());
        if (!self)
            return;
    }
    disk = std::move(d);
    setWindowTitle(QString::fromStdString(title));
    updateList();
    if (!self)
        return;
    updateControls();
    show();
    raise();
    activateWindow();
}

void JournalWin::Notify(int32_t, const std::any& info)
{
    const auto* notice = std::any_cast<ChunkChangeInfo>(&info);
    if (!notice || !disk || !notice->IsSameDevice(*disk))
        return;
    updateList();
}

void JournalWin::updateList()
{
    // The list is read on a cooperative thread, so that the windows answer the user while a long
    // journal is listed and a write's change notice costs the writer nothing. A notice that comes
    // while the list is being read asks that thread for one more pass: one fill at a time, and the
    // last pass sees the newest journal. A restore refers to the journal's entries as they were
    // read when it began, and a pass from the first entry reads them anew: the list is read again
    // once the restore has ended.
    if (restoreRunning())
        return;
    if (refreshing) {
        refreshAgain = true;
        return;
    }
    refreshing = true;
    listing = std::make_unique<Thread>([this] {
        QPointer<JournalWin> self(this);
        do {
            refreshAgain = false;
            fetchList();
            if (!self)
                return;
            showList();
            if (!self)
                return;
        } while (refreshAgain && !restoreRunning());
        refreshing = false;
    });
    listing->Run();
}

void JournalWin::fetchList()
{
    if (!journalIter)
        return;
    std::shared_ptr<JournalIterator> iter = journalIter;
    if (iter->NeedsReset()) {
        iter->Reset();
        theList->DeleteAllRows();
        pendingCells.clear();
        refs.clear();
        times.clear();
        blkNums.clear();
        markers.clear();
    }
    QPointer<JournalWin> self(this);
    // A read that needs the medium waits on a worker, so that a slow or hung journal file holds up
    // this list alone; closing the window gives the read up.
    BlockingCall::Scope offMainThread([self] { return !self; });
    JournalEntryInfo entry;
    bool error = false;
    bool more = true;
    // The rows come in batches as the entries are read: a long journal fills the list before the
    // user's eyes, and each batch costs the list one insertion.
    while (more) {
        const auto sliceEnd = std::chrono::steady_clock::now() + kListingSlice;
        const size_t sliceStart = refs.size();
        while ((more = iter->GetNextEntry(entry, error))) {
            if (!self)
                return;
            refs.push_back(entry.id);
            times.push_back(entry.date);
            blkNums.push_back(double(entry.blockNumber));
            markers.push_back(entry.blockNumber < 0 ? entry.comment : std::string());
            pendingCells.push_back(rowCells(refs.size() - 1));
            if (refs.size() == kFirstRows || (refs.size() - sliceStart) % 64 == 0)
                if (refs.size() == kFirstRows || std::chrono::steady_clock::now() >= sliceEnd)
                    break;
        }
        if (!self)
            return;
        addNewRows();
        showProgress(more ? iter.get() : nullptr);
        if (more)
            Thread::YieldNow();
        if (!self)
            return;
    }
    if (!self)
        return;
    showProgress(nullptr);
    // Every refresh meets the damage again; the user hears of it once. A read given up (the window
    // closing) says nothing about the journal.
    if (error && !iter->TheJournalFile()->ReadGivenUp() && !damageReported) {
        damageReported = true;
        UITools::ShowMsg(this, "The journal can only be listed up to a damaged entry",
                         iter->TheJournalFile()->LastErrorMsg());
    }
}

void JournalWin::showList()
{
    addNewRows();
    if (!listGrew)
        return;
    listGrew = false;
    if (theList->SortedColumn() >= 0)
        theList->Sort(theList->SortedColumn(), theList->header()->sortIndicatorOrder() == Qt::AscendingOrder);
    updateControls();
}

void JournalWin::addNewRows()
{
    const size_t from = size_t(theList->ListCount());
    if (from >= refs.size())
        return;
    std::vector<std::vector<std::string>> rows = std::move(pendingCells);
    pendingCells.clear();
    std::vector<std::any> tags;
    tags.reserve(refs.size() - from);
    for (size_t i = from; i < refs.size(); ++i) {
        if (i - from >= rows.size())
            rows.push_back(rowCells(i));
        tags.emplace_back(int32_t(i));
    }
    theList->AddRows(rows, std::move(tags));
    listGrew = true;
}

std::vector<std::string> JournalWin::rowCells(size_t i) const
{
    const QLocale locale;
    const std::string time = (locale.toString(times[i].date(), QLocale::ShortFormat) + " " +
                              locale.toString(times[i].time(), QLocale::ShortFormat))
                                 .toStdString();
    const std::string block = blkNums[i] >= 0 ? Globals::IntStr(int64_t(blkNums[i])) : std::string();
    return {Globals::IntStr(int32_t(i + 1)), time, block, markers[i]};
}

void JournalWin::showProgress(const JournalIterator* listingFrom)
{
    if (!listingFrom) {
        listingLabel->hide();
        return;
    }
    // The entries still to come are guessed from the bytes left and the entries' length so far.
    const int64_t listed = int64_t(refs.size());
    const int64_t passed = listingFrom->BytesPassed();
    const int64_t left = listingFrom->BytesInAll() - passed;
    const int64_t guess = passed > 0 && listed > 0 ? listed + int64_t(double(left) * double(listed) / double(passed)) : listed;
    const QLocale locale;
    listingLabel->setText(QString("Listing\u2026 %1 of ~%2 entries").arg(locale.toString(qlonglong(listed)),
                                                                        locale.toString(qlonglong(std::max(guess, listed)))));
    listingLabel->show();
}

int JournalWin::elementOfRow(int row) const
{
    const std::any& tag = theList->CellTag(row, 0);
    const int32_t* index = std::any_cast<int32_t>(&tag);
    if (!index || *index < 0 || size_t(*index) >= refs.size())
        return -1;
    return *index;
}

bool JournalWin::compareRows(int row1, int row2, int column, int& result) const
{
    const int a = elementOfRow(row1);
    const int b = elementOfRow(row2);
    if (a < 0 || b < 0 || column > 2) {
        // The Information column keeps the order the rows are in.
        result = 0;
        return true;
    }
    double keyA = a;
    double keyB = b;
    if (column == 1) {
        keyA = double(times[size_t(a)].toSecsSinceEpoch());
        keyB = double(times[size_t(b)].toSecsSinceEpoch());
    } else if (column == 2) {
        keyA = blkNums[size_t(a)];
        keyB = blkNums[size_t(b)];
    }
    // The list box's ascending direction puts the largest key at the top.
    result = keyA > keyB ? -1 : keyA < keyB ? 1 : (a > b ? -1 : a < b ? 1 : 0);
    return true;
}

void JournalWin::updateControls()
{
    bool hasBlock = false;
    const int selected = theList->SelCount();
    int seen = 0;
    for (int row = 0; row < theList->ListCount() && seen < selected; ++row) {
        if (!theList->Selected(row))
            continue;
        ++seen;
        const int i = elementOfRow(row);
        if (i >= 0 && blkNums[size_t(i)] >= 0)
            hasBlock = true;
    }
    viewBut->setEnabled(selected == 1 && hasBlock);
    restoreBut->setEnabled(selected >= 1 && hasBlock && !restoreRunning());
    openBut->setEnabled(!journalIter);
}

void JournalWin::theList_Change()
{
    updateControls();
}

void JournalWin::theList_DoubleClick()
{
    doView();
}

void JournalWin::viewBut_Action()
{
    doView();
}

void JournalWin::restoreBut_Action()
{
    doRestore();
}

void JournalWin::openBut_Action()
{
    ShowJournal(disk, true);
}

bool JournalWin::_FileClose_Action()
{
    close();
    return true;
}

void JournalWin::doView()
{
    const int row = theList->ListIndex();
    if (row < 0 || !journalIter || !disk) {
        Seams::Beep();
        return;
    }
    const int i = elementOfRow(row);
    if (i < 0 || blkNums[size_t(i)] < 0) {
        Seams::Beep();
        return;
    }
    // The saved bytes are read from the journal's file on a cooperative thread whose reads go to
    // workers: a journal on a medium that hangs holds up this command alone, while every window
    // answers. Closing the window gives the read up; View waits meanwhile.
    const std::shared_ptr<JournalFile> file = journalIter->TheJournalFile();
    const int64_t blockNumber = int64_t(blkNums[size_t(i)]);
    const auto ref = refs[size_t(i)];
    auto data = std::make_shared<std::optional<MemoryBlock>>();
    const QPointer<JournalWin> self(this);
    viewBut->setEnabled(false);
    const bool read = ServedWork::Run([file, ref, data] { *data = file->RetrieveBlock(ref); },
                                      [self] { return !self || !self->isVisible(); }, nullptr);
    if (!self)
        return;
    updateControls();
    if (!read)
        return;
    const int64_t blockSize = disk ? disk->PhysBlockSize() : 0;
    if (!*data || blockSize <= 0 || blockSize > INT32_MAX) {
        Seams::Beep();
        if (!*data)
            UITools::ShowMsg(this, "The saved block cannot be shown", file->LastErrorMsg());
        return;
    }
    auto memory = std::make_shared<BlockMemory>(windowTitle().toStdString(), "Block " + Globals::IntStr(blockNumber),
                                                std::make_shared<MemoryBlock>(std::move(**data)), int32_t(blockSize));
    BlockViewer::ShowBlocks(std::make_shared<Container>(memory, 0), nullptr, false);
}

void JournalWin::doRestore()
{
    const int selected = theList->SelCount();
    if (selected == 0 || !journalIter || !disk)
        return;
    QPointer<JournalWin> self(this);
    std::vector<int64_t> ids;
    for (int row = 0; row < theList->ListCount() && int(ids.size()) < selected; ++row) {
        if (theList->Selected(row)) {
            const int i = elementOfRow(row);
            if (i >= 0)
                ids.push_back(refs[size_t(i)]);
        }
        Thread::YieldNow();
        if (!self)
            return;
    }
    std::shared_ptr<DiskAccessor> target = disk;
    std::shared_ptr<JournalIterator> iter = journalIter;
    if (restoreRunning())
        return; // the button is disabled meanwhile
    if (!target->CanWrite() && !Globals::ManageEnableWriting(*target, true, this))
        return;
    if (!self)
        return;
    // The blocks are written on a cooperative thread behind a progress window, so that the windows
    // answer meanwhile; Abort, or closing this window, stops it after the block in progress, and
    // the entries of the blocks written are the ones freed.
    auto* window = new ProgressPlainWin("Restore from Journal onto " + target->LocalName(), false);
    window->setAttribute(Qt::WA_DeleteOnClose);
    std::shared_ptr<ProgressReports> progress = window->Content()->Reports();
    auto stop = std::make_shared<bool>(false);
    stopRestoring = stop;
    restoring = std::make_unique<Thread>([self, iter, ids, progress, stop] {
        const std::shared_ptr<JournalFile> journal = iter->TheJournalFile();
        bool ok = false;
        {
            // The journal's file and the disk are reached on workers: a medium that hangs holds up
            // this restore alone, and Abort gives a read or a write of the disk up (the block being
            // written keeps its entry: it may or may not have been written back).
            BlockingCall::Scope offMainThread([&] { return *stop || progress->WasStopped(); },
                                              BlockingCall::Scope::Writes::GivenUp);
            ok = journal->Rollback(ids, true, [&](int64_t written, int64_t total) {
                return !*stop && progress->SetProgress(double(total), double(written), 0, -1, false, "", false);
            });
        }
        const bool stopped = *stop || progress->WasStopped();
        progress->SetProgress(0, 0, 0, -1, true, "", false);
        if (!self || *stop)
            return;
        if (stopped)
            UITools::ShowMsg(self.data(), "The restore was stopped.", journal->LastErrorMsg());
        else if (!ok)
            UITools::ShowMsg(self.data(), "Restore failed", journal->LastErrorMsg());
        // A window closed meanwhile lists nothing: its journal may be closed under a listing.
        if (self)
            QMetaObject::invokeMethod(self, [self] {
                if (self && self->isVisible())
                    self->updateList();
            }, Qt::QueuedConnection);
    });
    restoring->Run();
    updateControls();
}

bool JournalWin::restoreRunning() const
{
    return restoring && restoring->IsRunning();
}

void JournalWin::StopRestoresForQuit()
{
    for (QWidget* window : WindowList::Windows())
        if (auto* journal = dynamic_cast<JournalWin*>(window))
            journal->stopRestore();
    // A write of the disk is given up at once; one of the journal's own file is waited for (what
    // the journal records must be known), here a while at most.
    const auto until = std::chrono::steady_clock::now() + kQuitWait;
    while (!RestoresLetGo().empty() && std::chrono::steady_clock::now() < until)
        Thread::Sleep(1);
    if (!RestoresLetGo().empty())
        Logging::LogProblem("A journal restore was still running when Dravik quit");
}

void JournalWin::stopRestore()
{
    // Taken first: whatever runs meanwhile finds no restore of this window to stop again.
    std::unique_ptr<Thread> thread = std::move(restoring);
    if (!thread)
        return;
    *stopRestoring = true;
    // The restore ends at its next step without this window, which it no longer reaches: nothing
    // here waits for it, so that a write that hangs holds up neither the close nor the quit's
    // closing of the windows.
    if (thread->IsRunning())
        RestoresLetGo().push_back(std::move(thread));
}

namespace Globals {

void ManageShowJournal(std::shared_ptr<DiskAccessor> disk, bool toFront)
{
    const std::vector<QWidget*> windows = WindowList::Windows();
    QPointer<QWidget> front;
    for (QWidget* window : windows)
        if (window->isVisible()) {
            front = window;
            break;
        }
    auto* window = new JournalWin;
    window->ShowJournal(std::move(disk), false);
    if (!toFront && front) {
        front->show();
        front->raise();
        front->activateWindow();
    }
}

QWidget* FindWindowWithTitle(const std::string& title)
{
    const QString wanted = QString::fromStdString(title);
    const std::vector<QPointer<QWidget>> windows = WindowList::HeldWindows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        const QPointer<QWidget>& window = *it;
        if (window && window->windowTitle().compare(wanted, Qt::CaseInsensitive) == 0)
            return window;
        Thread::YieldNow();
    }
    return nullptr;
}

} // namespace Globals
