#pragma once
// Quits the program as the user's Ctrl+Q (or the desktop's SIGTERM) does while a note, a question or
// a modal wait is open: every window is asked to close, and the windows that closed are deleted by
// the event loop of the note, before the note returns to the code that opened it. Called from a
// dialog responder, it stands for the user quitting instead of answering. The test takes the quit
// back afterwards (App::SetQuitting(false), as the window tests' clean-up does).

#include "app/App.h"

#include <QCoreApplication>
#include <QEvent>

namespace TestSupport {

inline void QuitWhileAsked()
{
    App::Quit();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace TestSupport
