// Opens a block viewer on a disk-image file, for looking at the window by eye; it is not a test.
//   blockviewer_example <image> [--writable] [--block=N] [--blocksize=N] [--partition=start,count]
// With --writable, writing is enabled on the image at once (its journal goes to the Desktop), so
// edits can be saved with Ctrl+S and rolled back through the journal.
#include "app/App.h"
#include "app/MenuBar1.h"
#include "blockviewer/BlockViewer.h"
#include "../ViewerTestSupport.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "widgets/WindowsMenu.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

int main(int argc, char** argv)
{
    MenuBar1::SetWindowMenuMaker(&WindowsMenu::MakeFor);
    App app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <image> [--writable] [--block=N] [--blocksize=N] [--partition=start,count]\n",
                     argv[0]);
        return 2;
    }
    bool writable = false;
    int64_t block = -1, blockSize = 512, start = 0, count = 0;
    std::shared_ptr<ViewContext> context;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--writable") == 0)
            writable = true;
        else if (std::sscanf(argv[i], "--block=%" SCNd64, &block) == 1)
            continue;
        else if (std::sscanf(argv[i], "--blocksize=%" SCNd64, &blockSize) == 1)
            continue;
        else if (std::sscanf(argv[i], "--partition=%" SCNd64 ",%" SCNd64, &start, &count) == 2)
            context = PartitionContext(start, count);
    }
    App::Open();
    auto disk = std::make_shared<LocalFile>(argv[1], false, 512);
    if (!disk->Open()) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], disk->LastErrorMsg().c_str());
        return 1;
    }
    if (writable && !disk->EnableWriting()) {
        std::fprintf(stderr, "cannot enable writing: %s\n", disk->LastErrorMsg().c_str());
        return 1;
    }
    BlockViewer* viewer = BlockViewer::ShowBlocks(std::make_shared<Container>(disk, blockSize), context, false);
    if (block >= 0)
        viewer->SetBlock(block, -1);
    return QApplication::exec();
}
