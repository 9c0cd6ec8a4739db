#pragma once
// Fixing up controls when windows open: push button heights and monospaced text.

class QString;
class QWidget;

namespace Globals {

// Makes every push button of the window at least 20 pixels high, keeping its vertical centre.
void AdjustControls(QWidget* window);
// Gives a text control (edit field, text area or static text) a monospaced font at its size,
// keeping its font when that already is monospaced. The window is the one that holds the control.
void SetMonoSpacedFont(QWidget* window, QWidget* control);
// The first monospaced family among the installed fonts (the system's fixed font when none is).
QString FirstMonoSpacedFamily();

} // namespace Globals
