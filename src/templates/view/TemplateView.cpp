#include "templates/view/TemplateView.h"

#include "app/UITools.h"
#include "core/Globals.h"
#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "framework/ServedWork.h"
#include "framework/Thread.h"
#include "model/ChunkChangeInfo.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/NotificationQueue.h"
#include "model/IntRange.h"
#include "templates/elements/BaseElem.h"
#include "templates/elements/LinkDesc.h"
#include "templates/elements/TemplateConstants.h"
#include "templates/parser/Template.h"
#include "templates/parser/Templates.h"
#include "templates/scripts/ViewContext.h"
#include "widgets/HierListBox.h"
#include "widgets/UIToolsGeometry.h"

#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QTreeWidgetItem>

#include <algorithm>
#include <exception>
#include <utility>

using namespace Templates;

namespace {

constexpr int kColumns = 4;
constexpr int kHeaderHeight = 24;

using RowTag = std::pair<std::shared_ptr<BaseElem>, int32_t>; // the element and the row's level
using RangeTag = std::pair<int32_t, bool>;                     // the row's byte length and folder flag

template <typename T>
const T* tagAs(const std::any& tag)
{
    return std::any_cast<T>(&tag);
}

// A reading that was given up may still be unwinding through template code that catches the
// errors of its scripts: it leaves the list alone.
void endIfStopped()
{
    if (Thread* fiber = Thread::Current(); fiber && fiber->StopRequested())
        throw ThreadEndException("thread stopped");
}

} // namespace

TemplateView::TemplateView(QWidget* parent)
    : QWidget(parent)
{
    resize(300, 300);
    setFocusPolicy(Qt::NoFocus);
    CreateControls();
    rows.OnRow = [this](const TemplateRow& row) { addRow(row); };
    rows.OnShowHidden = [this] { return showHidden(); };
    rows.OnLinkNote = [this](int64_t number) { return linkBase().Note(number); };
    // Told once the rows are built (see showData).
    rows.OnProblem = [](const std::string& message) {
        Seams::DialogRequest note;
        note.message = message;
        note.icon = "note";
        Seams::AskUser(note);
    };
    mDiskChanges = DataCache::ChunkChanged()->AddListener(*this, 0, "TemplateView");
}

TemplateView::~TemplateView() = default;

void TemplateView::CreateControls()
{
    lb = new HierListBox(this, kColumns);
    lb->setGeometry(0, kHeaderHeight, 300, 276);
    lb->SetHasHeading(true);
    const char* headings[kColumns] = {"ofs", "label", "value", "info"};
    for (int column = 0; column < kColumns; ++column)
        lb->SetHeading(column, headings[column]);
    lb->SetMultipleSelection(false);
    lb->setFont(UITools::SmallSystemFont(lb));
    lb->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    lb->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    lb->setDragEnabled(false);
    lb->header()->setSectionsMovable(false);
    lb->setFocusPolicy(Qt::StrongFocus);
    lb->OnChange = [this] { lb_Change(); };
    lb->OnDoubleClick = [this] { lb_DoubleClick(); };
    lb->OnExpandRow = [this](int row) { lb_ExpandRow(row); };
    connect(lb, &QTreeWidget::itemPressed, this, [this](QTreeWidgetItem* item, int column) {
        lb_CellClick(lb->RowOfItem(item), column);
    });

    infoTxt = new QLabel("no suitable template found", this);
    infoTxt->setGeometry(6, 0, 288, 20);
    infoTxt->setFont(UITools::SmallSystemFont(infoTxt));
    infoTxt->setTextFormat(Qt::PlainText);
    infoTxt->setTextInteractionFlags(Qt::NoTextInteraction);

    templatePopup = new QComboBox(this);
    templatePopup->setGeometry(78, 1, 216, 22);
    templatePopup->setFont(UITools::SmallSystemFont(templatePopup));
    connect(templatePopup, &QComboBox::currentIndexChanged, this, [this] { templatePopup_Change(); });
    // Picking the item already shown changes no index, and is the user's choice all the same.
    connect(templatePopup, &QComboBox::activated, this, [this](int index) {
        if (!settingUp && index >= 0 && size_t(index) < popupTmpls.size() && popupTmpls[size_t(index)] == currTmpl)
            userChoseTmpl = true;
    });

    setTabOrder(lb, templatePopup);
}

void TemplateView::resizeEvent(QResizeEvent*)
{
    // The list fills the view below the header line; the pop-up keeps its width at the right
    // edge and the info text stretches.
    lb->setGeometry(0, kHeaderHeight, width(), std::max(0, height() - kHeaderHeight));
    templatePopup->move(std::max(0, width() - 300 + 78), 1);
    infoTxt->resize(std::max(0, width() - 12), 20);
}

// ---------------------------------------------------------------------------------------------
// Showing blocks and choosing templates

bool TemplateView::SetDataAndContext(std::shared_ptr<DataCache> block, std::shared_ptr<ViewContext> context,
                                     bool choose)
{
    if (Templates::Tmpls().Empty()) {
        templatePopup->hide();
        lb->hide();
        infoTxt->setText("Not available");
        return true;
    }
    data = std::move(block);
    vc = std::move(context);
    mLinkBase.reset();
    return showBlock(choose);
}

void TemplateView::GiveUpReading()
{
    if (mReading && mReading->fiber)
        mReading->fiber->Kill();
    mReading.reset();
}

bool TemplateView::showBlock(bool choose)
{
    const QPointer<TemplateView> self(this);
    ++mShowing;
    const bool ended = readServingUser([this, choose] {
        std::shared_ptr<ViewContext> env;
        const std::shared_ptr<DataCache> interpreted = interpretedData(env);
        std::shared_ptr<Template> best;
        std::vector<std::shared_ptr<Template>> found = Templates::DetectTemplate(interpreted, env, best);
        endIfStopped();
        goodTmpls = std::move(found);
        // Only the user's own choice outlives the block it was made at: a template chosen for the
        // user, at a block the tab may never have shown, would name a block that is no longer on
        // screen while the pop-up marks what suits the one that is.
        if (best && (choose || !userChoseTmpl)) {
            SetTemplate(best);
        } else {
            if (!userChoseTmpl)
                currTmpl.reset();
            showData();
        }
    });
    if (!self)
        return false;
    --mShowing;
    if (ended) {
        showInfo();
        setupTmplsPopup();
    }
    if (mDiskChanged)
        queueContextsCheck();
    return ended;
}

void TemplateView::showInfo()
{
    if (currTmpl)
        infoTxt->setText(QString::fromStdString(currTmpl->Label(true)));
    else
        infoTxt->setText(goodTmpls.empty() ? QString("no suitable template found")
                                           : QString::fromStdString(Globals::IntStr(int64_t(goodTmpls.size())) +
                                                                    " suitable templates (\u2022 in the pop-up)"));
}

bool TemplateView::readServingUser(const std::function<void()>& work)
{
    // A reading of the view's own thread goes on; any other is given up: two would fill the list
    // by turns.
    if (!mReading || mReading->fiber != Thread::Current())
        GiveUpReading();
    if (!Thread::OnMainContext()) {
        work();
        return true;
    }
    auto reading = std::make_shared<Reading>();
    mReading = reading;
    const QPointer<TemplateView> self(this);
    bool waited = false;
    ServedWork::Options options;
    // The context rules and the scripts nest as deep as the disk's structures do.
    options.stackScale = 4;
    // The rows on screen stand for what is being read again: they take no clicks meanwhile.
    options.beforeWaiting = [this, &waited] {
        waited = true;
        lb->setEnabled(false);
        templatePopup->setEnabled(false);
        infoTxt->setText("reading\u2026");
    };
    const bool ended = ServedWork::Run(
        [reading, &work] {
            reading->fiber = Thread::Current();
            struct Ends {
                Reading& reading;
                ~Ends() { reading.fiber = nullptr; }
            } ends{*reading};
            work();
        },
        [self, reading] { return !self || self->mReading != reading; }, nullptr, options);
    if (!self || mReading != reading)
        return false;
    mReading.reset();
    if (waited) {
        lb->setEnabled(true);
        templatePopup->setEnabled(true);
        showInfo();
    }
    return ended;
}

std::shared_ptr<DataCache> TemplateView::interpretedData(std::shared_ptr<ViewContext>& env)
{
    env = vc;
    if (!data)
        return data;
    const LinkBase& base = linkBase();
    std::shared_ptr<DataCache> atHome = base.AtHome(*data);
    if (!atHome)
        return data;
    env = base.Home();
    return atHome;
}

void TemplateView::SetTemplate(std::shared_ptr<Template> tmpl)
{
    currTmpl = std::move(tmpl);
    userChoseTmpl = false;
    infoTxt->setText(QString::fromStdString(currTmpl->Label(true)));
    showData();
}

void TemplateView::setupTmplsPopup()
{
    const std::vector<std::shared_ptr<Template>> all = Templates::All();
    settingUp = true;
    templatePopup->clear();
    popupTmpls.clear();
    int current = -1;
    for (const auto& tmpl : all) {
        const bool good = std::find(goodTmpls.begin(), goodTmpls.end(), tmpl) != goodTmpls.end();
        templatePopup->addItem(QString::fromStdString((good ? "\u2022 " : "  ") + tmpl->Label(true)));
        popupTmpls.push_back(tmpl);
        if (tmpl == currTmpl)
            current = int(popupTmpls.size()) - 1;
        Thread::YieldWhenDue();
    }
    templatePopup->setCurrentIndex(current);
    settingUp = false;
}

void TemplateView::templatePopup_Change()
{
    if (settingUp)
        return;
    const int index = templatePopup->currentIndex();
    if (index < 0 || size_t(index) >= popupTmpls.size())
        return;
    try {
        SetTemplate(popupTmpls[size_t(index)]);
        userChoseTmpl = true;
    } catch (const std::exception&) {
        Seams::Beep();
    }
}

// ---------------------------------------------------------------------------------------------
// Rows

void TemplateView::showData()
{
    const QPointer<TemplateView> self(this);
    mRebuildingList = 1;
    lb->DeleteAllRows();
    if (data && currTmpl && currTmpl->TheStruct()) {
        readServingUser([this] {
            try {
                // A fresh copy of the bytes, which the host may have edited since the block came.
                std::shared_ptr<ViewContext> env;
                const std::shared_ptr<DataCache> interpreted = interpretedData(env);
                // A note the template or its scripts raise while the rows are built waits until
                // they are: its event loop could take this view away in the middle of them.
                const Seams::HeldNotes held;
                rows.Build(DataView::New(env, interpreted, currTmpl, mTmplOfs), currTmpl->TheStruct().get());
            } catch (const ThreadEndException&) {
                throw;
            } catch (const std::exception&) {
                addRow(TemplateRows::ErrorRow());
            }
        });
        if (!self)
            return;
    }
    adjustColumnWidths();
    mRebuildingList = 0;
    if (mDiskChanged)
        queueContextsCheck();
}

void TemplateView::addRow(const TemplateRow& row)
{
    endIfStopped();
    const std::vector<std::string> cells{row.offset, row.label, row.value, row.info};
    if (row.folder)
        lb->AddFolder(cells);
    else
        lb->AddRow(cells);
    if (row.kind == TemplateRow::Kind::Error)
        return;
    const int index = lb->LastIndex();
    lb->SetRowTag(index, RowTag(row.elem, row.level));
    lb->SetCellTag(index, 0, row.cursor);
    lb->SetCellTag(index, 1, row.itemIndex);
    if (row.link) {
        lb->SetCellTag(index, 2, row.link);
        QFont font = lb->font();
        font.setUnderline(true);
        lb->RowItem(index)->setFont(2, font);
    }
    lb->SetCellTag(index, 3, RangeTag(row.size, row.folder));
    // Alt held down while the rows are made opens every folder.
    if (row.folder && (row.expand || QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier)))
        lb->SetExpanded(index, true);
}

void TemplateView::Notify(int32_t, const std::any& info)
{
    const auto* notice = std::any_cast<ChunkChangeInfo>(&info);
    const std::shared_ptr<Container> shown = data ? data->Container() : nullptr;
    if (!notice || !shown || !shown->BaseDisk() || !notice->IsSameDevice(*shown->BaseDisk()))
        return;
    mContextsOf.reset();
    mDiskChanged = true;
    queueContextsCheck();
}

void TemplateView::queueContextsCheck()
{
    // Never inside the write that told of the change, nor inside a reading of this view: once the
    // event loop runs again, however many changes were told. A write in several steps tells of
    // each, and the check after its last step sees the disk at rest.
    if (mCheckQueued)
        return;
    mCheckQueued = true;
    QPointer<TemplateView> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->checkContexts();
        },
        Qt::QueuedConnection);
}

void TemplateView::checkContexts()
{
    mCheckQueued = false;
    // A block being shown or rows being made check again when they are done.
    if (!mDiskChanged || !data || mShowing > 0 || mRebuildingList > 0 || mReading)
        return;
    const ViewContextList before = mContexts;
    mLinkBase.reset();
    // The containers are found on the disk: a new block shown meanwhile finds them itself.
    if (!readServingUser([this] { linkBase(); }))
        return;
    const auto same = [](const ViewContextList& a, const ViewContextList& b) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!a[i]->IsEqualTo(*b[i]) || a[i]->Props() != b[i]->Props())
                return false;
        return true;
    };
    // The links on screen say where they lead in the reading they were made from.
    if (!same(before, mContexts))
        showBlock(false);
}

const LinkBase& TemplateView::linkBase()
{
    if (mLinkBase)
        return *mLinkBase;
    const std::shared_ptr<Container> container = data ? data->Container() : nullptr;
    if (container && mContextsOf.lock() != container) {
        mDiskChanged = false;
        mContexts = FindAllViewContexts(container);
        // A change told while the contexts were found is found at the next check.
        if (!mDiskChanged)
            mContextsOf = container;
    }
    mLinkBase = container ? LinkBase::Find(container, data->BlockNumber(), mContexts) : LinkBase(nullptr);
    return *mLinkBase;
}

std::optional<int64_t> TemplateView::LinkTarget(int64_t number)
{
    if (!mLinkBase && !readServingUser([this] { linkBase(); }))
        return std::nullopt;
    return linkBase().Target(number);
}

void TemplateView::lb_ExpandRow(int row)
{
    doExpandRow(row);
}

void TemplateView::doExpandRow(int row)
{
    ++mRebuildingList;
    const DataViewPtr* rowView = tagAs<DataViewPtr>(lb->CellTag(row, 0));
    const int32_t* itemIndex = tagAs<int32_t>(lb->CellTag(row, 1));
    const RowTag* rowTag = tagAs<RowTag>(lb->RowTag(row));
    if (rowView && itemIndex && rowTag) {
        Templates::TemplateRow folder;
        folder.elem = rowTag->first;
        folder.level = rowTag->second;
        folder.cursor = *rowView;
        folder.itemIndex = *itemIndex;
        const QPointer<TemplateView> self(this);
        try {
            readServingUser([this, &folder] {
                const Seams::HeldNotes held;
                rows.Expand(folder);
            });
        } catch (const ThreadEndException&) {
            // A folder opened as its row is made, on a reading that was given up: this runs in the
            // list's own signal, which no exception may cross. The reading ends at its next row
            // or turn, outside the list.
        }
        if (!self)
            return;
    }
    if (--mRebuildingList == 0) {
        adjustColumnWidths();
        if (mDiskChanged)
            queueContextsCheck();
    }
}

bool TemplateView::showHidden() const
{
    return OnShowHidden && OnShowHidden();
}

int TemplateView::cellIndentation(int row, int column) const
{
    if (column != 0)
        return 0;
    const RowTag* tag = tagAs<RowTag>(lb->RowTag(row));
    return tag ? 12 * tag->second + 16 : 28;
}

void TemplateView::adjustColumnWidths()
{
    UITools::AdjustListboxColumnWidths(
        lb, false, true, [this](int row, int column) { return cellIndentation(row, column); }, true);
}

// ---------------------------------------------------------------------------------------------
// Selection

bool TemplateView::rowRange(int row, int64_t& offset, int64_t& length, bool& folder) const
{
    const DataViewPtr* view = tagAs<DataViewPtr>(lb->CellTag(row, 0));
    const RangeTag* range = tagAs<RangeTag>(lb->CellTag(row, 3));
    if (!view || !*view || !range)
        return false;
    offset = (*view)->Offset(LevelElement);
    length = range->first;
    folder = range->second;
    return true;
}

bool TemplateView::lb_CellClick(int row, int column)
{
    lastClickRow = row;
    lastClickCol = column;
    return false;
}

void TemplateView::lb_Change()
{
    if (mIgnoreSelectionEvents)
        return;
    try {
        handleListSelect();
    } catch (const std::exception&) {
        Seams::Beep();
    }
}

void TemplateView::handleListSelect()
{
    const int row = lb->ListIndex();
    if (row < 0 || !OnSelectedRange)
        return;
    int64_t offset = 0;
    int64_t length = 0;
    bool folder = false;
    if (!rowRange(row, offset, length, folder)) {
        // The error row stands for no bytes.
        Seams::Beep();
        return;
    }
    OnSelectedRange(IntRange(offset, length));
}

void TemplateView::lb_DoubleClick()
{
    if (lastClickCol != 2 || lb->ListIndex() != lastClickRow || lastClickRow < 0)
        return;
    const auto* link = tagAs<std::shared_ptr<LinkDesc>>(lb->CellTag(lastClickRow, 2));
    const DataViewPtr* view = tagAs<DataViewPtr>(lb->CellTag(lastClickRow, 0));
    if (!link || !*link || !view || !OnOpenLink)
        return;
    OnOpenLink(**link, *view, lb->Cell(lastClickRow, 2));
}

void TemplateView::SelectAll()
{
    mIgnoreSelectionEvents = true;
    int64_t start = 0;
    int64_t end = 0;
    bool any = false;
    for (int row = 0; row < lb->ListCount(); ++row) {
        const bool folder = lb->RowIsFolder(row);
        if (folder && lb->Expanded(row))
            continue;
        int64_t offset = 0;
        int64_t length = 0;
        bool isFolder = false;
        if (!rowRange(row, offset, length, isFolder)) {
            // The error row ends the walk; nothing is reported.
            mIgnoreSelectionEvents = false;
            Seams::Beep();
            return;
        }
        lb->RowItem(row)->setSelected(true);
        if (!any)
            start = offset;
        any = true;
        end = offset + length;
        Thread::YieldWhenDue();
    }
    // An empty list selects nothing and reports nothing.
    if (any && OnSelectedRange)
        OnSelectedRange(IntRange(start, end - start));
    mIgnoreSelectionEvents = false;
}

void TemplateView::SelectRange(const IntRange& range)
{
    mIgnoreSelectionEvents = true;
    lb->clearSelection();
    for (int row = 0; row < lb->ListCount(); ++row) {
        int64_t offset = 0;
        int64_t length = 0;
        bool folder = false;
        if (!rowRange(row, offset, length, folder)) {
            mIgnoreSelectionEvents = false;
            Seams::Beep();
            return;
        }
        const IntRange rowRange(offset, length);
        const bool expanded = folder && lb->Expanded(row);
        QTreeWidgetItem* item = lb->RowItem(row);
        if ((rowRange.Offset() == range.Offset() && rowRange.Length() == range.Length()) || range.Encloses(rowRange)) {
            item->setSelected(!expanded);
        } else if (range.Length() != 0) {
            if (range.Intersects(rowRange)) {
                if (!folder)
                    item->setSelected(true);
                else if (!expanded)
                    lb->SetExpanded(row, true);
            }
        } else if (!folder && range.Offset() >= INT32_MIN && range.Offset() <= INT32_MAX &&
                   rowRange.Contains(int32_t(range.Offset()))) {
            item->setSelected(true);
        }
        Thread::YieldWhenDue();
    }
    mIgnoreSelectionEvents = false;
}

// ---------------------------------------------------------------------------------------------
// Focus

void TemplateView::SetFocus()
{
    lb->setFocus(Qt::OtherFocusReason);
}

bool TemplateView::HasFocus() const
{
    return window()->focusWidget() == lb || QApplication::focusWidget() == lb;
}
