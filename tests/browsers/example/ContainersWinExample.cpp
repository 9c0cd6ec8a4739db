// Opens the containers window on a disk-image file through the shipped templates, or with
// --viewer a block viewer on its block 0 on the Template tab, for looking at the windows by eye;
// it is not a test.
//   containerswin_example <image> [--viewer]
#include "app/App.h"
#include "app/MenuBar1.h"
#include "blockviewer/BlockViewer.h"
#include "browsers/ContainersWin.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "templates/parser/Templates.h"
#include "templates/scripts/ViewContext.h"
#include "widgets/WindowsMenu.h"

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char** argv)
{
    MenuBar1::SetWindowMenuMaker(&WindowsMenu::MakeFor);
    App app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <image> [--viewer]\n", argv[0]);
        return 2;
    }
    const bool viewer = argc > 2 && std::strcmp(argv[2], "--viewer") == 0;
    App::Open();
    if (!Templates::Init(App::ResourcesFolder()))
        return 1;
    auto disk = std::make_shared<LocalFile>(argv[1], false, 512);
    if (!disk->Open()) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], disk->LastErrorMsg().c_str());
        return 1;
    }
    auto container = std::make_shared<Container>(disk, 512);
    if (viewer)
        BlockViewer::ShowBlocks(container, ViewContext::NewPartition(container), true);
    else
        ContainersWin::ShowContainers(container);
    return QApplication::exec();
}
