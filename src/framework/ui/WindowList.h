#pragma once
// The program's windows in front-to-back order, as the menus, the quit rule and the Disk-menu
// commands walk them. Qt keeps no stacking order of its own, so the order is that of activation:
// the window activated (or first shown) last is the front-most.

#include <QPointer>
#include <QWidget>

#include <vector>

namespace WindowList {

enum class FrameKind { Document, Dialog, Floating };

// Every top-level window, hidden ones included, front-most first; menus, tool tips and other
// popups are no windows here.
std::vector<QWidget*> Windows();
// The same, each held so that a window closed and deleted while the caller goes through them (a
// close, or a yield to the event loop, runs other windows' events) reads as null.
std::vector<QPointer<QWidget>> HeldWindows();
// The front-most visible window that is not a floating window, or none.
QWidget* FrontNonFloatingWindow();
FrameKind KindOf(const QWidget* window);

} // namespace WindowList
