#include "app/App.h"
#include "model/GlobalsDisks.h"
#include "app/MenuBar1.h"
#include "browsers/ContainerOperations.h"
#include "localdisk/window/EnablingWriteWin.h"
#include "templates/window/TemplatesWaitWin.h"
#include "remote/window/RemoteConnectWin.h"
#include "partitions/window/PartitionListWin.h"
#include "widgets/WindowsMenu.h"

int main(int argc, char** argv)
{
    MenuBar1::SetWindowMenuMaker(&WindowsMenu::MakeFor);
    Globals::SetEnableWritingRunner(&EnablingWriteWin::EnableWriting);
    ContainerOperations::ConnectApplication();
    TemplatesWaitWin::Install();
    RemoteConnectWin::ConnectApplication();
    ContainerOperations::SetViewOpener(ContainerOperations::ViewModePartitions,
                                       [](std::shared_ptr<Container> container) { PartitionListWin::Open(std::move(container)); });
    App app(argc, argv);
    return app.Run();
}
