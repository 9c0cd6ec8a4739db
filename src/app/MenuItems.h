#pragma once
// Single items of the shared menu bar, each found by its item name at every call. The menu bar
// always holds them.

class QAction;

QAction* DiskShowJournal();
QAction* DiskMakeWritable();
QAction* DiskBlockScan();
QAction* DiskRestore();
QAction* DiskBackup();
QAction* DiskEraseBlocks();
QAction* DiskCopyBlocks();
QAction* DiskReadfromFile();
QAction* DiskWritetofile();
QAction* DiskViewSubrange();
QAction* DiskViewStructure();
QAction* BlockViewForward();
QAction* BlockViewBack();
QAction* DiskPreviousBlock();
QAction* DiskNextBlock();
QAction* EditSelectAll();
QAction* EditClear();
QAction* EditPaste();
QAction* EditCut();
QAction* FileAlwaysRunAsRoot();
QAction* FileRunasRoot();
