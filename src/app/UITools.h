#pragma once
// Message dialogs with the program's button rules, and fitting a list to its contents.

#include <functional>
#include <string>

class QTreeView;
class QWidget;

namespace UITools {

// Asks or tells the user something. A cancel or alternate caption that is empty hides its button;
// one of a single character (callers pass ".") shows the button with its default caption. With a
// parent window the dialog is a sheet on it, else application-modal. Returns 1 for the action
// button, 2 for cancel, 3 for the alternate button, 0 otherwise.
int ShowMessageDialog(QWidget* parent, const std::string& icon, const std::string& actionCaption,
                      const std::string& cancelCaption, const std::string& alternateCaption,
                      const std::string& message, const std::string& explanation, bool beep);
// The plain notice with one button.
void ShowMsg(QWidget* parent, const std::string& message, const std::string& explanation);

// Extra pixels a cell needs beside its text (the indentation of a hierarchical row).
using CellExtraWidthProc = std::function<int(int row, int column)>;
// Sets the column widths from the widest heading or cell, optionally resizing the window.
void AdjustListboxColumnWidths(QTreeView* list, bool resizeWindow, bool proportional,
                               const CellExtraWidthProc& extraWidth, bool onlyIfTooNarrow);
// The height that shows the heading and rowCount rows (at least one).
int ListBoxHeight(QTreeView* list, int rowCount);
// Grows or shrinks the list's window so that the list shows every row.
void AdjustWindowToListboxHeight(QTreeView* list);

} // namespace UITools
