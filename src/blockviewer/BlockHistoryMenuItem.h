#pragma once
// One entry of the History submenu: a visited block of one viewer. Choosing it shows that entry.

#include <QAction>
#include <QPointer>

class BlockViewer;

class BlockHistoryMenuItem : public QAction {
    Q_OBJECT
public:
    void Event_Action();
    // The position in the viewer's history is the item's tag (its data).
    explicit BlockHistoryMenuItem(BlockViewer* viewer, QObject* parent = nullptr);

private:
    // Guarded: a closed viewer's items stay in the shared submenu until the next rebuild.
    QPointer<BlockViewer> mTarget;
};
