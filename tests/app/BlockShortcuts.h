#pragma once
// The application's Open event gives four Block View items their shortcuts on the shared menu bar;
// a test that raises it gives the bar its table back when it ends, whatever runs next.

#include "app/MenuBar1.h"

struct BlockShortcutsBack {
    ~BlockShortcutsBack()
    {
        for (const char* item : {"DiskPreviousBlock", "DiskNextBlock", "BlockViewBack", "BlockViewForward"})
            MenuBar1::Shared().SetShortcut(item, "");
    }
};
