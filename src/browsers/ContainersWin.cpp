#include "browsers/ContainersWin.h"

#include "app/App.h"
#include "app/ContainerProvider.h"
#include "core/Globals.h"
#include "app/GlobalsLayout.h"
#include "app/MenuBar1.h"
#include "app/UITools.h"
#include "blockviewer/BlockViewer.h"
#include "browsers/ContainerOperations.h"
#include "framework/Thread.h"
#include "model/Container.h"
#include "model/ExtentsCollection.h"
#include "model/IntRange.h"
#include "widgets/HierListBox.h"
#include "widgets/UIToolsGeometry.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace {
constexpr int kContentWidth = 507;
constexpr int kContentHeight = 363;
} // namespace

ContainersWin* ContainersWin::ShowContainers(std::shared_ptr<Container> container)
{
    auto* window = new ContainersWin;
    window->myShowContainers(std::move(container));
    return window;
}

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
    containerList->OnChange = [this] { containerList_Change(); };
    containerList->OnDoubleClick = [this] { containerList_DoubleClick(); };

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
    setTabOrder(containerList, viewBut);
}

void ContainersWin::myShowContainers(std::shared_ptr<Container> container)
{
    mContainer = std::move(container);
    setWindowTitle(windowTitle() + " - " + QString::fromStdString(mContainer->HostName()));
    rebuildList();
    show();
    raise();
    activateWindow();
}

void ContainersWin::rebuildList()
{
    setCursor(Qt::WaitCursor);
    // The context rules of the templates find the sub-containers; until they do, the container
    // stands alone as the root.
    mContexts = {Context{"Partition", mContainer}};
    containerList->hide();
    containerList->DeleteAllRows();
    for (int column = 1; column <= 3; ++column)
        containerList->headerItem()->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
    for (const Context& context : mContexts) {
        addItem(context, 0);
        Thread::YieldNow();
    }
    UITools::AdjustListboxColumnWidths(
        containerList, true, true, [this](int row, int column) { return column == 0 ? containerList->RowDepth(row) * 12 + 16 : 0; },
        true);
    UITools::AdjustWindowToListboxHeight(containerList);
    containerList->show();
    updateControls();
    unsetCursor();
}

void ContainersWin::addItem(const Context& context, int depth)
{
    const Container& container = *context.container;
    containerList->AddRow(context.label);
    const int row = containerList->LastIndex();
    containerList->SetRowTag(row, int(&context - mContexts.data()));
    containerList->SetCellTag(row, 0, int32_t(depth));
    const int64_t blockSize = container.BlockSize();
    const int64_t firstBlock = 0;
    const int64_t blockCount = container.BlockCount();
    const int64_t unit = mContainer->BlockSize();
    int64_t start = 0;
    std::string mark;
    const ExtentsCollection first = container.PhysExtents(firstBlock, 1);
    if (std::optional<IntRange> extent = first.AtOffset(0); extent && unit > 0)
        start = extent->Offset() / unit;
    if (container.PhysExtents(firstBlock, blockCount).Count() >= 2)
        mark = " (NC)";
    containerList->SetCell(row, 1, Globals::IntStr(blockSize));
    containerList->SetCell(row, 2, Globals::BigNumStr(blockCount) + mark);
    containerList->SetCell(row, 3, Globals::BigNumStr(start) + " (*" + Globals::IntStr(unit) + ")");
    for (int column = 1; column <= 3; ++column)
        containerList->RowItem(row)->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
}

const ContainersWin::Context* ContainersWin::contextOfRow(int row) const
{
    const std::any& tag = containerList->RowTag(row);
    const int* index = std::any_cast<int>(&tag);
    if (!index || *index < 0 || size_t(*index) >= mContexts.size())
        return nullptr;
    return &mContexts[size_t(*index)];
}

std::vector<int> ContainersWin::selectedRows() const
{
    std::vector<int> rows;
    for (int row = 0; row < containerList->ListCount(); ++row)
        if (containerList->Selected(row))
            rows.push_back(row);
    return rows;
}

void ContainersWin::doView()
{
    QPointer<ContainersWin> self(this);
    for (int row : selectedRows()) {
        if (!self)
            return;
        if (const Context* context = contextOfRow(row))
            BlockViewer::ShowBlocks(context->container, BlockViewContext{"partition", context->label, std::nullopt, std::nullopt},
                                    true);
        Thread::YieldNow();
    }
}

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

std::shared_ptr<Container> ContainersWin::CurrentContainer()
{
    const std::vector<int> rows = selectedRows();
    if (rows.size() != 1)
        return nullptr;
    const Context* context = contextOfRow(rows.front());
    return context ? context->container : nullptr;
}

std::vector<std::shared_ptr<ContainerProvision>> ContainersWin::AffectedContainerProviders()
{
    std::vector<std::shared_ptr<ContainerProvision>> providers;
    for (int row : selectedRows())
        if (const Context* context = contextOfRow(row))
            providers.push_back(std::make_shared<ContainerProvider>(context->container, this, -1));
    return providers;
}

int64_t ContainersWin::CurrentBlockNumber()
{
    return -1;
}

QWidget* ContainersWin::Window()
{
    return this;
}

void ContainersWin::closeEvent(QCloseEvent* event)
{
    event->accept();
    App::CheckToQuit();
}
