#pragma once
// The application object: the one QApplication of the program.

#include <QApplication>

class RuntimeException;
class SmartPreferences;

class App : public QApplication {
    Q_OBJECT
public:
    App(int& argc, char** argv);
    ~App() override;

    // Set once the program is asked to quit or closes; assertions and reports stand down then.
    static bool IsQuitting();
    static void SetQuitting(bool quitting);
    // Asks the event loop to end (the framework's quit request).
    static void RequestQuit();

    // Every event handler runs inside this boundary: an exception never unwinds through Qt.
    bool notify(QObject* receiver, QEvent* event) override;

    // The program's one preferences store, made on first use and kept until the application goes.
    static SmartPreferences& Prefs();
    // Hands the preferences the shared helpers read (the "ThousandsDelimiter" of Globals::BigNumStr)
    // to them; the application does this when it is made.
    static void ConnectPreferences();

    // The application's unhandled-exception event.
    static bool UnhandledException(const RuntimeException& exception);
};
