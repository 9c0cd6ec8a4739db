/*
 * Shows the blocks a scan reports as rows of a floating list and takes the user from a chosen row
 * to its block in a viewer. A scan reaches the window only through the adapter that Open returns,
 * which holds it weakly because the window deletes itself when closed. Each row carries its block
 * number as a tag, and both double-click and key handling read that tag and pass it to gotoBlock.
 */
#include "operations/window/BlockListWin.h"

#include "blockviewer/BlockViewer.h"
#include "core/Globals.h"
#include "framework/Seams.h"
#include "operations/ScanResultsList.h"
#include "templates/scripts/ViewContext.h"
#include "widgets/ListBox.h"
#include "widgets/UIToolsGeometry.h"

#include <QEvent>
#include <QHeaderView>

namespace {

constexpr int kWidth = 253;
constexpr int kHeight = 230;

// The runner's view of a window: open until the user closes it.
class WindowResults : public ScanResultsList {
public:
    explicit WindowResults(BlockListWin* window) : window_(window) {}
    bool IsOpen() const override { return !window_.isNull(); }
    void AddBlock(int64_t block, const std::string& description) override
    {
        // Blocks reported after the window has closed are dropped silently; IsOpen lets the caller
        // notice and open another list.
        if (window_)
            window_->AddBlock(block, description);
    }

private:
    QPointer<BlockListWin> window_;
};

} // namespace

BlockListWin::BlockListWin(QPointer<BlockViewer> viewer, std::shared_ptr<Container> container)
    : QWidget(nullptr, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMinimizeButtonHint)
    , mContainer(std::move(container))
    , mTargetViewer(std::move(viewer))
{
    setAttribute(Qt::WA_DeleteOnClose);
    // The window takes its size first, since CreateControls lays the list over that same width and
    // height before resizing is followed.
    Layout();
    CreateControls();
}

BlockListWin::~BlockListWin() = default;

void BlockListWin::Layout()
{
    setWindowTitle("Scan Results");
    resize(kWidth, kHeight);
    setMinimumSize(64, 64);
    setMaximumSize(32000, 32000);
}

void BlockListWin::CreateControls()
{
    theList = new ListBox(this, 2);
    theList->setGeometry(0, 0, kWidth, kHeight);
    UITools::SetLocks(theList, {true, true, true, true});
    theList->SetHasHeading(true);
    theList->SetHeading(0, "Block Number");
    theList->SetHeading(1, "Description");
    theList->header()->setSectionsMovable(false);
    theList->SetMultipleSelection(false);
    QFont font = theList->font();
    font.setPointSize(10);
    theList->setFont(font);
    // Wide enough for its heading in whatever font the desktop gives.
    theList->SetColumnWidth(0, std::max(80, theList->header()->sectionSizeHint(0)));
    theList->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    theList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    theList->setDragEnabled(false);
    theList->OnKeyDown = [this](const std::string& key) { return theList_KeyDown(key); };
    // Double-clicks on the empty part of the list count too (they beep): the list's own event
    // covers rows only.
    theList->viewport()->installEventFilter(this);
    UITools::FollowWindowResize(this);
}

// The window has no parent and the result does not own it, so releasing the result leaves the
// window on screen until the user closes it.
std::shared_ptr<ScanResultsList> BlockListWin::Open(QPointer<BlockViewer> viewer, std::shared_ptr<Container> container)
{
    auto* window = new BlockListWin(std::move(viewer), std::move(container));
    UITools::PlaceNewWindow(window);
    window->show();
    return std::make_shared<WindowResults>(window);
}

BlockViewer* BlockListWin::TargetViewer() const
{
    return mTargetViewer.data();
}

void BlockListWin::AddBlock(int64_t block, const std::string& description)
{
    theList->AddRow({Globals::IntStr(block), description});
    // The tag must stay an int64_t: the handlers read it with std::any_cast<int64_t>, which throws
    // on any other stored type, even int.
    theList->SetRowTag(theList->LastIndex(), block);
}

bool BlockListWin::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == theList->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        theList_DoubleClick();
        // Returning true consumes the double-click, so the list does not process it as well.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void BlockListWin::theList_DoubleClick()
{
    const int row = theList->ListIndex();
    if (row < 0) {
        Seams::Beep();
        return;
    }
    gotoBlock(std::any_cast<int64_t>(theList->RowTag(row)));
}

bool BlockListWin::theList_KeyDown(const std::string& key)
{
    if (key == "\r" || key == "\x03") {
        if (theList->SelCount() == 1)
            gotoBlock(std::any_cast<int64_t>(theList->RowTag(theList->ListIndex())));
        else
            Seams::Beep();
    }
    return false;
}

void BlockListWin::gotoBlock(int64_t block)
{
    BlockViewer* target = nullptr;
    // With Ctrl held, both lookups are skipped and target stays null, which leads to a new viewer
    // below.
    if (!Seams::KeyboardModifiers().control) {
        // The weak pointer reads as null once that viewer is destroyed, so the search moves on to
        // another viewer of the container.
        target = mTargetViewer.data();
        if (!target)
            target = BlockViewer::FindViewer(*mContainer, nullptr);
    }
    if (!target)
        target = BlockViewer::ShowBlocks(mContainer, ViewContext::NewPartition(mContainer), false);
    // Stored before the null check: if no viewer could be opened, the remembered one is cleared
    // and the next choice without Ctrl searches again.
    mTargetViewer = target;
    if (!target)
        return;
    target->SetBlock(block, -1);
    target->show();
    target->raise();
    target->activateWindow();
}
