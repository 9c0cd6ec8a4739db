/*
 * Gives callers a function for each of these menu actions, which looks the item up by string in
 * the shared MenuBar1. Shared builds the bar at its first call, so whichever function runs first
 * may create it; the application object must exist and the Window menu maker be set by then.
 * Nothing is cached here. The strings must match the names passed to AddItem exactly: after a
 * renaming there, FindItem would return null here and the compiler would not notice.
 */
#include "app/MenuItems.h"

#include "app/MenuBar1.h"

QAction* DiskShowJournal() { return MenuBar1::Shared().FindItem("DiskShowJournal"); }
QAction* DiskMakeWritable() { return MenuBar1::Shared().FindItem("DiskMakeWritable"); }
QAction* DiskBlockScan() { return MenuBar1::Shared().FindItem("DiskBlockScan"); }
QAction* DiskRestore() { return MenuBar1::Shared().FindItem("DiskRestore"); }
QAction* DiskBackup() { return MenuBar1::Shared().FindItem("DiskBackup"); }
QAction* DiskEraseBlocks() { return MenuBar1::Shared().FindItem("DiskEraseBlocks"); }
QAction* DiskCopyBlocks() { return MenuBar1::Shared().FindItem("DiskCopyBlocks"); }
QAction* DiskReadfromFile() { return MenuBar1::Shared().FindItem("DiskReadfromFile"); }
QAction* DiskWritetofile() { return MenuBar1::Shared().FindItem("DiskWritetofile"); }
QAction* DiskViewSubrange() { return MenuBar1::Shared().FindItem("DiskViewSubrange"); }
QAction* DiskViewStructure() { return MenuBar1::Shared().FindItem("DiskViewStructure"); }
QAction* BlockViewForward() { return MenuBar1::Shared().FindItem("BlockViewForward"); }
QAction* BlockViewBack() { return MenuBar1::Shared().FindItem("BlockViewBack"); }
QAction* DiskPreviousBlock() { return MenuBar1::Shared().FindItem("DiskPreviousBlock"); }
QAction* DiskNextBlock() { return MenuBar1::Shared().FindItem("DiskNextBlock"); }
QAction* EditSelectAll() { return MenuBar1::Shared().FindItem("EditSelectAll"); }
QAction* EditClear() { return MenuBar1::Shared().FindItem("EditClear"); }
QAction* EditPaste() { return MenuBar1::Shared().FindItem("EditPaste"); }
QAction* EditCut() { return MenuBar1::Shared().FindItem("EditCut"); }
QAction* FileAlwaysRunAsRoot() { return MenuBar1::Shared().FindItem("FileAlwaysRunAsRoot"); }
QAction* FileRunasRoot() { return MenuBar1::Shared().FindItem("FileRunasRoot"); }
