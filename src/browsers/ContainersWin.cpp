/*
 * Fills a window with the view contexts found in one container and opens block viewers on the rows
 * the user selects. ShowContainers puts the window up first, then rebuildList has readStructures
 * collect contexts and map problems away from the window, and fillList turns them into rows. Just
 * the contexts without a parent are added there; deeper ones are added by expandRow when their
 * folder opens, using the context and depth stored in the row's tags. The flags mReading,
 * mMapUnread, mReadAgain and mReadQueued decide whether a disk change leads to another reading.
 * Because events are served during a reading, the window can vanish in the middle of it, so code
 * that continues afterwards checks a QPointer first.
 */
#include "browsers/ContainersWin.h"

#include "app/App.h"
#include "app/ContainerProvider.h"
#include "framework/BlockingCall.h"
#include "framework/RuntimeException.h"
#include "core/Globals.h"
#include "app/GlobalsLayout.h"
#include "app/MenuBar1.h"
#include "app/UITools.h"
#include "blockviewer/BlockViewer.h"
#include "browsers/ContainerOperations.h"
#include "framework/ServedWork.h"
#include "model/DiskAccessor.h"
#include "model/NotificationQueue.h"
#include "model/DataCache.h"
#include "model/ChunkChangeInfo.h"
#include "framework/Thread.h"
#include "model/Container.h"
#include "model/ExtentsCollection.h"
#include "model/GlobalsDisks.h"
#include "model/IntRange.h"
#include "partitions/DiskPartitions.h"
#include "templates/elements/TemplateChecks.h"
#include "templates/parser/Templates.h"
#include "templates/scripts/ViewContext.h"
#include "widgets/HierListBox.h"
#include "widgets/UIToolsGeometry.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <algorithm>

namespace {
// The fixed positions in CreateControls are worked out for this size: the list ends at 20 + 467 =
// 487 and the button at 323 + 20 = 343, which leaves 20 free at the right and at the bottom.
constexpr int kContentWidth = 507;
constexpr int kContentHeight = 363;

// Both the collecting of column titles and the placing of values use this comparison, so a value
// finds its column even when contexts spell the title in different case. Going through QString
// makes the comparison cover letters beyond ASCII too.
bool SameTextNoCase(const std::string& a, const std::string& b)
{
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}
} // namespace

// The container must not be null, as its title is read at once. The templates have to be loaded
// before the reading applies their context rules. The caller must be ready for a null result.
ContainersWin* ContainersWin::ShowContainers(std::shared_ptr<Container> container)
{
    Templates::WaitForLoadToFinish();
    QPointer<ContainersWin> window = new ContainersWin;
    window->myShowContainers(std::move(container));
    return window; // none when it was closed while the disk was read
}

// Layout has to come first, because it creates the content widget that CreateControls uses as the
// parent of the controls.
ContainersWin::ContainersWin()
{
    Layout();
    CreateControls();
    AddMenuHandler("FileClose", [this] { return _FileClose_Action(); });
    Globals::AdjustControls(this);
}

void ContainersWin::Layout()
{
    content = UITools::MakeDocumentFrame(this, "Containers", Qt::WindowMinMaxButtonsHint, kContentWidth, kContentHeight,
                                         500, 100);
}

void ContainersWin::CreateControls()
{
    containerList = new HierListBox(content, 4);
    containerList->setGeometry(20, 14, 467, 293);
    UITools::SetLocks(containerList, {true, true, true, true});
    containerList->SetMultipleSelection(true);
    containerList->SetHasHeading(true);
    containerList->SetHeading(0, "Name");
    containerList->SetHeading(1, "blockSize");
    containerList->SetHeading(2, "blocks");
    containerList->SetHeading(3, "start on disk");
    containerList->setFont(UITools::SmallSystemFont(containerList));
    // The columns share the list's width (see rebuildList): a horizontal scroll bar is never needed.
    containerList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    containerList->OnChange = [this] { containerList_Change(); };
    containerList->OnDoubleClick = [this] { containerList_DoubleClick(); };
    containerList->OnExpandRow = [this](int row) { containerList_ExpandRow(row); };

    // Disabled until updateControls finds a selected row in a list that is shown.
    viewBut = new QPushButton("&View", content);
    viewBut->setGeometry(407, 323, 80, 20);
    UITools::SetLocks(viewBut, {false, false, true, true});
    viewBut->setDefault(true);
    viewBut->setEnabled(false);
    connect(viewBut, &QPushButton::clicked, this, [this] { viewBut_Action(); });

    StaticText1 = new QLabel("Legend: D - duplicate; NC - non-contiguous", content);
    StaticText1->setGeometry(20, 309, 375, 20);
    StaticText1->setFont(UITools::SmallSystemFont(StaticText1));
    UITools::SetLocks(StaticText1, {true, false, true, true});
    // The label is made with the list as an argument, so the list must exist by now.
    problemTxt = UITools::MakeNotesLabel(content, containerList);
    setTabOrder(containerList, viewBut);
}

// The steps depend on their order: the container is stored before the title and the notices use
// it, and the reading comes last because the window may be gone when rebuildList returns.
void ContainersWin::myShowContainers(std::shared_ptr<Container> container)
{
    mContainer = std::move(container);
    setWindowTitle(windowTitle() + " - " + QString::fromStdString(mContainer->HostTitle()));
    // Open at once, saying what it waits for: a disk that takes its time (a medium that hangs, a
    // peer whose user is asked first) keeps the window open, and closing it gives the reading up.
    containerList->hide();
    UITools::ShowNotesAboveList(problemTxt, containerList, {Globals::ReadingNote(mContainer.get())}, 14, 100);
    show();
    raise();
    activateWindow();
    // Listening starts ahead of the first reading, so a change that arrives during it is
    // remembered in mReadAgain instead of being missed.
    mDiskChanges = DataCache::ChunkChanged()->AddListener(*this, 0, "ContainersWin");
    rebuildList();
}

// Runs one reading from start to end. mReading stays set until the list is filled as well, so
// notices arriving in between are noted and do not start a second reading inside this one.
void ContainersWin::rebuildList()
{
    mReading = true;
    mReadAgain = false;
    setCursor(Qt::WaitCursor);
    const QPointer<ContainersWin> self(this);
    const bool read = readStructures([this](const std::vector<std::string>& problems) { fillList(problems); });
    // If the window was deleted during the reading, this object no longer exists and no member may
    // be touched.
    if (!self)
        return;
    mReading = false;
    // fillList has not finished the job in this case, so the note and the cursor are dealt with
    // here. Marking the map as unread lets a later change of the disk start a new attempt.
    if (!read) {
        mMapUnread = true;
        UITools::ShowNotesAboveList(problemTxt, containerList, {"The disk's structures could not be read."}, 14, 100);
        unsetCursor();
    }
    // A change during the reading matters only when the map stayed unread; after a successful
    // reading the list is left as it is.
    if (mReadAgain && mMapUnread)
        readAgainSoon();
}

// The pointer form of any_cast gives null for a notice of another type, which is then ignored like
// one about another disk. With no reading under way and the map read, a change has no effect.
void ContainersWin::Notify(int32_t, const std::any& info)
{
    const auto* notice = std::any_cast<ChunkChangeInfo>(&info);
    const std::shared_ptr<DiskAccessor> disk = mContainer ? mContainer->BaseDisk() : nullptr;
    if (!notice || !disk || !notice->IsSameDevice(*disk))
        return;
    if (mReading)
        mReadAgain = true;
    else if (mMapUnread)
        readAgainSoon();
}

void ContainersWin::readAgainSoon()
{
    // Once the notice has returned, and once for any number of them.
    if (mReadQueued)
        return;
    // Ten notices in a row thus queue one reading. The flag is cleared before rebuildList runs, so
    // that changes during that reading can queue the next.
    mReadQueued = true;
    const QPointer<ContainersWin> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self)
                return;
            self->mReadQueued = false;
            if (!self->mReading)
                self->rebuildList();
        },
        Qt::QueuedConnection);
}

// Gathers the extra column titles over all contexts first, since the column count must be known
// before rows are filled. The loops yield, but mReading is still set, so no new reading can
// replace mContexts while they walk through it.
void ContainersWin::fillList(const std::vector<std::string>& problems)
{
    mExtraColumns.clear();
    for (const auto& context : mContexts) {
        for (const ViewContext::Column& column : context->DisplayColumn()) {
            const bool known = std::any_of(mExtraColumns.begin(), mExtraColumns.end(),
                                           [&](const std::string& title) { return SameTextNoCase(title, column.first); });
            if (!known)
                mExtraColumns.push_back(column.first);
        }
        Thread::YieldNow();
    }
    containerList->hide();
    containerList->DeleteAllRows();
    // Remembered at the first fill only: on a refill the list still has the extra columns of the
    // previous one, and counting them would push the new ones further right.
    if (mOrigColumnCount == 0)
        mOrigColumnCount = containerList->ColumnCount();
    for (int column = 1; column <= 3; ++column)
        containerList->headerItem()->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
    containerList->SetColumnCount(mOrigColumnCount + int(mExtraColumns.size()));
    for (size_t i = 0; i < mExtraColumns.size(); ++i)
        containerList->SetHeading(mOrigColumnCount + int(i), mExtraColumns[i]);
    // The list's default widths would count as wide enough while the columns run past its edge:
    // every column is fitted to its texts once the rows are in.
    for (int column = 0; column < containerList->ColumnCount(); ++column)
        containerList->setColumnWidth(column, 0);
    // Children are left out here; they come in through expandRow, once their parent's row is
    // opened.
    for (const auto& context : mContexts) {
        if (!context->ParentContext())
            addItem(context, 0);
        Thread::YieldNow();
    }
    UITools::ShowNotesAboveList(problemTxt, containerList, problems, 14, 100);
    UITools::AdjustListboxColumnWidths(
        containerList, true, true, [this](int row, int column) { return cellIndentation(row, column); }, true);
    UITools::AdjustWindowToListboxHeight(containerList);
    containerList->show();
    updateControls();
    unsetCursor();
}

// A disk whose sectors take seconds to read would hold every window for as long: its structures
// are read on a cooperative thread whose transfers go to a worker thread, while the windows go on
// answering the user; and they are shown as soon as they have been read, also while a note opened
// meanwhile holds this frame (see ServedWork). False when the window went meanwhile or the reading
// failed.
bool ContainersWin::readStructures(const std::function<void(const std::vector<std::string>& problems)>& then)
{
    // The work and the completion share ownership of this result, so it outlives whichever of them
    // ends first.
    struct Found {
        std::vector<std::shared_ptr<ViewContext>> contexts;
        std::vector<std::string> problems;
        bool mapUnread = false;
    };
    const QPointer<ContainersWin> self(this);
    auto found = std::make_shared<Found>();
    ServedWork::Options options;
    // The context rules nest as deep as the disk's structures do.
    options.stackScale = 4;
    // The work captures a copy of the container pointer and the result, not the window, so it can
    // go on without touching a deleted window.
    return ServedWork::Run(
        [container = mContainer, found] {
            found->contexts = Templates::FindAllViewContexts(container);
            // The templates pass over what a damaged map holds beyond its bounds; the map's own
            // reading says what that was.
            DiskPartitions map(container);
            // A failed Read counts as unread only while partType is negative. If it fails with
            // partType at 0 or above, the problems are shown and later changes do not cause
            // another reading.
            found->mapUnread = !map.Read() && map.partType < 0;
            map.NeedsFix();
            found->problems = map.Problems();
        },
        [self] { return !self; },
        [this, found, &then] {
            // Contexts and flag are stored before the callback, because fillList builds its rows
            // from mContexts. The callback is captured by reference, so it has to be called before
            // Run returns.
            mContexts = std::move(found->contexts);
            mMapUnread = found->mapUnread;
            then(found->problems);
        },
        options);
}

// Compares parents by identity, not by label. Each call walks all contexts, and addItem makes one
// call per row.
size_t ContainersWin::countChildren(const ViewContext* context) const
{
    return size_t(std::count_if(mContexts.begin(), mContexts.end(),
                                [context](const auto& c) { return c->ParentContext().get() == context; }));
}

// Follows the parents up to the outermost context; a context without a parent is its own root.
const ViewContext& ContainersWin::root(const ViewContext& context)
{
    const ViewContext* at = &context;
    while (at->ParentContext())
        at = at->ParentContext().get();
    return *at;
}

// Adds one row, tags it and fills its cells; an opened folder then gets its children through
// expandRow, which calls back here with a greater depth.
void ContainersWin::addItem(const std::shared_ptr<ViewContext>& context, int32_t depth)
{
    const size_t children = countChildren(context.get());
    const bool duplicate = Templates::OccursPreviously(*context, mContexts);
    std::string name = context->Label();
    if (const std::string nsLabel = context->NamespaceLabel(); !nsLabel.empty())
        name = nsLabel + ": " + name;
    // A context that occurred before becomes a plain row marked (D) even if it has children, so
    // its subtree is not listed again.
    const bool folder = !duplicate && children > 0;
    if (duplicate)
        containerList->AddRow(name + " (D)");
    else if (folder)
        containerList->AddFolder(name);
    else
        containerList->AddRow(name);
    const int row = containerList->LastIndex();
    // expandRow needs both tags, so they are set before the row is expanded below. The depth must
    // be stored as int32_t, since any_cast matches the exact type.
    containerList->SetRowTag(row, context);
    containerList->SetCellTag(row, 0, depth);

    const Container& container = *context->TheContainer();
    const ViewContext::PropDict& props = context->Props();
    const int64_t blockSize = container.BlockSize();
    // A context may cover just part of its container. Without startBlk it begins at block 0, and
    // without blkCount it takes the container's whole block count.
    int64_t firstBlock = 0;
    if (auto start = props.find("startBlk"); start != props.end())
        firstBlock = ViewContext::ValueAsInt(start->first, start->second);
    int64_t blockCount = container.BlockCount();
    if (auto count = props.find("blkCount"); count != props.end())
        blockCount = ViewContext::ValueAsInt(count->first, count->second);
    // Starts are given in blocks of the outermost container, so rows of one tree can be compared
    // whatever their own block size. An extent at offset 1048576 with a unit of 512 gives 2048,
    // followed by (*512).
    const int64_t unit = root(*context).TheContainer()->BlockSize();
    int64_t start = 0;
    std::string mark;
    // The numbers come from the disk's data through the templates: a range the container cannot
    // map leaves the start at 0 without a mark.
    try {
        const std::optional<IntRange> extent = container.PhysExtents(firstBlock, 1).AtOffset(0);
        if (!extent)
            throw NilObjectException("no extent at the first block");
        // Guards the division; with a unit of 0 the start stays 0.
        if (unit > 0)
            start = extent->Offset() / unit;
        // Two or more extents mean the range lies in separate pieces on the disk. If this call
        // throws, the start worked out above is kept and just the mark is missing.
        if (container.PhysExtents(firstBlock, blockCount).Count() >= 2)
            mark = " (NC)";
    } catch (const RuntimeException& error) {
        Templates::LogExceptionIgnored(error, "ContainersWin.addItem");
    }
    containerList->SetCell(row, 1, Globals::IntStr(blockSize));
    containerList->SetCell(row, 2, Globals::BigNumStr(blockCount) + mark);
    containerList->SetCell(row, 3, Globals::BigNumStr(start) + " (*" + Globals::IntStr(unit) + ")");
    for (int column = 1; column <= 3; ++column)
        containerList->RowItem(row)->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
    // The first display column with a matching title supplies the value; a context without that
    // column leaves its cell unfilled.
    for (size_t i = 0; i < mExtraColumns.size(); ++i) {
        for (const ViewContext::Column& column : context->DisplayColumn()) {
            if (SameTextNoCase(column.first, mExtraColumns[i])) {
                containerList->SetCell(row, mOrigColumnCount + int(i),
                                       ViewContext::ValueAsText(column.first, column.second));
                break;
            }
        }
    }
    // A root opens whatever its number of children, a nested folder only with up to 4. A root with
    // 12 children therefore starts open, a nested one with 5 closed.
    if (folder && (children <= 4 || !context->ParentContext()))
        containerList->SetExpanded(row, true);
}

void ContainersWin::containerList_ExpandRow(int row)
{
    expandRow(row);
}

// Adds the direct children one level deeper than the row. A row without a context or depth tag
// adds nothing.
void ContainersWin::expandRow(int row)
{
    const std::shared_ptr<ViewContext> context = ContextOfRow(row);
    const int32_t* depth = std::any_cast<int32_t>(&containerList->CellTag(row, 0));
    if (!context || !depth)
        return;
    for (const auto& child : mContexts) {
        if (child->ParentContext() == context)
            addItem(child, *depth + 1);
        Thread::YieldNow();
    }
}

int ContainersWin::cellIndentation(int row, int column) const
{
    if (column != 0)
        return 0;
    // The list's own indentation per level, and the room of the disclosure triangle.
    const int32_t* depth = std::any_cast<int32_t>(&containerList->CellTag(row, 0));
    // A row at depth 2 with an indentation of 20 gives (2 + 1) * 20 = 60; a row without a depth
    // tag counts as depth 0.
    return ((depth ? *depth : 0) + 1) * containerList->indentation();
}

std::shared_ptr<ViewContext> ContainersWin::ContextOfRow(int row) const
{
    if (row < 0 || row >= containerList->ListCount())
        return nullptr;
    const std::shared_ptr<ViewContext>* context = std::any_cast<std::shared_ptr<ViewContext>>(&containerList->RowTag(row));
    return context ? *context : nullptr;
}

// Returns row numbers in ascending order as a separate list, which a later change of the selection
// does not alter.
std::vector<int> ContainersWin::selectedRows() const
{
    std::vector<int> rows;
    for (int row = 0; row < containerList->ListCount(); ++row)
        if (containerList->Selected(row))
            rows.push_back(row);
    return rows;
}

// Opening a viewer and yielding can both let the window close, so its existence is checked again
// before each row.
void ContainersWin::doView()
{
    QPointer<ContainersWin> self(this);
    for (int row : selectedRows()) {
        if (!self)
            return;
        if (std::shared_ptr<ViewContext> context = ContextOfRow(row))
            BlockViewer::ShowBlocks(context->TheContainer(), context, true);
        Thread::YieldNow();
    }
}

// Also moves the keyboard focus to the list each time, after a fill as well as after a change of
// selection.
void ContainersWin::updateControls()
{
    viewBut->setEnabled(!containerList->isHidden() && containerList->SelCount() > 0);
    containerList->setFocus();
}

void ContainersWin::containerList_Change()
{
    updateControls();
}

void ContainersWin::containerList_DoubleClick()
{
    doView();
}

void ContainersWin::viewBut_Action()
{
    doView();
}

bool ContainersWin::_FileClose_Action()
{
    close();
    return true;
}

void ContainersWin::EnableMenuItems()
{
    ContainerOperations::EnableMenuItems(nullptr);
}

// Gives a container only when exactly one row is selected; none or several rows yield null.
std::shared_ptr<Container> ContainersWin::CurrentContainer()
{
    const std::vector<int> rows = selectedRows();
    if (rows.size() != 1)
        return nullptr;
    const std::shared_ptr<ViewContext> context = ContextOfRow(rows.front());
    return context ? context->TheContainer() : nullptr;
}

// Makes one provider per selected row, without merging: two rows of the same container give two
// providers.
std::vector<std::shared_ptr<ContainerProvision>> ContainersWin::AffectedContainerProviders()
{
    std::vector<std::shared_ptr<ContainerProvision>> providers;
    for (int row : selectedRows())
        if (const std::shared_ptr<ViewContext> context = ContextOfRow(row))
            providers.push_back(std::make_shared<ContainerProvider>(context->TheContainer(), this, -1));
    return providers;
}

// Rows stand for contexts and not for single blocks, so the answer is the same whatever is
// selected.
int64_t ContainersWin::CurrentBlockNumber()
{
    return -1;
}

QWidget* ContainersWin::Window()
{
    return this;
}

// The close is accepted even while a reading is under way; nothing here waits for it to end.
void ContainersWin::closeEvent(QCloseEvent* event)
{
    event->accept();
    App::CheckToQuit();
}
