#include "browsers/DisksWin.h"

#include "app/App.h"
#include "app/ContainerProvider.h"
#include "core/Globals.h"
#include "model/GlobalsDisks.h"
#include "app/GlobalsLayout.h"
#include "app/MenuBar1.h"
#include "app/UITools.h"
#include "blockviewer/BlockViewer.h"
#include "browsers/ContainerOperations.h"
#include "browsers/ContainersWin.h"
#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "framework/ServedWork.h"
#include "framework/Thread.h"
#include "framework/ui/WindowList.h"
#include "journal/window/JournalWin.h"
#include "localdisk/LocalDevice.h"
#include "localdisk/LocalDisks.h"
#include "localdisk/LocalFile.h"
#include "operations/window/BlockCommands.h"
#include "model/Container.h"
#include "model/ChunkChangeInfo.h"
#include "model/DataCache.h"
#include "model/DiskAccessor.h"
#include "model/NotificationQueue.h"
#include "partitions/DiskPartitions.h"
#include "widgets/SelectAllListBox.h"
#include "widgets/UIToolsGeometry.h"

#include <QAction>
#include <QCoreApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kContentWidth = 565;
constexpr int kContentHeight = 185;
// A probe that has not ended after this long marks its row as not answering.
constexpr int kNotAnsweringMs = 5000;
const char* const kProbingText = "reading\u2026";
const char* const kNotAnsweringText = "not answering (reading\u2026)";
// A device whose eject waits for its close or for the system.
const char* const kEjectingText = "ejecting\u2026";
// A peer that did not tell a disk's contents in time.
const char* const kNoAnswerText = "not answering";
// The disk's structure, in what openRowsWithoutSize opens (no view mode of a single view).
constexpr int32_t kViewStructure = -100;

// The view mode opens a block viewer of the whole disk.
bool isBlockView(int32_t mode)
{
    return mode == ContainerOperations::ViewModeDevice || mode == ContainerOperations::ViewModeBlocks ||
           mode == ContainerOperations::ViewModeWholeFile;
}

QPointer<DisksWin>& localWindow()
{
    static QPointer<DisksWin> window;
    return window;
}

std::string partitionMapText(int32_t partType, bool iPod)
{
    switch (partType) {
    case 10:
        return iPod ? "MBR (iPod)" : "MBR";
    case 11:
        return "WinPod";
    case 12:
        return iPod ? "GPT (iPod)" : "GPT";
    case 20:
        return iPod ? "ER (iPod)" : "ER";
    case 21:
        return "MacPod";
    default:
        return iPod ? "iPod (unformatted)" : "";
    }
}

std::string joined(const std::vector<std::string>& texts, const std::string& delimiter)
{
    std::string result;
    for (const std::string& text : texts)
        result += (result.empty() ? "" : delimiter) + text;
    return result;
}

// Whether the window shows something of the disk.
bool showsDisk(QWidget* window, const DiskAccessor* disk)
{
    std::shared_ptr<Container> container;
    if (auto* viewer = dynamic_cast<BlockViewer*>(window))
        container = viewer->CurrentContainer();
    else if (auto* containers = dynamic_cast<ContainersWin*>(window))
        container = containers->TheContainer();
    else if (auto* journal = dynamic_cast<JournalWin*>(window))
        return journal->Disk().get() == disk;
    return container && container->BaseDisk().get() == disk;
}

// Closes the windows on the disk before it goes away. False when one of them stays open (a
// viewer whose user kept unsaved changes): the disk must then stay.
bool closeWindowsOn(const DiskAccessor* disk)
{
    for (const QPointer<QWidget>& window : WindowList::HeldWindows()) {
        if (!window || !showsDisk(window, disk))
            continue;
        if (!window->close())
            return false;
        Thread::YieldNow();
    }
    return true;
}

} // namespace

DisksWin::DisksWin(bool remote)
    : mIsRemote(remote)
{
    Layout();
    CreateControls();
    AddMenuHandlers();
    startup();
}

DisksWin::~DisksWin()
{
    // The fibers stop while the window is still whole, and touch nothing of it on their way out.
    ++mListTicket;
    mProbes.clear();
    mLister.reset();
}

DisksWin* DisksWin::LocalDisksWindow()
{
    QPointer<DisksWin>& window = localWindow();
    if (!window)
        window = new DisksWin(false);
    return window;
}

const std::shared_ptr<LocalDisks>& DisksWin::LocalHost()
{
    static const std::shared_ptr<LocalDisks> host = std::make_shared<LocalDisks>();
    return host;
}

void DisksWin::Layout()
{
    content = UITools::MakeDocumentFrame(this, "Disks", Qt::WindowMinimizeButtonHint, kContentWidth, kContentHeight,
                                         260, 100);
}

void DisksWin::CreateControls()
{
    driveList = new SelectAllListBox(content, 4);
    driveList->setGeometry(20, 14, 525, 119);
    UITools::SetLocks(driveList, {true, true, true, true});
    driveList->hide();
    driveList->SetMultipleSelection(true);
    driveList->SetHasHeading(true);
    driveList->SetHeading(0, "Where");
    driveList->SetHeading(1, "Type");
    driveList->SetHeading(2, "Size");
    driveList->SetHeading(3, "Volumes");
    // "20%,0,30%": Type stays closed until the user widens it, Volumes takes the rest.
    driveList->SetColumnWidth(0, 525 / 5);
    driveList->SetColumnWidth(1, 0);
    driveList->SetColumnWidth(2, 525 * 3 / 10);
    driveList->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    driveList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    driveList->setDragEnabled(false);
    driveList->setFont(UITools::SmallSystemFont(driveList));
    driveList->OnChange = [this] { driveList_Change(); };
    driveList->OnDoubleClick = [this] { driveList_DoubleClick(); };

    viewBut = new QPushButton("&View", content);
    viewBut->setGeometry(465, 149, 80, 20);
    UITools::SetLocks(viewBut, {false, false, true, true});
    viewBut->setEnabled(false);
    viewBut->setDefault(true);
    connect(viewBut, &QPushButton::clicked, this, [this] { viewBut_Action(); });

    refreshBut = new QPushButton("&Refresh", content);
    refreshBut->setGeometry(20, 149, 90, 20);
    UITools::SetLocks(refreshBut, {true, false, false, true});
    refreshBut->setEnabled(false);
    connect(refreshBut, &QPushButton::clicked, this, [this] { refreshBut_Action(); });

    infoTxt = new QLabel(content);
    infoTxt->setGeometry(10, 7, 249, 47);
    UITools::SetLocks(infoTxt, {true, true, true, true});
    infoTxt->setTextFormat(Qt::PlainText);
    infoTxt->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    infoTxt->setWordWrap(true);

    setTabOrder(driveList, viewBut);
    setTabOrder(viewBut, refreshBut);
}

void DisksWin::AddMenuHandlers()
{
    AddMenuHandler("FileClose", [this] { return _FileClose_Action(); });
    AddMenuHandler("DiskViewBlocks", [this] { return _DiskViewBlocks_Action(); });
    AddMenuHandler("DiskViewiPodFwFS", [this] { return _DiskViewiPodFwFS_Action(); });
    AddMenuHandler("DiskViewStructure", [this] { return _DiskViewStructure_Action(); });
    AddMenuHandler("DiskEject", [this] { return _DiskEject_Action(); });
}

void DisksWin::startup()
{
    Globals::AdjustControls(this);
    driveList->setFocus();
    setAcceptDrops(!mIsRemote);
}

void DisksWin::ShowDisks(std::shared_ptr<DisksHost> host)
{
    show();
    raise();
    activateWindow();
    if (diskLister) {
        if (host != diskLister)
            Seams::Beep();
    } else {
        diskLister = std::move(host);
        setWindowTitle(windowTitle() + " - " + QString::fromStdString(diskLister->HostName()));
        mDiskChanges = DataCache::ChunkChanged()->AddListener(*this, 0, "DisksWin");
        // The listing serves events while quick probes end: the program may quit meanwhile.
        const QPointer<DisksWin> self(this);
        rebuildList();
        if (!self)
            return;
    }
    driveList->setFocus();
}

void DisksWin::rebuildList()
{
    if (!diskLister)
        return;
    const uint64_t ticket = ++mListTicket;
    mProbes.clear();
    mProbing.clear();
    // The listing reads every row.
    mRereadDue.clear();
    mRereading.clear();
    QPointer<DisksWin> self(this);
    const auto stale = [self, ticket] { return !self || self->mListTicket != ticket; };
    std::shared_ptr<DisksHost> host = diskLister;
    mLister = std::make_unique<Thread>([self, host, ticket, stale] {
        BlockingCall::Scope offMainThread(stale);
        std::vector<std::shared_ptr<DiskAccessor>> disks;
        host->FindDisks(disks);
        if (!stale())
            self->listRows(disks, ticket);
    });
    mLister->Run();
    // The rows fill on their own threads as the list and the probes come in, for this machine's
    // disks as for a peer's: a wait for them here would exclude the user's input, and the toolkit
    // went on holding the user's clicks for seconds after it while a disk hung.
    if (!stale() && mLister->IsRunning() && driveList->ListCount() == 0)
        showHint("\nAsking for the list of disks\u2026");
}

void DisksWin::listRows(const std::vector<std::shared_ptr<DiskAccessor>>& disks, uint64_t ticket)
{
    driveList->DeleteAllRows();
    // A host that answers one question at a time is asked nothing before every row is there.
    const bool oneAtATime = diskLister->AnswersOneAtATime();
    const bool sizesAsked = diskLister->SizesAreAsked();
    for (const std::shared_ptr<DiskAccessor>& disk : disks) {
        driveList->AddRow({disk->LocalName(), "", "", kProbingText});
        const int row = driveList->LastIndex();
        driveList->SetCellTag(row, 0, disk);
        driveList->SetCellTag(row, 2, int64_t(0));
        mProbing.push_back(disk.get());
        if (!oneAtATime && !sizesAsked)
            fillSize(disk);
    }
    showListOrHint();
    QPointer<DisksWin> self(this);
    const auto stale = [self, ticket] { return !self || self->mListTicket != ticket; };
    std::shared_ptr<DisksHost> host = diskLister;
    const auto probe = [self, host, stale](const std::shared_ptr<DiskAccessor>& disk) {
        const DiskContentInfo info = host->GetDiskContentInfo(disk);
        if (stale())
            return;
        auto& probing = self->mProbing;
        probing.erase(std::remove(probing.begin(), probing.end(), disk.get()), probing.end());
        // Its row has gone, or says that the disk is being ejected: a view asked for opens on no
        // disk that goes.
        if (self->ejecting(disk.get())) {
            self->openViewOnceProbed(disk);
            return;
        }
        self->fillRow(disk, info);
        UITools::AdjustListboxColumnWidths(self->driveList, true, true, nullptr, true);
        self->openViewOnceProbed(disk);
    };
    if (oneAtATime) {
        // The sizes first, which need no reading: a disk that does not answer can be opened, and
        // says so, while the others wait their turn behind it.
        mProbes.push_back(std::make_unique<Thread>([self, disks, stale, probe] {
            for (const std::shared_ptr<DiskAccessor>& disk : disks) {
                const bool sized = disk->PhysBlockCount() > 0 && disk->PhysBlockSize() > 0;
                if (stale())
                    return;
                if (sized)
                    self->fillSize(disk);
            }
            for (const std::shared_ptr<DiskAccessor>& disk : disks)
                probe(disk);
        }));
        mProbes.back()->Run();
    }
    for (size_t i = 0; !oneAtATime && i < disks.size(); ++i) {
        mProbes.push_back(std::make_unique<Thread>([self, disk = disks[i], stale, probe, sizesAsked] {
            // An eject gives the probe of its disk up, so that the disk's close need not wait for
            // a read that hangs.
            BlockingCall::Scope offMainThread([self, disk, stale] { return stale() || self->ejecting(disk.get()); });
            if (sizesAsked) {
                const bool sized = disk->PhysBlockCount() > 0 && disk->PhysBlockSize() > 0;
                if (stale())
                    return;
                if (sized && !self->ejecting(disk.get()))
                    self->fillSize(disk);
            }
            probe(disk);
        }));
        mProbes.back()->Run();
    }
    QTimer::singleShot(kNotAnsweringMs, this, [self, ticket] {
        if (self)
            self->markUnanswered(ticket);
    });
}

void DisksWin::fillSize(const std::shared_ptr<DiskAccessor>& disk)
{
    // Until its probe ends, the row's disk is viewed in its own block size.
    DiskContentInfo unknown;
    unknown.blockSize = int32_t(disk->PhysBlockSize());
    fillRow(disk, unknown);
}

void DisksWin::fillRow(const std::shared_ptr<DiskAccessor>& disk, const DiskContentInfo& info)
{
    int row = -1;
    for (int i = 0; i < driveList->ListCount() && row < 0; ++i)
        if (diskOfItem(i) == disk)
            row = i;
    if (row < 0)
        return;
    const bool probing = std::find(mProbing.begin(), mProbing.end(), disk.get()) != mProbing.end();
    if (!probing && !info.answered) {
        driveList->SetCell(row, 1, "");
        driveList->SetCell(row, 3, kNoAnswerText);
    } else if (!probing) {
        std::string mapText = partitionMapText(info.partType, info.iPod);
        if (info.mapDamaged)
            mapText = mapText.empty() ? "damaged map" : mapText + " (damaged)";
        driveList->SetCell(row, 1, mapText);
        driveList->SetCell(row, 3, joined(info.volumes, ", "));
        noteReading(disk, info);
    }
    // A block size of 0 or less counts nothing: the disk's own block size stands in for it. A
    // peer's disk whose block count never came offers no blocks either.
    int64_t blockSize = info.blockSize > 0 ? info.blockSize : disk->PhysBlockSize();
    if (blockSize > 0 && blockSize <= INT32_MAX && (disk->IsLocal() || disk->PhysBlockCount() > 0)) {
        const double bytes = double(disk->PhysBlockCount() * disk->PhysBlockSize());
        const auto count = int64_t(bytes / double(blockSize));
        driveList->SetCell(row, 2, Globals::SizeBlkStr(count, int32_t(blockSize)));
    } else {
        blockSize = 0;
        driveList->SetCell(row, 2, "");
    }
    driveList->SetCellTag(row, 2, blockSize);
}

void DisksWin::noteReading(const std::shared_ptr<DiskAccessor>& disk, const DiskContentInfo& info)
{
    if (!keepReading(disk, info))
        return;
    // Another program changed the map: every window and view of the disk hears of it as of a write
    // of the map made here, from the main context once this probe is over.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [disk] { DiskPartitions::NotifyMapChanged(*std::make_shared<Container>(disk, 0)); }, Qt::QueuedConnection);
}

bool DisksWin::keepReading(const std::shared_ptr<DiskAccessor>& disk, const DiskContentInfo& info)
{
    // A map that could not be read, or a peer that did not answer, tells nothing of a change: the
    // last reading stays.
    if (info.partType < 0 || !info.answered)
        return false;
    std::erase_if(mReadings, [](const auto& reading) { return reading.first.expired(); });
    auto known = std::find_if(mReadings.begin(), mReadings.end(),
                              [&disk](const auto& reading) { return reading.first.lock() == disk; });
    if (known == mReadings.end()) {
        mReadings.emplace_back(disk, info);
        return false;
    }
    if (known->second == info)
        return false;
    known->second = info;
    return true;
}

bool DisksWin::changeTouchesMap(const std::shared_ptr<DiskAccessor>& disk, const std::optional<IntRange>& changed)
{
    if (!changed)
        return true;
    const std::vector<ExtentsCollection> map = DiskPartitions::MapExtents(*std::make_shared<Container>(disk, 0));
    return std::any_of(map.begin(), map.end(),
                       [&changed](const ExtentsCollection& blocks) { return blocks.IntersectsWith(*changed); });
}

void DisksWin::Notify(int32_t, const std::any& info)
{
    const auto* notice = std::any_cast<ChunkChangeInfo>(&info);
    if (!notice)
        return;
    for (int row = 0; row < driveList->ListCount(); ++row) {
        const std::shared_ptr<DiskAccessor> disk = diskOfItem(row);
        if (!disk || !notice->IsSameDevice(*disk) || ejecting(disk.get()))
            continue;
        // Only the blocks that hold a map change what the row shows. A disk of this machine knows
        // its size without asking its medium, and is tested here; a peer's may have to ask the peer,
        // which the notice, posted on the main context as often as not, must not wait for: its
        // row's fiber tests the bytes first.
        std::optional<IntRange> changed = notice->byteRange;
        if (disk->IsLocal()) {
            if (!changeTouchesMap(disk, changed))
                continue;
            changed.reset();
        }
        auto due = std::find_if(mRereadDue.begin(), mRereadDue.end(),
                                [&disk](const RereadDue& d) { return d.disk.lock() == disk; });
        if (due == mRereadDue.end()) {
            mRereadDue.push_back({disk, changed});
        } else if (due->changed && changed) {
            // The bytes of both changes and those between: the map is at the disk's ends, so this
            // touches it exactly when one of them does.
            const int64_t start = std::min(due->changed->Offset(), changed->Offset());
            due->changed = IntRange(start, std::max(due->changed->EndOffset(), changed->EndOffset()) - start);
        } else {
            due->changed.reset();
        }
    }
    if (mRereadDue.empty())
        return;
    // Once the notice has returned: the write that posted it may go on with the map's next blocks.
    const QPointer<DisksWin> self(this);
    QMetaObject::invokeMethod(
        this, [self] { if (self) self->readRowsAgain(); }, Qt::QueuedConnection);
}

void DisksWin::readRowsAgain()
{
    if ((mLister && mLister->IsRunning()) || !mProbing.empty()) {
        const QPointer<DisksWin> self(this);
        QTimer::singleShot(50, this, [self] { if (self) self->readRowsAgain(); });
        return;
    }
    std::erase_if(mProbes, [](const auto& probe) { return !probe->IsRunning(); });
    std::vector<RereadDue> waiting;
    const uint64_t ticket = mListTicket;
    QPointer<DisksWin> self(this);
    for (const RereadDue& due : mRereadDue) {
        const std::shared_ptr<DiskAccessor> disk = due.disk.lock();
        if (!disk)
            continue;
        if (std::find(mRereading.begin(), mRereading.end(), disk.get()) != mRereading.end()) {
            waiting.push_back(due);
            continue;
        }
        mRereading.push_back(disk.get());
        std::shared_ptr<DisksHost> host = diskLister;
        mProbes.push_back(std::make_unique<Thread>([self, host, disk, ticket, changed = due.changed] {
            const auto stale = [&self, ticket] { return !self || self->mListTicket != ticket; };
            // However the reading ends (given up too), the row is no longer being read.
            struct Reading {
                const std::function<bool()> stale;
                const QPointer<DisksWin>& window;
                const DiskAccessor* disk;
                ~Reading()
                {
                    if (!stale())
                        std::erase(window->mRereading, disk);
                }
            } reading{stale, self, disk.get()};
            BlockingCall::Scope offMainThread([&] { return stale() || self->ejecting(disk.get()); });
            if (!changeTouchesMap(disk, changed) || stale())
                return;
            const DiskContentInfo info = host->GetDiskContentInfo(disk);
            if (stale())
                return;
            if (!self->ejecting(disk.get())) {
                // The write that changed the map has told every window of it already.
                self->keepReading(disk, info);
                self->fillRow(disk, info);
                UITools::AdjustListboxColumnWidths(self->driveList, true, true, nullptr, true);
            }
            if (!self->mRereadDue.empty())
                QMetaObject::invokeMethod(
                    self.data(), [self] { if (self) self->readRowsAgain(); }, Qt::QueuedConnection);
        }));
        mProbes.back()->Run();
        if (!self)
            return;
    }
    mRereadDue = std::move(waiting);
}

void DisksWin::markUnanswered(uint64_t ticket)
{
    if (ticket != mListTicket)
        return;
    for (int row = 0; row < driveList->ListCount(); ++row) {
        const std::shared_ptr<DiskAccessor> disk = diskOfItem(row);
        if (disk && std::find(mProbing.begin(), mProbing.end(), disk.get()) != mProbing.end()) {
            driveList->SetCell(row, 3, kNotAnsweringText);
            openViewOnceProbed(disk);
        }
    }
}

void DisksWin::showHint(const std::string& hint)
{
    driveList->hide();
    infoTxt->setGeometry(driveList->geometry());
    infoTxt->setText(QString::fromStdString(hint));
    infoTxt->show();
}

void DisksWin::showListOrHint()
{
    if (driveList->ListCount() == 0 && !diskLister->ListAnswered()) {
        showHint("\nThe other computer has not sent its list of disks: it has not answered in time (it may "
                 "be busy with a disk that does not answer). Refresh asks again.");
    } else if (driveList->ListCount() == 0) {
        std::string hint = "\nNo accessible disks found.";
        if (!mIsRemote)
            hint += "\nYou may drag files here to view them.";
        // The user who started the program, also when it runs with another effective id.
        if (Seams::RealUserId() != 0)
            hint += "\n\nNote: You may need to be\nroot user to see local disks";
        showHint(hint);
    } else {
        infoTxt->hide();
        driveList->show();
        // Every column, Type included, as wide as its texts: the window grows to show them.
        UITools::AdjustListboxColumnWidths(driveList, true, true, nullptr, true);
    }
    updateControls();
}

void DisksWin::updateControls()
{
    const bool listShown = !driveList->isHidden();
    viewBut->setEnabled(listShown && driveList->SelCount() > 0);
    viewBut->setDefault(listShown);
    refreshBut->setDefault(!listShown);
    refreshBut->setEnabled(true);
    driveList->setFocus();
}

void DisksWin::driveList_Change()
{
    updateControls();
}

void DisksWin::driveList_DoubleClick()
{
    doubleClicked();
}

void DisksWin::viewBut_Action()
{
    handleView(ContainerOperations::ViewModeDevice);
}

void DisksWin::refreshBut_Action()
{
    refreshBut->setEnabled(false);
    rebuildList();
}

bool DisksWin::_FileClose_Action()
{
    close();
    return true;
}

bool DisksWin::_DiskViewBlocks_Action()
{
    handleView(ContainerOperations::ViewModeBlocks);
    return true;
}

bool DisksWin::_DiskViewiPodFwFS_Action()
{
    if (!ContainerOperations::CanOpenViewMode(ContainerOperations::ViewModeFirmware))
        return true;
    if (openRowsWithoutSize(ContainerOperations::ViewModeFirmware))
        ContainerOperations::doView(ContainerOperations::ProviderOfWindow(this), ContainerOperations::ViewModeFirmware);
    return true;
}

bool DisksWin::_DiskViewStructure_Action()
{
    QPointer<DisksWin> self(this);
    if (!openRowsWithoutSize(kViewStructure))
        return true;
    for (int row = 0; self && row < driveList->ListCount(); ++row) {
        if (driveList->Selected(row) && blockSizeOfItem(row) > 0) {
            // The disk's own block size, not the one it is listed in.
            if (std::shared_ptr<Container> container = containerOfItem(row, 0))
                ContainerOperations::doViewDiskStructure(std::make_shared<ContainerProvider>(container, this, -1));
        }
        Thread::YieldNow();
    }
    return true;
}

bool DisksWin::_DiskEject_Action()
{
    doEject();
    return true;
}

void DisksWin::EnableMenuItems()
{
    MenuBar1& bar = MenuBar1::Shared();
    const int selected = driveList->SelCount();
    if (selected == 1 && driveList->ListIndex() >= 0) {
        if (ContainerOperations::CanOpenViewMode(ContainerOperations::ViewModeFirmware))
            bar.FindItem("DiskViewiPodFwFS")->setEnabled(true);
        bar.FindItem("DiskViewBlocks")->setEnabled(true);
    }
    if (selected > 0) {
        if (ContainerOperations::CanOpenViewMode(ContainerOperations::ViewModePartitions))
            bar.FindItem("DiskViewPartitions")->setEnabled(true);
        bar.FindItem("DiskEject")->setEnabled(true);
    }
    ContainerOperations::EnableMenuItems(nullptr);
}

// --- containers of the rows --------------------------------------------------------------------

int64_t DisksWin::blockSizeOfItem(int row) const
{
    const std::any& tag = driveList->CellTag(row, 2);
    const int64_t* size = std::any_cast<int64_t>(&tag);
    return size ? *size : 0;
}

std::shared_ptr<DiskAccessor> DisksWin::diskOfItem(int row) const
{
    const std::any& tag = driveList->CellTag(row, 0);
    const auto* disk = std::any_cast<std::shared_ptr<DiskAccessor>>(&tag);
    return disk ? *disk : nullptr;
}

std::shared_ptr<Container> DisksWin::containerOfItem(int row, int64_t blockSize) const
{
    std::shared_ptr<DiskAccessor> disk = diskOfItem(row);
    if (!disk)
        return nullptr;
    // A disk without a usable block size offers no blocks to view.
    if (blockSize <= 0 && disk->PhysBlockSize() <= 0)
        return nullptr;
    return std::make_shared<Container>(disk, blockSize);
}

std::shared_ptr<Container> DisksWin::CurrentContainer()
{
    const int row = driveList->ListIndex();
    if (driveList->SelCount() != 1 || row < 0)
        return nullptr;
    const int64_t blockSize = blockSizeOfItem(row);
    return blockSize > 0 ? containerOfItem(row, blockSize) : nullptr;
}

std::vector<std::shared_ptr<ContainerProvision>> DisksWin::AffectedContainerProviders()
{
    std::vector<std::shared_ptr<ContainerProvision>> providers;
    QPointer<DisksWin> self(this);
    for (int row = 0; self && row < driveList->ListCount(); ++row) {
        if (driveList->Selected(row)) {
            const int64_t blockSize = blockSizeOfItem(row);
            if (blockSize > 0)
                if (std::shared_ptr<Container> container = containerOfItem(row, blockSize))
                    providers.push_back(std::make_shared<ContainerProvider>(container, this, -1));
        }
        Thread::YieldNow();
    }
    return providers;
}

int64_t DisksWin::CurrentBlockNumber()
{
    return -1;
}

QWidget* DisksWin::Window()
{
    return this;
}

// --- views ------------------------------------------------------------------------------------

bool DisksWin::openRowsWithoutSize(int32_t mode)
{
    // A disk of this machine always has a size; a peer's may not have told it yet (the peer is busy
    // with a disk that does not answer, say). Its view waits for it, saying that it reads.
    const QPointer<DisksWin> self(this);
    const bool blockView = isBlockView(mode);
    for (int row = 0; mIsRemote && self && row < driveList->ListCount(); ++row) {
        const std::shared_ptr<DiskAccessor> disk = diskOfItem(row);
        if (!driveList->Selected(row) || !disk || blockSizeOfItem(row) > 0)
            continue;
        // Whether the size came: a wait given up (its view closed) has the peer asked nothing more
        // here, on the main context.
        bool sized = false;
        if (blockView) {
            BlockViewer* viewer = BlockViewer::ShowOnceSized(disk, 0);
            sized = viewer && viewer->CurrentContainer();
        } else {
            // The other views open once it has come; the row says that it is asked for meanwhile.
            driveList->SetCell(row, 2, kProbingText);
            auto told = std::make_shared<bool>(false);
            ServedWork::Run([disk, told] { *told = Globals::AwaitDiskSize(*disk); }, [self] { return !self; }, nullptr);
            sized = *told;
        }
        // The size asked for shows in the row (the list may have been filled anew meanwhile), whose
        // selection stays: the other views now open too.
        if (self && sized)
            fillSize(disk);
        for (int shown = 0; self && !blockView && shown < driveList->ListCount(); ++shown)
            if (diskOfItem(shown) == disk && driveList->Cell(shown, 2) == kProbingText)
                driveList->SetCell(shown, 2, "");
    }
    return !self.isNull();
}

void DisksWin::doubleClicked()
{
    viewRows(ContainerOperations::ViewModeDevice);
}

void DisksWin::handleView(int32_t mode)
{
    const bool option = Seams::KeyboardModifiers().alt;
    if (mode < 0 && option)
        mode = ContainerOperations::ViewModeWholeFile;
    viewRows(mode);
}

void DisksWin::viewRows(int32_t mode)
{
    // The rows whose block views wait for their sizes have them once they show: only the rows
    // that had one before are opened here.
    const bool blockView = isBlockView(mode);
    std::vector<std::shared_ptr<ContainerProvision>> sized;
    if (blockView)
        sized = AffectedContainerProviders();
    if (!openRowsWithoutSize(mode))
        return;
    for (const std::shared_ptr<ContainerProvision>& provider : blockView ? sized : AffectedContainerProviders()) {
        ContainerOperations::doView(provider, mode);
        Thread::YieldNow();
    }
}

// --- attaching, dropping, ejecting ------------------------------------------------------------

void DisksWin::attachFile(const fs::path& file, std::function<void(const std::shared_ptr<DiskAccessor>&)> then)
{
    const std::string name = file.filename().string();
    auto host = std::dynamic_pointer_cast<LocalDisks>(diskLister);
    if (!host) {
        UITools::ShowMsg(nullptr, "Can't attach file " + name,
                         "This is a Remote Disks window. Drop file(s) onto the Local Disks window instead.");
        then(nullptr);
        return;
    }
    auto image = std::make_shared<LocalFile>(file, false, 512);
    BlockCommands::WorkOnFileThen(
        "Open " + file.string(), "Opening " + file.string() + "\u2026", nullptr,
        [file, name, host, image](std::string& message, std::string& explanation) {
            struct stat st {};
            const bool known = BlockingCall::Stat(file.string(), st) == 0;
            if (BlockingCall::GivenUp())
                return;
            if (known && (S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode))) {
                message = "Can't attach folders or volumes.";
                explanation = "Open only files, such as disk images.";
                return;
            }
            message = "Can't attach file '" + name + "'";
            if (known && S_ISREG(st.st_mode) && st.st_size == 0) {
                explanation = "The file is empty.";
                return;
            }
            // A file that cannot be read is refused for what it is, not taken for one already attached.
            if (BlockingCall::OnPath(file.string(), [](const char* path, void*) { return ::access(path, R_OK); }) != 0) {
                const int error = errno;
                explanation = error == ENOENT ? std::string("The file can't be found.")
                                              : "The file can't be read (" + std::string(std::strerror(error)) + ").";
                return;
            }
            if (!host->AddFile(image)) {
                explanation = "It appears that this file is already attached, or one with the same name.";
                return;
            }
            message.clear();
            // Abort came while the file opened: it is not kept.
            if (BlockingCall::GivenUp())
                host->RemoveFile(image);
        },
        [image, then = std::move(then)](BlockCommands::WorkEnd end) {
            then(end == BlockCommands::WorkEnd::Done ? image : nullptr);
        });
}

void DisksWin::AddDiskImage(const fs::path& file, bool openView)
{
    ++mAttaching;
    QPointer<DisksWin> self(this);
    attachFile(file, [self, openView](const std::shared_ptr<DiskAccessor>& disk) {
        if (!self)
            return;
        --self->mAttaching;
        if (!disk)
            return;
        // An image named on the command line is viewed in the block size its row gives it, as
        // when the user opens it from the list: the block numbers lead to the same bytes.
        std::erase_if(self->mViewOnceProbed, [](const auto& d) { return d.expired(); });
        if (openView)
            self->mViewOnceProbed.push_back(disk);
        // The listing serves events: the program may quit meanwhile.
        self->rebuildList();
    });
}

void DisksWin::openViewOnceProbed(const std::shared_ptr<DiskAccessor>& disk)
{
    const auto waiting = std::find_if(mViewOnceProbed.begin(), mViewOnceProbed.end(),
                                      [&disk](const auto& d) { return d.lock() == disk; });
    if (waiting == mViewOnceProbed.end())
        return;
    mViewOnceProbed.erase(waiting);
    ++mViewsOpening;
    // From the main context, as from the menu: a probe ends on its own thread.
    QTimer::singleShot(0, this, [this, weak = std::weak_ptr<DiskAccessor>(disk)] {
        --mViewsOpening;
        const std::shared_ptr<DiskAccessor> viewed = weak.lock();
        for (int row = 0; viewed && row < driveList->ListCount(); ++row) {
            if (diskOfItem(row) != viewed || ejecting(viewed.get()))
                continue;
            if (std::shared_ptr<Container> container = containerOfItem(row, blockSizeOfItem(row)))
                ContainerOperations::doView(std::make_shared<ContainerProvider>(container, nullptr, -1),
                                            ContainerOperations::ViewModeBlocks);
            return;
        }
    });
}

void DisksWin::Event_DropObject(const std::vector<fs::path>& items)
{
    ++mAttaching;
    attachEach(items, 0);
}

void DisksWin::attachEach(const std::vector<fs::path>& items, size_t next)
{
    // What is no local file is only beeped at.
    for (; next < items.size() && items[next].empty(); ++next)
        Seams::Beep();
    if (next == items.size()) {
        --mAttaching;
        rebuildList();
        return;
    }
    QPointer<DisksWin> self(this);
    attachFile(items[next], [self, items, next](const std::shared_ptr<DiskAccessor>& disk) {
        if (!self)
            return;
        if (disk) {
            self->attachEach(items, next + 1);
        } else {
            --self->mAttaching;
            self->rebuildList();
        }
    });
}

bool DisksWin::Attaching() const
{
    const bool viewWaits = std::any_of(mViewOnceProbed.begin(), mViewOnceProbed.end(),
                                       [](const auto& disk) { return !disk.expired(); });
    return mAttaching > 0 || viewWaits || mViewsOpening > 0;
}

bool DisksWin::Listing() const
{
    return (mLister && mLister->IsRunning()) || !mProbing.empty() || !mRereadDue.empty() || !mRereading.empty();
}

void DisksWin::dragEnterEvent(QDragEnterEvent* event)
{
    if (!mIsRemote && event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void DisksWin::dropEvent(QDropEvent* event)
{
    if (mIsRemote)
        return;
    std::vector<fs::path> items;
    for (const QUrl& url : event->mimeData()->urls())
        items.push_back(url.isLocalFile() ? fs::path(url.toLocalFile().toStdString()) : fs::path());
    event->acceptProposedAction();
    // The drop ends before the attaching starts: its messages are modal.
    QPointer<DisksWin> self(this);
    QMetaObject::invokeMethod(
        this, [self, items] { if (self) self->Event_DropObject(items); }, Qt::QueuedConnection);
}

void DisksWin::doEject()
{
    auto host = std::dynamic_pointer_cast<LocalDisks>(diskLister);
    std::vector<int> removed;
    QPointer<DisksWin> self(this);
    mEjected.erase(std::remove_if(mEjected.begin(), mEjected.end(), [](const auto& d) { return d.expired(); }),
                   mEjected.end());
    for (int row = 0; self && row < driveList->ListCount(); ++row) {
        if (!driveList->Selected(row)) {
            Thread::YieldNow();
            continue;
        }
        std::shared_ptr<DiskAccessor> disk = diskOfItem(row);
        auto device = std::dynamic_pointer_cast<LocalDevice>(disk);
        auto file = std::dynamic_pointer_cast<LocalFile>(disk);
        if (disk && ejecting(disk.get())) {
            // Its eject is under way.
        } else if (host && (device || file)) {
            // Nothing may read the disk once it is released.
            if (closeWindowsOn(disk.get()) && self) {
                // Every command on the disk ends now, as at its Abort; nothing is written to it
                // after this. The close waits for the disk's read under way, off the main thread:
                // a disk that hangs holds up no window.
                disk->Leave(disk->LocalShortName() + " was ejected");
                mEjected.push_back(disk);
                mProbing.erase(std::remove(mProbing.begin(), mProbing.end(), disk.get()), mProbing.end());
                if (device) {
                    driveList->SetCell(row, 3, kEjectingText);
                    LocalDisks::EjectDevice(device, [self, host, device](bool ejected) {
                        ejectEnded(self, *host, device, ejected);
                    });
                } else {
                    host->RemoveFile(file);
                    removed.push_back(row);
                }
            }
        } else if (disk) {
            UITools::ShowMsg(nullptr, "Can't eject " + Globals::DiskShortName(*disk),
                             "This can only be done on the system to which the disk is connected.");
        }
        Thread::YieldNow();
    }
    for (auto it = removed.rbegin(); self && it != removed.rend(); ++it) {
        driveList->RemoveRow(*it);
        Thread::YieldNow();
    }
    if (self)
        updateControls();
}

void DisksWin::ejectEnded(const QPointer<DisksWin>& window, LocalDisks& host, const std::shared_ptr<LocalDevice>& device,
                          bool ejected)
{
    if (ejected) {
        host.RemoveDisk(*device);
    } else {
        device->Leave(""); // still here: a refresh opens it again
        // Dravik has let the disk go all the same: the note says both, once.
        const std::string name = Globals::DiskShortName(*device);
        const std::string said = device->LastErrorMsg();
        UITools::ShowMsg(nullptr, "Dravik let " + name + " go, but the system kept the device",
                         "Nothing in Dravik reads or writes " + name + " any more; a refresh of the list opens it "
                         "again. The system did not eject it" + (said.empty() ? "." : ": " + said));
    }
    if (!window)
        return;
    auto& marks = window->mEjected;
    marks.erase(std::remove_if(marks.begin(), marks.end(),
                               [&device](const auto& d) { return d.expired() || d.lock() == device; }),
                marks.end());
    for (int row = 0; row < window->driveList->ListCount(); ++row) {
        if (window->diskOfItem(row) != device)
            continue;
        if (ejected)
            window->driveList->RemoveRow(row);
        else
            window->driveList->SetCell(row, 3, ""); // closed; a refresh opens and reads it again
        break;
    }
    window->updateControls();
}

bool DisksWin::ejecting(const DiskAccessor* disk) const
{
    return std::any_of(mEjected.begin(), mEjected.end(), [disk](const auto& d) { return d.lock().get() == disk; });
}

void DisksWin::closeEvent(QCloseEvent* event)
{
    event->accept();
    App::CheckToQuit();
}
