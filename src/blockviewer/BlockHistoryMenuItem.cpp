/*
 * Turns the triggering of a menu entry into a jump within its viewer's history.
 */
#include "blockviewer/BlockHistoryMenuItem.h"

#include "blockviewer/BlockViewer.h"

BlockHistoryMenuItem::BlockHistoryMenuItem(BlockViewer* viewer, QObject* parent) : QAction(parent), mTarget(viewer)
{
    connect(this, &QAction::triggered, this, [this] { Event_Action(); });
}

void BlockHistoryMenuItem::Event_Action()
{
    // Null once the viewer is destroyed; choosing the entry then does nothing.
    if (mTarget)
        mTarget->JumpToHistory(data().toInt());
}
