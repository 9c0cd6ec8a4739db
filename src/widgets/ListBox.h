#pragma once
// The list box every window builds on: rows addressed by their visible index (children of expanded
// folders included), cells with plain texts and tags, headings and column widths, single or
// multiple selection, folder rows whose children the host fills in when the folder expands (also
// when code expands it) and that are removed again when it collapses, in-place editing of the
// columns marked editable, and sorting through the host's comparison.
//
// Host events are optional callbacks named On plus the event; one the host leaves unset answers
// false, 0 or nothing.

#include <QTreeWidget>

#include <any>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

class ListBox : public QTreeWidget {
    Q_OBJECT
public:
    explicit ListBox(QWidget* parent = nullptr, int columnCount = 1);
    ~ListBox() override;

    // --- rows --------------------------------------------------------------------------------------
    int ListCount() const;
    // Appends a row; while a folder expands, the row goes at the end of that folder's children.
    void AddRow(const std::vector<std::string>& cells);
    void AddRow(std::initializer_list<std::string> cells) { AddRow(std::vector<std::string>(cells)); }
    void AddRow(const std::string& text) { AddRow(std::vector<std::string>{text}); }
    // Appends top-level rows, each with the tag of its first cell, in one insertion: a long list
    // grows at the cost of one insertion rather than one per row.
    void AddRows(const std::vector<std::vector<std::string>>& cells, std::vector<std::any> firstCellTags);
    void AddFolder(const std::vector<std::string>& cells);
    void AddFolder(std::initializer_list<std::string> cells) { AddFolder(std::vector<std::string>(cells)); }
    void AddFolder(const std::string& text) { AddFolder(std::vector<std::string>{text}); }
    // Inserts before the row at index, at that row's level; at ListCount() it appends.
    void InsertRow(int index, const std::vector<std::string>& cells, bool folder = false);
    void RemoveRow(int index);
    void DeleteAllRows();
    // The row the last AddRow, AddFolder or InsertRow made (-1 when it is gone or not visible).
    int LastIndex() const { return RowOfItem(lastItem_); }

    bool RowIsFolder(int row) const;
    // 0 for top-level rows, one more for each folder above.
    int RowDepth(int row) const;
    bool Expanded(int row) const;
    void SetExpanded(int row, bool expanded);

    // --- cells -------------------------------------------------------------------------------------
    std::string Cell(int row, int column) const;
    void SetCell(int row, int column, const std::string& text);
    const std::any& CellTag(int row, int column) const;
    void SetCellTag(int row, int column, std::any tag);
    const std::any& RowTag(int row) const;
    void SetRowTag(int row, std::any tag);

    // --- columns -----------------------------------------------------------------------------------
    int ColumnCount() const { return columnCount(); }
    void SetColumnCount(int count);
    void SetHasHeading(bool hasHeading);
    std::string Heading(int column) const;
    void SetHeading(int column, const std::string& text);
    int ColumnWidth(int column) const { return columnWidth(column); }
    void SetColumnWidth(int column, int pixels) { setColumnWidth(column, pixels); }
    void SetColumnEditable(int column, bool editable);
    bool ColumnEditable(int column) const;

    // --- selection ---------------------------------------------------------------------------------
    bool MultipleSelection() const;
    void SetMultipleSelection(bool multiple);
    bool Selected(int row) const;
    void SetSelected(int row, bool selected);
    // The first selected row, or -1.
    int ListIndex() const;
    // Selects only this row (-1: none) and makes it current.
    void SetListIndex(int row);
    int SelCount() const;

    // --- editing and sorting -----------------------------------------------------------------------
    // Opens the cell's editor; CellAction follows when the user commits a changed text.
    void EditCell(int row, int column);
    // Sorts the rows (children within their folder) by the column, through CompareRows.
    void Sort(int column, bool ascending = true);
    int SortedColumn() const { return sortedColumn_; }

    // --- host events -------------------------------------------------------------------------------
    std::function<void(int row)> OnExpandRow;   // fill the folder's children with AddRow/AddFolder
    std::function<void(int row)> OnCollapseRow; // its children are gone already
    std::function<void(int row, int column)> OnCellAction;
    std::function<void()> OnChange;             // the selection changed
    std::function<void()> OnDoubleClick;
    // Sets result (< 0, 0, > 0) and answers true to decide the order; false compares the texts.
    std::function<bool(int row1, int row2, int column, int& result)> OnCompareRows;
    // A click on a heading; true keeps the rows and the marked heading as they are.
    std::function<bool(int column)> OnSortColumn;
    std::function<bool(const std::string& key)> OnKeyDown;

    // The row's item and back; -1 for an item that is not visible.
    QTreeWidgetItem* RowItem(int row) const;
    int RowOfItem(const QTreeWidgetItem* item) const;

protected:
    // The key as a text whose first character identifies it (arrows are the codes 28 to 31).
    // True means handled: the list box's own key handling is skipped.
    virtual bool Event_KeyDown(const std::string& key);
    void keyPressEvent(QKeyEvent* event) override;
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;

private:
    class Row;
    friend class Row;

    Row* makeRow(const std::vector<std::string>& cells, bool folder);
    void placeRow(Row* row);
    const std::vector<QTreeWidgetItem*>& rows() const;
    void invalidateRows() { rowsValid_ = false; }
    void markShown(QTreeWidgetItem* item, int at) const;
    // The row where a new last child of the expanded, shown item goes; -1 when not known.
    int endOfShownSubtree(QTreeWidgetItem* item) const;
    void onExpanded(QTreeWidgetItem* item);
    void onCollapsed(QTreeWidgetItem* item);
    void onItemChanged(QTreeWidgetItem* item, int column);
    bool lessThan(const Row& a, const Row& b, int column) const;
    static std::string KeyText(const QKeyEvent* event);

    mutable std::vector<QTreeWidgetItem*> rows_;
    mutable uint64_t rowsGeneration_ = 0; // which rows() walk the rows' places belong to
    mutable bool rowsValid_ = false;
    std::vector<bool> editable_;
    QTreeWidgetItem* expanding_ = nullptr;
    QTreeWidgetItem* lastItem_ = nullptr;
    int sortedColumn_ = -1;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
    int forcedEditColumn_ = -1;
    bool settingCell_ = false;
};
