#include "partitions/window/PartitionListWin.h"

#include "app/App.h"
#include "app/ContainerProvider.h"
#include "app/GlobalsLayout.h"
#include "app/MenuBar1.h"
#include "app/UITools.h"
#include "blockviewer/BlockViewer.h"
#include "templates/scripts/ViewContext.h"
#include "browsers/ContainerOperations.h"
#include "core/DiskText.h"
#include "core/Globals.h"
#include "filesystems/CanCheckVolume.h"
#include "filesystems/FileSystem.h"
#include "filesystems/window/GlobalsView.h"
#include "framework/BlockingCall.h"
#include "framework/RuntimeException.h"
#include "framework/ServedWork.h"
#include "framework/Thread.h"
#include "framework/ui/OwnedDialog.h"
#include "model/BlockPartition.h"
#include "model/Container.h"
#include "model/GlobalsDisks.h"
#include "partitions/DiskPartitions.h"
#include "model/ChunkChangeInfo.h"
#include "model/DataCache.h"
#include "model/ExtentsCollection.h"
#include "model/NotificationQueue.h"
#include "partitions/PartitionDesc.h"
#include "partitions/PartitionTypes.h"
#include "partitions/window/BootLoaderFile.h"
#include "partitions/window/ChoosePartDlg.h"
#include "widgets/ProgressContainer.h"
#include "widgets/ProgressPlainWin.h"
#include "widgets/SelectAllListBox.h"
#include "widgets/UIToolsGeometry.h"

#include <QAction>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>

#include <chrono>

#include <optional>
#include <regex>

namespace {

constexpr int kContentWidth = 454;
constexpr int kContentHeight = 236;
constexpr int kSizeColumn = 3;
// How often a wait for the map's reading looks whether it has ended.
constexpr int kReadPollMs = 10;

std::string Trimmed(const std::string& text)
{
    const char* space = " \t\r\n";
    size_t first = text.find_first_not_of(space);
    return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A block number as typed: decimal digits with an optional sign, or the program's hexadecimal
// forms ("$1F", "0x1f", "1Fh"). None for anything else.
std::optional<int64_t> BlockNumber(const std::string& text)
{
    static const std::regex decimal(R"([+-]?[0-9]{1,18})");
    static const std::regex hex(R"((\$|0[xX])[0-9A-Fa-f]{1,15}|[0-9A-Fa-f]{1,15}[hH])");
    if (std::regex_match(text, decimal))
        return std::stoll(text);
    if (std::regex_match(text, hex))
        return Globals::IntVal(text, false);
    return std::nullopt;
}

// The editor of a Size cell starts with the plain block count instead of the size text.
class SizeCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    std::function<std::string(const QModelIndex&)> blockCount;

    void setEditorData(QWidget* editor, const QModelIndex& index) const override
    {
        auto* line = qobject_cast<QLineEdit*>(editor);
        if (line && blockCount) {
            line->setText(QString::fromStdString(blockCount(index)));
            return;
        }
        QStyledItemDelegate::setEditorData(editor, index);
    }
};

} // namespace

PartitionListWin* PartitionListWin::Open(std::shared_ptr<Container> container)
{
    auto* window = new PartitionListWin;
    window->ShowPartitions(std::move(container));
    return window;
}

PartitionListWin::PartitionListWin()
{
    Layout();
    CreateControls();
    AddMenuHandlers();
    Globals::AdjustControls(this);
    show();
}

void PartitionListWin::Layout()
{
    content = UITools::MakeDocumentFrame(this, "Partitions of ", Qt::WindowMinimizeButtonHint, kContentWidth,
                                         kContentHeight, kContentWidth, 100);
}

void PartitionListWin::CreateControls()
{
    theList = new SelectAllListBox(content, 6);
    theList->setGeometry(20, 14, 414, 162);
    UITools::SetLocks(theList, {true, true, true, true});
    theList->SetHasHeading(true);
    const char* headings[] = {"#", "Start", "End", "Size", "Type", "File System"};
    for (int column = 0; column < 6; ++column)
        theList->SetHeading(column, headings[column]);
    const int rest = 414 - 22;
    theList->SetColumnWidth(0, 22);
    theList->SetColumnWidth(1, rest * 15 / 100);
    theList->SetColumnWidth(2, rest * 15 / 100);
    theList->SetColumnWidth(3, rest * 28 / 100);
    theList->SetColumnWidth(4, rest * 21 / 100);
    theList->SetMultipleSelection(true);
    theList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    theList->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    theList->setFont(UITools::SmallSystemFont(theList));
    theList->OnChange = [this] { theList_Change(); };
    theList->OnDoubleClick = [this] { theList_DoubleClick(); };
    // The edit is applied once the editor is gone: applying it rebuilds every row.
    theList->OnCellAction = [this](int row, int column) {
        if (filling)
            return;
        QPointer<PartitionListWin> self(this);
        QMetaObject::invokeMethod(
            this, [self, row, column] { if (self) self->theList_CellAction(row, column); }, Qt::QueuedConnection);
    };
    auto* sizeDelegate = new SizeCellDelegate(theList);
    sizeDelegate->blockCount = [this](const QModelIndex& index) {
        std::shared_ptr<PartitionDesc> entry = entryOfRow(theList->RowOfItem(theList->itemFromIndex(index)));
        return entry ? Globals::IntStr(entry->allocatedBlocks) : theList->Cell(index.row(), kSizeColumn);
    };
    theList->setItemDelegateForColumn(kSizeColumn, sizeDelegate);

    viewBut = new QPushButton("&View", content);
    viewBut->setGeometry(354, 196, 80, 20);
    UITools::SetLocks(viewBut, {false, false, true, true});
    viewBut->setDefault(true);
    viewBut->setEnabled(false);
    connect(viewBut, &QPushButton::clicked, this, [this] { viewBut_Action(); });

    refreshBut = new QPushButton("&Refresh", content);
    refreshBut->setGeometry(20, 196, 92, 20);
    UITools::SetLocks(refreshBut, {true, false, false, true});
    connect(refreshBut, &QPushButton::clicked, this, [this] { refreshBut_Action(); });

    infoBut = new QPushButton("&Info", content);
    infoBut->setGeometry(262, 196, 80, 20);
    UITools::SetLocks(infoBut, {false, false, true, true});
    infoBut->setEnabled(false);
    connect(infoBut, &QPushButton::clicked, this, [this] { infoBut_Action(); });

    infoTxt = new QLabel(content);
    infoTxt->setGeometry(124, 196, 126, 20);
    infoTxt->setFont(UITools::SmallSystemFont(infoTxt));
    infoTxt->setTextFormat(Qt::PlainText);
    UITools::SetLocks(infoTxt, {true, false, true, true});

    problemTxt = UITools::MakeNotesLabel(content, theList);

    setTabOrder(theList, viewBut);
    setTabOrder(viewBut, refreshBut);
    setTabOrder(refreshBut, infoBut);
}

void PartitionListWin::AddMenuHandlers()
{
    // The map commands read the map again themselves once they are done; none runs beside the volume
    // check, which reads through the map's entry.
    auto changing = [this](bool (PartitionListWin::*action)()) {
        return [this, action] {
            QPointer<PartitionListWin> self(this);
            changingMap = true;
            const bool handled = (this->*action)();
            if (self) {
                changingMap = false;
                queueRebuild();
            }
            return handled;
        };
    };
    AddMenuHandler("FileClose", [this] { return _FileClose_Action(); });
    AddMenuHandler("DiskViewBlocks", [this] { return _DiskViewBlocks_Action(); });
    AddMenuHandler("DiskFixPartitionSize", changing(&PartitionListWin::_DiskFixPartitionSize_Action));
    AddMenuHandler("DiskCheckVolumeStructure", changing(&PartitionListWin::_DiskCheckVolumeStructure_Action));
    AddMenuHandler("DiskExpandPartitionMap", changing(&PartitionListWin::_DiskExpandPartitionMap_Action));
    AddMenuHandler("DiskConverttoGPT", changing(&PartitionListWin::_DiskConverttoGPT_Action));
    AddMenuHandler("DiskFixGPTchecksums", changing(&PartitionListWin::_DiskFixGPTchecksums_Action));
    AddMenuHandler("DiskInstallfixedbootloader", changing(&PartitionListWin::_DiskInstallfixedbootloader_Action));
    AddMenuHandler("DiskReloadAsGPT", changing(&PartitionListWin::_DiskReloadAsGPT_Action));
}

void PartitionListWin::ShowPartitions(std::shared_ptr<Container> container)
{
    cont = std::move(container);
    setWindowTitle(windowTitle() + QString::fromStdString(Globals::DiskDescription(cont.get())));
    blkChgRef = DataCache::ChunkChanged()->AddListener(*this, 0, "PartitionListWin");
    rebuildList();
}

bool PartitionListWin::touchesMap(const std::any& info) const
{
    const auto* notice = std::any_cast<ChunkChangeInfo>(&info);
    if (!notice || !cont || !cont->BaseDisk() || !notice->IsSameDevice(*cont->BaseDisk()))
        return false;
    if (!notice->byteRange)
        return true;
    for (const ExtentsCollection& blocks : DiskPartitions::MapExtents(*cont))
        if (blocks.IntersectsWith(*notice->byteRange))
            return true;
    return false;
}

void PartitionListWin::Notify(int32_t, const std::any& info)
{
    if (!touchesMap(info))
        return;
    noticePending = true;
    queueRebuild();
}

bool PartitionListWin::mapBusy() const
{
    return changingMap || filling || (diskPart && diskPart->Busy());
}

void PartitionListWin::queueRebuild()
{
    // Never inside the write or the reading that told of the change (their yields run events):
    // once the event loop runs again with the map at rest, however many changes were told.
    if (rebuildQueued || !noticePending || mapBusy())
        return;
    rebuildQueued = true;
    QPointer<PartitionListWin> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self)
                return;
            self->rebuildQueued = false;
            // Still busy: whoever is busy calls queueRebuild when done.
            if (self->noticePending && !self->mapBusy())
                self->rebuildList();
        },
        Qt::QueuedConnection);
}

// --- the list ---------------------------------------------------------------------------------------

bool PartitionListWin::fetchData(const std::function<void()>& then)
{
    if (!diskPart)
        diskPart = std::make_shared<DiskPartitions>(cont);
    const std::shared_ptr<DiskPartitions> map = diskPart;
    const auto read = [map] {
        map->Read();
        map->NeedsFix(); // marks the entries the list shows in red
    };
    // A disk that takes its time (a medium that hangs, a peer whose user is asked first) is read on
    // a cooperative thread whose transfers go to workers, while every window goes on answering and
    // this one says what it waits for; the map shows as soon as it has been read (see ServedWork).
    // Closing the window gives the reading up.
    const QPointer<PartitionListWin> self(this);
    ServedWork::Options options;
    // The volumes on the partitions are recognised as the map is read, which nests deep.
    options.stackScale = 4;
    options.beforeWaiting = [this] {
        UITools::ShowNotesAboveList(problemTxt, theList, {Globals::ReadingNote(cont.get())}, 14, 60);
    };
    return ServedWork::Run(read, [self] { return !self; }, then, options);
}

bool PartitionListWin::waitForMap(const std::string& command, const std::function<void()>& work, bool changesMap)
{
    if (!Thread::OnMainContext()) {
        work();
        return true;
    }
    // The disk's reads and writes (and the other computer's answers, whose user may be asked first)
    // are waited for on a cooperative thread, as the reading of the map is: every window goes on
    // answering, and a window of its own says what the command waits for. Its Cancel, or closing
    // this window, gives the command up for good; an answer that comes later is not waited for.
    const QPointer<PartitionListWin> self(this);
    auto stop = std::make_shared<bool>(false);
    auto done = std::make_shared<bool>(false);
    auto failure = std::make_shared<std::exception_ptr>();
    // The window that says what the command waits for goes as soon as the wait is over, also while
    // a note opened meanwhile holds this frame (see ServedWork).
    struct Waiting {
        QPointer<ProgressPlainWin> window;
        std::shared_ptr<ProgressReports> progress;
        bool ended = false;
        void End()
        {
            if (ended)
                return;
            ended = true;
            if (progress)
                progress->SetProgress(0, 0, 0, -1, true, "", false);
            if (window)
                window->close();
        }
    };
    auto waiting = std::make_shared<Waiting>();
    auto worker = std::make_unique<Thread>([work, done, failure, stop, self, waiting] {
        // Cancel gives a hung write of the map up too: nothing more is written after it, and only
        // the write already with the system may land.
        BlockingCall::Scope offMainThread([stop, self] { return *stop || !self; }, BlockingCall::Scope::Writes::GivenUp);
        try {
            work();
            *done = true;
        } catch (const ThreadEndException&) {
            throw; // given up
        } catch (...) {
            *failure = std::current_exception(); // raised in the command, as before
        }
        QMetaObject::invokeMethod(QCoreApplication::instance(), [waiting] { waiting->End(); }, Qt::QueuedConnection);
    });
    worker->SetStackSize(worker->StackSize() * 4);
    worker->Run();
    auto since = std::chrono::steady_clock::now();
    while (worker->IsRunning()) {
        if (*stop) {
            // A write of the command's own that waits on a medium (its journal's, which is waited
            // for whatever ends the command) ends first; the windows answer the user meanwhile.
            Thread::SleepServingUser(kReadPollMs);
            continue;
        }
        if (!self || (waiting->progress && waiting->progress->WasStopped())) {
            *stop = true;
            worker->Kill(); // it unwinds from its wait at its next turn
            waiting->End();
            continue;
        }
        // While the command asks the user ("Enable Writing?", which copy of a GPT to keep) only the
        // question shows: a window over it saying that the disk is waited for would hide it and be wrong.
        const bool due = ProgressPlainWin::WaitWindowDue(since, worker.get());
        if (waiting->window)
            waiting->window->setVisible(due);
        if (!waiting->progress && due) {
            const std::string waitsFor = Globals::IsRemoteDevice(cont.get()) ? "waiting for the other computer"
                                                                           : "waiting for the disk";
            auto* window = new ProgressPlainWin(command + " on " + Globals::DiskDescription(cont.get()) + ": " + waitsFor +
                                                    "\u2026",
                                                true);
            window->setAttribute(Qt::WA_DeleteOnClose);
            window->Content()->CancelButton()->setText("Cancel");
            waiting->window = window;
            waiting->progress = window->Content()->Reports();
            waiting->progress->SetProgress(0, 0, 0, -1, false, "", true);
        }
        Thread::SleepServingUser(kReadPollMs);
    }
    waiting->End();
    if (*failure)
        std::rethrow_exception(*failure);
    // Closed as the command ended: whatever it did, nothing of this window is left to tell.
    if (!self)
        return false;
    if (*done || !changesMap)
        return *done;
    // Given up: what the command left of the map in memory is not what the disk holds.
    diskPart.reset();
    changingMap = false;
    rebuildList();
    return false;
}

void PartitionListWin::rebuildList()
{
    // Not in the middle of the map's own reading or change, nor of filling the list: once that is over.
    if (filling || (diskPart && diskPart->Busy())) {
        noticePending = true;
        return;
    }
    // The reading that follows sees every change told so far.
    noticePending = false;
    filling = true;
    const QPointer<PartitionListWin> self(this);
    bool read = false;
    try {
        read = fetchData([this] { fillList(); });
    } catch (...) {
        if (self)
            filling = false;
        throw;
    }
    if (self && !read) {
        filling = false;
        UITools::ShowNotesAboveList(problemTxt, theList, {"The partition map could not be read."}, 14, 60);
    }
}

void PartitionListWin::fillList()
{
    theList->DeleteAllRows();
    const int32_t blockSize = int32_t(diskPart->MapContainer()->BlockSize());
    QFont italic = theList->font();
    italic.setItalic(true);
    auto mark = [&](int row, int column) {
        theList->RowItem(row)->setFont(column, italic);
        theList->RowItem(row)->setForeground(column, QColor(192, 0, 0));
    };
    const size_t n = diskPart->parts.size();
    // The volumes were recognised as the map was read, off this thread: an entry whose first block
    // could not be read then says so, and is not read again here, where a medium that has begun to
    // hang (or a peer that has stopped answering) would hold every window.
    for (size_t i = 0; i < n; ++i) {
        const std::shared_ptr<PartitionDesc> entry = diskPart->parts[i];
        // A GPT entry's type is its type GUID; its name goes to the cell's tip.
        const bool gptType = diskPart->partType == DiskPartitions::MapTypeGPT && entry->gptTypeID;
        const std::string type = gptType ? PartitionTypes::GPTTypeName(*entry->gptTypeID) : entry->typeStr;
        theList->AddRow({Globals::IntStr(int64_t(i) + 1), Globals::IntStr(entry->startBlk),
                         Globals::IntStr(entry->startBlk + entry->allocatedBlocks - 1),
                         Globals::SizeBlkStr(entry->allocatedBlocks, blockSize), type, entry->KnownFSInfo()});
        const int row = theList->LastIndex();
        if (gptType)
            theList->RowItem(row)->setToolTip(4, QString::fromStdString("Name: " + entry->typeStr));
        else if (entry->logical)
            theList->RowItem(row)->setToolTip(0, "Logical partition");
        theList->SetRowTag(row, entry);
        theList->SetCellTag(row, 0, int32_t(i));
        if (entry->badStart)
            mark(row, 1);
        if (entry->badLength)
            mark(row, 2);
        Thread::YieldNow();
    }
    for (int32_t k = int32_t(n) + 1; k <= diskPart->Capacity(); ++k) {
        theList->AddRow(Globals::IntStr(k));
        Thread::YieldNow();
    }
    for (int column = 1; column <= 4; ++column)
        theList->SetColumnEditable(column, diskPart->CanEditPartitions());
    infoTxt->setText(QString::fromStdString(diskPart->Description()));
    UITools::ShowNotesAboveList(problemTxt, theList, diskPart->Problems(), 14, 60);
    fitWidth();
    filling = false;
    updateControls();
    queueRebuild();
}

void PartitionListWin::fitWidth()
{
    const int before = width();
    UITools::AdjustListboxColumnWidths(theList, true, true, nullptr, true);
    const int text = QFontMetrics(infoTxt->font()).horizontalAdvance(infoTxt->text()) + 4;
    const int wanted = std::max({before, width(), width() + text - infoTxt->width()});
    if (wanted != width())
        resize(wanted, height());
}

void PartitionListWin::updateControls()
{
    const int selected = theList->SelCount();
    viewBut->setEnabled(selected > 0);
    infoBut->setEnabled(selected == 1);
}

std::string PartitionListWin::editRefusal(const PartitionDesc& entry, int64_t start, int64_t count) const
{
    const int64_t n = diskPart->MapContainer()->BlockCount();
    if (start < 1 || count < 1)
        return "A partition starts at block 1 or later and has at least one block; this one would start at block "
            + Globals::IntStr(start) + " with " + Globals::IntStr(count) + " blocks.";
    if (start >= n || count > n - start)
        return "The partition would end at block " + Globals::IntStr(start + count - 1) + ", past the disk's last block "
            + Globals::IntStr(n - 1) + ".";
    for (size_t i = 0; i < diskPart->parts.size(); ++i) {
        const PartitionDesc& other = *diskPart->parts[i];
        if (&other == &entry || other.allocatedBlocks <= 0)
            continue;
        if (start < other.startBlk + other.allocatedBlocks && other.startBlk < start + count)
            return "The partition would overlap partition #" + Globals::IntStr(int64_t(i) + 1) + " (blocks "
                + Globals::IntStr(other.startBlk) + " to " + Globals::IntStr(other.startBlk + other.allocatedBlocks - 1)
                + ").";
    }
    return {};
}

bool PartitionListWin::typeEdit(PartitionDesc& entry, const std::string& text, std::string& refusal) const
{
    if (diskPart->partType == DiskPartitions::MapTypeGPT) {
        std::optional<GUID> type = PartitionTypes::GPTTypeFromText(text);
        if (!type) {
            refusal = "\"" + text + "\" is not a GPT partition type. Type a type's name as the list shows it "
                      "(such as Linux filesystem or EFI system) or its GUID.";
            return false;
        }
        if (entry.gptTypeID && *entry.gptTypeID == *type)
            return false;
        entry.gptTypeID = type;
        return true;
    }
    std::optional<uint8_t> type = PartitionTypes::MBRTypeFromText(text);
    if (!type) {
        refusal = "\"" + text + "\" is not an MBR partition type. Type it as the list shows types: \"$\" or "
                  "\"0x\" and two hexadecimal digits, such as $83 or 0x83.";
        return false;
    }
    if (PartitionTypes::MBRTypeFromText(entry.typeStr) == type)
        return false;
    entry.typeStr = PartitionTypes::MBRTypeText(*type);
    return true;
}

void PartitionListWin::listAction(int row, int column)
{
    if (mapBusy()) {
        // A command of this window has the map meanwhile (it waits for the disk): it reads the map
        // again when done.
        UITools::ShowMsg(this, "Modification refused",
                         "The partition map is being read or changed; edit it once that is done.");
        return;
    }
    std::shared_ptr<PartitionDesc> entry = entryOfRow(row);
    const std::string text = entry ? theList->Cell(row, column) : std::string();
    bool changed = false;
    std::string refusal;
    if (entry && !Trimmed(text).empty()) {
        if (entry->logical && column >= 1 && column <= 4) {
            refusal = "Partition #" + theList->Cell(row, 0) + " is a logical partition: its entry lies in the "
                      "extended partition's chain, which is not edited here.";
        } else if (column == 4) {
            changed = typeEdit(*entry, Trimmed(text), refusal);
        } else if (column >= 1 && column <= 3) {
            std::optional<int64_t> v = BlockNumber(Trimmed(text));
            int64_t start = entry->startBlk;
            int64_t count = entry->allocatedBlocks;
            if (!v)
                refusal = "\"" + Trimmed(text) + "\" is not a block number.";
            else if (column == 1 && *v != start)
                count -= *v - start, start = *v; // the last block stays where it was
            else if (column == 2)
                count = *v - start + 1;
            else if (column == 3)
                count = *v;
            changed = refusal.empty() && (start != entry->startBlk || count != entry->allocatedBlocks);
            if (changed)
                refusal = editRefusal(*entry, start, count);
            if (changed && refusal.empty()) {
                entry->startBlk = start;
                entry->allocatedBlocks = count;
            }
        }
    }
    QPointer<PartitionListWin> self(this);
    if (!refusal.empty()) {
        UITools::ShowMsg(this, "Modification refused", refusal);
    } else if (changed) {
        changingMap = true;
        bool written = false;
        const std::shared_ptr<DiskPartitions> map = diskPart;
        if (!waitForMap("Changing the partition map", [map, &written] { written = map->WriteBack(); }))
            return;
        changingMap = false;
        queueRebuild();
        if (!written)
            UITools::ShowMessageDialog(nullptr, "", "OK", "", "", "Modification failed", diskPart->WriteError(), false);
    }
    if (self)
        rebuildList();
}

void PartitionListWin::doRefresh()
{
    const auto shown = [this] {
        std::string cells;
        for (int row = 0; row < theList->ListCount(); ++row)
            for (int column = 0; column < theList->ColumnCount(); ++column)
                cells += theList->Cell(row, column) + '\t';
        return cells;
    };
    const std::string before = shown();
    QPointer<PartitionListWin> self(this);
    rebuildList();
    if (!self || shown() == before || !cont || !cont->BaseDisk())
        return;
    // Another program changed the map: the other windows of the disk hear of it as of a write of
    // the map made here, so that none goes on showing the map read before.
    const std::shared_ptr<Container> container = cont; // the window may go while they are told
    DiskPartitions::NotifyMapChanged(*container);
    if (self)
        noticePending = false; // the list is the one just read
}

void PartitionListWin::doubleClicked()
{
    doView(ContainerOperations::ViewModeDevice);
}

std::shared_ptr<PartitionDesc> PartitionListWin::entryOfRow(int row) const
{
    if (row < 0 || row >= theList->ListCount())
        return nullptr;
    const std::any& tag = theList->RowTag(row);
    const auto* entry = std::any_cast<std::shared_ptr<PartitionDesc>>(&tag);
    return entry ? *entry : nullptr;
}

std::vector<int> PartitionListWin::selectedRows() const
{
    std::vector<int> rows;
    for (int row = 0; row < theList->ListCount(); ++row)
        if (theList->Selected(row))
            rows.push_back(row);
    return rows;
}

std::shared_ptr<PartitionDesc> PartitionListWin::selectedEntry() const
{
    const std::vector<int> rows = selectedRows();
    return rows.empty() ? nullptr : entryOfRow(rows.front());
}

// --- events -----------------------------------------------------------------------------------------

void PartitionListWin::theList_Change()
{
    if (!filling)
        updateControls();
}

void PartitionListWin::theList_DoubleClick()
{
    doubleClicked();
}

void PartitionListWin::theList_CellAction(int row, int column)
{
    listAction(row, column);
}

void PartitionListWin::viewBut_Action()
{
    doView(ContainerOperations::ViewModeDevice);
}

void PartitionListWin::refreshBut_Action()
{
    doRefresh();
}

void PartitionListWin::infoBut_Action()
{
    doInfo();
}

void PartitionListWin::closeEvent(QCloseEvent* event)
{
    event->accept();
    App::CheckToQuit();
}

void PartitionListWin::EnableMenuItems()
{
    MenuBar1& bar = MenuBar1::Shared();
    auto enable = [&bar](const char* item, bool on) {
        if (on)
            bar.FindItem(item)->setEnabled(true);
    };
    // No map command while the map is read or changed: it runs whole, and the next one after it.
    if (!diskPart || diskPart->Busy() || changingMap) {
        enable("DiskViewBlocks", true);
        return;
    }
    enable("DiskFixPartitionSize", diskPart && diskPart->NeedsFix());
    enable("DiskExpandPartitionMap", diskPart && diskPart->CanExpandMap());
    enable("DiskCheckVolumeStructure", doCheckVolumeStructure(true));
    enable("DiskConverttoGPT", diskPart && diskPart->CanConvertToGPT());
    enable("DiskReloadAsGPT", diskPart && diskPart->CanReloadAsGPT());
    enable("DiskFixGPTchecksums", diskPart && diskPart->NeedsChecksumFix());
    enable("DiskInstallfixedbootloader",
           diskPart && (diskPart->partType == DiskPartitions::MapTypeMBR || diskPart->partType == DiskPartitions::MapTypeMBRiPod
                        || diskPart->partType == DiskPartitions::MapTypeGPT));
    enable("DiskViewBlocks", true);
    // The Disk menu's commands on containers (scan, write blocks to a file, copy...) act on the
    // selected partitions, as on a disk selected in the disks window.
    ContainerOperations::EnableMenuItems(nullptr);
}

// --- commands ---------------------------------------------------------------------------------------

bool PartitionListWin::_FileClose_Action()
{
    close();
    return true;
}

bool PartitionListWin::_DiskViewBlocks_Action()
{
    if (theList->SelCount() > 0)
        doView(ContainerOperations::ViewModeBlocks);
    else
        ContainerOperations::doView(std::make_shared<ContainerProvider>(cont, nullptr, -1),
                                    ContainerOperations::ViewModeBlocks);
    return true;
}

bool PartitionListWin::_DiskFixPartitionSize_Action()
{
    doFixPartitions();
    return true;
}

bool PartitionListWin::_DiskCheckVolumeStructure_Action()
{
    doCheckVolumeStructure(false);
    return true;
}

bool PartitionListWin::_DiskExpandPartitionMap_Action()
{
    doExpandPartitionMap();
    return true;
}

bool PartitionListWin::_DiskConverttoGPT_Action()
{
    doConvertToGPT();
    return true;
}

bool PartitionListWin::_DiskFixGPTchecksums_Action()
{
    doFixPartChecksums();
    return true;
}

bool PartitionListWin::_DiskInstallfixedbootloader_Action()
{
    doInstallBootLoader();
    return true;
}

bool PartitionListWin::_DiskReloadAsGPT_Action()
{
    doReloadAsGPT();
    return true;
}

void PartitionListWin::doView(int32_t mode)
{
    QPointer<PartitionListWin> self(this);
    for (int row : selectedRows()) {
        if (!self)
            return;
        std::shared_ptr<PartitionDesc> entry = entryOfRow(row);
        if (entry && entry->availableBlocks > 0 && entry->Partition()) {
            if (mode == ContainerOperations::ViewModeDevice)
                Globals::ViewBlockDevice(entry->Partition());
            else
                BlockViewer::ShowBlocks(entry->Partition(), ViewContext::NewPartition(entry->Partition()),
                                        false);
        }
        Thread::YieldNow();
    }
}

void PartitionListWin::doInfo()
{
    const std::vector<int> rows = selectedRows();
    std::shared_ptr<PartitionDesc> entry = rows.empty() ? nullptr : entryOfRow(rows.front());
    if (!entry)
        return;
    const std::string number = theList->Cell(rows.front(), 0);
    // The volume's blocks are read for it, which on a slow disk or the other computer's takes its time.
    std::string message, explanation;
    if (!waitForMap("Reading partition #" + number, [entry, number, &message, &explanation] {
            std::shared_ptr<FileSystem> fs = entry->GetFS();
            if (!fs)
                message = "No special information available for this partition";
            else if (!fs->IsValid())
                message = "Can't access the partition properly";
            else {
                explanation = fs->Info();
                message = "Partition #" + number + " information";
            }
        }, false))
        return;
    UITools::ShowMsg(this, message, explanation);
}

bool PartitionListWin::doCheckVolumeStructure(bool test)
{
    std::shared_ptr<PartitionDesc> entry = selectedEntry();
    // The menu is enabled from the volume made when the map was read, which reads nothing: the
    // disk may take its time, and the menu opens on the main thread.
    if (test)
        return entry && dynamic_cast<CanCheckVolume*>(entry->KnownFS().get());
    if (!entry)
        return false;
    const std::vector<int> rows = selectedRows();
    waitForMap("Checking the volume of partition #" + theList->Cell(rows.front(), 0), [entry] {
        std::shared_ptr<FileSystem> fs = entry->GetFS();
        if (auto* check = dynamic_cast<CanCheckVolume*>(fs.get()))
            check->CheckVolume();
    }, false);
    return false;
}

std::optional<bool> PartitionListWin::mapCommand(const std::string& command,
                                                 const std::function<bool(DiskPartitions&)>& change)
{
    bool ok = false;
    const std::shared_ptr<DiskPartitions> map = diskPart;
    if (!waitForMap(command, [map, change, &ok] { ok = change(*map); }))
        return std::nullopt;
    return ok;
}

void PartitionListWin::mapChanged(std::optional<bool> result, const std::string& success, const std::string& failure)
{
    if (!result)
        return; // given up: the list shows the map as read again
    const bool ok = *result;
    QPointer<PartitionListWin> self(this);
    if (!ok) {
        // A question answered Cancel (or writing not enabled) is no failure to report.
        if (!diskPart || !diskPart->Cancelled())
            UITools::ShowMsg(this, failure, diskPart ? diskPart->WriteError() : std::string());
        return;
    }
    UITools::ShowMsg(this, success, diskPart ? diskPart->WriteNote() : std::string());
    if (!self)
        return;
    diskPart.reset();
    rebuildList();
}

void PartitionListWin::doFixPartitions()
{
    mapChanged(mapCommand("Fixing the partition sizes", [](DiskPartitions& map) { return map.AutoFix(); }),
               "Partition fix was successful", "Partition fix attempt failed");
}

void PartitionListWin::doExpandPartitionMap()
{
    mapChanged(mapCommand("Expanding the partition map", [](DiskPartitions& map) { return map.ExpandMap(); }),
               "Partition expansion was successful", "Partition expansion attempt failed");
}

void PartitionListWin::doConvertToGPT()
{
    const std::string explanation =
        "This is not a proper conversion to GPT but only enough as a temporary work-around to install Mac OS X on a "
        "MBR-partitioned disk.\n\nAfter this conversion, you won't be able to boot from this disk any more because the "
        "boot loader is not active any more.\n\nA journal file will be created so that you can later undo this change.";
    // What no answer can mend is said before anything is asked.
    if (std::string why = diskPart->ConversionRefusal(); !why.empty()) {
        UITools::ShowMsg(this, "Conversion from MBR to GPT failed", why);
        return;
    }
    if (UITools::ShowMessageDialog(nullptr, "stop", "Proceed", "Cancel", "", "Warning: Not foolproof", explanation, false)
        != 1)
        return;
    mapChanged(mapCommand("Converting to GPT", [](DiskPartitions& map) { return map.ConvertToGPT(); }),
               "Conversion from MBR to GPT was successful", "Conversion from MBR to GPT failed");
}

void PartitionListWin::doFixPartChecksums()
{
    mapChanged(mapCommand("Fixing the GPT checksums", [](DiskPartitions& map) { return map.FixChecksums(); }),
               "Checksum fix was successful", "Checksum fix attempt failed");
}

void PartitionListWin::doInstallBootLoader()
{
    QPointer<PartitionListWin> self(this);
    OwnedDialog<ChoosePartDlg> chooser(this);
    const int32_t index = chooser->Choose(*diskPart);
    // The window may have gone meanwhile (the program quits), taking the dialog with it.
    if (!self || index < 0 || size_t(index) >= diskPart->parts.size())
        return;
    const auto install = [index](DiskPartitions& map) {
        return map.InstallFixedLoader(index, BootLoaderFile::bootfixed0());
    };
    mapChanged(mapCommand("Installing the boot loader", install),
               "Boot loader installation was successful", "Boot loader installation failed");
}

void PartitionListWin::doReloadAsGPT()
{
    const std::optional<bool> reloaded =
        mapCommand("Reading the map as GPT", [](DiskPartitions& map) { return map.ReloadAsGPT(); });
    if (!reloaded)
        return; // given up: the list shows the map as read again
    if (*reloaded)
        rebuildList();
    else
        UITools::ShowMsg(this, "Reload failed", "");
}

// --- what the window offers the Disk menu -----------------------------------------------------------

std::vector<std::shared_ptr<ContainerProvision>> PartitionListWin::AffectedContainerProviders()
{
    std::vector<std::shared_ptr<ContainerProvision>> providers;
    for (int row : selectedRows()) {
        std::shared_ptr<PartitionDesc> entry = entryOfRow(row);
        if (entry && entry->availableBlocks > 0 && entry->Partition())
            providers.push_back(std::make_shared<ContainerProvider>(entry->Partition(), this, -1));
        Thread::YieldNow();
    }
    return providers;
}

int64_t PartitionListWin::CurrentBlockNumber()
{
    return -1;
}

std::shared_ptr<Container> PartitionListWin::CurrentContainer()
{
    const std::vector<int> rows = selectedRows();
    if (rows.empty())
        return cont;
    if (rows.size() > 1)
        return nullptr;
    std::shared_ptr<PartitionDesc> entry = entryOfRow(rows.front());
    return entry && entry->availableBlocks > 0 ? entry->Partition() : nullptr;
}

QWidget* PartitionListWin::Window()
{
    return this;
}
