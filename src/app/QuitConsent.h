#pragma once
// A window that has something to ask before it closes for the quit (a viewer's unsaved edits). The
// quit asks every such window first and closes no window until all of them have let it go on, so
// that Cancel at any question leaves every window as it was.

class QuitConsent {
public:
    virtual ~QuitConsent();
    // Asks the user what must be asked before the window closes for the quit. False ends the quit,
    // the window kept as it is; true lets the quit close it without asking again.
    virtual bool MayQuit() = 0;
    // Another window ended the quit after this one let it go on: a later close asks again.
    virtual void QuitGivenUp() = 0;
};
