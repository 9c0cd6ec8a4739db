#pragma once
// One way to read and change the place and size of a control or a window, and resizing by lock
// flags: a child locked on the right (or bottom) follows that edge, and grows with it when it is
// locked on the left (or top) as well. Windows here are laid out by pixel positions and these
// flags, not by Qt layouts.

#include <QFont>
#include <QString>
#include <Qt>

#include <string>
#include <vector>

class QLabel;
class QObject;
class QScreen;
class QWidget;

namespace UITools {

struct LockFlags {
    bool left = true, top = true, right = false, bottom = false;
};
void SetLocks(QWidget* control, LockFlags locks);
LockFlags Locks(const QWidget* control);
// From now on the window's controls follow their lock flags when the window is resized.
void FollowWindowResize(QWidget* window);

// Of a control or a window; 0 for anything else.
int CtrlLeft(const QObject* object);
int CtrlTop(const QObject* object);
int CtrlWidth(const QObject* object);
int CtrlHeight(const QObject* object);
// The control that holds it; none for a control lying directly on its window, and for a window.
QWidget* CtrlParent(const QObject* object);
void CtrlSetLeft(QObject* object, int left);
void CtrlSetTop(QObject* object, int top);

// Resizes the control (or window) and moves or grows its children by their lock flags; a page or
// tab panel is only resized, its pages are left alone.
void Resize(QWidget* control, int width, int height);

// Makes a window a document window with the shared menu bar above a content area of the given
// size, whose pixel positions its controls use; the content keeps at least the minimum size. The
// window is deleted when it closes and its controls follow their lock flags. Gives the content area.
QWidget* MakeDocumentFrame(QWidget* window, const QString& title, Qt::WindowFlags buttons, int width, int height,
                           int minWidth, int minHeight);
// Makes the window fit the screen's free area (the primary screen when none is given), frame
// included: smaller where it is larger (down to its minimum size), moved in where it reaches out.
// A window not shown yet is taken to get a frame like that of the shown sample, when one is given.
void FitOnScreen(QWidget* window, QScreen* screen, const QWidget* shownSample = nullptr);
// Places a window that is about to show for the first time: a little below and right of the
// window it opens from (the front-most visible one) unless it was given a place, and wholly on
// that window's screen. Document windows do this by themselves.
void PlaceNewWindow(QWidget* window);
// The platform's small system font, for lists and small texts.
QFont SmallSystemFont(const QWidget* control);

// A label for warnings above a list: red, wrapped, hidden until it has something to say.
QLabel* MakeNotesLabel(QWidget* parent, const QWidget* list);
// Shows the texts, one a line, in the label above the list and moves the list's top below it
// (back to listTop when there is nothing to show); the window grows when the list would be
// shorter than minListHeight.
void ShowNotesAboveList(QLabel* label, QWidget* list, const std::vector<std::string>& texts, int listTop,
                        int minListHeight);

} // namespace UITools
