/*
 * Raises failed checks through Exceptions::Assert or the installed parse handler, and passes log
 * text to an optional hook. Handler and hook are one object each for the whole program, empty
 * until their setters fill them, and an empty one is skipped.
 */
#include "templates/elements/TemplateChecks.h"

#include "core/Exceptions.h"
#include "templates/elements/DataView.h"

namespace Templates {

namespace {
ParseErrorHandler& parseErrorHandler()
{
    // A function-local static is built on first use, so a setter that runs during another file's
    // static initialisation already finds a constructed object.
    static ParseErrorHandler handler;
    return handler;
}

LogHook& logHook()
{
    static LogHook hook;
    return hook;
}
} // namespace

void Assert(bool condition, const std::string& message, const DataView* view)
{
    if (condition)
        return;
    if (view)
        Exceptions::Assert(false, "In " + view->Description() + ":\n" + message);
    else
        Exceptions::Assert(false, message);
}

void AssertParsing(bool condition, const std::string& message)
{
    if (condition || Exceptions::IsQuitting())
        return;
    if (const ParseErrorHandler& handler = parseErrorHandler())
        handler(message);
    Exceptions::Assert(false, message);
}

void SetParseErrorHandler(ParseErrorHandler handler)
{
    parseErrorHandler() = std::move(handler);
}

void LogExceptionIgnored(const RuntimeException& error, const std::string& place)
{
    Log(place + ": " + Exceptions::Description(&error, true));
}

void Log(const std::string& text)
{
    if (const LogHook& hook = logHook())
        hook(text);
}

void SetLogHook(LogHook hook)
{
    logHook() = std::move(hook);
}

} // namespace Templates
