// Starts the program as it is and opens the partition list of each image named on the command
// line, for looking at the window by eye; it is not a test.
//   partitionswin_example <image>...
#include "app/App.h"
#include "app/MenuBar1.h"
#include "browsers/ContainerOperations.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "partitions/window/PartitionListWin.h"
#include "widgets/WindowsMenu.h"

#include <QTimer>

#include <filesystem>
#include <vector>

int main(int argc, char** argv)
{
    MenuBar1::SetWindowMenuMaker(&WindowsMenu::MakeFor);
    ContainerOperations::ConnectApplication();
    std::vector<std::filesystem::path> images(argv + 1, argv + argc);
    int noArguments = 1;
    App app(noArguments, argv);
    QTimer::singleShot(200, &app, [images] {
        for (const std::filesystem::path& image : images) {
            auto disk = std::make_shared<LocalFile>(image, false, 512);
            if (disk->Open())
                PartitionListWin::Open(std::make_shared<Container>(disk, 512));
        }
    });
    return app.Run();
}
