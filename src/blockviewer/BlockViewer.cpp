#include "blockviewer/BlockViewer.h"

#include "app/App.h"
#include "app/ContainerProvider.h"
#include "core/Exceptions.h"
#include "core/Globals.h"
#include "model/GlobalsDisks.h"
#include "app/GlobalsLayout.h"
#include "core/Logging.h"
#include "app/MenuBar1.h"
#include "app/UITools.h"
#include "blockviewer/BlockHistoryMenuItem.h"
#include "blockviewer/DiscDump.h"
#include "blockviewer/FindWin.h"
#include "blockviewer/SelectionValues.h"
#include "framework/BlockingCall.h"
#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "framework/ServedWork.h"
#include "framework/Thread.h"
#include "framework/ui/WindowList.h"
#include "hexedit/HexBlockViewer.h"
#include "hexedit/HexEditCanvas.h"
#include "model/ChunkChangeInfo.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/ExtentsCollection.h"
#include "model/IntRange.h"
#include "model/NotificationQueue.h"
#include "model/DiskAccessor.h"
#include "core/FindParams.h"
#include "platform/SmartPreferences.h"
#include "widgets/ProgressContainer.h"
#include "core/ProgressReports.h"
#include "widgets/ProgressSheetWin.h"
#include "widgets/ScrollBar64.h"
#include "widgets/UIToolsGeometry.h"
#include "templates/elements/DataView.h"
#include "templates/elements/LinkDesc.h"
#include "templates/parser/Templates.h"
#include "templates/scripts/ViewContext.h"
#include "templates/view/TemplateView.h"

#include <QAction>
#include <QPointer>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScreen>
#include <QTabBar>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kContentWidth = 409;
constexpr int kContentHeight = 311;
constexpr int32_t kTabHex = 0;
constexpr int32_t kTabTemplate = 1;
constexpr int32_t kTabDump = 2;
// How long one call of the search across blocks runs before the find thread reports progress.
constexpr int32_t kFindSliceMs = 500;
// How often the main context looks at a pending block read between its event passes.
constexpr int kReadPollMs = 10;
// Added to the title while the view waits for the first block it shows.
const char* const kReadingMark = " (reading\u2026)";
const char* const kAutoChooseTemplate = "AutoChooseTemplate";
const char* const kShowHidden = "ShowHidden";

// Where the next viewer opens; each one is placed below and to the right of the one before.
QPoint NextStaggeredPosition()
{
    static int step = 0;
    const int offset = 22 * (step++ % 10);
    return QPoint(60 + offset, 60 + offset);
}

std::string UpperHex(int64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIX64, uint64_t(value));
    return text;
}

// Whether a run of digits (leading zeros allowed) fits a positive signed 64-bit value.
bool DigitsFit(std::string digits, int base)
{
    size_t nonZero = digits.find_first_not_of('0');
    digits = nonZero == std::string::npos ? "" : digits.substr(nonZero);
    if (base == 16) {
        for (char& c : digits)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        return digits.size() < 16 || (digits.size() == 16 && digits < "8");
    }
    static const std::string kMax = "9223372036854775807";
    return digits.size() < kMax.size() || (digits.size() == kMax.size() && digits <= kMax);
}

// The number a block field's text stands for, as Globals::IntVal reads it, or none when it does
// not fit a signed 64-bit value (IntVal would wrap or saturate it).
std::optional<int64_t> FieldNumber(const std::string& text)
{
    QString s = QString::fromStdString(text).trimmed();
    int base = 10;
    QString body = s;
    if (s.startsWith('$')) {
        base = 16;
        body = s.mid(1);
    } else if (s.startsWith("0x", Qt::CaseInsensitive)) {
        base = 16;
        body = s.mid(2);
    } else if (s.endsWith('h', Qt::CaseInsensitive)) {
        base = 16;
        body = s.chopped(1);
    } else if (s.endsWith('d', Qt::CaseInsensitive)) {
        body = s.chopped(1);
    }
    static const QRegularExpression hexRun("^[0-9A-Fa-f]*");
    static const QRegularExpression decRun("^[+-]?([0-9]*)");
    if (base == 16) {
        if (!DigitsFit(hexRun.match(body).captured(0).toStdString(), 16))
            return std::nullopt;
    } else {
        QRegularExpressionMatch m = decRun.match(body);
        bool negative = body.startsWith('-');
        std::string digits = m.captured(1).toStdString();
        // The most negative value has one more; a negative block is clamped to the range anyway.
        if (!DigitsFit(digits, 10) && !(negative && digits.size() <= 19))
            return std::nullopt;
    }
    return Globals::IntVal(text, false);
}

// The up and down arrows beside the block field: they never take the focus.
class UpDownArrows : public QWidget {
public:
    UpDownArrows(QWidget* parent, std::function<void()> up, std::function<void()> down) : QWidget(parent)
    {
        setFocusPolicy(Qt::NoFocus);
        upButton = MakeButton(Qt::UpArrow, std::move(up));
        downButton = MakeButton(Qt::DownArrow, std::move(down));
    }
    QToolButton* upButton;
    QToolButton* downButton;

protected:
    void resizeEvent(QResizeEvent*) override
    {
        const int half = height() / 2;
        upButton->setGeometry(0, 0, width(), half);
        downButton->setGeometry(0, half, width(), height() - half);
    }

private:
    QToolButton* MakeButton(Qt::ArrowType arrow, std::function<void()> action)
    {
        auto* button = new QToolButton(this);
        button->setArrowType(arrow);
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoRepeat(true);
        QObject::connect(button, &QToolButton::clicked, this, [action] { action(); });
        return button;
    }
};

QLabel* SmallText(QWidget* parent, const char* text, int left, int top, int width, int height,
                  Qt::Alignment alignment)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(alignment | Qt::AlignVCenter);
    label->setWordWrap(false);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setGeometry(left, top, width, height);
    UITools::SetLocks(label, {false, true, true, false});
    return label;
}

QAction* Item(const char* name)
{
    return MenuBar1::Shared().FindItem(name);
}

// Shows the wait cursor for as long as the object lives.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

// The views of a block take no input while its bytes may change under them (a read or a save that
// waits for the disk while the user is served); focus inside a view is given back afterwards.
struct ViewsFrozen {
    QPointer<QWidget> views[2];
    QPointer<QWidget> focus; // inside a view, given back to it afterwards
    ViewsFrozen(QWidget* hex, QWidget* tmpl) : views{hex, tmpl}
    {
        for (const QPointer<QWidget>& view : views) {
            if (view && view->isAncestorOf(QApplication::focusWidget()))
                focus = QApplication::focusWidget();
            if (view)
                view->setEnabled(false);
        }
    }
    ~ViewsFrozen()
    {
        for (const QPointer<QWidget>& view : views)
            if (view)
                view->setEnabled(true);
        if (focus)
            focus->setFocus();
    }
};

// Runs work on a fiber whose transfers go to worker threads, while the event loop keeps serving the
// user, until it ends or abandon says to give it up (which also gives up a read under way; a write
// is always waited for); then, once it has ended, what follows it (see ServedWork). beforeWaiting
// runs when the work did not end in the fiber's first turn. True when the work ended. Off the main
// context, the work runs right here.
bool runServingEvents(const std::function<void()>& work, const std::function<bool()>& abandon,
                      const std::function<void()>& then = nullptr, const std::function<void()>& beforeWaiting = nullptr)
{
    ServedWork::Options options;
    options.beforeWaiting = beforeWaiting;
    return ServedWork::Run(work, abandon, then, options);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Opening

BlockViewer* BlockViewer::ShowBlocks(std::shared_ptr<Container> container, std::shared_ptr<ViewContext> context,
                                     bool startOnTemplate)
{
    // The viewer decodes blocks through the templates: their load must have ended.
    Templates::WaitForLoadToFinish();
    auto* viewer = new BlockViewer;
    // The user may close the viewer while its first block is read.
    const QPointer<BlockViewer> self(viewer);
    viewer->myShowBlocks(std::move(container), std::move(context), startOnTemplate);
    return self.data();
}

BlockViewer* BlockViewer::ShowOnceSized(std::shared_ptr<DiskAccessor> disk, int64_t blockSize)
{
    Templates::WaitForLoadToFinish();
    auto* viewer = new BlockViewer;
    const QPointer<BlockViewer> self(viewer);
    viewer->setWindowTitle(QString::fromStdString(Globals::DiskDescription(disk.get()) + kReadingMark));
    viewer->showWaitNote(disk.get());
    viewer->show();
    viewer->raise();
    viewer->activateWindow();
    auto sized = std::make_shared<bool>(false);
    ServedWork::Run([disk, sized] { *sized = Globals::AwaitDiskSize(*disk); },
        [self] { return !self || self->closing; },
        [self, disk, sized, blockSize] {
            self->showWaitNote(nullptr);
            if (!*sized) {
                self->setWindowTitle(QString::fromStdString(Globals::DiskDescription(disk.get())));
                UITools::ShowMsg(self, "Can't show " + Globals::DiskShortName(*disk),
                                 "The connection ended before the other computer told the disk's size.");
                return;
            }
            auto container = std::make_shared<Container>(disk, blockSize > 0 ? blockSize : disk->PhysBlockSize());
            self->myShowBlocks(container, ViewContext::NewPartition(container), false);
        });
    return self.data();
}

BlockViewer* BlockViewer::FindViewer(const Container& container, const std::shared_ptr<ViewContext>& context)
{
    for (QWidget* window : WindowList::Windows()) {
        auto* viewer = qobject_cast<BlockViewer*>(window);
        if (viewer && viewer->theFile && viewer->theFile->IsEqualTo(container)) {
            if (!context)
                return viewer;
            if (viewer->viewEnv && context->IsEqualTo(*viewer->viewEnv))
                return viewer;
        }
        Thread::YieldNow();
    }
    return nullptr;
}

const char* BlockViewer::BlockNumberMimeType()
{
    return "application/x-dravik-blck";
}

BlockViewer::BlockViewer()
{
    Layout();
    CreateControls();
    AddMenuHandlers();
    Event_Open();
}

BlockViewer::~BlockViewer() = default;

void BlockViewer::myShowBlocks(std::shared_ptr<Container> container, std::shared_ptr<ViewContext> context,
                               bool startOnTemplate)
{
    theFile = std::move(container);
    viewEnv = std::move(context);
    calcBlockLimits();
    if (isVisible())
        hide();
    if (!viewEnv) {
        TabPanel1->removeTab(kTabDump);
        TabPanel1->removeTab(kTabTemplate);
        showPage(TabPanel1->currentIndex());
    }
    mSuppressChangeEvents = true;
    blockScroller->SetMinimum(limitStartBlk);
    blockScroller->SetMaximum(std::max(limitEndBlk - 1, limitStartBlk));
    mSuppressChangeEvents = false;

    // The window shows before its first block is read: a disk that hangs is seen reading it, and
    // the window can be closed meanwhile.
    currBlkSize = int32_t(theFile->BlockSize());
    setWindowTitle(QString::fromStdString(titleFor(viewStartBlk) + kReadingMark));
    blkEdit->setText(QString::fromStdString(Globals::IntStr(viewStartBlk)));
    // Room for a whole block: 16 bytes a line for small blocks, 32 for large ones. The hex view's
    // columns depend on the bytes it shows, so the window is fitted again once they are in.
    const auto fit = [this] {
        const int32_t perLine = currBlkSize < 1024 ? 16 : 32;
        HexEditCanvas* canvas = hexView->hexCanvas();
        // Qt may not yet have told the hex view its size: the canvas gets its place now, to be measured.
        QResizeEvent pending(hexView->size(), hexView->size());
        QCoreApplication::sendEvent(hexView, &pending);
        const int grow = canvas->AddPixelsForByteColumns(perLine);
        const int growDown = canvas->AddPixelsForFullHeight(perLine);
        UITools::Resize(this, std::clamp(width() + grow, minimumWidth(), maximumWidth()),
                        std::clamp(height() + growDown, minimumHeight(), maximumHeight()));
    };
    fit();
    adjustSizeOnce = true;
    blkEdit->setFocus(Qt::OtherFocusReason);
    show();
    raise();
    activateWindow();
    const QPointer<BlockViewer> self(this);
    SetBlock(viewStartBlk, startOnTemplate ? kTabTemplate : -1);
    if (self && currDataBackup)
        fit();
}

void BlockViewer::calcBlockLimits()
{
    const int64_t count = theFile ? theFile->BlockCount() : 0;
    viewStartBlk = 0;
    limitStartBlk = 0;
    limitEndBlk = count;
    if (!viewEnv)
        return;
    // A context's numbers come from templates and disk data: the range is kept inside the container.
    const ViewContext::PropDict& props = viewEnv->Props();
    if (auto start = props.find("startBlk"); start != props.end())
        viewStartBlk = std::clamp<int64_t>(ViewContext::ValueAsInt(start->first, start->second), 0, count);
    int64_t blkCount = 0;
    if (auto blocks = props.find("blkCount"); blocks != props.end())
        blkCount = ViewContext::ValueAsInt(blocks->first, blocks->second);
    if (blkCount > 0) {
        limitStartBlk = viewStartBlk;
        limitEndBlk = limitStartBlk + std::min(blkCount, count - limitStartBlk);
    }
}

// ---------------------------------------------------------------------------------------------
// Showing blocks

void BlockViewer::SetBlock(int64_t block, int32_t tab)
{
    const int64_t before = currBlkNo;
    const QPointer<BlockViewer> self(this);
    const bool shown = setblockNoHistoryUpdate(block, tab);
    if (!self)
        return;
    if (mBlockHistory.empty()) {
        // The first block a viewer shows starts its history, even when its read failed.
        mBlockHistory.push_back(currBlkNo);
        mBlockHistoryIdx = 0;
    } else if (shown && currBlkNo != before) {
        mBlockHistory.resize(size_t(mBlockHistoryIdx) + 1);
        if (mBlockHistory[size_t(mBlockHistoryIdx)] != currBlkNo) {
            mBlockHistory.push_back(currBlkNo);
            ++mBlockHistoryIdx;
        }
    }
}

bool BlockViewer::setblockNoHistoryUpdate(int64_t block, int32_t tab)
{
    if (!theFile)
        return false;
    if (block < limitStartBlk) {
        block = limitStartBlk;
        Seams::Beep();
    } else if (block >= limitEndBlk) {
        if (limitEndBlk - 1 < limitStartBlk) {
            block = limitStartBlk;
        } else {
            block = limitEndBlk - 1;
            Seams::Beep();
        }
    }
    const bool chooseTemplate = tab >= 0 || autoTmplChk->isChecked();
    const QPointer<BlockViewer> self(this);
    const bool shown = showblock(block, chooseTemplate, tab);
    if (!self)
        return false;
    if (TabPanel1->count() > kTabDump) {
        dumpEdit->clear();
        if (TabPanel1->currentIndex() == kTabDump)
            TabPanel1_Change();
    }
    return shown;
}

bool BlockViewer::showblock(int64_t block, bool chooseTemplate, int32_t tab)
{
    if (dataDirty()) {
        UITools::ShowMsg(this, "Block is modified - Save or Revert first", "");
        return false;
    }
    // A save under way keeps its block; its own change notice shows the block again on its fiber.
    if (mSaving && Thread::OnMainContext()) {
        Seams::Beep();
        return false;
    }
    // A disk busy with another request (a peer's disk whose connection waits for a reply) is not
    // read here and now; on the main context the read goes to a fiber of its own, which waits its
    // turn while the view says it is reading.
    if (!Thread::OnMainContext() && theFile->IsBusy())
        return false;
    // While the block is read, the title names the block whose bytes are on screen and the one
    // being read; before the first one, only that.
    const bool shownBefore = currDataBackup != nullptr;
    setWindowTitle(QString::fromStdString(shownBefore ? titleFor(currBlkNo) + " - reading Blk " + Globals::IntStr(block) + "\u2026"
                                                      : titleFor(block) + kReadingMark));
    const QPointer<BlockViewer> self(this);
    bool shown = false;
    const auto showRead = [&](const std::shared_ptr<DataCache>& buffer) {
        if (self)
            shown = showReadBlock(block, buffer, shownBefore, chooseTemplate, tab);
    };
    WaitCursor wait;
    if (limitStartBlk == limitEndBlk)
        showRead(std::make_shared<DataCache>(theFile, block, 0));
    else
        readServingEvents(block, showRead);
    return self && shown;
}

bool BlockViewer::showReadBlock(int64_t block, const std::shared_ptr<DataCache>& buffer, bool shownBefore,
                                bool chooseTemplate, int32_t tab)
{
    if (!buffer) {
        watchUnshown(block);
        // The title keeps naming the block that stays on screen.
        setWindowTitle(QString::fromStdString(titleFor(shownBefore ? currBlkNo : block)));
        UITools::ShowMsg(this, "Error reading block " + Globals::IntStr(block) + ":", theFile->LastErrorMsg());
        return false;
    }
    forgetUnshown();
    const bool sameBlock = currDataBackup && block == currBlkNo;
    setWindowTitle(QString::fromStdString(titleFor(block)));
    currBlkNo = block;
    currBlkSize = int32_t(theFile->BlockSize());
    currDataBackup = buffer;
    currDataViewed = buffer->CloneData();
    currDataBackup->TrackChanges(this, 1, 2, "BlockViewer");
    if (const std::shared_ptr<DiskAccessor> disk = theFile->BaseDisk())
        hexView->SetWritingRefusal(disk->CanWrite() ? std::string() : disk->WritingRefusal());
    hexView->ShowData(currDataViewed, theFile->CanWrite(), sameBlock);
    if (!sameBlock)
        hexView->hexCanvas()->SetTopLine(0);
    saveBut->setEnabled(false);
    revertBut->setEnabled(false);
    blkEdit->setText(QString::fromStdString(Globals::IntStr(currBlkNo)));
    blkEdit->selectAll();
    mSuppressChangeEvents = true;
    blockScroller->SetValue(currBlkNo);
    mSuppressChangeEvents = false;
    // The templates read other blocks of the disk (its map, a volume's header) while the user is
    // served: the bytes are on screen meanwhile, and the tab follows the match once it is known.
    // A block shown meanwhile, or the viewer's closing, gives the matching up.
    bool matched = false;
    if (viewEnv) {
        const QPointer<BlockViewer> self(this);
        const bool decoded = tmplView->SetDataAndContext(currDataViewed, viewEnv, chooseTemplate);
        if (!self)
            return false;
        if (!decoded)
            return true;
        matched = tmplView->HasMatchingTemplate();
    }
    if (chooseTemplate && TabPanel1->count() > kTabTemplate)
        TabPanel1->setCurrentIndex(matched ? kTabTemplate : kTabHex);
    if (tab >= 0 && tab < TabPanel1->count() && tab != TabPanel1->currentIndex())
        TabPanel1->setCurrentIndex(tab);
    return true;
}

// A slow or failing disk takes seconds per sector: the block is read on a fiber whose transfers go
// to a worker thread, while the event loop keeps serving the user, timers, sockets and redraws; and
// what it read is shown as soon as the read has ended, also while a note opened meanwhile holds
// this frame (a connection that ended says so). A read that starts meanwhile (another navigation)
// or the closing of the viewer gives this one up: nothing is shown then, and the viewer may be
// gone when this returns.
void BlockViewer::readServingEvents(int64_t block, const std::function<void(const std::shared_ptr<DataCache>&)>& show)
{
    if (!Thread::OnMainContext()) {
        // Nothing on screen yet: the views say what they wait for while the read yields.
        const QPointer<BlockViewer> self(this);
        if (!currDataBackup)
            showWaitNote(theFile.get());
        std::shared_ptr<DataCache> read = theFile->ReadBlockAt(block);
        if (self)
            showWaitNote(nullptr);
        show(read);
        return;
    }
    const uint64_t ticket = ++mReadTicket;
    const QPointer<BlockViewer> self(this);
    const auto superseded = [self, ticket] { return !self || self->closing || self->mReadTicket != ticket; };
    auto read = std::make_shared<std::shared_ptr<DataCache>>();
    // The wait serves user input, so edits made meanwhile to the block on screen would be lost when
    // the new one comes: its views take none until the read has ended or been given up. A block the
    // page cache holds is read in the fiber's first turn, without serving the user.
    std::optional<ViewsFrozen> frozen;
    runServingEvents([file = theFile, block, read] { *read = file->ReadBlockAt(block); }, superseded,
                     [&] {
                         frozen.reset();
                         showWaitNote(nullptr);
                         show(*read);
                     },
                     [&frozen, this] {
                         frozen.emplace(hexView, tmplView);
                         // Nothing on screen yet: the views say what they wait for.
                         if (!currDataBackup)
                             showWaitNote(theFile.get());
                     });
}

void BlockViewer::showWaitNote(const ContainerNames* reading)
{
    if (reading) {
        waitTxt->setText(QString::fromStdString(Globals::ReadingNote(reading)));
        waitTxt->raise();
    }
    waitTxt->setVisible(reading != nullptr);
}

std::string BlockViewer::titleFor(int64_t block) const
{
    const int64_t blockSize = theFile->BlockSize();
    std::optional<std::string> label;
    if (viewEnv)
        label = viewEnv->Label();
    std::string title = Globals::DiskDescription(theFile.get(), label) + " - ";
    title += "Blk " + Globals::IntStr(block) + " (";
    if (limitStartBlk > 0)
        title += Globals::IntStr(block - limitStartBlk) + " ";
    title += "of " + Globals::IntStr(limitEndBlk - limitStartBlk) + "*" + Globals::IntStr(blockSize) + ")";
    const std::shared_ptr<DiskAccessor> disk = theFile->BaseDisk();
    std::string where = "[]";
    if (block < theFile->BlockCount())
        where = theFile->PhysExtents(block, 1).Description(int32_t(disk->PhysBlockSize()), true, true);
    title += " (" + where + " of " + Globals::IntStr(disk->PhysBlockCount()) + "), ";
    title += "ofs $" + UpperHex(block * blockSize) + " ($" + UpperHex((block - limitStartBlk) * blockSize) + ")";
    return title;
}

void BlockViewer::updateView()
{
    SetBlock(currBlkNo, -1);
}

bool BlockViewer::showingHex() const
{
    return TabPanel1->currentIndex() == kTabHex;
}

bool BlockViewer::dataDirty() const
{
    if (!currDataBackup || !currDataViewed)
        return false;
    return currDataBackup->Size() != currDataViewed->Size() || !(*currDataBackup == *currDataViewed);
}

void BlockViewer::updateButtons()
{
    const bool dirty = dataDirty();
    saveBut->setEnabled(dirty && !mSaving);
    revertBut->setEnabled(dirty && !mSaving);
    blkEdit->setEnabled(!dirty && !mSaving);
    blkUpDown->setEnabled(!dirty && !mSaving);
    blockScroller->setEnabled(!dirty && !mSaving);
    valuePrefixTxt1[0]->setVisible(!valueTxt1[0]->text().isEmpty());
    valuePrefixTxt1[1]->setVisible(!valueTxt1[0]->text().isEmpty());
    valuePrefixTxt1[2]->setVisible(!valueTxt1[2]->text().isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Navigation

bool BlockViewer::_DiskNextBlock_Action()
{
    SetBlock(currBlkNo + 1, -1);
    return true;
}

bool BlockViewer::_DiskPreviousBlock_Action()
{
    SetBlock(currBlkNo - 1, -1);
    return true;
}

void BlockViewer::blkUpDown_Up()
{
    _DiskNextBlock_Action();
}

void BlockViewer::blkUpDown_Down()
{
    _DiskPreviousBlock_Action();
}

bool BlockViewer::blkEdit_KeyDown(const std::string& key)
{
    if (key == "\t")
        return handleTabFrom(blkEdit);
    return handleKey(key);
}

bool BlockViewer::handleKey(const std::string& key)
{
    if (key == "+") {
        _DiskNextBlock_Action();
        return true;
    }
    if (key == "-") {
        _DiskPreviousBlock_Action();
        return true;
    }
    if (key == "\r" || key == "\x03") {
        if (std::optional<int64_t> block = blockNumFromEdit())
            SetBlock(*block, -1);
        else
            Seams::Beep();
        return true;
    }
    return false;
}

std::optional<int64_t> BlockViewer::blockNumFromEdit() const
{
    return FieldNumber(blkEdit->text().toStdString());
}

bool BlockViewer::blkEdit_DropObject(const std::string& droppedText)
{
    const QString t = QString::fromStdString(droppedText).trimmed();
    static const QRegularExpression number(R"(^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
    const QRegularExpressionMatch m = number.match(t);
    const double v = m.hasMatch() ? m.captured(0).toDouble() : 0.0;
    // 2^63 is the first value a signed 64-bit block number cannot hold.
    const bool fits = std::isfinite(v) && std::fabs(v) < 9223372036854775808.0;
    if ((t != "0" && v == 0) || !fits) {
        Seams::Beep();
        return false;
    }
    SetBlock(int64_t(std::trunc(v)), -1);
    blkEdit->setFocus(Qt::OtherFocusReason);
    return true;
}

void BlockViewer::blockScroller_ValueChanged()
{
    if (mSuppressChangeEvents)
        return;
    int64_t v = blockScroller->Value();
    if (v >= limitEndBlk)
        v = limitEndBlk - 1;
    SetBlock(v, -1);
}

bool BlockViewer::handleTabFrom(QWidget* control)
{
    if (!showingHex())
        return false;
    HexEditCanvas* canvas = hexView->hexCanvas();
    int position = control == blkEdit ? 0 : (canvas->TextIsFocus() ? 2 : 1);
    const bool back = Seams::KeyboardModifiers().shift;
    do
        position = back ? (position + 2) % 3 : (position + 1) % 3;
    while (position == 0 && !blkEdit->isEnabled());
    if (position == 0) {
        blkEdit->setFocus(Qt::TabFocusReason);
    } else {
        canvas->setFocus(Qt::TabFocusReason);
        canvas->SetFocusOnText(position == 2);
    }
    return true;
}

bool BlockViewer::hexView_KeyDown(const std::string& key)
{
    if (key == "\t")
        return handleTabFrom(hexView);
    return false;
}

bool BlockViewer::_BlockViewBack_Action()
{
    // The position follows only a move that was shown, so it always names the block on screen.
    if (mBlockHistoryIdx > 0 && setblockNoHistoryUpdate(mBlockHistory[size_t(mBlockHistoryIdx) - 1], -1)) {
        --mBlockHistoryIdx;
        return true;
    }
    Seams::Beep();
    return false;
}

bool BlockViewer::_BlockViewForward_Action()
{
    if (mBlockHistoryIdx + 1 < int32_t(mBlockHistory.size()) &&
        setblockNoHistoryUpdate(mBlockHistory[size_t(mBlockHistoryIdx) + 1], -1)) {
        ++mBlockHistoryIdx;
        return true;
    }
    Seams::Beep();
    return false;
}

void BlockViewer::JumpToHistory(int32_t position)
{
    Exceptions::Assert(position >= 0 && position < int32_t(mBlockHistory.size()), "history position out of range");
    if (setblockNoHistoryUpdate(mBlockHistory[size_t(position)], -1))
        mBlockHistoryIdx = position;
}

// ---------------------------------------------------------------------------------------------
// Editing and saving

void BlockViewer::hexView_Modified()
{
    updateButtons();
}

void BlockViewer::saveBut_Action()
{
    doSave();
}

void BlockViewer::revertBut_Action()
{
    if (mSaving) {
        Seams::Beep();
        return;
    }
    doRevert();
}

bool BlockViewer::_DiskSaveChanges_Action()
{
    doSave();
    return true;
}

bool BlockViewer::doSave()
{
    // One save at a time: the buffers it works on stay as they are until it has ended.
    if (mSaving) {
        Seams::Beep();
        return false;
    }
    // The block as read: a disk that ends inside its last block has only the bytes before its end.
    const int64_t blockSize = int64_t(currDataBackup->Size());
    if (int64_t(currDataViewed->Size()) != blockSize) {
        Seams::Beep();
        UITools::ShowMsg(this, "Data has wrong size.",
                         "Has " + Globals::IntStr(int64_t(currDataViewed->Size())) + " bytes\nNeeds " +
                             Globals::IntStr(blockSize) + " bytes");
        return false;
    }
    const std::string readBytes = currDataBackup->ToString();
    const std::string editedBytes = currDataViewed->ToString();
    const std::shared_ptr<Container> file = theFile;
    const int64_t block = currBlkNo;
    const QPointer<BlockViewer> self(this);
    // The disk is waited for on fibers while the user is served: the views take no input, and Save,
    // Revert and navigation are refused, until the save has ended.
    struct Saving {
        QPointer<BlockViewer> viewer;
        ViewsFrozen frozen;
        explicit Saving(BlockViewer* v) : viewer(v), frozen(v->hexView, v->tmplView)
        {
            viewer->mSaving = true;
            viewer->updateButtons();
        }
        ~Saving()
        {
            if (viewer)
                viewer->mSaving = false;
        }
    };
    std::optional<Saving> saving(std::in_place, this);
    std::shared_ptr<DataCache> onDisk;
    const bool reread = runServingEvents([file, block, &onDisk] { onDisk = file->ReadBlockAt(block); },
                                         [self] { return !self || self->closing; });
    if (!self || !reread)
        return false;
    saving.reset();
    if (changedOnDisk(readBytes, onDisk))
        return false;
    saving.emplace(this);
    struct Write {
        bool written = false;
        std::unique_ptr<RuntimeException> failure;
        // Taken as the write fails: other readers of the disk may replace its error text meanwhile.
        std::string reason;
        bool uncertain = false; // the disk cannot tell whether the bytes landed
    };
    auto write = std::make_shared<Write>();
    try {
        currDataBackup->SetStringValue(0, editedBytes);
    } catch (const RuntimeException& e) {
        write->failure = e.Clone();
    }
    if (!write->failure) {
        // The bytes go out from a copy of their own: the viewer may be closed while the disk waits.
        const std::shared_ptr<DataCache> bytes = currDataViewed->CloneData();
        runServingEvents(
            [file, block, bytes, write] {
                try {
                    write->written = file->WriteBlocks(block, *bytes);
                } catch (const RuntimeException& e) {
                    write->failure = e.Clone();
                }
                if (!write->written) {
                    write->reason = file->LastErrorMsg();
                    const std::shared_ptr<DiskAccessor> disk = file->BaseDisk();
                    write->uncertain = disk && disk->LastWriteUncertain();
                }
            },
            [] { return false; }); // a write under way is waited for, also by a viewer closed meanwhile
    }
    if (write->failure) {
        Logging::LogExceptionIgnored("BlockViewer.doSave", *write->failure);
        if (write->reason.empty())
            write->reason = write->failure->Message();
    }
    if (!self)
        return write->written;
    saving.reset();
    const bool written = write->written;
    // The write posts its change notice after the bytes went out: when the read buffer could not
    // read its blocks back, the write is still done, and the user learns that what shows may differ.
    if (written && currDataBackup->ReloadFailure())
        UITools::ShowMsg(this, "Error reading block " + Globals::IntStr(block) + ":", *currDataBackup->ReloadFailure());
    if (written) {
        if (self)
            updateButtons();
        return true;
    }
    currDataBackup->Resize(readBytes.size());
    currDataBackup->SetStringValue(0, readBytes);
    // A write whose outcome is not known is told as such: when it lands, the disk's change notice
    // brings its bytes here, and the edits, being those bytes, are no longer pending.
    if (write->uncertain)
        UITools::ShowMsg(this, "Block " + Globals::IntStr(block) + " may or may not have been written to " + file->LocalName(),
                         write->reason);
    else
        UITools::ShowMsg(this, "Error while writing to " + file->LocalName(), write->reason);
    if (!self)
        return false;
    currDataViewed->Resize(editedBytes.size());
    currDataViewed->SetStringValue(0, editedBytes);
    hexView->ShowData(currDataViewed, theFile->CanWrite(), true);
    updateButtons();
    return false;
}

void BlockViewer::doRevert()
{
    if (currDataBackup && currDataViewed) {
        // An insertion or deletion changed the copy's length: it becomes the block as read again.
        currDataViewed->Resize(currDataBackup->Size());
        if (currDataBackup->Size())
            std::memcpy(currDataViewed->Data(), currDataBackup->Data(), currDataBackup->Size());
    }
    SetBlock(currBlkNo, -1);
    updateButtons();
}

namespace {

// The subscription id of the change notices watched for a block that could not be read.
constexpr int32_t kUnshownChange = 3;

} // namespace

void BlockViewer::watchUnshown(int64_t block)
{
    mUnshownBlock = block;
    mUnshownBuffer = std::make_shared<DataCache>(theFile, block, 1, MemoryBlock::Unfilled{});
    if (!mUnshownRef.Holds())
        mUnshownRef = DataCache::ChunkChanged()->AddListener(*this, kUnshownChange, "BlockViewer");
}

void BlockViewer::forgetUnshown()
{
    mUnshownBlock.reset();
    mUnshownBuffer.reset();
    mUnshownRef.ReleaseNow();
}

void BlockViewer::unshownChanged(const std::any& info)
{
    const auto* notice = std::any_cast<ChunkChangeInfo>(&info);
    const std::shared_ptr<DiskAccessor> disk = theFile ? theFile->BaseDisk() : nullptr;
    if (!notice || !mUnshownBlock || !mUnshownBuffer || !disk || !notice->IsSameDevice(*disk))
        return;
    const ExtentsCollection* extents = mUnshownBuffer->PhysExtents();
    if (notice->byteRange && (!extents || !extents->IntersectsWith(*notice->byteRange)))
        return;
    // Once the notice has returned, as if the user went there again; not over edits on screen,
    // which the read would have to refuse.
    const QPointer<BlockViewer> self(this);
    const int64_t block = *mUnshownBlock;
    QMetaObject::invokeMethod(
        this,
        [self, block] {
            if (self && self->mUnshownBlock == block && !self->dataDirty() && !self->closing)
                self->SetBlock(block, -1);
        },
        Qt::QueuedConnection);
}

void BlockViewer::Notify(int32_t id, const std::any& info)
{
    if (id == kUnshownChange) {
        unshownChanged(info);
        return;
    }
    const auto* sender = std::any_cast<DataCache*>(&info);
    Exceptions::Assert(sender && *sender == currDataBackup.get(), "wrong DataCache");
    if (id == 1) {
        hasBeenEdited = dataDirty();
        // On a slow disk the user may go on typing while the block is read again.
        shownAtNotice = currDataViewed ? currDataViewed->ToString() : std::string();
        return;
    }
    if (id != 2)
        return;
    const bool edited = hasBeenEdited || (currDataViewed && currDataViewed->ToString() != shownAtNotice);
    shownAtNotice.clear();
    if (!dataDirty() || !edited) {
        doRevert();
        return;
    }
    askAboutOutsideChange();
}

// Another program (or a copy of this one) may write the disk without a change notice reaching
// this viewer: before the edits go out, the block on disk is compared with the bytes they were
// made on. When it differs, the user is asked as for a change notice, and nothing is written.
bool BlockViewer::changedOnDisk(const std::string& readBytes, const std::shared_ptr<DataCache>& onDisk)
{
    if (!onDisk || onDisk->ToString() == readBytes)
        return false;
    currDataBackup->Resize(onDisk->Size());
    currDataBackup->SetStringValue(0, onDisk->ToString());
    if (!dataDirty())
        doRevert();
    else
        askAboutOutsideChange();
    return true;
}

void BlockViewer::askAboutOutsideChange()
{
    const QPointer<BlockViewer> self(this);
    const int answer = UITools::ShowMessageDialog(
        this, "stop", "Abandon", "Keep Changes", "",
        "This block has changed on disk. Do you want to abandon or keep your changes here?",
        "While your were editing this block, it got changed by another window or the remote user.", false);
    if (!self)
        return;
    if (answer == 1)
        doRevert();
    else
        updateButtons();
}

bool BlockViewer::Event_CancelClose(bool)
{
    if (!dataDirty())
        return false;
    const QPointer<BlockViewer> self(this);
    const int answer = UITools::ShowMessageDialog(this, "ask", "Save", "Cancel", "&Don't save", "Data has been modified",
                                                  "Do you want to save the contents before closing this window?", false);
    if (!self)
        return false;
    switch (answer) {
    case 2:
        return true;
    case 1:
        return !doSave();
    default:
        return false;
    }
}

bool BlockViewer::MayQuit()
{
    const QPointer<BlockViewer> self(this);
    const bool refused = Event_CancelClose(true);
    if (!self)
        return true;
    editsLetGoForQuit = !refused && dataDirty();
    return !refused;
}

void BlockViewer::QuitGivenUp()
{
    editsLetGoForQuit = false;
}

bool BlockViewer::_FileClose_Action()
{
    close();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Tabs and the Edit menu

void BlockViewer::TabPanel1_Change()
{
    const int32_t tab = TabPanel1->currentIndex();
    showPage(tab);
    const bool keepFocus = QApplication::focusWidget() == blkEdit;
    if (tab == kTabHex) {
        if (!keepFocus)
            hexView->SetFocus();
    } else if (tab == kTabTemplate) {
        if (!keepFocus)
            tmplView->SetFocus();
    } else if (tab == kTabDump) {
        // The text doubles as the cache of the dump: it is made once per block shown.
        if (dumpEdit->toPlainText().isEmpty()) {
            dumpEdit->setPlainText(QString::fromStdString(do_drutil_dump()));
            QTextCursor start = dumpEdit->textCursor();
            start.movePosition(QTextCursor::Start);
            dumpEdit->setTextCursor(start);
            dumpEdit->ensureCursorVisible();
        }
        if (!keepFocus)
            dumpEdit->setFocus(Qt::OtherFocusReason);
    }
}

std::string BlockViewer::do_drutil_dump()
{
    std::string text = drutil_dump("udf");
    if (QString::fromStdString(text).contains(DiscDump::kUnknownTag, Qt::CaseInsensitive))
        text = drutil_dump("iso");
    return text;
}

std::string BlockViewer::drutil_dump(const std::string& kind)
{
    // The edited copy, unsaved edits included, is what the dump shows.
    if (!currDataViewed)
        return "";
    return kind == "udf" ? DiscDump::Udf(*currDataViewed) : DiscDump::Iso(*currDataViewed);
}

void BlockViewer::dumpEdit_Open()
{
    Globals::SetMonoSpacedFont(this, dumpEdit);
}

void BlockViewer::autoTmplChk_Open()
{
    mSuppressChangeEvents = true;
    autoTmplChk->setChecked(App::Prefs().BoolValue(kAutoChooseTemplate, autoTmplChk->isChecked()));
    mSuppressChangeEvents = false;
}

void BlockViewer::showHiddenChk_Open()
{
    mSuppressChangeEvents = true;
    showHiddenChk->setChecked(App::Prefs().BoolValue(kShowHidden, showHiddenChk->isChecked()));
    mSuppressChangeEvents = false;
}

void BlockViewer::storeCheckBox(QCheckBox* box, const char* key)
{
    const bool checked = box->isChecked();
    App::Prefs().SetValue(key, checked);
    // A setting that could not be stored is not shown as set.
    QPointer<BlockViewer> self(this);
    QPointer<QCheckBox> shown(box);
    App::SavePreferences([self, shown, key = std::string(key), checked](bool saved) {
        if (saved)
            return;
        App::Prefs().SetValue(key, !checked);
        if (!self || !shown)
            return;
        self->mSuppressChangeEvents = true;
        shown->setChecked(!checked);
        self->mSuppressChangeEvents = false;
    });
}

void BlockViewer::autoTmplChk_Action()
{
    if (mSuppressChangeEvents)
        return;
    storeCheckBox(autoTmplChk, kAutoChooseTemplate);
    if (autoTmplChk->isChecked() && theFile)
        updateView();
}

void BlockViewer::showHiddenChk_Action()
{
    if (mSuppressChangeEvents)
        return;
    storeCheckBox(showHiddenChk, kShowHidden);
    if (theFile)
        updateView();
}

bool BlockViewer::tmplView_ShowHidden()
{
    return showHiddenChk->isChecked();
}

void BlockViewer::tmplView_SelectedRange(const IntRange& range)
{
    // The range lies in the shown block, whose size fits 32 bits.
    hexView->SetSelection(int32_t(range.Offset()), int32_t(range.Length()));
}

void BlockViewer::tmplView_OpenLink(const Templates::LinkDesc& link, const std::string& value)
{
    // The value text comes from the block's data and counts in the container the shown block
    // belongs to; SetBlock keeps the block inside the viewer's range.
    if (link.value() != "*")
        return;
    const QPointer<BlockViewer> self(this);
    const std::optional<int64_t> target = tmplView->LinkTarget(Globals::IntVal(value, false));
    if (!self)
        return;
    if (!target) {
        Seams::Beep();
        return;
    }
    SetBlock(*target, -1);
}

void BlockViewer::showPage(int32_t tab)
{
    hexView->setVisible(tab == kTabHex);
    tmplView->setVisible(tab == kTabTemplate);
    dumpEdit->setVisible(tab == kTabDump);
}

bool BlockViewer::_BlockViewAsHex_Action()
{
    TabPanel1->setCurrentIndex(kTabHex);
    return true;
}

bool BlockViewer::_BlockViewAsTmpl_Action()
{
    if (TabPanel1->count() > kTabTemplate)
        TabPanel1->setCurrentIndex(kTabTemplate);
    return true;
}

bool BlockViewer::_BlockViewDump_Action()
{
    if (TabPanel1->count() > kTabDump)
        TabPanel1->setCurrentIndex(kTabDump);
    return true;
}

bool BlockViewer::_EditSelectAll_Action()
{
    // The template view's list selects its rows and their bytes; the hex view and the text
    // controls select all by themselves.
    if (TabPanel1->count() > kTabTemplate && tmplView->HasFocus()) {
        tmplView->SelectAll();
        return true;
    }
    if (QApplication::focusWidget() == hexView->hexCanvas())
        return hexView->hexCanvas()->_EditSelectAll_Action();
    return false;
}

// ---------------------------------------------------------------------------------------------
// The selection panel and block-number drags

void BlockViewer::hexView_Selected(int32_t start, int32_t length)
{
    const SelectionValues::Texts t = SelectionValues::Describe(start, length, hexView->GetBytes(start, length));
    selOffsetTxt->setText(QString::fromStdString(t.start));
    selLenTxt->setText(QString::fromStdString(t.length));
    selDelimTxt->setVisible(length != 0);
    valueTxt1[0]->setText(QString::fromStdString(t.le));
    valueTxt1[1]->setText(QString::fromStdString(t.be));
    valueTxt1[2]->setText(QString::fromStdString(t.crc));
    if (viewEnv)
        tmplView->SelectRange(IntRange(start, length));
    updateButtons();
}

void BlockViewer::hexView_MouseOver(int32_t offset)
{
    offsetTxt->setText(offset < 0 ? QString() : QString::fromStdString(SelectionValues::HexDigits(offset)));
}

QMimeData* BlockViewer::BlockNumberData(int32_t index) const
{
    Exceptions::Assert(index >= 0 && index < 3, "no such value field");
    auto* data = new QMimeData;
    data->setData(BlockNumberMimeType(), valueTxt1[index]->text().toUtf8());
    return data;
}

bool BlockViewer::valueTxt1_MouseDown(int32_t index, int, int)
{
    auto* drag = new QDrag(valueTxt1[index]);
    drag->setMimeData(BlockNumberData(index));
    drag->setPixmap(valueTxt1[index]->grab());
    drag->setHotSpot(QPoint(0, 0));
    drag->exec(Qt::CopyAction);
    return false;
}

// ---------------------------------------------------------------------------------------------
// Finding

bool BlockViewer::_DiskFind_Action()
{
    doFind(false, false);
    return true;
}

bool BlockViewer::_DiskFindAgain_Action()
{
    doFind(true, false);
    return true;
}

bool BlockViewer::_DiskFindAgainReverse_Action()
{
    doFind(true, true);
    return true;
}

void BlockViewer::doFind(bool again, bool reverse)
{
    if (!theFile || !currDataViewed)
        return;
    if (!again) {
        // The dialog's event loop may take this window along (the program quits meanwhile).
        const QPointer<BlockViewer> self(this);
        std::shared_ptr<FindParams> entered = mLastFindParams;
        const bool confirmed = FindWin::Shared()->EnterSearch(currBlkSize, entered, this);
        if (!self || !confirmed)
            return;
        mLastFindParams = entered;
    } else if (!mFindDataAvailable || !mLastFindParams) {
        return;
    }
    mCurrFindParams = mLastFindParams->Clone();
    if (reverse)
        mCurrFindParams->reverseScan = !mCurrFindParams->reverseScan;
    // Letter case is a matter of text: digits entered as hex stand for exact bytes.
    if (mCurrFindParams->enterAsHex)
        mCurrFindParams->caseMatters = true;
    mFindDataAvailable = true;
    findFromSelection();
}

void BlockViewer::findFromSelection()
{
    const FindParams& params = *mCurrFindParams;
    const int32_t length = int32_t(currDataViewed->Size());
    HexEditCanvas* canvas = hexView->hexCanvas();
    const int32_t selStart = canvas->SelectionStart();
    const int32_t start = params.reverseScan ? selStart : selStart + canvas->SelectionLength();
    // An edited copy shortened by deletions may not reach the fixed offset at all.
    const bool fits = params.FitsIn(length);
    int64_t block = currBlkNo;
    int32_t offset = 0;
    bool found = false;
    if (fits && !(params.reverseScan && start <= 0))
        found = Globals::FindInBlock(*currDataViewed, 0, length, std::min(start, length), params, offset);

    if (!found) {
        findBlk = params.reverseScan ? currBlkNo : currBlkNo + 1;
        findSuccess = false;
        findTotal = limitEndBlk - limitStartBlk;
        findErrorBlk.reset();
        findErrorText.clear();
        auto* sheet = new ProgressSheetWin("Searching for \u201C" + params.dataToFind + "\u201D", this, true);
        findProgress = sheet->Content()->Reports();
        {
            WaitCursor wait;
            // The thread of the previous search may still be on its way out after its last report.
            while (findTask->IsRunning())
                Thread::YieldNow();
            const QPointer<BlockViewer> self(this);
            mFindWaiting = true;
            findTask->Run();
            sheet->WaitForFinish();
            if (!self)
                return;
            mFindWaiting = false;
        }
        if (findProgress->WasStopped())
            return;
        if (findErrorBlk) {
            if (!closing)
                UITools::ShowMsg(this, "Error reading block " + Globals::IntStr(*findErrorBlk) + ":", findErrorText);
            return;
        }
        found = findSuccess;
        block = findBlk;
        offset = findPos;
    }
    if (!found) {
        if (!closing)
            UITools::ShowMsg(this, "Not found", "");
        return;
    }
    if (block != currBlkNo && dataDirty()) {
        const QPointer<BlockViewer> self(this);
        UITools::ShowMsg(this, "Found in block " + Globals::IntStr(block) + " at offset " + Globals::IntStr(offset), "");
        if (!self)
            return;
    } else {
        const QPointer<BlockViewer> self(this);
        SetBlock(block, -1);
        if (!self)
            return;
        if (autoTmplChk->isChecked())
            TabPanel1->setCurrentIndex(kTabHex);
        hexView->SetSelection(offset, int32_t(params.dataToFind.size()));
        hexView->SetFocus();
    }
    if (params.autoRepeat && !Seams::KeyboardModifiers().alt)
        repeatAfter(block);
}

void BlockViewer::repeatAfter(int64_t block)
{
    // The chain ends at the end of the viewed range instead of meeting the same match again.
    const bool reverse = mCurrFindParams->reverseScan;
    const int64_t next = reverse ? block - 1 : block + 1;
    if (next < limitStartBlk || next >= limitEndBlk)
        return;
    BlockViewer* viewer = ShowBlocks(theFile, viewEnv, false);
    viewer->mLastFindParams = mLastFindParams->Clone();
    viewer->mCurrFindParams = mCurrFindParams->Clone();
    viewer->mFindDataAvailable = true;
    viewer->SetBlock(next, -1);
    if (viewer->currBlkNo != next)
        return;
    // Reverse, the whole next block lies before the insertion point at its end.
    if (reverse)
        viewer->hexView->SetSelection(int32_t(viewer->currDataViewed->Size()), 0);
    // Each viewer runs its part of the chain from the event loop, so the chain never nests.
    QTimer::singleShot(0, viewer, [viewer] { viewer->findFromSelection(); });
}

void BlockViewer::findTask_Run()
{
    const std::shared_ptr<Container> file = theFile;
    const std::shared_ptr<const FindParams> params = mCurrFindParams;
    const std::shared_ptr<ProgressReports> progress = findProgress;
    const bool reverse = params->reverseScan;
    const int64_t limit = reverse ? limitStartBlk : limitEndBlk;
    // Where the range really ends: the container may be shorter than a view context claims.
    const int64_t low = std::max<int64_t>(limitStartBlk, 0);
    const int64_t high = std::min(limitEndBlk, file->BlockCount());
    int64_t blk = findBlk;
    bool found = false;
    int32_t pos = 0;
    std::exception_ptr failure;
    // The disk's reads run on a worker thread meanwhile; Stop gives up the read in progress.
    BlockingCall::Scope offMainThread([progress] { return progress->WasStopped(); });
    try {
        while (!found) {
            if (!progress->SetProgress(double(findTotal), double(blk - limitStartBlk), currBlkSize, blk, false, "",
                                       false))
                break;
            const int64_t before = blk;
            if (file->FindInBlocks(*params, kFindSliceMs, limit, blk, found, pos) || found) {
                Thread::YieldNow();
                continue;
            }
            // Nothing left in this run of the disk: the end of the range, a read error, or the end
            // of one extent of a container in several, where the search goes on in the next.
            if (reverse ? blk <= low : blk >= high)
                break;
            const std::string error = file->LastErrorMsg();
            if (!error.empty() || blk == before) {
                findErrorBlk = reverse ? blk - 1 : blk;
                findErrorText = error;
                break;
            }
            Thread::YieldNow();
        }
    } catch (const ThreadEndException&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    findBlk = blk;
    findSuccess = found;
    findPos = pos;
    progress->SetProgress(double(findTotal), double(findBlk - limitStartBlk), currBlkSize, findBlk, true, "", false);
    if (failure)
        Thread::ReportUnhandled(failure);
}

// ---------------------------------------------------------------------------------------------
// Window events and menus

void BlockViewer::Event_Open()
{
    Globals::AdjustControls(this);
    for (QLabel* text : {selLenTxt, selOffsetTxt, offsetTxt, valueTxt1[0], valueTxt1[1], valueTxt1[2]})
        text->clear();
    selDelimTxt->hide();
    updateButtons();
}

void BlockViewer::Event_Activate()
{
    if (!adjustSizeOnce)
        return;
    adjustSizeOnce = false;
    if (!screen() && !QGuiApplication::primaryScreen()) {
        Seams::Beep();
        return;
    }
    UITools::FitOnScreen(this, screen());
}

void BlockViewer::Event_Close()
{
    doClose();
}

void BlockViewer::doClose()
{
    closing = true;
    tmplView->GiveUpReading();
    currDataViewed.reset();
    currDataBackup.reset();
    theFile.reset();
    viewEnv.reset();
    App::CheckToQuit();
}

void BlockViewer::closeEvent(QCloseEvent* event)
{
    // While its search runs the viewer stays: the search waits on this window's stack. A find
    // thread that has made its last report needs no more than its next turn to end, which the
    // viewer's going gives it.
    if (mFindWaiting) {
        event->ignore();
        return;
    }
    // The question about unsaved changes (and the save) may take the window along: the program quits meanwhile.
    const QPointer<BlockViewer> self(this);
    const bool refused = !editsLetGoForQuit && Event_CancelClose(App::IsQuitting());
    if (!self)
        return;
    if (refused) {
        event->ignore();
        return;
    }
    event->accept();
    Event_Close();
}

void BlockViewer::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        Event_Activate();
}

QMenu* BlockViewer::historyMenu()
{
    // The shared menu bar lists History as an item; the front viewer hangs its entries below it.
    QAction* item = Item("BlockViewHistory");
    if (!item->menu()) {
        auto* menu = new QMenu;
        menu->setObjectName("BlockViewHistoryMenu");
        item->setMenu(menu);
    }
    return item->menu();
}

std::vector<std::shared_ptr<ContainerProvision>> BlockViewer::AffectedContainerProviders()
{
    return {std::make_shared<ContainerProvider>(theFile, this, currBlkNo)};
}

void BlockViewer::EnableMenuItems()
{
    // The Disk menu's items for the viewer's container.
    App::EnableDiskMenuItems();
    Item("DiskSaveChanges")->setEnabled(dataDirty());
    Item("BlockViewAsHex")->setEnabled(true);
    Item("BlockViewAsTmpl")->setEnabled(true);
    if (mFindDataAvailable) {
        Item("DiskFindAgain")->setEnabled(true);
        Item("DiskFindAgainReverse")->setEnabled(true);
    }
    Item("BlockViewDump")->setEnabled(true);

    QMenu* menu = historyMenu();
    const QList<QAction*> old = menu->actions();
    for (auto it = old.rbegin(); it != old.rend(); ++it) {
        menu->removeAction(*it);
        (*it)->deleteLater();
        Thread::YieldNow();
    }
    if (!mBlockHistory.empty()) {
        Item("BlockViewBack")->setEnabled(mBlockHistoryIdx > 0);
        Item("BlockViewForward")->setEnabled(mBlockHistoryIdx + 1 < int32_t(mBlockHistory.size()));
        for (int32_t position = int32_t(mBlockHistory.size()) - 1; position >= 0; --position) {
            auto* entry = new BlockHistoryMenuItem(this, menu);
            entry->setText(QString::fromStdString(Globals::IntStr(mBlockHistory[size_t(position)])));
            entry->setData(position);
            entry->setCheckable(true);
            entry->setChecked(position == mBlockHistoryIdx);
            menu->addAction(entry);
            Thread::YieldNow();
        }
    }

    // The hex view serves the Edit menu itself while it has the focus.
    if (QApplication::focusWidget() == hexView->hexCanvas())
        hexView->hexCanvas()->Event_EnableMenuItems(
            [](const std::string& name, bool enabled) { MenuBar1::Shared().FindItem(name)->setEnabled(enabled); });
}

void BlockViewer::AddMenuHandlers()
{
    AddMenuHandler("FileClose", [this] { return _FileClose_Action(); });
    AddMenuHandler("DiskSaveChanges", [this] { return _DiskSaveChanges_Action(); });
    AddMenuHandler("DiskNextBlock", [this] { return _DiskNextBlock_Action(); });
    AddMenuHandler("DiskPreviousBlock", [this] { return _DiskPreviousBlock_Action(); });
    AddMenuHandler("DiskFind", [this] { return _DiskFind_Action(); });
    AddMenuHandler("DiskFindAgain", [this] { return _DiskFindAgain_Action(); });
    AddMenuHandler("BlockViewAsHex", [this] { return _BlockViewAsHex_Action(); });
    AddMenuHandler("BlockViewAsTmpl", [this] { return _BlockViewAsTmpl_Action(); });
    AddMenuHandler("BlockViewDump", [this] { return _BlockViewDump_Action(); });
    AddMenuHandler("DiskFindAgainReverse", [this] { return _DiskFindAgainReverse_Action(); });
    AddMenuHandler("EditSelectAll", [this] { return _EditSelectAll_Action(); });
    AddMenuHandler("BlockViewBack", [this] { return _BlockViewBack_Action(); });
    AddMenuHandler("BlockViewForward", [this] { return _BlockViewForward_Action(); });
    // The submenu's entries act by themselves; the item only needs to stay enabled.
    AddMenuHandler("BlockViewHistory", [] { return false; });
    // The hex view's own Edit commands, reached while its canvas has the focus.
    auto forward = [this](bool (HexEditCanvas::*action)()) {
        return [this, action] {
            HexEditCanvas* canvas = hexView->hexCanvas();
            return QApplication::focusWidget() == canvas && (canvas->*action)();
        };
    };
    AddMenuHandler("EditCut", forward(&HexEditCanvas::_EditCut_Action));
    AddMenuHandler("EditCopy", forward(&HexEditCanvas::_EditCopy_Action));
    AddMenuHandler("EditPaste", forward(&HexEditCanvas::_EditPaste_Action));
    AddMenuHandler("EditClear", forward(&HexEditCanvas::_EditClear_Action));
}

// ---------------------------------------------------------------------------------------------
// The window and its controls

void BlockViewer::Layout()
{
    content = UITools::MakeDocumentFrame(this, "Block Viewer", Qt::WindowMinMaxButtonsHint, kContentWidth, kContentHeight,
                                         345, 200);
    move(NextStaggeredPosition());
}

void BlockViewer::CreateControls()
{
    _CreateControls0();
}

void BlockViewer::_CreateControls0()
{
    blkEdit = new QLineEdit(content);
    blkEdit->setGeometry(14, 12, 111, 22);
    blkEdit->installEventFilter(this);
    // Dropped block numbers ("Blck" data) are taken by the event filter.
    blkEdit->setAcceptDrops(true);

    valueTxt1[0] = SmallText(content, "1234abcd", 321, 5, 72, 16, Qt::AlignLeft);
    selOffsetTxt = SmallText(content, "1234", 215, 5, 36, 16, Qt::AlignRight);
    selLenTxt = SmallText(content, "1234", 264, 5, 36, 16, Qt::AlignLeft);
    selDelimTxt = SmallText(content, "-", 254, 5, 8, 16, Qt::AlignHCenter);
    selDelimTxt->hide();
    offsetTxt = SmallText(content, "1234", 215, 19, 36, 16, Qt::AlignRight);
    valueTxt1[1] = SmallText(content, "1234abcd", 321, 19, 72, 16, Qt::AlignLeft);
    valuePrefixTxt1[0] = SmallText(content, "LE:", 301, 5, 16, 16, Qt::AlignRight);
    valuePrefixTxt1[0]->hide();
    valuePrefixTxt1[1] = SmallText(content, "BE:", 301, 19, 16, 16, Qt::AlignRight);
    valuePrefixTxt1[1]->hide();

    saveBut = new QPushButton("&Save", content);
    saveBut->setGeometry(309, 278, 80, 20);
    saveBut->setAutoDefault(false);
    UITools::SetLocks(saveBut, {false, false, true, true});
    connect(saveBut, &QPushButton::clicked, this, [this] { saveBut_Action(); });

    revertBut = new QPushButton("&Revert", content);
    revertBut->setGeometry(17, 278, 80, 20);
    revertBut->setAutoDefault(false);
    UITools::SetLocks(revertBut, {true, false, false, true});
    connect(revertBut, &QPushButton::clicked, this, [this] { revertBut_Action(); });

    blkUpDown = new UpDownArrows(content, [this] { blkUpDown_Up(); }, [this] { blkUpDown_Down(); });
    blkUpDown->setGeometry(128, 12, 13, 23);

    findTask = std::make_unique<Thread>([this] { findTask_Run(); });

    TabPanel1 = new QTabBar(content);
    TabPanel1->addTab("Hex");
    TabPanel1->addTab("Template");
    TabPanel1->addTab("drutil dump");
    QFont small = TabPanel1->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    TabPanel1->setFont(small);
    TabPanel1->setExpanding(false);
    TabPanel1->setDrawBase(true);
    TabPanel1->setFocusPolicy(Qt::NoFocus);
    TabPanel1->setGeometry(14, 65, 379, 26);
    UITools::SetLocks(TabPanel1, {true, true, true, false});
    connect(TabPanel1, &QTabBar::currentChanged, this, [this] { TabPanel1_Change(); });

    hexView = new HexBlockViewer(content);
    hexView->setGeometry(14, 95, 379, 151);
    hexView->setFocusPolicy(Qt::NoFocus);
    UITools::SetLocks(hexView, {true, true, true, true});
    hexView->KeyDown = [this](const std::string& key) { return hexView_KeyDown(key); };
    hexView->Modified = [this] { hexView_Modified(); };
    hexView->MouseOver = [this](int32_t offset) { hexView_MouseOver(offset); };
    hexView->Selected = [this](int32_t start, int32_t length) { hexView_Selected(start, length); };

    tmplView = new TemplateView(content);
    tmplView->setGeometry(14, 91, 379, 155);
    tmplView->OnShowHidden = [this] { return tmplView_ShowHidden(); };
    tmplView->OnSelectedRange = [this](const IntRange& range) { tmplView_SelectedRange(range); };
    tmplView->OnOpenLink = [this](const Templates::LinkDesc& link, const Templates::DataViewPtr&,
                                  const std::string& value) { tmplView_OpenLink(link, value); };
    tmplView->hide();
    UITools::SetLocks(tmplView, {true, true, true, true});

    dumpEdit = new QPlainTextEdit(content);
    dumpEdit->installEventFilter(this);
    dumpEdit->setReadOnly(true);
    dumpEdit->setLineWrapMode(QPlainTextEdit::NoWrap);
    dumpEdit->setGeometry(14, 95, 379, 151);
    dumpEdit->hide();
    UITools::SetLocks(dumpEdit, {true, true, true, true});
    dumpEdit_Open();

    // Over the empty views while the first block is being read, saying what the window waits for.
    waitTxt = new QLabel(content);
    waitTxt->setTextFormat(Qt::PlainText);
    waitTxt->setWordWrap(true);
    waitTxt->setAlignment(Qt::AlignCenter);
    waitTxt->setAttribute(Qt::WA_TransparentForMouseEvents);
    waitTxt->setGeometry(24, 101, 359, 139);
    waitTxt->hide();
    UITools::SetLocks(waitTxt, {true, true, true, true});

    blockScroller = new ScrollBar64(Qt::Horizontal, content);
    blockScroller->setGeometry(14, 254, 379, 16);
    blockScroller->setSingleStep(1);
    blockScroller->setPageStep(20);
    blockScroller->setTracking(true);
    blockScroller->setFocusPolicy(Qt::StrongFocus);
    UITools::SetLocks(blockScroller, {true, false, true, true});
    connect(blockScroller, &QScrollBar::valueChanged, this, [this] { blockScroller_ValueChanged(); });

    autoTmplChk = new QCheckBox("Auto-Template", content);
    autoTmplChk->setGeometry(14, 44, 124, 20);
    connect(autoTmplChk, &QCheckBox::toggled, this, [this] { autoTmplChk_Action(); });
    autoTmplChk_Open();
    showHiddenChk = new QCheckBox("Show Hidden", content);
    showHiddenChk->setGeometry(150, 44, 112, 20);
    connect(showHiddenChk, &QCheckBox::toggled, this, [this] { showHiddenChk_Action(); });
    showHiddenChk_Open();

    valuePrefixTxt1[2] = SmallText(content, "CRC:", 290, 34, 27, 16, Qt::AlignRight);
    valuePrefixTxt1[2]->hide();
    valueTxt1[2] = SmallText(content, "1234abcd", 321, 34, 72, 16, Qt::AlignLeft);
    for (QLabel* field : valueTxt1)
        field->installEventFilter(this);

    setTabOrder(blkEdit, saveBut);
    setTabOrder(saveBut, revertBut);
    setTabOrder(revertBut, hexView->hexCanvas());
    setTabOrder(hexView->hexCanvas(), dumpEdit);
    setTabOrder(dumpEdit, blockScroller);
    setTabOrder(blockScroller, autoTmplChk);
    setTabOrder(autoTmplChk, showHiddenChk);
}

bool BlockViewer::eventFilter(QObject* watched, QEvent* event)
{
    // The menu's shortcuts win over a field's own use of a key: Ctrl+Right in the block field is
    // Next Block, not a move by a word.
    if ((watched == blkEdit || watched == dumpEdit) && event->type() == QEvent::ShortcutOverride &&
        MenuBar1::Shared().HasEnabledShortcut(*static_cast<QKeyEvent*>(event))) {
        event->ignore();
        return true;
    }
    for (int32_t index = 0; index < 3; ++index) {
        if (watched == valueTxt1[index] && event->type() == QEvent::MouseButtonPress) {
            const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
            return !valueTxt1_MouseDown(index, at.x(), at.y());
        }
    }
    if (watched != blkEdit)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        std::string text;
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)
            text = "\t";
        else if (key->key() == Qt::Key_Return)
            text = "\r";
        else if (key->key() == Qt::Key_Enter)
            text = "\x03";
        else if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))
            return false;
        else
            text = key->text().toStdString();
        return !text.empty() && blkEdit_KeyDown(text);
    }
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (drag->mimeData()->hasFormat(BlockNumberMimeType())) {
            drag->acceptProposedAction();
            return true;
        }
        return false;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        if (!drop->mimeData()->hasFormat(BlockNumberMimeType()))
            return false;
        drop->acceptProposedAction();
        blkEdit_DropObject(drop->mimeData()->data(BlockNumberMimeType()).toStdString());
        return true;
    }
    default:
        return QWidget::eventFilter(watched, event);
    }
}
