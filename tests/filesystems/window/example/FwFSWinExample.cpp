// Shows the firmware window on an iPod image made here, for looking at it by eye; not a test.
#include "iPodImages.h"

#include "app/App.h"
#include "filesystems/window/FwFSWin.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "partitions/iPodDevice.h"
#include "widgets/SelectAllListBox.h"

#include <cstdio>

int main(int argc, char** argv)
{
    App app(argc, argv);
    const std::filesystem::path image = std::filesystem::temp_directory_path() / "dravik-firmware-example.img";
    iPodImages::WriteMBRDevice(image, 3);
    auto disk = std::make_shared<LocalFile>(image, false, 512);
    if (!disk->Open()) {
        std::fprintf(stderr, "cannot open %s\n", image.c_str());
        return 1;
    }
    iPodDevice pod(std::make_shared<Container>(disk, 512));
    if (!pod.Open()) {
        std::fprintf(stderr, "no firmware partition in %s\n", image.c_str());
        return 1;
    }
    FwFSWin* win = FwFSWin::ShowImages(pod.FirmwareFS());
    win->move(20, 20);
    win->briefList->SetListIndex(5);
    return app.exec();
}
