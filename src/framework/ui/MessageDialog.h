#pragma once
// The framework's modal message dialog and file dialogs. Requests made on a cooperative thread are
// shown by the main context while the thread waits; a test responder, when set, answers instead.

#include "framework/Seams.h"

class QWidget;

namespace MessageDialog {

// Shows the request modally (or window-modal over parent when it asks for a sheet) and returns the
// button pressed. Text is shown as plain text.
Seams::DialogAnswer Show(const Seams::DialogRequest& request, QWidget* parent = nullptr);

// Makes these dialogs and the system beep what the seams use, so code below the windows can ask
// the user through Seams::AskUser. A request's parent stands for its window.
void Install();

} // namespace MessageDialog
