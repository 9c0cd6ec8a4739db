// Shows a file in the hex block viewer for a visual check:
//   hexview_example <file> [--writeable] [--select=<start>,<length>]
// Edits stay in memory; the file is never written.
#include "hexedit/HexBlockViewer.h"
#include "hexedit/HexEditCanvas.h"

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

// Reads the whole file into memory, shows it in a viewer sized to its data, and reports hovering
// and selection in a label below. Returns 2 without a file name and 1 when the file cannot be
// opened or is too large.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file> [--writeable]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg gives -1 on failure; the upper bound keeps the size within the int32_t offsets the
    // viewer's callbacks use.
    if (size < 0 || size > INT32_MAX) {
        std::fprintf(stderr, "%s is larger than the hex view can show\n", argv[1]);
        return 1;
    }
    in.seekg(0);
    std::string bytes(size_t(size), '\0');
    in.read(bytes.data(), size);
    auto block = std::make_shared<MemoryBlock>(MemoryBlock::FromString(bytes));
    bool writeable = false;
    int selStart = -1, selLength = 0;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--writeable")
            writeable = true;
        else if (std::sscanf(arg.c_str(), "--select=%d,%d", &selStart, &selLength) != 2)
            selStart = -1;
    }

    // Created after the application object and so destroyed before it, as Qt requires of widgets.
    // It owns the label and the viewer, which are its children.
    QWidget window;
    window.setWindowTitle(QString("Hex view: ") + argv[1]);
    auto* status = new QLabel(&window);
    auto* viewer = new HexBlockViewer(&window);
    viewer->move(14, 14);
    viewer->ShowData(block, writeable, false);
    // Sized as the block viewer does: 16 bytes a line below 1 KiB, else 32, and the whole block or
    // as much as a screen holds.
    const int perLine = block->Size() < 1024 ? 16 : 32;
    // Both amounts are added to the viewer's present size, so they are taken before the resize.
    const int extraWidth = viewer->hexCanvas()->AddPixelsForByteColumns(perLine);
    const int extraHeight = std::min(viewer->hexCanvas()->AddPixelsForFullHeight(perLine), 560);
    viewer->resize(viewer->width() + extraWidth, viewer->height() + extraHeight);
    status->setGeometry(14, viewer->y() + viewer->height() + 6, viewer->width(), 20);
    // A negative offset blanks the label.
    viewer->MouseOver = [status](int32_t offset) {
        status->setText(offset < 0 ? QString() : QString("Offset %1").arg(offset, 0, 16).toUpper());
    };
    viewer->Selected = [status](int32_t start, int32_t length) {
        status->setText(QString("Selected %1, %2 bytes").arg(start, 0, 16).toUpper().arg(length));
    };
    // Leaves 14 pixels on each side. The label ends at 14 + height + 6 + 20, so 8 pixels remain
    // below it.
    window.resize(viewer->width() + 28, viewer->height() + 48);
    window.show();
    viewer->SetFocus();
    if (selStart >= 0)
        viewer->SetSelection(selStart, selLength);
    return app.exec();
}
