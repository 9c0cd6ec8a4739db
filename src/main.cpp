#include "app/App.h"
#include "model/GlobalsDisks.h"
#include "app/MenuBar1.h"
#include "browsers/ContainerOperations.h"
#include "framework/BlockingCall.h"
#include "framework/Seams.h"
#include "localdisk/window/EnablingWriteWin.h"
#include "templates/window/TemplatesWaitWin.h"
#include "remote/window/RemoteConnectWin.h"
#include "partitions/window/PartitionListWin.h"
#include "widgets/WindowsMenu.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv)
{
    // A test of the whole program gives it a sysfs tree of its own, so that it lists only the
    // disks the test made.
    if (const char* sysfs = std::getenv("DRAVIK_SYSFS_ROOT"); sysfs && sysfs[0] == '/')
        Seams::SetSysfsRoot(sysfs);
    MenuBar1::SetWindowMenuMaker(&WindowsMenu::MakeFor);
    Globals::SetEnableWritingRunner(&EnablingWriteWin::EnableWriting);
    ContainerOperations::ConnectApplication();
    TemplatesWaitWin::Install();
    RemoteConnectWin::ConnectApplication();
    ContainerOperations::SetViewOpener(ContainerOperations::ViewModePartitions,
                                       [](std::shared_ptr<Container> container) { PartitionListWin::Open(std::move(container)); });
    int status = 0;
    {
        App app(argc, argv);
        status = app.Run();
    }
    // A read of a disk that hangs must not keep the program alive after its windows have gone.
    if (BlockingCall::LeaveHungCallsBehind()) {
#ifdef DRAVIK_ASAN
        // The sanitizers' leak check at the end stops every thread first, and a thread waiting
        // inside the kernel for a hung medium stops only when the medium answers: the program
        // ends without that check, as it ends without waiting for the medium.
        std::fflush(nullptr);
        ::_exit(status);
#endif
    }
    return status;
}
