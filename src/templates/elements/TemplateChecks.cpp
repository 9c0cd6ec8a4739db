#include "templates/elements/TemplateChecks.h"

#include "core/Exceptions.h"
#include "templates/elements/DataView.h"

namespace Templates {

namespace {
ParseErrorHandler& parseErrorHandler()
{
    static ParseErrorHandler handler;
    return handler;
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

} // namespace Templates
