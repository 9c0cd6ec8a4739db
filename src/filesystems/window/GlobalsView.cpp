#include "filesystems/window/GlobalsView.h"

#include "blockviewer/BlockViewer.h"
#include "templates/scripts/ViewContext.h"
#include "filesystems/iPodFwFS.h"
#include "filesystems/window/FwFSWin.h"
#include "framework/Seams.h"
#include "model/Container.h"

namespace Globals {

void ViewBlockDevice(std::shared_ptr<Container> container)
{
    if (!container)
        return;
    if (!Seams::KeyboardModifiers().alt) {
        auto firmware = std::make_shared<iPodFwFS>(container, nullptr, std::weak_ptr<PartitionDesc>());
        if (firmware->IsValid()) {
            FwFSWin::ShowImages(firmware);
            return;
        }
    }
    BlockViewer::ShowBlocks(container, ViewContext::NewPartition(container), false);
}

} // namespace Globals
