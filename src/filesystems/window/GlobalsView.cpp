#include "filesystems/window/GlobalsView.h"

#include "blockviewer/BlockViewer.h"
#include "templates/scripts/ViewContext.h"
#include "filesystems/iPodFwFS.h"
#include "filesystems/window/FwFSWin.h"
#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "model/Container.h"

#include <chrono>

namespace Globals {

namespace {

// How long the opening of a disk waits, serving the user, for it to say whether it holds an iPod's
// firmware partition: a disk that answers nothing by then is shown as blocks, whose view says
// which one it is reading.
constexpr auto kFirmwareCheck = std::chrono::seconds(1);
constexpr int kFirmwareCheckPollMs = 10;

// The disk's iPod firmware file system, or none. It is read on a fiber: a local file's or device's
// reads go to workers, a peer's disk waits for its connection there, so that neither a hung medium
// nor a peer that has not answered yet holds up the windows.
std::shared_ptr<iPodFwFS> FirmwareOf(const std::shared_ptr<Container>& container)
{
    struct Check {
        std::shared_ptr<iPodFwFS> found;
        bool done = false;
        bool givenUp = false;
    };
    auto check = std::make_shared<Check>();
    Thread reader([container, check] {
        BlockingCall::Scope offMainThread([check] { return check->givenUp; });
        auto firmware = std::make_shared<iPodFwFS>(container, nullptr, std::weak_ptr<PartitionDesc>());
        if (firmware->IsValid())
            check->found = firmware;
        check->done = true;
    });
    reader.Run();
    Thread::YieldNow();
    const auto until = std::chrono::steady_clock::now() + kFirmwareCheck;
    while (!check->done && std::chrono::steady_clock::now() < until)
        Thread::SleepServingUser(kFirmwareCheckPollMs);
    check->givenUp = !check->done;
    return check->found;
}

} // namespace

void ViewBlockDevice(std::shared_ptr<Container> container)
{
    if (!container)
        return;
    if (!Seams::KeyboardModifiers().alt) {
        if (std::shared_ptr<iPodFwFS> firmware = FirmwareOf(container)) {
            FwFSWin::ShowImages(firmware);
            return;
        }
    }
    BlockViewer::ShowBlocks(container, ViewContext::NewPartition(container), false);
}

} // namespace Globals
