// Starts the program as it is and attaches the images named on the command line to the local disks
// window without opening viewers, for looking at the window by eye; it is not a test.
//   browsers_example <image>...
#include "app/App.h"
#include "model/GlobalsDisks.h"
#include "app/MenuBar1.h"
#include "browsers/ContainerOperations.h"
#include "localdisk/window/EnablingWriteWin.h"
#include "widgets/WindowsMenu.h"

#include <QTimer>

#include <filesystem>
#include <vector>

int main(int argc, char** argv)
{
    MenuBar1::SetWindowMenuMaker(&WindowsMenu::MakeFor);
    Globals::SetEnableWritingRunner(&EnablingWriteWin::EnableWriting);
    ContainerOperations::ConnectApplication();
    std::vector<std::filesystem::path> images(argv + 1, argv + argc);
    // Not documents of the launch: those would open in viewers.
    int noArguments = 1;
    App app(noArguments, argv);
    QTimer::singleShot(200, &app, [images] {
        for (const std::filesystem::path& image : images)
            App::openFile(image, false);
    });
    return app.Run();
}
