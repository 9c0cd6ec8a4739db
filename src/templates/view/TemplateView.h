#pragma once
// The template view: one block decoded through one template as a hierarchical list (offset,
// label, value, info), the templates that match the block in a pop-up menu, and the selection kept
// in step with the host's hex view both ways. Folder rows (structures, arrays, strings, skipped
// areas) are filled only when they expand. The view never writes the block it shows.
//
// The host hears the view through three optional callbacks: SelectedRange (a row or all rows were
// selected: their byte range), ShowHidden (whether elements marked "hidden" get rows; unset counts
// as false) and OpenLink (a link value was double-clicked).

#include "model/NotificationHandle.h"
#include "model/NotificationReceiver.h"
#include "templates/elements/DataView.h"
#include "templates/parser/LinkBase.h"
#include "templates/scripts/TemplateRows.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Container;
class DataCache;
class HierListBox;
class IntRange;
class QComboBox;
class QLabel;
class Thread;
class ViewContext;

namespace Templates {
class BaseElem;
class LinkDesc;
class Template;
} // namespace Templates

class TemplateView : public QWidget, public NotificationReceiver {
    Q_OBJECT
public:
    explicit TemplateView(QWidget* parent = nullptr);
    ~TemplateView() override;

    // Shows a new block: finds the matching templates and refills the pop-up. A template the user
    // chose in the pop-up is kept from block to block until choose is set and a best template
    // exists; any other follows the block: the best one, or none when no single one suits it. With
    // no templates loaded at all the view shows "Not available" instead.
    // The matching, the scripts and the rows read other blocks of the disk (a partition map, a
    // volume's header): they run on a cooperative thread whose reads go to workers, while the view
    // says it is reading and the caller waits serving the user (see ServedWork). False when the
    // showing was given up: another block came meanwhile, or the view went or gave its reading up.
    bool SetDataAndContext(std::shared_ptr<DataCache> block, std::shared_ptr<ViewContext> context, bool choose);
    // Gives up the reading under way, if any (the host is closing).
    void GiveUpReading();
    // Makes the template current, shows its label and rebuilds the rows. It follows the block, as
    // one chosen by the host, unless the user chose it in the pop-up.
    void SetTemplate(std::shared_ptr<Templates::Template> tmpl);
    // Selects every row that is not an expanded folder and reports their span.
    void SelectAll();
    // Selects the rows that stand for the bytes of the range, expanding folders down to the
    // elements the range touches; reports nothing.
    void SelectRange(const IntRange& range);
    void SetFocus();
    bool HasFocus() const;
    bool HasMatchingTemplate() const { return !goodTmpls.empty(); }
    const std::shared_ptr<Templates::Template>& CurrentTemplate() const { return currTmpl; }
    // The block of the shown container that a link's number stands for: the number counts in the
    // container the shown block belongs to, as the rows on screen say. None when it lies outside
    // the shown container, or when finding the containers was given up.
    std::optional<int64_t> LinkTarget(int64_t number);

    // Host events.
    std::function<void(const IntRange& range)> OnSelectedRange;
    std::function<bool()> OnShowHidden;
    std::function<void(const Templates::LinkDesc& link, const Templates::DataViewPtr& cursor, const std::string& value)>
        OnOpenLink;

    // Control events.
    bool lb_CellClick(int row, int column);
    void lb_Change();
    void lb_DoubleClick();
    void lb_ExpandRow(int row);
    void templatePopup_Change();

    HierListBox* lb = nullptr;
    QLabel* infoTxt = nullptr;
    QComboBox* templatePopup = nullptr;

private:
    using DataViewPtr = Templates::DataViewPtr;
    using ElemPtr = std::shared_ptr<Templates::BaseElem>;

    void CreateControls();
    void resizeEvent(QResizeEvent* event) override;
    // Detects the templates of the block held, chooses as SetDataAndContext says, shows the rows
    // and refills the pop-up; false when that was given up.
    bool showBlock(bool choose);
    // Runs work, which may read the disk, as SetDataAndContext says; a reading started meanwhile
    // gives this one up and stops its thread. On a cooperative thread it simply runs. True when it
    // ended.
    bool readServingUser(const std::function<void()>& work);
    // The label of the current template, else what the matching found.
    void showInfo();

    // Row building: the rows come from `rows`, which decodes; the view lists them.
    void showData();
    void addRow(const Templates::TemplateRow& row);
    void doExpandRow(int row);
    void adjustColumnWidths();
    int cellIndentation(int row, int column) const;
    bool showHidden() const;
    // Where the shown block's link numbers count; found once per block shown, from the contexts of
    // the shown container (kept while the container stays and its disk tells of no change).
    const Templates::LinkBase& linkBase();
    // The block as the templates read it, and the context they read it in: the shown block as a
    // block of the partition or volume that holds it (LinkBase::AtHome), else the block itself in
    // the host's context.
    std::shared_ptr<DataCache> interpretedData(std::shared_ptr<ViewContext>& env);

    // Selection.
    void handleListSelect();
    // The row's byte range (from its cursor and length) and folder flag; false for a row without
    // them (the error row).
    bool rowRange(int row, int64_t& offset, int64_t& length, bool& folder) const;
    void setupTmplsPopup();

    std::shared_ptr<DataCache> data;
    int32_t lastClickCol = -1;
    int32_t lastClickRow = -1;
    std::shared_ptr<ViewContext> vc;
    std::vector<std::shared_ptr<Templates::Template>> goodTmpls;
    std::shared_ptr<Templates::Template> currTmpl;
    Templates::TemplateRows rows;
    bool userChoseTmpl = false; // currTmpl was chosen in the pop-up
    bool settingUp = false;
    bool mIgnoreSelectionEvents = false;
    int32_t mRebuildingList = 0;
    int32_t mTmplOfs = 0;
    std::vector<std::shared_ptr<Templates::Template>> popupTmpls;
    std::optional<Templates::LinkBase> mLinkBase;
    std::weak_ptr<Container> mContextsOf;
    Templates::ViewContextList mContexts;

private:
    // A write to the shown block's disk may have changed its partition map or a volume's header:
    // once the event loop runs again, the partitions and volumes are found again, and the block on
    // screen is decoded anew when they are no longer the ones its rows were made from.
    void Notify(int32_t id, const std::any& info) override;
    void queueContextsCheck();
    void checkContexts();
    NotificationHandle mDiskChanges;
    bool mDiskChanged = false; // a change notice not yet followed by a new finding of the contexts
    bool mCheckQueued = false;
    int32_t mShowing = 0; // nesting of showBlock, whose yields may run the queued check

    // The reading under way on a thread of its own: a new one stops it, so that it changes nothing
    // after it was given up.
    struct Reading {
        Thread* fiber = nullptr;
    };
    std::shared_ptr<Reading> mReading;
};
