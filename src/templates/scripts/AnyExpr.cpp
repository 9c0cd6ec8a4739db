/*
 * Supplies two steps for typed expressions: putting the result assignment into the source, and
 * compiling it or raising the compile error.
 */
#include "templates/scripts/AnyExpr.h"

#include "framework/RuntimeException.h"
#include "templates/scripts/ScriptSource.h"

namespace Templates {

void AnyExpr::prepareOrRaise()
{
    if (!Prepare())
        throw VxScriptException(ErrorMessage());
}

std::string AnyExpr::withResult(const char* assignment, const std::string& expression)
{
    return ScriptSource::AddToLastLine(assignment, expression);
}

} // namespace Templates
