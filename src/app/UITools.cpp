/*
 * Shows message dialogs and fits tree-view lists to their contents. ShowMsg is a short form of
 * ShowMessageDialog, which turns captions and an icon name into a request and the answer into a
 * number. The list functions measure the rows now visible, then set column widths or resize the
 * surrounding window; proportional widths are kept up to date afterwards by a ColumnShares object
 * attached to the list.
 */
#include "app/UITools.h"

#include "framework/ui/MessageDialog.h"
#include "framework/Seams.h"
#include "framework/Thread.h"

#include <QPointer>
#include <QAbstractItemModel>
#include <QEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <QTreeView>

#include <cmath>
#include <vector>

namespace {

std::string Lower(std::string s)
{
    // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
    // behaviour is undefined.
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The caption shown on a button: the caller's when it is longer than one character.
std::string Caption(const std::string& wanted, const std::string& fallback)
{
    // A "*" asks for the default caption: being one character long, it makes ShowMsg's button read
    // OK.
    return wanted.size() > 1 ? wanted : fallback;
}

std::vector<QModelIndex> VisibleRows(QTreeView* list)
{
    std::vector<QModelIndex> rows;
    QAbstractItemModel* model = list->model();
    if (!model || model->rowCount(list->rootIndex()) == 0)
        return rows;
    // indexBelow steps through the rows in display order, so children of a collapsed row are left
    // out.
    for (QModelIndex at = model->index(0, 0, list->rootIndex()); at.isValid(); at = list->indexBelow(at))
        rows.push_back(at);
    return rows;
}

int RowHeight(QTreeView* list)
{
    // An empty list has no row to measure; the font's height plus 4 pixels stands in.
    int hint = list->model() && list->model()->rowCount(list->rootIndex()) > 0 ? list->sizeHintForRow(0) : -1;
    return hint > 0 ? hint : list->fontMetrics().height() + 4;
}

// Proportional column widths kept as shares of the list's width: applied now and again whenever
// the list changes its width (the window grows, the list follows its locks).
class ColumnShares : public QObject {
public:
    // Being a child of the list, it is deleted with it, and AdjustListboxColumnWidths can find it
    // again. It watches the viewport because the shares refer to the viewport's width.
    explicit ColumnShares(QTreeView* list)
        : QObject(list)
        , list_(list)
    {
        list->viewport()->installEventFilter(this);
    }
    void Set(std::vector<double> shares)
    {
        shares_ = std::move(shares);
        Apply();
    }
    void Apply()
    {
        // Shares of 0.3 and 0.2 in a 400-pixel viewport give 120 and 80 pixels; the last column
        // has no share and stretches.
        for (size_t c = 0; c < shares_.size(); ++c)
            list_->setColumnWidth(int(c), int(shares_[c] * list_->viewport()->width()));
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            Apply();
        return false;
    }

private:
    QTreeView* list_;
    std::vector<double> shares_;
};

} // namespace

namespace UITools {

// Returns 1 for the action button, 2 for cancel and 3 for the alternate one. An empty cancel or
// alternate caption is left unset in the request, and an unknown icon name leaves the request's
// default icon.
int ShowMessageDialog(QWidget* parent, const std::string& icon, const std::string& actionCaption,
                      const std::string& cancelCaption, const std::string& alternateCaption,
                      const std::string& message, const std::string& explanation, bool beep)
{
    Seams::DialogRequest request;
    std::string kind = Lower(icon);
    if (kind == "ask" || kind == "note" || kind == "stop")
        request.icon = kind;
    request.actionCaption = Caption(actionCaption, "OK");
    if (!cancelCaption.empty())
        request.cancelCaption = Caption(cancelCaption, "Cancel");
    if (!alternateCaption.empty())
        request.alternateCaption = Caption(alternateCaption, "Don't Save");
    request.message = message;
    request.explanation = explanation;
    QWidget* window = parent ? parent->window() : nullptr;
    request.sheet = window != nullptr;
    // The window may go while the request waits for the main context (a fiber asks).
    const QPointer<QWidget> held(window);
    if (window)
        Thread::RunOnMain([held] {
            // Tested when the call runs, since the window may have been destroyed after it was
            // requested.
            if (held)
                held->show();
        });
    if (beep)
        Seams::Beep();
    switch (MessageDialog::Show(request, held.data()).button) {
    case Seams::DialogAnswer::Button::Action:
        return 1;
    case Seams::DialogAnswer::Button::Cancel:
        return 2;
    case Seams::DialogAnswer::Button::Alternate:
        return 3;
    }
    return 0;
}

void ShowMsg(QWidget* parent, const std::string& message, const std::string& explanation)
{
    ShowMessageDialog(parent, "note", "*", "", "", message, explanation, false);
}

void AdjustListboxColumnWidths(QTreeView* list, bool resizeWindow, bool proportional,
                               const CellExtraWidthProc& extraWidth, bool onlyIfTooNarrow)
{
    QAbstractItemModel* model = list->model();
    if (!model)
        return;
    const int columns = model->columnCount(list->rootIndex());
    std::vector<int> widths(size_t(std::max(columns, 0)), 0);
    const QFontMetricsF metrics(list->font());
    // Raises a column's width to fit one text: an advance of 50.3 pixels rounds up to 51, and with
    // the 12 of padding and no extra the column needs 63.
    auto need = [&](int column, const QVariant& text, int extra) {
        int width = int(std::ceil(metrics.horizontalAdvance(text.toString()))) + 12 + extra;
        widths[size_t(column)] = std::max(widths[size_t(column)], width);
    };
    for (int c = 0; c < columns; ++c)
        need(c, model->headerData(c, Qt::Horizontal, Qt::DisplayRole), 0);
    const std::vector<QModelIndex> rows = VisibleRows(list);
    for (size_t r = 0; r < rows.size(); ++r) {
        for (int c = 0; c < columns; ++c) {
            int extra = extraWidth ? extraWidth(int(r), c) : 0;
            need(c, rows[r].siblingAtColumn(c).data(Qt::DisplayRole), extra);
        }
    }
    int total = 0;
    for (int width : widths)
        total += width;
    // Up to here widths were only measured, so returning now leaves list and window untouched when
    // each column is wide enough.
    if (onlyIfTooNarrow) {
        bool tooNarrow = false;
        for (int c = 0; c < columns; ++c)
            tooNarrow = tooNarrow || list->columnWidth(c) < widths[size_t(c)];
        if (!tooNarrow)
            return;
    }
    // Qt has no width expressions: a share in percent becomes pixels of the list's present width,
    // and the last column takes the rest.
    list->header()->setStretchLastSection(proportional);
    if (proportional) {
        std::vector<double> shares;
        // Widths of 60, 40 and 100 give shares of 0.3 and 0.2; the last column is left out. The
        // test of total prevents a division by zero.
        for (int c = 0; c + 1 < columns && total > 0; ++c)
            shares.push_back(double(widths[size_t(c)]) / total);
        // An existing keeper is reused: a second one would answer the same resizes with different
        // shares.
        ColumnShares* keeper = nullptr;
        for (QObject* child : list->children())
            if (!keeper)
                keeper = dynamic_cast<ColumnShares*>(child);
        if (!keeper)
            keeper = new ColumnShares(list);
        keeper->Set(std::move(shares));
    } else {
        for (int c = 0; c < columns; ++c)
            list->setColumnWidth(c, widths[size_t(c)]);
    }
    if (!proportional && list->verticalScrollBar()->isVisible())
        total += 16;
    if (resizeWindow) {
        // The list's own frame lies around the columns.
        if (auto* frame = qobject_cast<QFrame*>(list))
            total += 2 * frame->frameWidth();
        QWidget* window = list->window();
        if (total != list->width()) {
            // The window changes by the list's shortfall or surplus: with a window of 500, a list
            // of 300 and a total of 360, it becomes 560 wide.
            int width = std::max(window->width() + total - list->width(), window->minimumWidth());
            // Never wider than the screen: the columns then share what there is.
            if (const QScreen* screen = window->screen())
                width = std::max(std::min(width, screen->availableGeometry().width()), window->minimumWidth());
            window->resize(width, window->height());
        }
        return;
    }
    list->header()->viewport()->update();
    if (list->width() < total)
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

int ListBoxHeight(QTreeView* list, int rowCount)
{
    int heading = list->header()->isHidden() ? 0 : list->header()->sizeHint().height();
    // No rows count as one, so an empty list keeps some height. A heading of 24 and five rows of
    // 18 give 24 + 90 + 4 = 118.
    return heading + RowHeight(list) * std::max(rowCount, 1) + 4;
}

void AdjustWindowToListboxHeight(QTreeView* list)
{
    int rows = int(VisibleRows(list).size());
    int wanted = ListBoxHeight(list, rows);
    if (wanted != list->height()) {
        QWidget* window = list->window();
        // The window takes up the difference, which reaches the list only if the list follows the
        // window's height: wanting 118 instead of 100 makes a window of 300 become 318.
        window->resize(window->width(), window->height() + wanted - list->height());
    }
}

} // namespace UITools
