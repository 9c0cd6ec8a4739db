/*
 * Presents a tree widget as a flat list whose rows are numbered as they show, children of expanded
 * folders included. Calls that take a row number find the item through rows(), a cached walk of
 * the tree that model signals mark stale and the next use rebuilds; the walk also stamps the items
 * with their places, which gives the way back. While OnExpandRow runs, expanding_ names the folder
 * being filled, so AddRow and AddFolder put their rows there. Collapsing deletes the children, so
 * the host fills them again. Sorting asks the host through lessThan, and user edits and keys reach
 * it through callbacks.
 */
#include "widgets/ListBox.h"

#include "core/Exceptions.h"

#include <QHeaderView>
#include <QKeyEvent>

// A row with its tags; it sorts through its list box so that the host's comparison decides.
class ListBox::Row : public QTreeWidgetItem {
public:
    Row(ListBox* list, int columns) : list_(list), cellTags(size_t(std::max(columns, 1))) {}

    bool operator<(const QTreeWidgetItem& other) const override
    {
        // Qt passes no column to this operator, so it is read from the tree widget. The casts to
        // Row here and elsewhere hold because rows enter the tree through makeRow, which creates
        // Row objects.
        return list_->lessThan(*this, static_cast<const Row&>(other), treeWidget()->sortColumn());
    }

    ListBox* list_;
    std::vector<std::any> cellTags;
    std::any rowTag;
    bool folder = false;
    // Where the row shows, valid while shownIn is the list's current generation of rows.
    mutable int shownAt = -1;
    // 0 is never a walked generation, since rows() counts up before it stamps, so a new row reads
    // as not shown.
    mutable uint64_t shownIn = 0;
};

namespace {

const std::any& NoTag()
{
    static const std::any none;
    return none;
}

} // namespace

ListBox::ListBox(QWidget* parent, int columnCount)
    : QTreeWidget(parent)
{
    setColumnCount(std::max(columnCount, 1));
    editable_.assign(size_t(this->columnCount()), false);
    setHeaderHidden(true);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    setExpandsOnDoubleClick(false);
    header()->setSectionsClickable(true);
    header()->setStretchLastSection(true);

    // The signals arrive during the insertion itself, so code that wants to keep the cached rows
    // must set rowsValid_ back afterwards, as placeRow and AddRows do.
    auto invalidate = [this] { invalidateRows(); };
    connect(model(), &QAbstractItemModel::rowsInserted, this, invalidate);
    connect(model(), &QAbstractItemModel::rowsRemoved, this, invalidate);
    connect(model(), &QAbstractItemModel::rowsMoved, this, invalidate);
    connect(model(), &QAbstractItemModel::layoutChanged, this, invalidate);
    connect(model(), &QAbstractItemModel::modelReset, this, invalidate);
    connect(this, &QTreeWidget::itemExpanded, this, &ListBox::onExpanded);
    connect(this, &QTreeWidget::itemCollapsed, this, &ListBox::onCollapsed);
    connect(this, &QTreeWidget::itemChanged, this, &ListBox::onItemChanged);
    connect(this, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (OnChange)
            OnChange();
    });
    connect(this, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (OnDoubleClick)
            OnDoubleClick();
    });
    connect(header(), &QHeaderView::sectionClicked, this, [this](int column) {
        // sortedColumn_ and sortOrder_ keep what the last Sort used, which is what a declined
        // click restores; -1 means nothing has been sorted yet and there is no marker to put back.
        if (OnSortColumn && OnSortColumn(column)) {
            // The header has already moved its marker to the clicked heading: it goes back.
            if (sortedColumn_ >= 0)
                header()->setSortIndicator(sortedColumn_, sortOrder_);
            return;
        }
        bool ascending = !(column == sortedColumn_ && header()->sortIndicatorOrder() == Qt::AscendingOrder);
        Sort(column, ascending);
    });
}

ListBox::~ListBox()
{
    // The tree widget empties its model after this part of the object is gone: nothing may reach
    // the handlers (or the host's events) any more.
    model()->disconnect(this);
    header()->disconnect(this);
    disconnect();
}

// --- rows ------------------------------------------------------------------------------------------

const std::vector<QTreeWidgetItem*>& ListBox::rows() const
{
    if (rowsValid_)
        return rows_;
    rows_.clear();
    // Raising the generation voids all older stamps at once, so rows that no longer show need no
    // visit.
    ++rowsGeneration_;
    // Depth first over the expanded folders, in display order.
    std::vector<QTreeWidgetItem*> pending;
    // Pushed last to first, because the stack hands back the newest entry. With an expanded A
    // (children a1, a2) followed by B, the pops number A 0, a1 1, a2 2 and B 3.
    for (int i = topLevelItemCount() - 1; i >= 0; --i)
        pending.push_back(topLevelItem(i));
    while (!pending.empty()) {
        QTreeWidgetItem* item = pending.back();
        pending.pop_back();
        markShown(item, int(rows_.size()));
        rows_.push_back(item);
        if (item->isExpanded())
            for (int i = item->childCount() - 1; i >= 0; --i)
                pending.push_back(item->child(i));
    }
    rowsValid_ = true;
    return rows_;
}

int ListBox::ListCount() const
{
    return int(rows().size());
}

QTreeWidgetItem* ListBox::RowItem(int row) const
{
    const auto& all = rows();
    Exceptions::Assert(row >= 0 && row < int(all.size()), "ListBox row out of range");
    if (row < 0 || row >= int(all.size()))
        return nullptr;
    return all[size_t(row)];
}

int ListBox::RowOfItem(const QTreeWidgetItem* item) const
{
    // Brings the stamps up to date before they are read. The owner is checked before the cast,
    // since another tree's items need not be Row objects.
    rows();
    if (!item || item->treeWidget() != this)
        return -1;
    const auto* row = static_cast<const Row*>(item);
    return row->shownIn == rowsGeneration_ ? row->shownAt : -1;
}

void ListBox::markShown(QTreeWidgetItem* item, int at) const
{
    auto* row = static_cast<Row*>(item);
    row->shownAt = at;
    row->shownIn = rowsGeneration_;
}

int ListBox::endOfShownSubtree(QTreeWidgetItem* item) const
{
    // Meant to be called before the new row exists, so the answer is a place in the present list:
    // for a folder at 0 with children at 1 and 2 and a sibling at 3 it is 3. With no later sibling
    // at any level, it is the end of the list.
    if (RowOfItem(item) < 0 || !item->isExpanded())
        return -1;
    // The row after the subtree is the next sibling of the item or of its nearest ancestor that has one.
    for (QTreeWidgetItem* p = item; p; p = p->parent()) {
        QTreeWidgetItem* parent = p->parent();
        const int index = parent ? parent->indexOfChild(p) : indexOfTopLevelItem(p);
        const int count = parent ? parent->childCount() : topLevelItemCount();
        if (index + 1 < count)
            return RowOfItem(parent ? parent->child(index + 1) : topLevelItem(index + 1));
    }
    return int(rows_.size());
}

ListBox::Row* ListBox::makeRow(const std::vector<std::string>& cells, bool folder)
{
    auto* row = new Row(this, columnCount());
    row->setFlags(row->flags() | Qt::ItemIsEditable);
    // The row is not in the tree yet, so setting its texts does not raise itemChanged. Surplus
    // cells are dropped and missing ones stay empty.
    for (size_t i = 0; i < cells.size() && int(i) < columnCount(); ++i)
        row->setText(int(i), QString::fromStdString(cells[i]));
    if (folder) {
        row->folder = true;
        // The expand mark has to show while the folder is still empty, as its children arrive when
        // it opens.
        row->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        setRootIsDecorated(true);
    } else {
        row->setFlags(row->flags() | Qt::ItemNeverHasChildren); // a leaf never expands
    }
    return row;
}

void ListBox::placeRow(Row* row)
{
    // Rows are added one by one while a folder fills: the known rows are kept and moved down
    // instead of being walked again for each new one.
    const int at = !rowsValid_ ? -1 : expanding_ ? endOfShownSubtree(expanding_) : int(rows_.size());
    // The place was worked out first because the insertion clears rowsValid_ through rowsInserted;
    // rows_ itself still holds the old list.
    if (expanding_)
        expanding_->addChild(row);
    else
        addTopLevelItem(row);
    lastItem_ = row;
    if (at < 0)
        return;
    // A new child at 2 pushes the row that was at 2 down to 3, and the stamps from there on are
    // renewed within the same generation.
    rows_.insert(rows_.begin() + at, row);
    for (size_t i = size_t(at); i < rows_.size(); ++i)
        markShown(rows_[i], int(i));
    rowsValid_ = true;
}

void ListBox::AddRow(const std::vector<std::string>& cells)
{
    placeRow(makeRow(cells, false));
}

void ListBox::AddRows(const std::vector<std::vector<std::string>>& cells, std::vector<std::any> firstCellTags)
{
    if (cells.empty())
        return;
    QList<QTreeWidgetItem*> items;
    items.reserve(qsizetype(cells.size()));
    for (size_t i = 0; i < cells.size(); ++i) {
        Row* row = makeRow(cells[i], false);
        if (i < firstCellTags.size())
            row->cellTags[0] = std::move(firstCellTags[i]);
        items.append(row);
    }
    // New top-level rows show after every row there is: the known rows are kept.
    const bool keep = rowsValid_;
    // These rows go to the top level even while a folder is being filled, as expanding_ is not
    // consulted.
    addTopLevelItems(items);
    lastItem_ = items.back();
    if (!keep)
        return;
    for (QTreeWidgetItem* item : items) {
        markShown(item, int(rows_.size()));
        rows_.push_back(item);
    }
    rowsValid_ = true;
}

void ListBox::AddFolder(const std::vector<std::string>& cells)
{
    placeRow(makeRow(cells, true));
}

void ListBox::InsertRow(int index, const std::vector<std::string>& cells, bool folder)
{
    // The end has no row to insert before. placeRow appends instead, which during an expansion
    // means the end of the folder being filled.
    if (index == ListCount()) {
        placeRow(makeRow(cells, folder));
        return;
    }
    QTreeWidgetItem* before = RowItem(index);
    if (!before)
        return;
    Row* row = makeRow(cells, folder);
    // The new row joins the level of the row it precedes. The rowsInserted signal marks the cached
    // rows stale, and the next use walks the tree again.
    if (QTreeWidgetItem* parent = before->parent())
        parent->insertChild(parent->indexOfChild(before), row);
    else
        insertTopLevelItem(indexOfTopLevelItem(before), row);
    lastItem_ = row;
}

void ListBox::RemoveRow(int index)
{
    QTreeWidgetItem* item = RowItem(index);
    if (!item)
        return;
    // Deleting an item deletes its children too, so if the folder being filled is this item or
    // lies inside it, expanding_ would be left pointing at a deleted row.
    for (QTreeWidgetItem* p = expanding_; p; p = p->parent())
        if (p == item)
            expanding_ = nullptr;
    if (lastItem_ == item)
        lastItem_ = nullptr;
    delete item;
    invalidateRows();
}

void ListBox::DeleteAllRows()
{
    expanding_ = nullptr;
    lastItem_ = nullptr;
    clear();
    invalidateRows();
}

bool ListBox::RowIsFolder(int row) const
{
    auto* item = static_cast<const Row*>(RowItem(row));
    return item && item->folder;
}

int ListBox::RowDepth(int row) const
{
    int depth = 0;
    for (QTreeWidgetItem* p = RowItem(row) ? RowItem(row)->parent() : nullptr; p; p = p->parent())
        ++depth;
    return depth;
}

bool ListBox::Expanded(int row) const
{
    QTreeWidgetItem* item = RowItem(row);
    return item && item->isExpanded();
}

void ListBox::SetExpanded(int row, bool expanded)
{
    if (QTreeWidgetItem* item = RowItem(row))
        item->setExpanded(expanded);
}

void ListBox::onExpanded(QTreeWidgetItem* item)
{
    invalidateRows();
    // Kept aside because the host may expand a subfolder from within OnExpandRow: its rows go into
    // the subfolder, and once that call ends, further rows go to the outer folder again.
    QTreeWidgetItem* outer = expanding_;
    expanding_ = item;
    if (OnExpandRow)
        OnExpandRow(RowOfItem(item));
    expanding_ = outer;
    invalidateRows();
}

void ListBox::onCollapsed(QTreeWidgetItem* item)
{
    // The host fills the children again at the next expansion.
    const QList<QTreeWidgetItem*> children = item->takeChildren();
    // Cell and row tags live in the rows and go with them, so the host has to set them again as
    // well.
    qDeleteAll(children);
    invalidateRows();
    if (OnCollapseRow)
        OnCollapseRow(RowOfItem(item));
}

// --- cells -----------------------------------------------------------------------------------------

std::string ListBox::Cell(int row, int column) const
{
    QTreeWidgetItem* item = RowItem(row);
    return item ? item->text(column).toStdString() : std::string();
}

void ListBox::SetCell(int row, int column, const std::string& text)
{
    QTreeWidgetItem* item = RowItem(row);
    if (!item)
        return;
    // Without the flag, onItemChanged would report this change to the host as if the user had
    // edited the cell.
    settingCell_ = true;
    item->setText(column, QString::fromStdString(text));
    settingCell_ = false;
}

const std::any& ListBox::CellTag(int row, int column) const
{
    auto* item = static_cast<const Row*>(RowItem(row));
    if (!item || column < 0 || column >= int(item->cellTags.size()))
        return NoTag();
    return item->cellTags[size_t(column)];
}

void ListBox::SetCellTag(int row, int column, std::any tag)
{
    auto* item = static_cast<Row*>(RowItem(row));
    Exceptions::Assert(column >= 0 && column < columnCount(), "ListBox column out of range");
    if (!item || column < 0 || column >= columnCount())
        return;
    // Grown on demand, for columns added after the row was made. This may move the tags, so
    // references from CellTag do not survive it.
    if (int(item->cellTags.size()) <= column)
        item->cellTags.resize(size_t(column) + 1);
    item->cellTags[size_t(column)] = std::move(tag);
}

const std::any& ListBox::RowTag(int row) const
{
    auto* item = static_cast<const Row*>(RowItem(row));
    return item ? item->rowTag : NoTag();
}

void ListBox::SetRowTag(int row, std::any tag)
{
    if (auto* item = static_cast<Row*>(RowItem(row)))
        item->rowTag = std::move(tag);
}

void ListBox::onItemChanged(QTreeWidgetItem* item, int column)
{
    if (settingCell_ || !OnCellAction)
        return;
    int row = RowOfItem(item);
    if (row >= 0)
        OnCellAction(row, column);
}

// --- columns ---------------------------------------------------------------------------------------

void ListBox::SetColumnCount(int count)
{
    setColumnCount(std::max(count, 1));
    editable_.resize(size_t(columnCount()), false);
}

void ListBox::SetHasHeading(bool hasHeading)
{
    setHeaderHidden(!hasHeading);
}

std::string ListBox::Heading(int column) const
{
    return headerItem()->text(column).toStdString();
}

void ListBox::SetHeading(int column, const std::string& text)
{
    headerItem()->setText(column, QString::fromStdString(text));
}

void ListBox::SetColumnEditable(int column, bool editable)
{
    if (column >= 0 && column < int(editable_.size()))
        editable_[size_t(column)] = editable;
}

bool ListBox::ColumnEditable(int column) const
{
    return column >= 0 && column < int(editable_.size()) && editable_[size_t(column)];
}

// --- selection -------------------------------------------------------------------------------------

bool ListBox::MultipleSelection() const
{
    return selectionMode() == QAbstractItemView::ExtendedSelection;
}

void ListBox::SetMultipleSelection(bool multiple)
{
    setSelectionMode(multiple ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

bool ListBox::Selected(int row) const
{
    QTreeWidgetItem* item = RowItem(row);
    return item && item->isSelected();
}

void ListBox::SetSelected(int row, bool selected)
{
    QTreeWidgetItem* item = RowItem(row);
    if (!item)
        return;
    // Single selection needs the old choice cleared, and the row becomes current as well;
    // setSelected on the item leaves the current row as it is.
    if (selected && !MultipleSelection())
        setCurrentItem(item, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    else
        item->setSelected(selected);
}

int ListBox::ListIndex() const
{
    // Finds the first in display order, whatever order the rows were selected in.
    const auto& all = rows();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i]->isSelected())
            return int(i);
    return -1;
}

void ListBox::SetListIndex(int row)
{
    if (row < 0) {
        clearSelection();
        return;
    }
    if (QTreeWidgetItem* item = RowItem(row))
        setCurrentItem(item, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

int ListBox::SelCount() const
{
    int count = 0;
    for (QTreeWidgetItem* item : rows())
        count += item->isSelected() ? 1 : 0;
    return count;
}

// --- editing and sorting ---------------------------------------------------------------------------

void ListBox::EditCell(int row, int column)
{
    QTreeWidgetItem* item = RowItem(row);
    if (!item || column < 0 || column >= columnCount())
        return;
    // Set for the length of editItem, which comes back to edit(), so that code can open a column
    // that is not marked editable.
    forcedEditColumn_ = column;
    editItem(item, column);
    forcedEditColumn_ = -1;
}

bool ListBox::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event)
{
    if (!ColumnEditable(index.column()) && index.column() != forcedEditColumn_)
        return false;
    return QTreeWidget::edit(index, trigger, event);
}

void ListBox::Sort(int column, bool ascending)
{
    if (column < 0 || column >= columnCount())
        return;
    sortedColumn_ = column;
    sortOrder_ = ascending ? Qt::AscendingOrder : Qt::DescendingOrder;
    rows(); // the comparison reads rows by their index before the sort
    header()->setSortIndicatorShown(true);
    header()->setSortIndicator(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    sortItems(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    // The numbers the host saw while comparing belong to the old order; from here on the rows are
    // numbered anew.
    invalidateRows();
}

bool ListBox::lessThan(const Row& a, const Row& b, int column) const
{
    if (OnCompareRows) {
        int result = 0;
        // A host that answers false leaves this pair to the text comparison, where "10" comes
        // before "9" because characters are compared. A result of 0 makes neither row less than
        // the other.
        if (OnCompareRows(RowOfItem(&a), RowOfItem(&b), column, result))
            return result < 0;
    }
    return a.text(column) < b.text(column);
}

// --- keys ------------------------------------------------------------------------------------------

std::string ListBox::KeyText(const QKeyEvent* event)
{
    // Arrow keys have no text of their own; without these codes the empty text would keep
    // keyPressEvent from asking Event_KeyDown.
    switch (event->key()) {
    case Qt::Key_Left: return "\x1c";
    case Qt::Key_Right: return "\x1d";
    case Qt::Key_Up: return "\x1e";
    case Qt::Key_Down: return "\x1f";
    default: return event->text().toStdString();
    }
}

bool ListBox::Event_KeyDown(const std::string& key)
{
    return OnKeyDown ? OnKeyDown(key) : false;
}

void ListBox::keyPressEvent(QKeyEvent* event)
{
    std::string key = KeyText(event);
    // Keys without text, such as function keys, skip Event_KeyDown and go straight to the tree
    // widget, as do keys it leaves unhandled.
    if (!key.empty() && Event_KeyDown(key)) {
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}
