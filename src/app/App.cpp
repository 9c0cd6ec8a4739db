#include "app/App.h"

#include "app/Exceptions.h"
#include "app/Globals.h"
#include "framework/Thread.h"
#include "platform/SmartPreferences.h"

namespace {
bool isQuitting = false;
}

App::App(int& argc, char** argv)
    : QApplication(argc, argv)
{
    Thread::SetUnhandledExceptionHandler([](const RuntimeException& e) { UnhandledException(e); });
    ConnectPreferences();
}

App::~App()
{
    isQuitting = true;
    SmartPreferences::ReleaseShared();
}

bool App::IsQuitting()
{
    return isQuitting;
}

void App::SetQuitting(bool quitting)
{
    isQuitting = quitting;
}

void App::RequestQuit()
{
    isQuitting = true;
    if (QCoreApplication::instance())
        QCoreApplication::quit();
}

SmartPreferences& App::Prefs()
{
    return SmartPreferences::Shared();
}

void App::ConnectPreferences()
{
    Globals::SetThousandsDelimiterSource([] { return Prefs().TextValue("ThousandsDelimiter", ""); });
}

bool App::UnhandledException(const RuntimeException& exception)
{
    if (isQuitting)
        return true;
    return Exceptions::HandleUnhandledException(exception);
}

bool App::notify(QObject* receiver, QEvent* event)
{
    std::exception_ptr error;
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        error = std::current_exception();
    }
    Thread::ReportUnhandled(error);
    return false;
}
